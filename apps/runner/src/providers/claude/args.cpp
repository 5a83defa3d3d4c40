/*
 * Builds the command line, settings document and environment for one Claude process, and reads
 * back the setup the tool reports when it starts. build begins with base_args, which fixes the
 * tools and permission mode, then replaces or extends those values by flag name and adds the
 * servers, settings, prompt and session. One-shot and advisory runs branch off early in several
 * functions, so a new option has to be considered for both. build and env work as a pair: the
 * command line names a token variable that only the environment fills.
 */
#include "apps/runner/src/providers/claude/args.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/runtime/instance.h"
#include "common/runtime/mcp_tools.h"
#include "common/text/text.h"

namespace morvalix::runner::providers::claude {

using contract::Access;
using contract::RoleName;
using contract::RunStart;

namespace {

// Files no run may read, whatever its mode.
constexpr std::string_view kSecretFiles[] = {
    "**/.env",        "**/.env.local",      "**/.env.*.local", "**/.env.development",
    "**/.env.production", "**/.env.staging", "**/.env.test",   "**/.envrc",
};

// Files whose change would alter the tool's or the repository's own setup.
constexpr std::string_view kProtected[] = {
    "//**/.git", "//**/.git/**", "//**/.claude/**", "//**/.claude.json", "//**/.codex/**", "//**/.mcp.json",
};

// An absent list counts as not containing the name. Callers for which an absent list means "no
// restriction" have to test for that themselves, as advisory_tools does.
bool contains(const std::optional<std::vector<std::string>>& list, std::string_view name) {
  return list && std::find(list->begin(), list->end(), name) != list->end();
}

std::string join(const std::vector<std::string>& parts) { return text::join(parts, ","); }

// Index of the argument after flag, when the flag is present.
std::optional<std::size_t> value_of(const std::vector<std::string>& args, std::string_view flag) {
  // Stopping one short of the end means the returned index is always valid; a flag that is the
  // last argument is treated as absent.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return i + 1;
  }
  return std::nullopt;
}

// Keeps each flag on the line once, so the result does not depend on how the tool treats a
// repeated flag.
void set_or_add(std::vector<std::string>& args, std::string_view flag, std::string value) {
  if (auto i = value_of(args, flag)) {
    args[*i] = std::move(value);
  } else {
    args.emplace_back(flag);
    args.push_back(std::move(value));
  }
}

std::string advisory_tools(const RunStart& run) {
  // Web tools are granted when the role has no list of built-in tools at all, and withheld when it
  // has a list that does not name web_fetch.
  const bool web = !(run.role_tools && run.role_tools->builtin) || contains(run.role_tools->builtin, "web_fetch");
  return web ? "Read,Grep,Glob,WebFetch,WebSearch" : "Read,Grep,Glob";
}

// The built-in tools a role's list grants, in the tool's own names.
std::string role_builtin_tools(const RunStart& run) {
  // Needs run.role_tools to be set; build checks that and the list before calling.
  const auto& b = run.role_tools->builtin;
  std::vector<std::string> tools;
  bool bash = false;
  if (contains(b, "repo_read")) tools.insert(tools.end(), {"Read", "Grep", "Glob"});
  // Editing and shell tools need both the role's grant and an access mode. A role that lists
  // "edit" in a run without access still gets no Edit or Write.
  if (run.access && contains(b, "edit")) tools.insert(tools.end(), {"Edit", "Write"});
  if (run.access && contains(b, "bash")) {
    tools.emplace_back("Bash");
    bash = true;
  }
  if (contains(b, "web_fetch")) tools.insert(tools.end(), {"WebFetch", "WebSearch"});
  const auto& skills = run.role_tools->skills.names;
  // An absent list of names means that skills are not restricted; only a list that is present and
  // empty means none.
  const bool any_skill = !skills || !skills->empty();
  if (any_skill || run.mcp || bash) tools.insert(tools.end(), {"Skill", "ToolSearch"});
  return join(tools);
}

}  // namespace

std::string tool_rule(std::string_view server) {
  std::string out = "mcp__";
  for (char c : server) {
    // Works byte by byte, so "my.server" becomes "mcp__my_server", and a two-byte UTF-8 letter
    // becomes two underscores. Different names can therefore end up as the same rule.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? c : '_';
  }
  return out;
}

