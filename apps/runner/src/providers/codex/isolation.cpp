/*
 * Builds the override arguments for a codex child by first asking the same program which servers,
 * plugins and skills it knows. with_retry calls for_run, which checks the values, applies the
 * run's selections, then takes its server settings from args for a closed run or from normal_args
 * for an open one, and appends the skill settings last. normal_args starts a second conversation
 * through discover only when some servers come from plugins. Failures travel back as
 * IsolationError values, whose kind decides the user's text, the diagnostic code and whether
 * with_retry makes a second attempt.
 */
#include "apps/runner/src/providers/codex/isolation.h"

#include <signal.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/framing/jsonrpc.h"
#include "apps/runner/src/probe/probe.h"
#include "apps/runner/src/probe/user_mcp.h"
#include "apps/runner/src/process/answer.h"
#include "apps/runner/src/process/process.h"
#include "apps/runner/src/providers/codex/overrides.h"
#include "apps/runner/src/providers/members.h"
#include "apps/runner/src/providers/role_tools.h"
#include "apps/runner/src/providers/selections.h"
#include "apps/runner/src/transport/sleep.h"
#include "common/text/text.h"

namespace morvalix::runner::providers::codex {

namespace asio = boost::asio;
using Kind = IsolationError::Kind;
namespace user_mcp = probe::user_mcp;

namespace {

using transport::sleep_for;
using providers::at;

IsolationError fail(Kind k, std::string detail = {}) { return IsolationError{k, std::move(detail), {}}; }

// The id is written unquoted into a dotted settings key, so a dot, quote or space in it would
// change how the key is split. The '@' is accepted on top of letters, digits, '-' and '_'.
bool safe_plugin_id(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '@';
  });
}

