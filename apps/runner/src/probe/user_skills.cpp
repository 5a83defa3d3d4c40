/*
 * Asks an agent tool which skills its user has, by starting it and speaking its own line-based
 * JSON protocol over standard input and output. read() puts a time limit around listing(), which
 * starts and tracks the child, lets ask_claude() or ask_codex() hold the conversation, ends the
 * child and passes the result through unique(). For Claude a separate plugin listing comes first,
 * because it decides which plugin skills count as enabled. An empty optional means the listing
 * failed; an empty vector means there are no skills. catalog() keeps that difference by setting an
 * error code.
 */
#include "apps/runner/src/probe/user_skills.h"

#include <signal.h>

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/probe/probe.h"
#include "apps/runner/src/probe/user_mcp.h"
#include "apps/runner/src/process/process.h"
#include "apps/runner/src/providers/members.h"
#include "apps/runner/src/transport/sleep.h"

namespace morvalix::runner::probe::user_skills {

namespace asio = boost::asio;
using contract::UserSkill;

namespace {

using providers::at;

constexpr std::string_view kNoHooks = R"({"disableAllHooks":true})";
constexpr std::size_t kMaxName = 128;

// A colon is not allowed, so a qualified name such as "tools:format" has to be split by the caller
// and checked part by part.
bool valid_name(std::string_view s) {
  if (s.empty() || s.size() > kMaxName) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The process is borrowed and must stay alive until the write completes. False covers both a
// missing input pipe and a failed write.
asio::awaitable<bool> send(process::Process* proc, std::string text) {
  if (!proc->stdin_pipe) co_return false;
  co_return co_await proc->stdin_pipe->write_all(std::move(text));
}

// Claude's answer to the initialize request; none when the output ends first.
asio::awaitable<std::optional<std::vector<Listed>>> ask_claude(process::Process* proc, json::Value plugins) {
  // The request id comes back in the answer and is how the loop below recognises it among other
  // output. The request is one line, so the newline added when sending ends it.
  const json::Value request = {{"type", "control_request"}, {"request_id", "skills"},
                               {"request", {{"subtype", "initialize"}}}};
  if (!co_await send(proc, json::encode(request, false) + "\n")) co_return std::nullopt;
  while (true) {
    auto next = proc->next();
    auto item = co_await std::move(next);
    if (!item || std::holds_alternative<process::Exited>(*item)) co_return std::nullopt;
    auto* j = std::get_if<framing::Json>(&*item);
    if (!j) continue;
    const auto& v = j->value;
    if (at(v, "type") != "control_response") continue;
    const auto& response = at(v, "response");
    if (at(response, "request_id") != "skills") continue;
    const auto& commands = at(at(response, "response"), "commands");
    // The matching answer without a command array is a failure, not an empty list, and waiting on
    // would not bring another answer to this id.
    if (!commands.is_array()) co_return std::nullopt;
    std::vector<Listed> out;
    // No path is filled in for these skills; only parse_codex() supplies one.
    for (auto& s : parse_claude(commands, plugins)) out.push_back({std::move(s), {}});
    co_return out;
  }
}

// Holds a two-step conversation: the answer to request 1 triggers the "initialized" notice and
// request 2, and the answer to request 2 carries the skills. Messages with other ids are passed
// over, but one with an error object ends the attempt whatever its id.
asio::awaitable<std::optional<std::vector<Listed>>> ask_codex(process::Process* proc) {
  // Written by hand so the members stay in key order and no "jsonrpc" member goes out.
  const std::string init =
      R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"morvalix","version":"1"}}})"
      "\n";
  if (!co_await send(proc, init)) co_return std::nullopt;
  while (true) {
    auto next = proc->next();
    auto item = co_await std::move(next);
    if (!item || std::holds_alternative<process::Exited>(*item)) co_return std::nullopt;
    auto* j = std::get_if<framing::Json>(&*item);
    if (!j) continue;
    const auto& v = j->value;
    if (at(v, "error").is_object()) co_return std::nullopt;
    const auto& id = at(v, "id");
    if (id == 1) {
      const json::Value list = {{"id", 2}, {"method", "skills/list"},
                                {"params", {{"cwds", {user_mcp::temp_dir()}}, {"forceReload", true}}}};
      // The notice must precede the list request, so both lines go out in this order in a single
      // write.
      std::string both = std::string(R"({"method":"initialized"})") + "\n" + json::encode(list, false) + "\n";
      if (!co_await send(proc, std::move(both))) co_return std::nullopt;
    } else if (id == 2) {
      co_return parse_codex(at(v, "result"));
    }
  }
}