std::vector<std::string> base_args(const RunStart& run) {
  std::vector<std::string> a = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
                                "--input-format", "stream-json"};
  const std::vector<std::string> prompts = {"--permission-prompts", "host", "--permission-prompt-tool", "stdio"};
  auto add = [&](std::initializer_list<std::string_view> xs) {
    for (auto x : xs) a.emplace_back(x);
  };
  constexpr std::string_view kAll = "Read,Grep,Glob,Edit,Write,Bash,Skill,ToolSearch";
  // The one-shot case is tested before the advisory one and returns without the shared prompt
  // arguments, because it asks for no permission prompts at all.
  if (run.one_shot) {
    add({"--restricted", "--strict-mcp-config", "--tools", "", "--permission-prompts", "none",
         "--no-session-persistence"});
    return a;
  }
  // An advisory run gets the read-only tools and manual mode whatever its access says, since it
  // returns before the access switch is reached.
  if (advisory(run)) {
    // The empty value after --setting-sources is a real argument: no settings file at all.
    add({"--tools", "Read,Grep,Glob", "--strict-mcp-config", "--setting-sources", "", "--permission-mode", "manual"});
    a.insert(a.end(), prompts.begin(), prompts.end());
    a.emplace_back("--no-session-persistence");
    return a;
  }
  // No access mode means a read-only run: the tools that edit files or run commands are missing
  // from the list, not merely subject to a prompt.
  if (!run.access) {
    add({"--tools", "Read,Grep,Glob,Skill,ToolSearch", "--permission-mode", "manual"});
  } else {
    switch (*run.access) {
      case Access::ask:
        add({"--tools", kAll, "--permission-mode", "manual"});
        break;
      case Access::edits:
      case Access::full:
      case Access::worker:
        // These modes put --disallowedTools on the line already, which is why build extends that
        // value instead of adding the flag a second time.
        add({"--tools", kAll, "--permission-mode", "acceptEdits", "--disallowedTools", kNoSubagents});
        break;
      case Access::auto_:
        add({"--tools", kAll, "--permission-mode", "auto"});
        break;
    }
  }
  a.insert(a.end(), prompts.begin(), prompts.end());
  return a;
}

std::string disallowed_tools(const RunStart& run) {
  std::vector<std::string> rules;
  for (const auto& name : run.user_mcp_disabled) {
    // The product's own server is skipped, so a user's list of disabled servers cannot cut the run
    // off from it.
    if (name != kProductServer) rules.push_back(tool_rule(name));
  }
  for (auto& d : plugin_denied(run)) rules.push_back(std::move(d));
  std::string joined = join(rules);
  // For these two modes base_args has already written kNoSubagents, so only the denied servers and
  // plugin rules are returned. The result may be empty, and build then leaves the flag as it is.
  const bool own_agents = run.access && (*run.access == Access::full || *run.access == Access::worker);
  if (own_agents) return joined;
  std::string out(kNoSubagents);
  if (!joined.empty()) out += "," + joined;
  return out;
}

std::vector<std::string> deny_rules(const RunStart& run) {
  std::vector<std::string> out;
  for (const auto& s : run.user_skills_disabled) {
    // Two rules per skill, one for the bare call and one for a call with arguments: "deploy" gives
    // Skill(deploy) and Skill(deploy *).
    out.push_back("Skill(" + s + ")");
    out.push_back("Skill(" + s + " *)");
  }
  for (auto p : kSecretFiles) out.push_back("Read(" + std::string(p) + ")");
  return out;
}

