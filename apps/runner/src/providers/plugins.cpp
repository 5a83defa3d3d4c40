/*
 * Turns a run's plugins into the settings its agent tool is started with. Every form is built by
 * looping over active, so the server entries, token variables, denied tools and prompt notes cover
 * the same selection. The forms and env must come from the same unchanged RunStart, because a
 * token variable is tied to its plugin by index.
 */
#include "apps/runner/src/providers/plugins.h"

#include "apps/runner/src/providers/role_tools.h"
#include "common/text/text.h"

namespace morvalix::runner::providers::plugins {

// Returns positions in run.plugins, not in the filtered list. If plugin 0 is not offered but 1 and
// 2 are, the result is 1, 2, and plugin 1 keeps MORVALIX_PLUGIN_1_TOKEN everywhere.
std::vector<std::size_t> active(const contract::RunStart& run) {
  std::vector<std::size_t> out;
  if (role_tools::reading_role(run) || run.one_shot) return out;
  for (std::size_t i = 0; i < run.plugins.size(); ++i) {
    if (contract::plugin_offered(run.plugins[i])) out.push_back(i);
  }
  return out;
}

std::string token_var(std::size_t index) { return "MORVALIX_PLUGIN_" + std::to_string(index) + "_TOKEN"; }

contract::EnvPairs env(const contract::RunStart& run) {
  contract::EnvPairs out;
  for (std::size_t i : active(run)) {
    if (run.plugins[i].token) out.emplace_back(token_var(i), *run.plugins[i].token);
  }
  return out;
}

std::optional<std::string> prompt(const contract::RunStart& run) {
  std::vector<std::string> notes;
  for (std::size_t i : active(run)) {
    const auto& p = run.plugins[i];
    if (!p.note.empty()) notes.push_back("- " + p.name + ": " + p.note);
  }
  // Without notes there is no paragraph at all, rather than a heading with nothing under it.
  if (notes.empty()) return std::nullopt;
  return "Service connections for this project (MCP servers the user chose):\n" + text::join(notes, "\n");
}

json::Value claude_servers(const contract::RunStart& run) {
  json::Value servers = json::Value::object();
  for (std::size_t i : active(run)) {
    const auto& p = run.plugins[i];
    json::Value s = {{"type", "http"}, {"url", p.url}};
    // Writes a literal placeholder such as ${MORVALIX_PLUGIN_1_TOKEN}, to be filled from the
    // variable that env sets.
    if (p.token) s["headers"] = {{"Authorization", "Bearer ${" + token_var(i) + "}"}};
    servers[p.name] = std::move(s);  // a later plugin of the same name wins
  }
  return servers;
}

std::vector<std::string> claude_denied(const contract::RunStart& run) {
  std::vector<std::string> out;
  for (std::size_t i : active(run)) {
    const auto& p = run.plugins[i];
    // A tool "drop" denied on plugin "docs" becomes "mcp__docs__drop".
    for (const auto& d : p.deny) out.push_back("mcp__" + p.name + "__" + d);
  }
  return out;
}

std::vector<std::string> codex(const contract::RunStart& run, std::string_view approval_mode) {
  std::vector<std::string> out;
  // Flag and setting are pushed as two separate arguments, so the order and pairing in out matter.
  auto add = [&out](std::string item) {
    out.emplace_back("-c");
    out.push_back(std::move(item));
  };
  for (std::size_t i : active(run)) {
    const auto& p = run.plugins[i];
    const std::string prefix = "mcp_servers." + p.name;
    // JSON encoding supplies the quotes and escapes; approval_mode below is put between quotes as
    // it is, so it must contain none.
    add(prefix + ".url=" + json::encode(json::Value(p.url), false));
    add(prefix + ".default_tools_approval_mode=\"" + std::string(approval_mode) + "\"");
    if (p.token) add(prefix + ".bearer_token_env_var=\"" + token_var(i) + "\"");
    if (!p.deny.empty()) add(prefix + ".disabled_tools=" + json::encode(json::Value(p.deny), false));
  }
  return out;
}

std::vector<json::Value> acp_servers(const contract::RunStart& run) {
  std::vector<json::Value> out;
  for (std::size_t i : active(run)) {
    const auto& p = run.plugins[i];
    json::Value headers = json::Value::array();
    // Unlike the Claude and Codex forms, this header holds the token value itself. Without a token
    // the headers array is still sent, empty.
    if (p.token) headers.push_back({{"name", "Authorization"}, {"value", "Bearer " + *p.token}});
    out.push_back({{"type", "http"}, {"name", p.name}, {"url", p.url}, {"headers", std::move(headers)}});
  }
  return out;
}

}  // namespace morvalix::runner::providers::plugins
