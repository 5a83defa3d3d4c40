/*
 * Asks an agent tool for its configured MCP servers and turns the printed listing into typed
 * entries. The public readers go through listing(), which picks the arguments and the parser by
 * provider, runs the tool under kListLimit, then sorts and removes repeats. catalog() builds on
 * read_in() and reduces a failure to a fixed code. The name helpers decide which names may be used
 * and how a doubtful one appears in a message.
 */
#include "apps/runner/src/probe/user_mcp.h"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

#include "common/json/json.h"
#include "common/text/text.h"

namespace morvalix::runner::probe::user_mcp {

namespace asio = boost::asio;
using contract::UserMcpServer;

namespace {

// Hooks stay off while the tool only answers a question.
constexpr std::string_view kNoHooks = R"({"disableAllHooks":true})";
// What the Claude tool prints before the connectors of its web service.
constexpr std::string_view kWebConnector = "claude.ai ";
// Bounds diagnostic_name() only; safe_name() has no length limit.
constexpr std::size_t kMaxName = 128;

// A provider other than "claude" gets the Codex arguments. with_plugins has no effect on the
// Claude call and switches plugins and apps together on the other.
std::vector<std::string> listing_args(std::string_view provider, bool with_plugins) {
  if (provider == "claude") return {"--setting-sources=user", "--settings", std::string(kNoHooks), "mcp", "list"};
  const std::string on = with_plugins ? "true" : "false";
  return {"mcp", "list", "--json", "--disable", "hooks", "-c", "features.plugins=" + on, "-c", "features.apps=" + on};
}

// std::unique drops only neighbouring repeats, so the sort must come first. Being stable, it lets
// the entry listed first win: b, a (http), a (stdio) becomes a (http), b.
void sort_unique(std::vector<UserMcpServer>& servers) {
  std::stable_sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  auto last = std::unique(servers.begin(), servers.end(), [](const auto& a, const auto& b) { return a.name == b.name; });
  servers.erase(last, servers.end());
}

asio::awaitable<Result<std::vector<UserMcpServer>>> listing(std::string program, std::string provider, std::string cwd,
                                                            bool with_plugins) {
  auto args = listing_args(provider, with_plugins);
  auto capturing = capture_streams(std::move(program), std::move(args), kListLimit, std::move(cwd));
  auto r = co_await std::move(capturing);
  // A timeout, a failed start and a bad exit status all become this one error; the probe's own
  // text is dropped here.
  if (!r) co_return std::unexpected(Error(ErrListFailed));
  auto servers = provider == "claude" ? parse_claude(r->out) : parse_codex(r->out);
  if (!servers) co_return std::unexpected(servers.error());
  sort_unique(*servers);
  co_return std::move(*servers);
}

}  // namespace

std::string temp_dir() {
  std::error_code ec;
  auto t = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : t.string();
}

// Plain range checks keep the answer independent of the locale. A space, a line break or a
// non-ASCII byte replaces the whole name, so "my server" is shown as "[invalid name]".
std::string diagnostic_name(std::string_view name) {
  const bool ok = !name.empty() && name.size() <= kMaxName && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '@' || c == ':' || c == '.';
  });
  return ok ? std::string(name) : std::string("[invalid name]");
}

// Stricter than diagnostic_name() in characters: "a.b" can be shown there but is refused here.
bool safe_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Error unsafe_name(std::string_view name) {
  return Error(ErrUnsafeName).with_message(std::string(ErrUnsafeName.text) + ": " + diagnostic_name(name));
}

// Reads lines of the form "name: target - status". One line of another shape fails the whole
// listing, so a caller does not get a partial list.
Result<std::vector<UserMcpServer>> parse_claude(std::string_view text) {
  if (text::trim_space(text).starts_with("No MCP servers configured.")) return std::vector<UserMcpServer>{};
  // Without this heading the text is not taken for a listing. Empty output is therefore an error
  // and not an empty list.
  if (text.find("Checking MCP server health") == std::string_view::npos) return std::unexpected(Error(ErrInvalid));
  std::vector<UserMcpServer> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_space(line);
    if (line.empty() || line.starts_with("Checking MCP server health")) continue;
    // The space after the colon matters: "plugin:a:b: run - ok" gives the name "plugin:a:b",
    // because its inner colons have no space behind them.
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(Error(ErrInvalid));
    const std::string_view name = line.substr(0, colon);
    const std::string_view rest = line.substr(colon + 2);
    if (rest.find(" - ") == std::string_view::npos) return std::unexpected(Error(ErrInvalid));
    UserMcpServer s{std::string(name), std::nullopt};
    // A printed marker decides first. Without one, a web connector or a target starting with
    // "http" or "ws" keeps no type, since its transport is unknown; "files: npx files - ok"
    // becomes "stdio".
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

Result<std::vector<UserMcpServer>> parse_codex(std::string_view text) {
  // With exceptions off, broken JSON gives a discarded value, which is not an array and so ends as
  // ErrInvalid.
  const json::Value v = json::Value::parse(text, nullptr, false);
  if (!v.is_array()) return std::unexpected(Error(ErrInvalid));
  std::vector<UserMcpServer> out;
  for (const auto& e : v) {
    if (!e.is_object()) return std::unexpected(Error(ErrInvalid));
    auto n = e.find("name");
    if (n == e.end() || !n->is_string()) return std::unexpected(Error(ErrInvalid));
    const std::string name = n->get<std::string>();
    // One unsafe name fails the whole listing, whereas parse_claude() accepts such names.
    if (!safe_name(name)) return std::unexpected(unsafe_name(name));
    UserMcpServer s{name, std::nullopt};
    // The transport is optional: when it or its type is missing or has another shape, the entry
    // stays and has no type.
    if (auto t = e.find("transport"); t != e.end() && t->is_object()) {
      if (auto ty = t->find("type"); ty != t->end() && ty->is_string()) s.type = ty->get<std::string>();
    }
    out.push_back(std::move(s));
  }
  return out;
}

asio::awaitable<Result<std::vector<UserMcpServer>>> read_in(std::string program, std::string provider,
                                                            std::string cwd) {
  auto r = listing(std::move(program), std::move(provider), std::move(cwd), true);
  co_return co_await std::move(r);
}

asio::awaitable<Result<std::vector<UserMcpServer>>> native_codex(std::string program, std::string cwd) {
  auto r = listing(std::move(program), "codex", std::move(cwd), false);
  co_return co_await std::move(r);
}

asio::awaitable<contract::UserMcpCatalog> catalog(std::string program, std::string provider) {
  contract::UserMcpCatalog c;
  auto reading = read_in(std::move(program), std::move(provider), temp_dir());
  auto servers = co_await std::move(reading);
  if (!servers) {
    c.error = "user_mcp_list_failed";
    co_return c;
  }
  std::erase_if(*servers, [](const auto& s) { return s.name == kProductServer; });
  c.available = std::move(*servers);
  co_return c;
}

// The emitter is held by reference across the await, so it must outlive this coroutine; the
// strings are owned by the frame.
asio::awaitable<void> diagnostic(const runs::Emitter& emitter, std::string code, std::string message) {
  contract::Event e =
      contract::make_event(contract::Diagnostic{contract::Level::warn, std::move(code), std::move(message)});
  co_await emitter.emit(std::move(e));
}

}  // namespace morvalix::runner::probe::user_mcp