asio::awaitable<std::optional<std::vector<Listed>>> listing(std::string program, std::string provider) {
  json::Value plugins;
  process::ProcessSpec spec;
  spec.program = program;
  if (provider == "claude") {
    std::vector<std::string> plugin_args = {"--setting-sources=user", "--settings", std::string(kNoHooks), "plugin",
                                            "list", "--json"};
    // This first run has the default capture limit of its own, and its time also counts towards
    // the limit that read() sets.
    auto capturing = capture_streams(program, std::move(plugin_args));
    auto listed = co_await std::move(capturing);
    if (!listed) co_return std::nullopt;
    plugins = json::Value::parse(listed->out, nullptr, false);
    // Without a usable plugin list, enabled and disabled plugins could not be told apart, so the
    // whole listing fails.
    if (!plugins.is_array()) co_return std::nullopt;
    spec.args = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                 "--no-session-persistence", "--setting-sources=user", "--strict-mcp-config", "--tools", "",
                 "--settings", std::string(kNoHooks)};
  } else {
    spec.args = {"app-server", "--disable", "hooks", "-c", "features.plugins=true", "-c", "features.apps=true"};
  }
  // A neutral folder, so the tool does not start in the runner's own directory; ask_codex() names
  // the same folder in its request.
  spec.cwd = user_mcp::temp_dir();
  spec.stdin_pipe = true;
  auto starting = process::start(spec, true);
  auto started = co_await std::move(starting);
  if (!started) co_return std::nullopt;
  process::Process proc = std::move(*started);
  // Tracking lets stop_all() kill this child while it is being asked. Once probes are stopped
  // nothing is tracked, so the child has to be ended right here.
  auto tracked = track(static_cast<int>(proc.pid()));
  if (!tracked) {
    co_await proc.terminate(SIGKILL, std::chrono::seconds(1));
    co_return std::nullopt;
  }
  // A listing given up half way (its run was cancelled, or it ran out of
  // time) leaves no tool behind: the unwinding frame kills the group.
  struct Leftover {
    // A reference, so the guard has to be declared after the process: locals are destroyed in
    // reverse order, and the process still exists when the guard runs.
    const process::Process& proc;
    bool done = false;
    ~Leftover() {
      // The negative id addresses the whole process group, so helpers the tool started in that
      // group are killed too.
      if (!done && !proc.has_exited()) ::kill(-static_cast<pid_t>(proc.pid()), SIGKILL);
    }
  } leftover{proc};
  std::optional<std::vector<Listed>> r;
  if (provider == "claude") {
    auto asking = ask_claude(&proc, std::move(plugins));
    r = co_await std::move(asking);
  } else {
    auto asking = ask_codex(&proc);
    r = co_await std::move(asking);
  }
  if (proc.stdin_pipe) {
    proc.stdin_pipe->close();
    proc.stdin_pipe.reset();
  }
  leftover.done = true;
  // The tool ends at the end of its input; one that does not is stopped.
  if (!proc.has_exited()) co_await proc.terminate(SIGTERM, std::chrono::seconds(1));
  // Checked only after the child has been dealt with, so a failed conversation goes through the
  // same shutdown as a successful one.
  if (!r) co_return std::nullopt;
  co_return unique(std::move(*r));
}

}  // namespace

// Keeps the user's own skills and those of enabled plugins. An entry that does not fit is skipped
// and the rest still count, unlike in parse_codex(), where a malformed user entry fails the list.
std::vector<UserSkill> parse_claude(const json::Value& commands, const json::Value& plugins) {
  std::vector<UserSkill> out;
  if (!commands.is_array()) return out;
  for (const auto& c : commands) {
    if (at(c, "builtin") == true) continue;
    const auto& name = at(c, "name");
    const auto& description = at(c, "description");
    if (!name.is_string() || !description.is_string()) continue;
    const std::string n = name.get<std::string>();
    const std::string d = description.get<std::string>();
    if (const auto colon = n.find(':'); colon != std::string::npos) {
      const std::string plugin = n.substr(0, colon);
      // Only the first colon splits, so "a:b:c" leaves "b:c" as the second part and is refused.
      if (!valid_name(plugin) || !valid_name(std::string_view(n).substr(colon + 1))) continue;
      bool enabled = false;
      if (plugins.is_array()) {
        for (const auto& p : plugins) {
          const auto& id = at(p, "id");
          if (at(p, "enabled") != true || !id.is_string()) continue;
          const std::string text = id.get<std::string>();
          // A plugin id is compared up to its "@": "tools@market" matches the skill
          // "tools:format". Without an "@", find() returns npos and the whole id is compared.
          if (text.substr(0, text.find('@')) == plugin) enabled = true;
        }
      }
      if (enabled) out.push_back({n, d, "plugin"});
      continue;
    }
    // A name without a colon counts only if its description ends in this mark, which is then cut
    // off: "Formats code (user)" becomes "Formats code".
    constexpr std::string_view kUser = " (user)";
    if (valid_name(n) && d.ends_with(kUser)) out.push_back({n, d.substr(0, d.size() - kUser.size()), "user"});
  }
  return out;
}

