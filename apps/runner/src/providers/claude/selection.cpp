#include "apps/runner/src/providers/claude/selection.h"

#include <signal.h>

#include <algorithm>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/probe/probe.h"
#include "apps/runner/src/process/process.h"
#include "apps/runner/src/providers/claude/args.h"
#include "common/text/text.h"

namespace morvalix::runner::providers::claude {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using contract::UserMcpServer;
using contract::UserSkill;

namespace {

// Hooks stay off while the tool only answers a question.
constexpr std::string_view kNoHooks = R"({"disableAllHooks":true})";
// What the tool prints before the connectors of its web service.
constexpr std::string_view kWebConnector = "claude.ai ";
constexpr std::size_t kMaxName = 128;

bool valid_name(std::string_view s) {
  if (s.empty() || s.size() > kMaxName) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

std::string temp_dir() {
  std::error_code ec;
  auto t = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : t.string();
}

asio::awaitable<probe::ProbeResult<probe::Streams>> capture_in(std::string program, std::vector<std::string> args,
                                                              std::string cwd, std::chrono::milliseconds limit) {
  using Sig = void(probe::ProbeResult<probe::Streams>);
  auto init = [program = std::move(program), args = std::move(args), cwd = std::move(cwd), limit](auto handler) mutable {
    // The capture counts as work of the awaiting context from the start, so
    // that context keeps running (and alive) until the answer is delivered;
    // otherwise a context torn down first is used after its end by this thread.
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    std::thread([program = std::move(program), args = std::move(args), cwd = std::move(cwd), limit,
                 work = std::move(work), h = std::move(handler)]() mutable {
      auto result = probe::capture_streams_blocking(program, args, limit, cwd);
      asio::post(work, [h = std::move(h), result = std::move(result)]() mutable { std::move(h)(std::move(result)); });
    }).detach();
  };
  auto r = co_await asio::async_initiate<decltype(asio::use_awaitable), Sig>(init, asio::use_awaitable);
  co_return r;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Sorted by name; every name that occurs more than once goes, all copies.
std::vector<UserSkill> unique_skills(std::vector<UserSkill> skills) {
  std::stable_sort(skills.begin(), skills.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<UserSkill> out;
  for (std::size_t i = 0; i < skills.size();) {
    std::size_t j = i;
    while (j < skills.size() && skills[j].name == skills[i].name) ++j;
    if (j - i == 1) out.push_back(std::move(skills[i]));
    i = j;
  }
  return out;
}

// The answer to the initialize request; none when the output ends first.
asio::awaitable<std::optional<std::vector<UserSkill>>> ask_skills(process::Process* proc, json::Value plugins) {
  const json::Value request = {{"type", "control_request"}, {"request_id", "skills"},
                               {"request", {{"subtype", "initialize"}}}};
  std::string line = json::encode(request, false) + "\n";
  if (!proc->stdin_pipe) co_return std::nullopt;
  const bool ok = co_await proc->stdin_pipe->write_all(std::move(line));
  if (!ok) co_return std::nullopt;
  while (true) {
    auto next = proc->next();
    auto item = co_await std::move(next);
    if (!item) co_return std::nullopt;
    if (std::holds_alternative<process::Exited>(*item)) co_return std::nullopt;
    auto* j = std::get_if<framing::Json>(&*item);
    if (!j) continue;
    const auto& v = j->value;
    if (at(v, "type") != "control_response") continue;
    const auto& response = at(v, "response");
    if (at(response, "request_id") != "skills") continue;
    const auto& commands = at(at(response, "response"), "commands");
    if (!commands.is_array()) co_return std::nullopt;
    co_return unique_skills(parse_skills(commands, plugins));
  }
}

}  // namespace

Result<std::vector<UserMcpServer>> parse_mcp_list(std::string_view text) {
  if (text::trim_space(text).starts_with("No MCP servers configured.")) return std::vector<UserMcpServer>{};
  if (text.find("Checking MCP server health") == std::string_view::npos) return std::unexpected(Error(ErrMcpListInvalid));
  std::vector<UserMcpServer> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_space(line);
    if (line.empty() || line.starts_with("Checking MCP server health")) continue;
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(Error(ErrMcpListInvalid));
    const std::string_view name = line.substr(0, colon);
    const std::string_view rest = line.substr(colon + 2);
    if (rest.find(" - ") == std::string_view::npos) return std::unexpected(Error(ErrMcpListInvalid));
    UserMcpServer s{std::string(name), std::nullopt};
    if (rest.find(" (HTTP)") != std::string_view::npos) {
      s.type = "http";
    } else if (rest.find(" (SSE)") != std::string_view::npos) {
      s.type = "sse";
    } else if (!name.starts_with(kWebConnector) && !rest.starts_with("http") && !rest.starts_with("ws")) {
      s.type = "stdio";
    }
    out.push_back(std::move(s));
  }
  return out;
}

asio::awaitable<Result<std::vector<UserMcpServer>>> list_mcp(std::string program, std::string cwd) {
  std::vector<std::string> args = {"--setting-sources=user", "--settings", std::string(kNoHooks), "mcp", "list"};
  auto capturing = capture_in(std::move(program), std::move(args), std::move(cwd), kMcpListLimit);
  auto r = co_await std::move(capturing);
  if (!r) co_return std::unexpected(Error(ErrMcpListFailed));
  auto servers = parse_mcp_list(r->out);
  if (!servers) co_return std::unexpected(servers.error());
  std::stable_sort(servers->begin(), servers->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  auto last = std::unique(servers->begin(), servers->end(), [](const auto& a, const auto& b) { return a.name == b.name; });
  servers->erase(last, servers->end());
  co_return std::move(*servers);
}

std::vector<UserSkill> parse_skills(const json::Value& commands, const json::Value& plugins) {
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
      if (!valid_name(plugin) || !valid_name(std::string_view(n).substr(colon + 1))) continue;
      bool enabled = false;
      if (plugins.is_array()) {
        for (const auto& p : plugins) {
          const auto& id = at(p, "id");
          if (at(p, "enabled") != true || !id.is_string()) continue;
          const std::string text = id.get<std::string>();
          if (text.substr(0, text.find('@')) == plugin) enabled = true;
        }
      }
      if (enabled) out.push_back({n, d, "plugin"});
      continue;
    }
    constexpr std::string_view kUser = " (user)";
    if (valid_name(n) && d.ends_with(kUser)) out.push_back({n, d.substr(0, d.size() - kUser.size()), "user"});
  }
  return out;
}

asio::awaitable<std::optional<std::vector<UserSkill>>> list_skills(std::string program) {
  // One limit for the whole listing, the plugin list included.
  const auto deadline = std::chrono::steady_clock::now() + kSkillListLimit;
  std::vector<std::string> plugin_args = {"--setting-sources=user", "--settings", std::string(kNoHooks), "plugin",
                                          "list", "--json"};
  auto capturing = capture_in(program, std::move(plugin_args), {}, probe::kCaptureLimit);
  auto listed = co_await std::move(capturing);
  if (!listed) co_return std::nullopt;
  json::Value plugins = json::Value::parse(listed->out, nullptr, false);
  if (!plugins.is_array()) co_return std::nullopt;

  process::ProcessSpec spec;
  spec.program = program;
  spec.args = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
               "--no-session-persistence", "--setting-sources=user", "--strict-mcp-config", "--tools", "",
               "--settings", std::string(kNoHooks)};
  spec.cwd = temp_dir();
  spec.stdin_pipe = true;
  auto starting = process::start(spec, true);
  auto started = co_await std::move(starting);
  if (!started) co_return std::nullopt;
  process::Process proc = std::move(*started);
  auto tracked = probe::track(static_cast<int>(proc.pid()));
  if (!tracked) {
    co_await proc.terminate(SIGKILL, std::chrono::seconds(1));
    co_return std::nullopt;
  }
  auto asking = ask_skills(&proc, std::move(plugins));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto limit = sleep_for(std::max(left, std::chrono::milliseconds(0)));
  auto r = co_await (std::move(asking) || std::move(limit));
  if (proc.stdin_pipe) {
    proc.stdin_pipe->close();
    proc.stdin_pipe.reset();
  }
  // The tool ends at the end of its input; one that does not is stopped.
  if (!proc.has_exited()) co_await proc.terminate(SIGTERM, std::chrono::seconds(1));
  if (r.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

std::pair<contract::UserMcpCatalog, contract::UserSkillsCatalog> catalogs(const std::string& program) {
  contract::UserMcpCatalog mcp;
  contract::UserSkillsCatalog skills;
  asio::io_context io;
  auto both = [&]() -> asio::awaitable<void> {
    auto listing_mcp = list_mcp(program, temp_dir());
    auto listing_skills = list_skills(program);
    auto [servers, found] = co_await (std::move(listing_mcp) && std::move(listing_skills));
    if (servers) {
      std::erase_if(*servers, [](const auto& s) { return s.name == kProductServer; });
      mcp.available = std::move(*servers);
    } else {
      mcp.error = "user_mcp_list_failed";
    }
    if (found) {
      skills.available = std::move(*found);
    } else {
      skills.error = "user_skills_list_failed";
    }
  };
  auto work = both();
  asio::co_spawn(io, std::move(work), asio::detached);
  io.run();
  return {std::move(mcp), std::move(skills)};
}

std::vector<std::string> merge(std::vector<std::string>& disabled, const contract::ToolSelection& selection,
                               const std::vector<std::string>& available) {
  if (!selection.names) return {};
  const auto& chosen = *selection.names;
  for (const auto& name : available) {
    const bool selected = std::find(chosen.begin(), chosen.end(), name) != chosen.end();
    if (!selected && std::find(disabled.begin(), disabled.end(), name) == disabled.end()) disabled.push_back(name);
  }
  std::vector<std::string> missing;
  for (const auto& name : chosen) {
    if (std::find(available.begin(), available.end(), name) == available.end()) missing.push_back(name);
  }
  return missing;
}

namespace {
asio::awaitable<void> warn(const runs::Emitter& emitter, std::string code, std::string name) {
  contract::Event e = contract::make_event(contract::Diagnostic{contract::Level::warn, std::move(code), std::move(name)});
  co_await emitter.emit(std::move(e));
}
}  // namespace

asio::awaitable<Result<void>> select_role_tools(std::string program, contract::RunStart& run,
                                                const runs::Emitter& emitter) {
  if (advisory(run) || !run.role_tools) co_return Result<void>{};
  const contract::RoleTools tools = *run.role_tools;
  if (tools.mcp.names) {
    auto listing = list_mcp(program, run.cwd.value_or("."));
    auto servers = co_await std::move(listing);
    if (!servers) co_return std::unexpected(servers.error().wrap("role MCP selection failed"));
    std::vector<std::string> names;
    for (const auto& s : *servers) names.push_back(s.name);
    for (auto& missing : merge(run.user_mcp_disabled, tools.mcp, names)) {
      co_await warn(emitter, "user_mcp_unknown", std::move(missing));
    }
  }
  if (tools.skills.names) {
    auto listing = list_skills(program);
    auto skills = co_await std::move(listing);
    if (!skills) co_return std::unexpected(Error(ErrSkillList));
    std::vector<std::string> names;
    for (const auto& s : *skills) names.push_back(s.name);
    for (auto& missing : merge(run.user_skills_disabled, tools.skills, names)) {
      co_await warn(emitter, "user_skill_unknown", std::move(missing));
    }
  }
  co_return Result<void>{};
}

}  // namespace morvalix::runner::providers::claude