// A leading digit is refused as well as an empty name: "CACHE_2" passes, "2CACHE" does not.
bool env_name(std::string_view n) {
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The listing failure as the user sees it: the server listing errors by kind.
IsolationError listing_error(const Error& e, const std::string& what) {
  // The message already starts with the sentence that text() puts before this kind's detail.
  // Cutting it off here leaves only the name, so the user does not read the sentence twice.
  if (e.is(user_mcp::ErrUnsafeName)) {
    constexpr std::string_view prefix = "MCP name cannot be overridden safely: ";
    const std::string& m = e.message();
    return fail(Kind::unsafe_mcp_name, m.starts_with(prefix) ? m.substr(prefix.size()) : m);
  }
  if (e.is(user_mcp::ErrInvalid)) return fail(Kind::mcp_output, what);
  return fail(Kind::mcp_list, what);
}

// One answer of the discovery app server: its result, or an error value
// (nullopt inside) when it answered with an error; none when the output ended.
asio::awaitable<std::optional<std::optional<json::Value>>> response(process::Process* proc, std::uint64_t id) {
  auto waiting = process::answer(*proc, id);
  auto r = co_await std::move(waiting);
  if (!r) co_return std::nullopt;
  if (r->error && r->error->is_object()) co_return std::optional<json::Value>();
  co_return std::optional<json::Value>(std::move(r->result));
}

// Strictly one request at a time: each answer is awaited under the id just returned before the
// next request goes out. The order is initialize, the initialized notification, plugin/list, then
// one plugin/read for each installed and enabled plugin. Both pointers must stay valid until this
// coroutine ends.
asio::awaitable<Isolated<PluginKeys>> talk(process::Process* proc, framing::Rpc* rpc, std::string cwd,
                                           runs::Emitter emitter) {
  json::Value init = {{"clientInfo", {{"name", "morvalix"}, {"version", "1"}}}, {"capabilities", {{"experimentalApi", true}}}};
  auto id = co_await rpc->request("initialize", std::move(init));
  auto r = co_await response(proc, id);
  if (!r) co_return std::unexpected(fail(Kind::plugin_keys, "initialize response unavailable"));
  if (!*r) co_return std::unexpected(fail(Kind::plugin_keys, "initialize failed"));
  co_await rpc->notify("initialized");
  json::Value list_params = {{"forceRefetch", false}, {"cwds", {cwd}}};
  id = co_await rpc->request("plugin/list", std::move(list_params));
  r = co_await response(proc, id);
  if (!r) co_return std::unexpected(fail(Kind::plugin_keys, "plugin/list response unavailable"));
  if (!*r) co_return std::unexpected(fail(Kind::plugin_keys, "plugin/list failed"));
  auto reads = plugin_requests(**r);
  if (!reads) co_return std::unexpected(fail(Kind::plugin_keys, "invalid plugin/list metadata"));
  PluginKeys keys;
  for (auto& [plugin, params] : *reads) {
    id = co_await rpc->request("plugin/read", std::move(params));
    auto answer = co_await response(proc, id);
    if (!answer) co_return std::unexpected(fail(Kind::plugin_keys, "plugin/read response unavailable"));
    // An error answer concerns one plugin, so it is reported and the others are still read. Its
    // servers then have no key, and normal_args fails later if the listing contains one of them. A
    // missing answer ends the whole talk instead, since the child's output is over.
    if (!*answer) {
      co_await user_mcp::diagnostic(emitter, "user_plugin_unreadable", user_mcp::diagnostic_name(plugin));
      continue;
    }
    if (auto e = collect(keys, plugin, **answer)) co_return std::unexpected(*e);
  }
  co_return keys;
}

// Works out which servers come from plugins by comparing two listings: a name in the full listing
// but not in the native one counts as provided. With {a, b} listed and {a} native, b is provided
// and needs a plugin key.
asio::awaitable<Isolated<std::vector<std::string>>> normal_args(std::string program, std::string cwd,
                                                                const contract::RunStart& run, runs::Emitter emitter) {
  auto reading = user_mcp::read_in(program, "codex", cwd);
  auto all = co_await std::move(reading);
  if (!all) co_return std::unexpected(listing_error(all.error(), "mcp list"));
  auto reading_native = user_mcp::native_codex(program, cwd);
  auto native = co_await std::move(reading_native);
  if (!native) co_return std::unexpected(listing_error(native.error(), "native mcp list"));
  std::vector<std::string> names, provided;
  for (const auto& s : *all) {
    names.push_back(s.name);
    const bool own = std::any_of(native->begin(), native->end(), [&](const auto& n) { return n.name == s.name; });
    if (!own) provided.push_back(s.name);
  }
  auto list = selected(names, run);
  // Without provided servers the plain "mcp_servers." settings are already right, so no app server
  // has to be started.
  if (provided.empty()) co_return list;
  std::optional<Isolated<PluginKeys>> discovered;
  auto discovering = transport::into(discovered, discover(program, cwd, emitter));
  // The optional may be read only after this returns true. On a timeout it cannot be relied on to
  // hold a result, so the function leaves before touching it.
  if (!co_await transport::within(kPluginProbeLimit, std::move(discovering))) {
    co_return std::unexpected(fail(Kind::plugin_keys, "metadata probe timed out"));
  }
  auto keys = std::move(*discovered);
  if (!keys) co_return std::unexpected(keys.error());
  // A plugin may also declare a server whose name is native here. Dropping such keys keeps apply
  // from moving the native server's settings under the plugin.
  std::erase_if(*keys, [&](const auto& kv) { return std::find(provided.begin(), provided.end(), kv.first) == provided.end(); });
  // Each provided server must have a key by now. Otherwise its settings would keep the plain
  // "mcp_servers." prefix, which does not address a plugin's server, so the run is refused.
  for (const auto& name : provided) {
    if (!keys->contains(name)) {
      co_return std::unexpected(fail(Kind::unresolved_plugin_server, user_mcp::diagnostic_name(name)));
    }
  }
  // The qualified name stops argument-dependent lookup from bringing in std::apply, as both
  // arguments are standard library types.
  codex::apply(list, *keys);
  co_return list;
}

}  // namespace

