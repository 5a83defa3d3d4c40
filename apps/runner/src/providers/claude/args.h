// The command line and environment of one `claude` child, and the settings
// document and start-up manifest rules that go with them. Everything the tool
// is told travels as arguments and environment: nothing is written to disk
// per run. Pure functions over the run record; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/runner/src/providers/plugins.h"
#include "apps/runner/src/providers/role_tools.h"
#include "apps/runner/src/providers/system_prompt.h"
#include "common/contract/payloads.h"
#include "common/contract/run_start.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::claude {

// The product's tools an analyst or consult run may call, in order.
inline constexpr std::string_view kAdvisoryProductTools[] = {
    "search_memory", "search_history", "read_history", "save_memory", "repo_read",
    "repo_list",     "design_list",    "design_get",   "store_get",   "store_check",
};
inline constexpr std::string_view kNoSubagents = "Agent,Task,SendMessage,ListAgents,Workflow";
inline constexpr std::string_view kProductServer = "halvorek";
inline constexpr std::string_view kMcpTokenVar = "MORVALIX_MCP_TOKEN";

inline bool advisory(const contract::RunStart& run) { return role_tools::reading_role(run); }

// "mcp__" and the name with every character outside [A-Za-z0-9-] as "_".
std::string tool_rule(std::string_view server);

// The fixed prefix and the row chosen by role and access mode.
std::vector<std::string> base_args(const contract::RunStart& run);

// The user's disabled servers (the product server skipped) as tool rules,
// then the plugins' denied tools; the sub-agent tools lead for every mode but
// full and worker. Empty when nothing is to be forbidden.
std::string disallowed_tools(const contract::RunStart& run);

// The rules that deny disabled skills and secret files.
std::vector<std::string> deny_rules(const contract::RunStart& run);

// Paths a sandboxed tool must not read (providers/role_tools).
inline std::vector<std::string> unreadable_paths(const std::vector<std::filesystem::path>& instance_files) {
  return role_tools::unreadable(instance_files);
}
inline std::vector<std::string> unreadable_paths() { return role_tools::unreadable(); }
using role_tools::docker_sockets;
using role_tools::instance_files;

// The JSON text given after "--settings".
std::string settings(const contract::RunStart& run);

// The text appended to the tool's system prompt.
using providers::system_prompt;

// Plugins a run may offer: none for analyst and consult runs.
inline std::vector<std::size_t> active_plugins(const contract::RunStart& run) { return plugins::active(run); }
inline json::Value plugin_servers(const contract::RunStart& run) { return plugins::claude_servers(run); }
inline std::vector<std::string> plugin_denied(const contract::RunStart& run) { return plugins::claude_denied(run); }

// The whole argument list after the program name.
std::vector<std::string> build(const contract::RunStart& run, std::string_view session_id);
// The child's environment on top of the runner's own.
contract::EnvPairs env(const contract::RunStart& run);

// What the tool's init line says it brought along.
contract::UserSetup manifest(const json::Value& init);
// Drops disabled servers and skills from an init line; other lines unchanged.
void filter_manifest(json::Value& line, const std::vector<std::string>& mcp_disabled,
                     const std::vector<std::string>& skills_disabled);

}  // namespace morvalix::runner::providers::claude
