// A Codex run's isolation: the "--disable hooks" and "-c" overrides after
// "app-server" that make the child see exactly the tools the run may use. The
// user's own setup is only read (its MCP listing, skills and plugin
// metadata); nothing is written to disk. Closed runs (analyst, consult,
// one-shot) turn every user server, plugin, app and skill off; open runs keep
// the user's setup, turn off what the run disabled, pin the approval mode of
// the rest and address plugin-provided servers by their plugin keys.
// Runs on the run's task; every child it starts is bounded and waited for.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/probe/user_skills.h"
#include "apps/runner/src/runs/emitter.h"
#include "common/contract/run_start.h"

namespace morvalix::runner::providers::codex {

inline constexpr auto kPluginProbeLimit = std::chrono::seconds(40);
inline constexpr auto kIsolationRetryPause = std::chrono::seconds(1);

struct IsolationError {
  enum class Kind {
    role_tools,  // detail: the selection error's text
    skills_list,
    missing_skill,
    mcp_list,
    mcp_output,
    unsafe_mcp_name,
    plugin_keys,
    unsafe_plugin_id,
    unresolved_plugin_server,
    unsafe_value,  // a path or variable name that cannot be written safely
  };
  Kind kind = Kind::mcp_list;
  std::string detail;  // names already rendered
  // For role_tools: which listing failed ("skills", "mcp", "invalid", "unsafe").
  std::string cause;

  std::string text() const;
  std::string diagnostic_code() const;
  bool retried() const;
};

template <class T>
using Isolated = std::expected<T, IsolationError>;

// Turned off: hooks, plugins, apps and every named server.
std::vector<std::string> build(const std::vector<std::string>& names);
std::vector<std::string> selected(const std::vector<std::string>& names, const contract::RunStart& run);
Isolated<std::vector<std::string>> enabled_servers(std::string_view listing);
Isolated<std::vector<std::string>> skill_overrides(const std::vector<probe::user_skills::Listed>& skills,
                                                   const contract::RunStart& run);

// Plugin discovery: server name to "plugins.<id>.mcp_servers.<name>".
using PluginKeys = std::map<std::string, std::string>;
std::optional<std::vector<std::pair<std::string, json::Value>>> plugin_requests(const json::Value& list);
std::optional<IsolationError> collect(PluginKeys& keys, const std::string& plugin_id, const json::Value& read);
void apply(std::vector<std::string>& args, const PluginKeys& keys);
boost::asio::awaitable<Isolated<PluginKeys>> discover(std::string program, std::string cwd, runs::Emitter emitter);

// The closed list (used by the run and by the usage read).
boost::asio::awaitable<Isolated<std::vector<std::string>>> args(std::string program);
boost::asio::awaitable<Isolated<std::vector<std::string>>> for_run(std::string program, std::string cwd,
                                                                   contract::RunStart& run, runs::Emitter emitter);
// for_run, repeated once after a second for a listing that failed to run.
boost::asio::awaitable<Isolated<std::vector<std::string>>> with_retry(std::string program, std::string cwd,
                                                                      contract::RunStart& run, runs::Emitter emitter);

}  // namespace morvalix::runner::providers::codex
