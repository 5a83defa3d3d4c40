/*
 * Keeps one constant row per agent and hands out references and pointers into that table. Each row
 * carries its environment builder as a function pointer, so the environment differs by agent
 * without a switch on the id. The rows are built on the first call to table and stay unchanged
 * after it, so a pointer from find stays valid while the program runs.
 */
#include "apps/runner/src/providers/acp/agents.h"

#include "common/json/json.h"

namespace morvalix::runner::providers::acp {

using contract::Access;

const std::vector<Spec>& table() {
  static const std::vector<Spec> rows = {
      {{"commandcode", {"commandcode", "cmd"}, "MORVALIX_COMMANDCODE_BIN"}, {"acp"}, no_env, std::nullopt, std::nullopt},
      {{"opencode", {"opencode"}, "MORVALIX_OPENCODE_BIN"}, {"acp"}, opencode_env, std::nullopt, std::nullopt},
      {{"kiro", {"kiro-cli"}, "MORVALIX_KIRO_BIN"}, {"acp", "--agent-engine=v3"}, no_env, std::nullopt, std::nullopt},
      {{"cursor", {"cursor-agent", "agent"}, "MORVALIX_CURSOR_BIN"},
       {"acp"},
       no_env,
       "cursor_login",
       std::vector<std::string>{"status", "--format", "json"}},
  };
  return rows;
}

// Matches the id exactly and gives null for an id not in the table. Binary names are not searched:
// "cmd" finds nothing, "commandcode" finds its row.
const Spec* find(std::string_view id) {
  for (const auto& s : table()) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

probe::ProbeResult<std::string> locate(const Spec& spec) { return probe::locate(static_cast<const probe::ToolSpec&>(spec)); }

contract::EnvPairs opencode_env(std::optional<Access> access) {
  json::Value permission;
  // No access mode gives the strictest set. Web fetches still ask, and on_permission rejects such
  // a request when the run has no mode.
  if (!access) {
    permission = {{"bash", "deny"}, {"edit", "deny"}, {"external_directory", "deny"}, {"webfetch", "ask"}};
  } else {
    switch (*access) {
      case Access::ask:
      case Access::edits:
        permission = {{"bash", "ask"}, {"edit", "ask"}, {"external_directory", "ask"}, {"webfetch", "ask"}};
        break;
      case Access::auto_:
      case Access::worker:
        // The other keys are left out, so this configuration says nothing about them.
        permission = {{"external_directory", "ask"}};
        break;
      case Access::full:
        permission = {{"bash", "allow"},
                      {"doom_loop", "allow"},
                      {"edit", "allow"},
                      {"external_directory", "allow"},
                      {"webfetch", "allow"}};
        break;
    }
  }
  // A json::Value keeps its members in name order, which is the order wanted.
  json::Value config = {{"autoupdate", false}, {"permission", std::move(permission)}, {"share", "disabled"}};
  return {{"OPENCODE_CONFIG_CONTENT", json::encode(config, false)}};
}

contract::EnvPairs no_env(std::optional<Access>) { return {}; }

}  // namespace morvalix::runner::providers::acp