// The switch covers each enumerator; the return after it only serves a value outside the enum.
// skills_list ignores detail, because for_run creates that error without one.
std::string IsolationError::text() const {
  switch (kind) {
    case Kind::role_tools: return "applying role tools failed: " + detail;
    case Kind::skills_list: return "listing user skills failed: skills/list";
    case Kind::missing_skill: return "user skill not found: " + detail;
    case Kind::mcp_list: return "listing MCP servers failed: " + detail;
    case Kind::mcp_output: return "unexpected `codex mcp list` output: " + detail;
    case Kind::unsafe_mcp_name: return "MCP name cannot be overridden safely: " + detail;
    case Kind::plugin_keys: return "resolving plugin MCP keys failed: " + detail;
    case Kind::unsafe_plugin_id: return "plugin id cannot be overridden safely: " + detail;
    case Kind::unresolved_plugin_server: return "plugin MCP server override key unresolved: " + detail;
    case Kind::unsafe_value: return "isolation value cannot be written safely: " + detail;
  }
  return detail;
}

std::string IsolationError::diagnostic_code() const {
  switch (kind) {
    case Kind::role_tools:
      // The cause splits role_tools into the codes that the direct failures use. "mcp" and
      // "invalid" share a code here but differ in retried().
      if (cause == "skills") return "user_skills_list_failed";
      if (cause == "unsafe") return "user_mcp_unsafe_name";
      return "user_mcp_list_failed";
    case Kind::skills_list: return "user_skills_list_failed";
    case Kind::missing_skill: return "user_skill_unknown";
    case Kind::mcp_list:
    case Kind::mcp_output: return "user_mcp_list_failed";
    case Kind::unsafe_mcp_name: return "user_mcp_unsafe_name";
    case Kind::plugin_keys:
    case Kind::unsafe_plugin_id: return "user_plugin_keys_failed";
    case Kind::unresolved_plugin_server: return "user_plugin_server_unresolved";
    case Kind::unsafe_value: return "isolation_unsafe_value";
  }
  return "isolation_failed";
}

// Says whether a second attempt may help. A listing that did not run is repeated, while a refused
// name, an unknown skill or unexpected listing output is not. plugin_keys is repeated whatever its
// detail, including the probe timeout.
bool IsolationError::retried() const {
  switch (kind) {
    case Kind::role_tools: return cause == "skills" || cause == "mcp";
    case Kind::skills_list:
    case Kind::mcp_list:
    case Kind::plugin_keys: return true;
    default: return false;
  }
}

// Every setting takes two elements, "-c" and the assignment. For {"a"} the list ends with "-c",
// "mcp_servers.a.enabled=false". Names go in unescaped, so callers must pass only names that
// passed the safe-name test.
std::vector<std::string> build(const std::vector<std::string>& names) {
  std::vector<std::string> a = {"--disable", "hooks", "-c", "features.plugins=false", "-c", "features.apps=false"};
  for (const auto& n : names) {
    a.emplace_back("-c");
    a.push_back("mcp_servers." + n + ".enabled=false");
  }
  return a;
}

