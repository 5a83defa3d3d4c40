// What a run's role and access mode let its agent do, as plain decisions over
// the run record and the local file system: the reading roles' narrowing,
// tool questions, the Codex thread configuration of a role, the paths a
// sandboxed agent must not read, the Docker sockets a QA sandbox may reach,
// the merge of a role's MCP and skill selection, where a path lies (worktree,
// write scope, tool cache) and what a "full" access run approves by itself.
// Reads the file system at every call, so a changed link takes effect at
// once; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/run_start.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::role_tools {

inline constexpr std::string_view kProductServer = "halvorek";

// Analyst and consult runs: read-only, no user tools of any kind.
bool reading_role(const contract::RunStart& run);
// Narrows a reading role's run (no access, no resume, repo_read only).
void prepare(contract::RunStart& run);
bool can_bash(const contract::RunStart& run);
bool can_edit(const contract::RunStart& run);
bool selected(const contract::RunStart& run, std::string_view builtin);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// The thread "config" of a Codex run built from its role tools; null without.
json::Value codex_config(const contract::RunStart& run);

// Paths a sandboxed tool must not read: the credentials under the user's
// home ("~/.ssh" ...), the Linux secret stores among them, then the given
// instance files as absolute paths.
std::vector<std::string> unreadable(const std::vector<std::filesystem::path>& instance_files);
// The same with instance_files() of the runner's own environment.
std::vector<std::string> unreadable();
// What the product keeps next to its database that no agent may read, for the
// runner's instance and the other installation beside it: the database with
// its -wal and -shm files, the connection file, the backups and browser
// folders and the speech file, plus the places the environment moves them to.
std::vector<std::filesystem::path> instance_files();
// The Docker sockets a QA run's sandbox may reach, resolved, sorted, once each.
std::vector<std::string> docker_sockets();

// Appends to disabled every available name the selection leaves out; returns
// the selected names that are not available.
std::vector<std::string> merge(std::vector<std::string>& disabled, const contract::ToolSelection& selection,
                               const std::vector<std::string>& available);

// The glob of write scopes: "*" within a folder, "**" across folders, "?" and
// "[...]" classes; no escapes.
bool glob_match(std::u32string_view pattern, std::u32string_view path);
// A path that may not exist yet: existing ancestors through their links, the
// missing tail as written; a dangling link is refused.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& p);
// The path relative to the run's worktree, refusing home/variable/URL forms,
// "..", links that lead outside and the tools' own private files.
std::optional<std::filesystem::path> relative_path(const contract::RunStart& run, std::string_view path);
bool in_worktree(const contract::RunStart& run, std::string_view path);
bool in_scope(const contract::RunStart& run, std::string_view path);
// Under one of the run's tool cache roots (absolute paths only).
bool in_cache(const contract::RunStart& run, std::string_view path);

// Whether a "full" access run allows a Claude "can_use_tool" request without asking.
bool full_access_claude(const contract::RunStart& run, const json::Value& request);
// An edit's "file_path" inside the write scope or the tool cache.
bool scoped_file(const contract::RunStart& run, const json::Value& input);
// The paths of a Codex change list (each "path", then its move destination);
// none when the value is no list or an entry is malformed.
std::optional<std::vector<std::string>> change_paths(const json::Value& changes);

}  // namespace morvalix::runner::providers::role_tools
