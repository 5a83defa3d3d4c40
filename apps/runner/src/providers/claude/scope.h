// Which of the tool's requests a run answers by itself: a path inside the
// run's worktree and write scope, and the requests a "full" access run allows
// without asking. Reads the file system (link resolution) at every call, so a
// changed link takes effect at once; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/contract/run_start.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::claude {

// The glob of write scopes: "*" within a folder, "**" across folders, "?" and
// "[...]" classes; no escapes.
bool glob_match(std::u32string_view pattern, std::u32string_view path);

// The path relative to the run's worktree, refusing home/variable/URL forms,
// "..", links that lead outside and the tools' own private files.
std::optional<std::filesystem::path> relative_path(const contract::RunStart& run, std::string_view path);
bool in_worktree(const contract::RunStart& run, std::string_view path);
bool in_scope(const contract::RunStart& run, std::string_view path);

// Whether a "full" access run allows a "can_use_tool" request without asking.
bool full_access(const contract::RunStart& run, const json::Value& request);

}  // namespace morvalix::runner::providers::claude
