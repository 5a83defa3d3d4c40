// The per-project tool cache of agent runs that may run shell commands: a
// tree in the instance data folder holding temporary files and the caches of
// npm, pnpm, Corepack, uv, pip, Go and Playwright, plus the variables that
// point those tools at it; the user's installed Playwright browsers linked in
// and the user's Go download cache offered read-only as a file proxy.
// Blocking (file system, one short "go env"); call it off the I/O threads.
// Several runs of one project may build the same tree at once: an existing
// folder or link counts as success once it is known not to be a link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/contract/run_start.h"
#include "common/error/error.h"

namespace morvalix::runner::providers::tool_cache {

// How long the "go env" question may take; past it there is no Go proxy.
inline constexpr auto kGoEnvLimit = std::chrono::seconds(10);

struct ToolCache {
  std::filesystem::path dir;
  std::vector<std::filesystem::path> writable;  // dir first
  std::vector<std::filesystem::path> readable;
  std::optional<std::string> proxy;

  static Result<ToolCache> current(const std::string& project_id, const std::filesystem::path& workdir);
  contract::EnvPairs settings_env() const;
  contract::EnvPairs env() const;  // settings_env plus GOPROXY
};

// Whether the run gets a cache at all (a shell-capable run).
bool wanted(const contract::RunStart& run);
// Attaches the cache to the run (or removes it for a run that gets none).
Result<void> prepare(contract::RunStart& run, const std::filesystem::path& workdir);

namespace paths {
Result<void> component(std::string_view project_id);
Result<std::filesystem::path> create(const std::filesystem::path& p);
}  // namespace paths
namespace browsers {
Result<std::vector<std::filesystem::path>> reuse(const std::filesystem::path& target, const std::filesystem::path& workdir);
}  // namespace browsers
namespace go {
// The user's Go download folder and the GOPROXY value serving it first.
std::optional<std::pair<std::filesystem::path, std::string>> existing();
std::string file_proxy(const std::filesystem::path& p);
}  // namespace go

}  // namespace morvalix::runner::providers::tool_cache