// Starts from a common document and lets later blocks overwrite earlier ones, so their order
// matters: the edits and full blocks come last and replace the ask list chosen further up.
std::string settings(const RunStart& run) {
  // json::Value keeps its members in ascending key order, as the tool's
  // documents are written.
  json::Value doc = {
      {"agent", ""},
      {"crossSessionInbound", "refuse"},
      {"disableAllHooks", true},
      {"env", {{"ENABLE_TOOL_SEARCH", "true"}}},
      {"outputStyle", "default"},
      {"permissions", {{"deny", json::Value::array()}}},
  };
  if (run.one_shot) return json::encode(doc, false);
  auto& perms = doc["permissions"];
  for (const auto& r : deny_rules(run)) perms["deny"].push_back(r);
  perms["disableBypassPermissionsMode"] = "disable";
  perms["blockReadsOutsideWorkingDirectories"] = true;
  for (auto p : kProtected) perms["deny"].push_back("Edit(" + std::string(p) + ")");

  std::optional<Access> effective = run.access;
  // Full access borrows the worker defaults for the ask list here. The sandbox test below looks at
  // run.access itself, so a full run does not get the worker's sandbox block.
  if (effective == Access::full) effective = Access::worker;
  if (!effective || effective == Access::ask || effective == Access::worker) perms["ask"] = {"mcp__*"};
  if (effective == Access::ask) perms["ask"] = {"Bash", "Edit", "Write", "mcp__*"};

  const bool qa = run.role && run.role->name == RoleName::qa;
  // A worker is sandboxed, and so is a qa role in any access mode but full. Only the worker may
  // run sandboxed shell commands without asking.
  if (run.access != Access::full && (effective == Access::worker || (run.access && qa))) {
    doc["sandbox"] = {
        {"enabled", true},
        {"failIfUnavailable", true},
        {"autoAllowBashIfSandboxed", effective == Access::worker},
        {"allowUnsandboxedCommands", false},
        {"filesystem", {{"allowWrite", json::Value::array()}, {"denyRead", unreadable_paths()}, {"disabled", false}}},
        {"network",
         {{"allowAllUnixSockets", false},
          {"allowLocalBinding", false},
          {"allowedDomains", {"*"}},
          {"deniedDomains", json::Value::array()}}},
    };
    // The qa role may also bind local ports and reach the Docker sockets, both of which the block
    // above leaves closed.
    if (qa) {
      doc["sandbox"]["network"]["allowLocalBinding"] = true;
      doc["sandbox"]["network"]["allowUnixSockets"] = docker_sockets();
    }
  }
  // Indexing creates the sandbox and filesystem objects when no sandbox block was written. When
  // one was, its empty allowWrite is replaced and its denyRead stays.
  if (run.tool_cache) {
    // The project's tool cache: writable for the sandbox, the user's reused
    // browsers and Go downloads readable but never written.
    auto& fsys = doc["sandbox"]["filesystem"];
    fsys["allowWrite"] = run.tool_cache_roots;
    fsys["allowRead"] = run.tool_cache_readable;
    fsys["denyWrite"] = run.tool_cache_readable;
    std::vector<std::string> dirs = run.tool_cache_roots;
    dirs.insert(dirs.end(), run.tool_cache_readable.begin(), run.tool_cache_readable.end());
    perms["additionalDirectories"] = dirs;
    for (const auto& r : run.tool_cache_readable) perms["deny"].push_back("Edit(/" + r + "/**)");
    for (const auto& [name, value] : run.tool_cache_settings) doc["env"][name] = value;
  }
  // The edits mode asks before each kind of change and each MCP tool, and also turns off automatic
  // approval for sandboxed shell commands, so that a command is put to the user even inside a
  // sandbox.
  if (run.access == Access::edits) {
    perms["ask"] = {"Bash", "Edit", "Write", "mcp__*"};
    doc["sandbox"]["autoAllowBashIfSandboxed"] = false;
  }
  // Shell commands, skills and MCP tools are allowed outright, while Edit and Write stay on the
  // ask list. Both lists are assigned whole, which discards the MCP entry set for the borrowed
  // worker mode.
  if (run.access == Access::full) {
    doc["sandbox"]["enabled"] = false;
    perms["allow"] = {"Bash", "Skill", "mcp__*"};
    perms["ask"] = {"Edit", "Write"};
    if (!advisory(run)) perms["defaultMode"] = "acceptEdits";
  }
  return json::encode(doc, false);
}

std::vector<std::string> build(const RunStart& run, std::string_view session_id) {
  std::vector<std::string> a = base_args(run);
  const bool adv = advisory(run);
  std::string adv_tools;
  if (adv) {
    adv_tools = advisory_tools(run);
    // Replaces the fixed read-only list from base_args, so that the web tools appear when the role
    // permits them.
    set_or_add(a, "--tools", adv_tools);
  }

  // A one-shot question never reaches the product's tools.
  const bool product = run.mcp && !run.one_shot;
  json::Value servers = plugin_servers(run);
  if (product) {
    // Written after the plugin servers, so a plugin that uses the product's server name is
    // overridden by this entry.
    servers[std::string(kProductServer)] = {
        {"type", "http"},
        {"url", run.mcp->url},
        // Claude expands the variable from its environment: the token never
        // appears on the command line.
        {"headers", {{"Authorization", "Bearer ${" + std::string(kMcpTokenVar) + "}"}}},
    };
  }
  if (!servers.empty()) {
    json::Value cfg = {{"mcpServers", std::move(servers)}};
    a.push_back("--mcp-config=" + json::encode(cfg, false));
  }
  if (product) {
    std::string allowed;
    // An advisory run may use its read tools and a fixed selection of product tools without
    // asking; other runs are allowed the product's general list.
    if (adv) {
      allowed = adv_tools;
      for (auto t : kAdvisoryProductTools) allowed += "," + runtime::mcp_tools::claude_tool(t);
    } else {
      allowed = runtime::mcp_tools::claude_allowed();
    }
    a.push_back("--allowedTools=" + allowed);
  } else if (adv) {
    a.push_back("--allowedTools=" + adv_tools);
  }

  a.emplace_back("--settings");
  a.push_back(settings(run));

  // Advisory and one-shot runs skip this block, so they do not take the user's settings, the
  // disabled lists or a role's tool list.
  if (!adv && !run.one_shot) {
    a.emplace_back("--setting-sources=user");
    std::string disallowed = disallowed_tools(run);
    if (!disallowed.empty()) {
      // Appends to the value base_args wrote for the edits, full and worker modes; for the others
      // the flag is still missing and is added here.
      if (auto i = value_of(a, "--disallowedTools")) {
        a[*i] += "," + disallowed;
      } else {
        a.emplace_back("--disallowedTools");
        a.push_back(std::move(disallowed));
      }
    }
    // Applied last, so a role's list replaces the tools chosen by the access mode instead of
    // adding to them.
    if (run.role_tools && run.role_tools->builtin) set_or_add(a, "--tools", role_builtin_tools(run));
  }

  a.emplace_back("--append-system-prompt");
  a.push_back(system_prompt(run));
  // Advisory and one-shot runs begin a new session even when the run carries an earlier session
  // id, since base_args tells the tool not to keep theirs.
  if (run.provider_session_id && !adv && !run.one_shot) {
    a.emplace_back("--resume");
    a.push_back(*run.provider_session_id);
  } else {
    a.emplace_back("--session-id");
    a.emplace_back(session_id);
  }
  // "default" is treated like no choice: the flag is left out and the tool picks its own model.
  if (run.model && !run.model->empty() && *run.model != "default") {
    a.emplace_back("--model");
    a.push_back(*run.model);
  }
  if (run.effort && !run.effort->empty()) {
    a.emplace_back("--effort");
    a.push_back(*run.effort);
  }
  return a;
}

