// Which of a run's plugins (the user's connected MCP servers) its agent
// really gets, and their form for each agent tool: Claude's server map and
// denied tool names, Codex's "-c" overrides, ACP's session servers, the token
// variables and the prompt paragraph. Tokens never appear in a form: Claude
// and Codex name the variable, only the child's environment holds the value.
// Pure functions over the run record; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/run_start.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::plugins {

// Indexes into run.plugins of the plugins the run may offer: none for
// analyst, consult and one-shot runs.
std::vector<std::size_t> active(const contract::RunStart& run);
// "MORVALIX_PLUGIN_<index>_TOKEN".
std::string token_var(std::size_t index);
contract::EnvPairs env(const contract::RunStart& run);
// "Service connections ..." and one line per plugin with a note; none without.
std::optional<std::string> prompt(const contract::RunStart& run);
// The plugins' servers by name (a later plugin wins), members in name order.
json::Value claude_servers(const contract::RunStart& run);
std::vector<std::string> claude_denied(const contract::RunStart& run);
// "-c" pairs configuring each plugin's server for Codex with the given
// default approval mode.
std::vector<std::string> codex(const contract::RunStart& run, std::string_view approval_mode);
// The "http" session servers of an ACP agent, members in name order.
std::vector<json::Value> acp_servers(const contract::RunStart& run);

}  // namespace morvalix::runner::providers::plugins
