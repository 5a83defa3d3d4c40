// Files every task of a repository shares even when the tasks' write scopes
// look disjoint (a package manifest and its lock files, a database schema and
// its migrations): the fixed registry of such files, the resource tags a
// task's write scope brings with it, and the root lock files a manifest in a
// scope lets the task change. No state and no dependencies; any thread.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvalix::work::resources {

inline constexpr std::string_view kLockfile = "lockfile";
inline constexpr std::string_view kMigrations = "migrations";

// A well-known file: its name (a file name, or directory/file), its tag, and
// the lock files (names without a directory) that belong to it as a manifest.
struct Entry {
  std::string_view name;
  std::string_view tag;
  std::span<const std::string_view> locks;
};

namespace detail {
inline constexpr std::array<std::string_view, 5> kNodeLocks{"pnpm-lock.yaml", "package-lock.json", "yarn.lock",
                                                            "bun.lock", "bun.lockb"};
inline constexpr std::array<std::string_view, 1> kCargoLocks{"Cargo.lock"};
inline constexpr std::array<std::string_view, 1> kGoLocks{"go.sum"};
inline constexpr std::array<std::string_view, 1> kGoWorkLocks{"go.work.sum"};
inline constexpr std::array<std::string_view, 2> kPythonLocks{"uv.lock", "poetry.lock"};
inline constexpr std::array<std::string_view, 1> kRubyLocks{"Gemfile.lock"};
}  // namespace detail

// The registry, in the order tags and lock files are reported.
inline constexpr std::array<Entry, 18> kRegistry{{
    {"package.json", kLockfile, detail::kNodeLocks},
    {"Cargo.toml", kLockfile, detail::kCargoLocks},
    {"go.mod", kLockfile, detail::kGoLocks},
    {"go.work", kLockfile, detail::kGoWorkLocks},
    {"pyproject.toml", kLockfile, detail::kPythonLocks},
    {"Gemfile", kLockfile, detail::kRubyLocks},
    {"pnpm-lock.yaml", kLockfile, {}},
    {"package-lock.json", kLockfile, {}},
    {"yarn.lock", kLockfile, {}},
    {"bun.lock", kLockfile, {}},
    {"bun.lockb", kLockfile, {}},
    {"Cargo.lock", kLockfile, {}},
    {"go.sum", kLockfile, {}},
    {"go.work.sum", kLockfile, {}},
    {"uv.lock", kLockfile, {}},
    {"poetry.lock", kLockfile, {}},
    {"Gemfile.lock", kLockfile, {}},
    {"prisma/schema.prisma", kMigrations, {}},
}};

// Whether a write-scope pattern names the entry: equal to its name, or ending
// in "/" and its name. Plain text: wildcards are not expanded.
bool Matches(std::string_view pattern, const Entry& entry);

// The tags of the patterns, in pattern order, then registry order; a pattern
// whose "/pattern/" holds "/migrations/" adds "migrations". Repeats are kept
// (callers compare by membership).
std::vector<std::string> Tags(std::span<const std::string> patterns);

// The lock files the manifests named by the patterns bring, in pattern order,
// then registry order, repeats kept.
std::vector<std::string> Locks(std::span<const std::string> patterns);

// Whether file is one of those lock files. Lock files carry no directory, so
// only one at the repository root qualifies, wherever the manifest is.
bool RootLock(std::span<const std::string> patterns, std::string_view file);

}  // namespace morvalix::work::resources