contract::EnvPairs env(const RunStart& run) {
  contract::EnvPairs out = {{"CLAUDE_CODE_DISABLE_AUTO_MEMORY", "1"}, {"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS", "1"}};
  // The same condition as product in build: the header there refers to this variable, so the two
  // must change together.
  if (run.mcp && !run.one_shot) {
    out.emplace_back(kMcpTokenVar, run.mcp->token);
    // Thirty minutes per product tool call: some of them wait on the user.
    out.emplace_back("MCP_TOOL_TIMEOUT", "1800000");
  }
  for (auto& p : worker_env(run)) out.push_back(std::move(p));
  return out;
}

namespace {

// Accepts both plain strings and objects with a name, and skips entries of other shapes. A value
// that is not an array gives no list, which is distinct from an empty one.
std::optional<std::vector<std::string>> names(const json::Value& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : list) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else if (e.is_object() && e.contains("name") && e["name"].is_string()) {
      out.push_back(e["name"].get<std::string>());
    }
  }
  return out;
}

// The pointer refers into v, so it must not outlive v or a change to it. Null stands for both a
// missing key and a value that is not an object.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string text_of(const json::Value* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

}  // namespace

contract::UserSetup manifest(const json::Value& init) {
  contract::UserSetup s;
  if (const auto* m = member(init, "mcp_servers"); m && m->is_array()) {
    std::vector<std::string> connected;
    for (const auto& e : *m) {
      const auto* n = member(e, "name");
      // Only servers reported as connected are listed; one that failed or is still starting is
      // left out. An empty list thus means that servers were reported but none was connected.
      if (n && n->is_string() && text_of(member(e, "status")) == "connected") connected.push_back(n->get<std::string>());
    }
    s.mcp_servers = std::move(connected);
  }
  if (const auto* k = member(init, "skills")) s.skills = names(*k);
  if (const auto* p = member(init, "plugins")) s.plugins = names(*p);
  return s;
}

// Edits the line in place, and only when it is the tool's "system" message of subtype "init";
// other lines pass through untouched.
void filter_manifest(json::Value& line, const std::vector<std::string>& mcp_disabled,
                     const std::vector<std::string>& skills_disabled) {
  if (text_of(member(line, "type")) != "system" || text_of(member(line, "subtype")) != "init") return;
  if (auto it = line.find("mcp_servers"); it != line.end() && it->is_array() && !mcp_disabled.empty()) {
    std::vector<std::string> rules;
    for (const auto& d : mcp_disabled) {
      if (d != kProductServer) rules.push_back(tool_rule(d));
    }
    json::Value kept = json::Value::array();
    for (auto& e : *it) {
      // Names are compared in their rule form, the form in which disallowed_tools denies them.
      // Disabling "my.server" therefore also hides an entry reported as "my_server".
      const std::string rule = tool_rule(text_of(member(e, "name")));
      if (std::find(rules.begin(), rules.end(), rule) == rules.end()) kept.push_back(std::move(e));
    }
    *it = std::move(kept);
  }
  if (auto it = line.find("skills"); it != line.end() && it->is_array() && !skills_disabled.empty()) {
    json::Value kept = json::Value::array();
    for (auto& e : *it) {
      // Only skills given as plain strings can be dropped; an entry of another shape is kept, even
      // when its name is on the disabled list.
      const bool drop = e.is_string() && std::find(skills_disabled.begin(), skills_disabled.end(),
                                                   e.get<std::string>()) != skills_disabled.end();
      if (!drop) kept.push_back(std::move(e));
    }
    *it = std::move(kept);
  }
}

}  // namespace morvalix::runner::providers::claude