// A closed run gets the same list as build. An open run starts with plugins and apps on, then
// turns off the disabled servers and sets the approval mode of the remaining ones.
std::vector<std::string> selected(const std::vector<std::string>& names, const contract::RunStart& run) {
  if (closed(run)) return build(names);
  const std::string mode(approval_mode(run));
  std::vector<std::string> a = {"--disable", "hooks", "-c", "features.plugins=true", "-c", "features.apps=true"};
  a.emplace_back("-c");
  a.push_back("apps={_default={default_tools_approval_mode=\"" + mode + "\",approvals_reviewer=\"user\"}}");
  a.emplace_back("-c");
  a.emplace_back("approvals_reviewer=\"user\"");
  for (const auto& d : run.user_mcp_disabled) {
    // These names come from the run and not from a listing, so they need their own safe-name test
    // before they enter a key. The product server is skipped, so a run cannot turn it off here.
    if (d == role_tools::kProductServer || !user_mcp::safe_name(d)) continue;
    a.emplace_back("-c");
    a.push_back("mcp_servers." + d + ".enabled=false");
  }
  for (const auto& n : names) {
    // The loop above already wrote enabled=false for this server, so it needs no approval
    // settings.
    if (std::find(run.user_mcp_disabled.begin(), run.user_mcp_disabled.end(), n) != run.user_mcp_disabled.end()) continue;
    // Listed names passed the safe-name test when the listing was read.
    a.emplace_back("-c");
    // Both settings start with "mcp_servers.<name>.", the prefix that apply looks for when it
    // moves a provided server under its plugin key.
    a.push_back("mcp_servers." + n + ".tools={}");
    a.emplace_back("-c");
    a.push_back("mcp_servers." + n + ".default_tools_approval_mode=\"" + mode + "\"");
  }
  return a;
}