std::optional<std::vector<Listed>> parse_codex(const json::Value& result) {
  const auto& data = at(result, "data");
  if (!data.is_array()) return std::nullopt;
  std::vector<Listed> out;
  for (const auto& entry : data) {
    const auto& errors = at(entry, "errors");
    const auto& skills = at(entry, "skills");
    // An entry that reports errors may be incomplete, so it fails the whole list.
    if (!errors.is_array() || !errors.empty() || !skills.is_array()) return std::nullopt;
    for (const auto& s : skills) {
      // Other scopes are skipped before their fields are checked, so a malformed one among them
      // does no harm.
      if (at(s, "scope") != "user") continue;
      const auto& name = at(s, "name");
      if (!name.is_string()) return std::nullopt;
      const std::string n = name.get<std::string>();
      bool ok = true;
      // Checks the name part by part between colons: "a:b" passes, while "a::b" and "a:" fail on
      // an empty part. A bad name only skips its skill.
      for (std::size_t start = 0;;) {
        const auto colon = n.find(':', start);
        if (!valid_name(std::string_view(n).substr(start, colon == std::string::npos ? std::string::npos : colon - start))) {
          ok = false;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
      if (!ok) continue;
      const auto& path = at(s, "path");
      const auto& description = at(s, "description");
      if (!path.is_string() || !description.is_string()) return std::nullopt;
      const std::filesystem::path p(path.get<std::string>());
      // A relative path or another file name fails the whole list, so a returned path is absolute
      // and ends in SKILL.md.
      if (!p.is_absolute() || p.filename() != "SKILL.md") return std::nullopt;
      const bool plugin = at(s, "pluginId").is_string();
      out.push_back({{n, description.get<std::string>(), plugin ? "plugin" : "user"}, p.string()});
    }
  }
  return out;
}

// A name that occurs more than once is dropped entirely, not reduced to one entry: a, b, b, c
// becomes a, c. The sort brings equal names together, and i to j then spans one run of them.
std::vector<Listed> unique(std::vector<Listed> skills) {
  std::stable_sort(skills.begin(), skills.end(), [](const auto& a, const auto& b) { return a.skill.name < b.skill.name; });
  std::vector<Listed> out;
  for (std::size_t i = 0; i < skills.size();) {
    std::size_t j = i;
    while (j < skills.size() && skills[j].skill.name == skills[i].skill.name) ++j;
    if (j - i == 1) out.push_back(std::move(skills[i]));
    i = j;
  }
  return out;
}

asio::awaitable<std::optional<std::vector<Listed>>> read(std::string program, std::string provider) {
  // The outer optional tells whether listing() delivered a result, the inner one whether that
  // result is a success. The outer is read only after within() has reported that the task finished
  // in time.
  std::optional<std::optional<std::vector<Listed>>> listed;
  auto listing_task = transport::into(listed, listing(std::move(program), std::move(provider)));
  if (!co_await transport::within(kListLimit, std::move(listing_task))) co_return std::nullopt;
  co_return std::move(*listed);
}

asio::awaitable<contract::UserSkillsCatalog> catalog(std::string program, std::string provider) {
  contract::UserSkillsCatalog c;
  auto reading = read(std::move(program), std::move(provider));
  auto found = co_await std::move(reading);
  if (!found) {
    c.error = "user_skills_list_failed";
    co_return c;
  }
  // Only the skill itself goes into the catalog; the path stays behind. The order by name comes
  // from unique().
  for (auto& l : *found) c.available.push_back(std::move(l.skill));
  co_return c;
}

}  // namespace morvalix::runner::probe::user_skills
