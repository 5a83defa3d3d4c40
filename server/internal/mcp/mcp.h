// The MCP endpoint "/mcp": the one door through which agent tools reach the
// product's tools. Model Context Protocol as JSON-RPC 2.0, one request per
// POST answered with one JSON body; no session, no server stream. The
// endpoint checks its callers itself (it sits outside the API guard): no
// Origin, no query, POST only, "Bearer " and a token that the run registry
// or, failing that, the terminal sessions know.
//
// Interface with the terminal sessions: `Options::Terminals` is a `Runs`
// whose RunScope answers a terminal-session token with a scope whose
// Terminal flag is set and whose access is "full" (RunFunc adapts a plain
// function). It is asked only for tokens the run registry does not know.
//
// State: built once by Handler and only read afterwards, so requests run
// side by side on their own handler threads without a lock. Each tool call
// gets a fresh call record, a 1740 s deadline and, for run scopes, a watcher
// thread that cancels it when the run ends.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/mcp/tool/tool.h"

namespace morvalix::mcp {

using Scope = tool::Scope;
using Memories = tool::Memories;

// A token resolver: the run registry for run tokens, the terminal sessions
// for terminal-session tokens. Called on request threads at once.
class Runs {
 public:
  virtual ~Runs() = default;
  virtual std::optional<Scope> RunScope(std::string_view token) const = 0;
};

// A resolver made of a function (the composition root's adapters).
class RunFunc final : public Runs {
 public:
  explicit RunFunc(std::function<std::optional<Scope>(std::string_view)> f) : f_(std::move(f)) {}
  std::optional<Scope> RunScope(std::string_view token) const override { return f_ ? f_(token) : std::nullopt; }

 private:
  std::function<std::optional<Scope>(std::string_view)> f_;
};

// The browser service bound to one caller; the browser tools' factory.
using BrowserFactory = std::function<morvalix::Result<std::shared_ptr<tool::Browser>>(const Context&, const Scope&)>;

// The services of the tool families, one field each, filled by the
// composition root. Every field may be absent: a tool that needs an absent
// service says so itself. A later tool family adds its own field here and in
// tool::Call.
struct Options {
  std::shared_ptr<tool::ActivityRecorder> Activity;
  std::shared_ptr<tool::Actions> Actions;
  // The terminal-session token resolver, used only for authorisation.
  std::shared_ptr<const Runs> Terminals;
  std::shared_ptr<tool::UserMemorySaver> UserSaver;
  std::shared_ptr<tool::MemorySaver> Saver;
  std::shared_ptr<tool::Teammates> Teammates;
  BrowserFactory Browser;
  std::shared_ptr<tool::Permissions> Permissions;
  std::shared_ptr<tool::ProjectList> Projects;
  std::shared_ptr<tool::Staff> Staff;
  std::shared_ptr<tool::Builder> Builder;
  std::shared_ptr<tool::StaffReader> StaffReader;
  std::shared_ptr<tool::StaffWriter> StaffWriter;
  std::shared_ptr<tool::RoutineWriter> RoutineWriter;
  std::shared_ptr<tool::AgentDrafts> AgentDrafts;
  std::shared_ptr<tool::TeamReader> TeamReader;
  std::shared_ptr<tool::TeamRoster> TeamRoster;
  std::shared_ptr<tool::TeamWriter> TeamWriter;
  std::shared_ptr<tool::UICommands> UI;
  std::shared_ptr<tool::PluginReader> PluginReader;
  std::shared_ptr<tool::PluginWriter> PluginWriter;
  std::shared_ptr<tool::Selection> MCPSelection;
  std::shared_ptr<tool::Selection> SkillSelection;
  std::shared_ptr<tool::HTTPRequests> HTTP;
  std::shared_ptr<tool::APIHistory> APIHistory;
  std::shared_ptr<tool::Databases> Databases;
  std::shared_ptr<tool::VaultReader> Vault;
  std::shared_ptr<dbtool::Resolver> VaultResolver;
  std::shared_ptr<tool::Flows> Flows;
};

// Bodies past this are a parse error.
inline constexpr std::size_t kMaxBody = 1u << 20;
// What the listener reads of a body before refusing it outright (413): far
// enough past kMaxBody that an oversized request still gets its JSON-RPC
// parse error, near enough that a runaway client cannot make the server hold
// much.
inline constexpr std::size_t kMaxReadBody = 2u * kMaxBody;
// The longest a tool call may take.
inline constexpr std::chrono::milliseconds kCallLimit = std::chrono::seconds(1740);

inline constexpr std::string_view kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

struct RpcError {
  int code = 0;
  std::string message;
};

// The endpoint's state: the memory search, the options and the tool map.
class Server {
 public:
  // Tools are the registry's unless given (tests register their own).
  Server(std::shared_ptr<const Runs> runs, std::shared_ptr<Memories> mem, Options opts);
  Server(std::shared_ptr<const Runs> runs, std::shared_ptr<Memories> mem, Options opts,
         std::map<std::string, tool::Definition, std::less<>> tools);

  // The gate and serve: the whole HTTP exchange.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
  // The gate on the head alone, token lookup included: refuses by
  // answering, else gives the body limit. Runs on a network thread.
  std::optional<std::size_t> CheckHead(http::ResponseWriter& w, http::Request& r) const;

  // One JSON-RPC exchange for an authorised caller: the status and body.
  struct Answer {
    int status = 200;
    std::string body;  // empty for 202
  };
  Answer Serve(const Context& ctx, std::string_view body, const Scope& scope) const;

  // tools/list and tools/call (the registry's steps).
  std::string ListTools(const Scope& scope) const;
  std::expected<tool::Result, RpcError> CallTool(const Context& ctx, std::optional<std::string_view> params,
                                                 const Scope& scope,
                                                 std::chrono::milliseconds limit = kCallLimit) const;

  // The token's scope, or the refusal code ("auth_missing", "auth_invalid").
  std::expected<Scope, std::string_view> Authorize(std::optional<std::string> header) const;

 private:
  struct Entry {
    tool::Definition def;
    std::string encoded;  // the definition as tools/list writes it
  };
  tool::Call toolCall(const Scope& scope) const;

  std::shared_ptr<const Runs> runs_;
  std::shared_ptr<Memories> mem_;
  Options opts_;
  std::map<std::string, Entry, std::less<>> tools_;
  // The user-quote form of save_memory, swapped in for non-terminal callers.
  Entry userSave_;
};

// The endpoint as a handler and its head check. runs and mem must be given.
struct Endpoint {
  http::Handler handler;
  http::HeadCheck head;
};
Endpoint Handler(std::shared_ptr<const Runs> runs, std::shared_ptr<Memories> mem, Options opts = {});

// The initialize answer's instructions for a caller.
std::string Instructions(const Scope& scope);

}  // namespace morvalix::mcp
