// Repository evidence: what a project's git checkout says about itself
// (tracked files, languages, manifests and instruction files, the commands of
// its build files and package scripts, path signals, the files changed most in
// half a year, a bounded set of source files) gathered into one package whose
// fingerprint names the repository state. Every read is bounded in time, size
// and count, and every shortfall becomes an unknown instead of a failure.
// Git runs only through the guarded runner, so nothing the repository
// configures runs while evidence is collected.
//
// Stateless; synchronous (call it from the blocking pool). Nothing is cached.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/teamprofile/teamprofile.h"

namespace morvalix::teamsuggest::evidence {

inline constexpr Sentinel ErrPathInvalid{"evidence_path_invalid"};
inline constexpr Sentinel ErrSymlink{"evidence_symlink"};
inline constexpr Sentinel ErrFileLimit{"evidence_file_limit"};
inline constexpr Sentinel ErrFileInvalid{"evidence_file_invalid"};
inline constexpr Sentinel ErrGitLimit{"evidence_git_limit"};
inline constexpr Sentinel ErrPackageLimit{"evidence_package_limit"};

inline constexpr auto kGitTimeout = std::chrono::seconds(10);
inline constexpr std::size_t kGitOutputLimit = 8 << 20;
inline constexpr std::size_t kFileLimit = 65536;
inline constexpr std::size_t kMaxFiles = 16000;
inline constexpr std::size_t kMaxSignals = 2000;
inline constexpr std::size_t kContextBudget = 512 << 10;
inline constexpr std::size_t kSourceBudget = 256 << 10;
inline constexpr std::size_t kMaxSourceFiles = 48;
inline constexpr std::size_t kMaxChurn = 1000;
inline constexpr std::size_t kPackageLimit = 2 << 20;

struct Document {
  std::string path;
  std::string sha256;  // of the file's raw bytes, 64 lowercase hex digits
  std::string text;    // after secret redaction
  bool operator==(const Document&) const = default;
};

struct Command {
  std::string run;
  std::string cwd;  // the directory of the file it came from, "." for the root
  teamprofile::Citation evidence;
  bool operator==(const Command&) const = default;
};

struct Signal {
  std::string kind;
  std::string path;
  bool operator==(const Signal&) const = default;
};

struct Change {
  std::string path;
  std::int64_t commits = 0;
  bool operator==(const Change&) const = default;
};

struct Package {
  std::string fingerprint;
  std::string head;  // the commit id of HEAD, or "unborn"
  std::vector<std::string> files;
  std::map<std::string, std::int64_t> languages;
  std::vector<Document> manifests;
  std::vector<Document> documents;
  std::vector<std::string> units;
  std::vector<Command> commands;
  std::vector<Signal> signals;
  std::vector<Change> churn;
  std::vector<std::string> unknowns;
  bool operator==(const Package&) const = default;
};

void write_json(json::Writer& w, const Document& d);
void write_json(json::Writer& w, const Command& c);
void write_json(json::Writer& w, const Signal& s);
void write_json(json::Writer& w, const Change& c);
// Members in field order; every list is [] when empty.
void write_json(json::Writer& w, const Package& p);
std::string PackageJSON(const Package& p);
// Reads a package written by PackageJSON (as a job's stored input holds it):
// unknown members are ignored, absent or null ones stay empty.
Result<Package> DecodePackage(const json::Ordered& v);

// The fixed bounds that a test may lower.
struct Limits {
  std::size_t git_output = kGitOutputLimit;
};

// The evidence package of the git checkout at `root`. Fails when the tracked
// files cannot be listed (no repository, git missing or slow, an answer over
// the output bound: ErrGitLimit), when its JSON would pass kPackageLimit
// (ErrPackageLimit), or when ctx ends.
Result<Package> Collect(const Context& ctx, const std::string& root, const Limits& limits = {});

// The text of one file below `root`: a path SafePath accepts
// (ErrPathInvalid), reached without a symbolic link on the way
// (ErrSymlink), a regular file of at most kFileLimit bytes of UTF-8 without
// NUL (ErrFileLimit; ErrFileInvalid when what was opened is no regular
// file). Other open and read errors are returned as they are.
Result<std::string> Read(const std::string& root, std::string_view rel);

// Whether a repository path may be listed or read at all: local, without
// "..", backslash, NUL, CR or LF, and no element naming an environment file,
// credentials or an agent tool's settings (in any case).
bool SafePath(std::string_view rel);

// The rules of collection, exposed for tests.
bool context_file(std::string_view path);
bool manifest(std::string_view path);
std::optional<std::string_view> language(std::string_view path);
std::vector<Signal> signals(std::string_view path);
bool source_file(std::string_view path);
// The commands a document offers; `manager` runs package scripts.
std::vector<Command> commands(const Document& doc, std::string_view manager);
std::vector<Command> build_targets(const Document& doc);
std::vector<Command> package_scripts(const Document& doc, std::string_view manager);
// The package manager of a directory, from the "package.json" manifests
// that declare one at it or above it; "npm" when none does.
std::string package_manager(const std::vector<Document>& manifests, std::string_view dir);

}  // namespace morvalix::teamsuggest::evidence