Isolated<std::vector<std::string>> enabled_servers(std::string_view listing) {
  // Parsing with exceptions off turns bad JSON into a discarded value, which is not an array and
  // so ends in the mcp_output error.
  const json::Value v = json::Value::parse(listing, nullptr, false);
  if (!v.is_array()) return std::unexpected(fail(Kind::mcp_output, "isolated mcp list"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    // Entries that are not enabled are passed over before their name is checked, so an odd name on
    // a disabled server does not fail the run.
    if (at(e, "enabled") != true) continue;
    const auto& name = at(e, "name");
    if (!name.is_string()) return std::unexpected(fail(Kind::mcp_output, "isolated mcp list"));
    const std::string n = name.get<std::string>();
    // Refused rather than skipped: leaving the name out would leave an enabled server without its
    // enabled=false setting.
    if (!user_mcp::safe_name(n)) return std::unexpected(fail(Kind::unsafe_mcp_name, user_mcp::diagnostic_name(n)));
    out.push_back(n);
  }
  return out;
}

// Skills are chosen by name but addressed by path, so two skills with the same name are both
// turned off. With skills at /a and /b and only the second disabled, an open run gets one entry,
// for /b. When none match, the setting is still written, as "skills.config=[]".
Isolated<std::vector<std::string>> skill_overrides(const std::vector<probe::user_skills::Listed>& skills,
                                                   const contract::RunStart& run) {
  std::vector<std::string> entries;
  const bool all = closed(run);
  for (const auto& s : skills) {
    const auto& off = run.user_skills_disabled;
    if (!all && std::find(off.begin(), off.end(), s.skill.name) == off.end()) continue;
    if (!text::valid_utf8(s.path)) return std::unexpected(fail(Kind::unsafe_value, "skill path"));
    entries.push_back("{path=" + toml_string(s.path) + ",enabled=false}");
  }
  return std::vector<std::string>{"-c", "skills.config=[" + text::join(entries, ",") + "]"};
}

// nullopt means the answer had the wrong shape; an empty vector means that no plugin is both
// installed and enabled. Plugins failing that test are skipped before their id is checked.
std::optional<std::vector<std::pair<std::string, json::Value>>> plugin_requests(const json::Value& list) {
  const auto& markets = at(list, "marketplaces");
  if (!markets.is_array()) return std::nullopt;
  std::vector<std::pair<std::string, json::Value>> out;
  for (const auto& m : markets) {
    const auto& plugins = at(m, "plugins");
    if (!plugins.is_array()) return std::nullopt;
    for (const auto& p : plugins) {
      if (at(p, "installed") != true || at(p, "enabled") != true) continue;
      const auto& id = at(p, "id");
      if (!id.is_string()) return std::nullopt;
      const auto& path = at(m, "path");
      // A marketplace is identified by its path or by its name, not both: a path goes out with a
      // null remote name, and a null path goes out with the marketplace's name.
      json::Value params = {{"pluginName", at(p, "name")},
                            {"marketplacePath", path},
                            {"remoteMarketplaceName", path.is_null() ? at(m, "name") : json::Value()}};
      out.emplace_back(id.get<std::string>(), std::move(params));
    }
  }
  return out;
}

// Adds one plugin's servers to keys and returns nullopt on success. On an error, keys may already
// hold earlier entries, which is harmless in talk because it returns the error and drops the map.
std::optional<IsolationError> collect(PluginKeys& keys, const std::string& plugin_id, const json::Value& read) {
  const auto& servers = at(at(read, "plugin"), "mcpServers");
  if (!servers.is_array()) return fail(Kind::plugin_keys, "invalid plugin/read metadata");
  for (const auto& s : servers) {
    // Tested inside the loop, so an unusual id matters only when the plugin has servers and the id
    // would be written into a key.
    if (!safe_plugin_id(plugin_id)) return fail(Kind::unsafe_plugin_id, user_mcp::diagnostic_name(plugin_id));
    if (!s.is_string()) return fail(Kind::plugin_keys, "invalid plugin MCP server metadata");
    const std::string name = s.get<std::string>();
    if (!user_mcp::safe_name(name)) return fail(Kind::unsafe_mcp_name, user_mcp::diagnostic_name(name));
    keys[name] = "plugins." + plugin_id + ".mcp_servers." + name;
  }
  return std::nullopt;
}

void apply(std::vector<std::string>& args, const PluginKeys& keys) {
  if (args.empty() || keys.empty()) return;
  for (auto& a : args) {
    for (const auto& [name, key] : keys) {
      // The closing dot makes the match exact: "mcp_servers.a." does not match
      // "mcp_servers.ab.enabled=false".
      const std::string prefix = "mcp_servers." + name + ".";
      if (a.starts_with(prefix)) {
        // With the key "plugins.p.mcp_servers.a", "mcp_servers.a.tools={}" becomes
        // "plugins.p.mcp_servers.a.tools={}". Arguments without a matching prefix, such as "-c",
        // stay as they are.
        a = key + "." + a.substr(prefix.size());
        break;
      }
    }
  }
}

asio::awaitable<Isolated<PluginKeys>> discover(std::string program, std::string cwd, runs::Emitter emitter) {
  process::ProcessSpec spec;
  spec.program = program;
  spec.args = {"app-server", "--disable", "hooks", "-c", "features.plugins=true", "-c", "features.apps=true"};
  spec.cwd = cwd;
  spec.stdin_pipe = true;
  auto starting = process::start(spec, true);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(fail(Kind::plugin_keys, "app-server could not start"));
  process::Process proc = std::move(*started);
  // The pipe moves into rpc, so from here on only rpc can write to the child or close its input,
  // while proc keeps the output and the process itself.
  framing::Rpc rpc(std::move(proc.stdin_pipe), true);
  auto talking = talk(&proc, &rpc, cwd, emitter);
  auto r = co_await std::move(talking);
  // Reached after success and failure alike, because talk returns its errors as values. Input is
  // closed first, then a child that is still running is killed, so the probe leaves no app server
  // behind.
  rpc.close();
  if (!proc.has_exited()) co_await proc.terminate(SIGKILL, std::chrono::seconds(1));
  co_return r;
}

// Lists with plugins and apps off, matching the flags that build writes, so plugin servers need no
// keys on this path.
asio::awaitable<Isolated<std::vector<std::string>>> args(std::string program) {
  auto capturing = probe::capture_streams(program, {"mcp", "list", "--json", "-c", "features.plugins=false", "-c",
                                                    "features.apps=false"});
  auto r = co_await std::move(capturing);
  if (!r) {
    // Each case returns, so that r->out below is read only from a capture that succeeded.
    switch (r.error().kind) {
      case probe::ProbeError::Kind::not_found:
        co_return std::unexpected(fail(Kind::mcp_list, "isolated mcp list executable unavailable"));
      case probe::ProbeError::Kind::timed_out:
        co_return std::unexpected(fail(Kind::mcp_list, "isolated mcp list timed out"));
      case probe::ProbeError::Kind::failed:
        co_return std::unexpected(fail(Kind::mcp_list, "isolated mcp list command failed"));
    }
  }
  auto names = enabled_servers(r->out);
  if (!names) co_return std::unexpected(names.error());
  co_return build(*names);
}

asio::awaitable<Isolated<std::vector<std::string>>> for_run(std::string program, std::string cwd,
                                                            contract::RunStart& run, runs::Emitter emitter) {
  // Everything below ends up in "-c" settings; a value that TOML or the
  // process environment cannot carry is refused rather than mangled.
  if (!text::valid_utf8(cwd)) co_return std::unexpected(fail(Kind::unsafe_value, "working folder"));
  for (const auto& [name, value] : run.tool_cache_settings) {
    if (!env_name(name) || !text::valid_utf8(value)) co_return std::unexpected(fail(Kind::unsafe_value, "tool cache"));
  }
  auto selecting = selections::apply(program, "codex", run, emitter);
  if (auto s = co_await std::move(selecting); !s) {
    IsolationError e = fail(Kind::role_tools, s.error().message());
    // Anything not recognised here becomes "mcp". Only "skills" and "mcp" are repeated by
    // with_retry; "unsafe" and "invalid" would give the same answer again.
    if (s.error().is(selections::ErrSkills)) {
      e.cause = "skills";
    } else if (s.error().is(user_mcp::ErrUnsafeName)) {
      e.cause = "unsafe";
    } else if (s.error().is(user_mcp::ErrInvalid)) {
      e.cause = "invalid";
    } else {
      e.cause = "mcp";
    }
    co_return std::unexpected(e);
  }
  Isolated<std::vector<std::string>> list;
  if (closed(run)) {
    auto listing = args(program);
    list = co_await std::move(listing);
  } else {
    auto listing = normal_args(program, cwd, run, emitter);
    list = co_await std::move(listing);
  }
  if (!list) co_return list;
  // An open run that disables no skill needs no skill setting, so the skill listing is not read
  // and cannot fail the run.
  if (closed(run) || !run.user_skills_disabled.empty()) {
    auto reading = probe::user_skills::read(program, "codex");
    auto skills = co_await std::move(reading);
    if (!skills) co_return std::unexpected(fail(Kind::skills_list));
    auto pair = skill_overrides(*skills, run);
    if (!pair) co_return std::unexpected(pair.error());
    list->insert(list->end(), pair->begin(), pair->end());
    for (const auto& name : run.user_skills_disabled) {
      // A disabled name missing from the listing fails the run, in closed runs too. Ignoring it
      // would hide that the skill the user meant, perhaps under another spelling, was left on.
      const bool known = std::any_of(skills->begin(), skills->end(), [&](const auto& s) { return s.skill.name == name; });
      if (!known) co_return std::unexpected(fail(Kind::missing_skill, user_mcp::diagnostic_name(name)));
    }
  }
  co_return list;
}

asio::awaitable<Isolated<std::vector<std::string>>> with_retry(std::string program, std::string cwd,
                                                               contract::RunStart& run, runs::Emitter emitter) {
  // for_run takes the run by non-const reference and hands it to the selection step. The copy lets
  // the second attempt start from the same input as the first.
  const contract::RunStart kept = run;
  auto first = for_run(program, cwd, run, emitter);
  auto r = co_await std::move(first);
  // Success and errors that are not worth repeating leave here. The second attempt's result is
  // returned as it is, so there are at most two.
  if (r || !r.error().retried()) co_return r;
  co_await sleep_for(kIsolationRetryPause);
  run = kept;
  auto second = for_run(program, cwd, run, emitter);
  co_return co_await std::move(second);
}

}  // namespace morvalix::runner::providers::codex
