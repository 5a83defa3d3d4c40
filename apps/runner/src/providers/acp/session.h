// The runner's end of one ACP conversation: "initialize", an optional
// "authenticate", a new, resumed or loaded agent session, the model and
// effort changes, exactly one "session/prompt", the streamed updates through
// the mapper, the agent's permission requests (answered by rule or put to
// the user), the cancel, and the terminal event at the process exit. Only one
// request is in flight at a time. Every step is triggered by an item the run
// task hands in; the session keeps no task of its own. Owned by the run
// task; no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/framing/jsonrpc.h"
#include "apps/runner/src/process/process.h"
#include "apps/runner/src/providers/acp/catalog.h"
#include "apps/runner/src/providers/acp/map.h"
#include "apps/runner/src/providers/drive.h"
#include "apps/runner/src/providers/lifecycle.h"
#include "apps/runner/src/providers/permission.h"
#include "apps/runner/src/runs/emitter.h"
#include "common/contract/commands.h"
#include "common/contract/run_start.h"

namespace morvalix::runner::providers::acp {

inline constexpr auto kPromptCancelGrace = std::chrono::seconds(5);
// How long an agent may stay after its turn ended before it is stopped.
inline constexpr auto kCloseGrace = std::chrono::seconds(3);
inline constexpr std::size_t kErrorDetailChars = 300;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kAuthRequiredCode = -32000;

struct Turn {
  contract::RunStart run;
  std::vector<json::Value> prompt;
  std::vector<json::Value> mcp_servers;
  std::string provider;
  std::optional<std::string> auth_method;
};

// A configuration change still to request: no config_id means "session/set_model".
struct Change {
  std::optional<std::string> config_id;
  bool is_model = false;
  std::string value;
  bool operator==(const Change&) const = default;
};

// The "initialize" params every agent conversation (runs and probes) opens with.
json::Value initialize_params();
// The failure code of an agent error: "auth_required", "quota_exceeded" or "provider_error".
std::string error_code(const json::Value& error);
lifecycle::Outcome stop(const std::string& reason);
std::optional<contract::Usage> usage(const json::Value& value);
// {code, the error's message cut to 300 characters}.
contract::Failure failed(std::string code, const json::Value& error);
std::deque<Change> wanted(const json::Value& result, const std::optional<std::string>& model,
                          const std::optional<std::string>& effort);
// True when a standard-error line says the agent is signed out.
bool login_required(std::string_view line);
// Answers a request of the agent the runner does not serve (files,
// terminals, anything but a permission in a run) with -32601 "not supported".
boost::asio::awaitable<void> refuse(framing::Rpc& rpc, const framing::Request& req);

// The agent's request waiting for the user: its id and the options it offered.
struct Waiting {
  json::Value id;
  json::Value options;
};

class Session final : public drive::Steps {
 public:
  enum class Phase { initializing, authenticating, opening, configuring, prompting, closed };

  Session(std::unique_ptr<framing::PipeWriter> stdin_pipe, Turn turn, runs::Emitter emitter, std::string cwd);

  boost::asio::awaitable<void> start() override;
  // One item of the process output, or none for the end of it; true once the
  // session is finished.
  boost::asio::awaitable<bool> receive(std::optional<process::Output> item) override;
  boost::asio::awaitable<void> answer(contract::PermissionRespond a) override;
  boost::asio::awaitable<void> request_cancel() override;

  bool takes_cancel() const override { return !cancel_requested_; }
  std::optional<drive::TimePoint> stop_at() const override { return deadline; }
  void stopped(process::Termination t) override {
    if (!stop_result) stop_result = t;
  }

  Phase phase() const { return phase_; }
  bool cancel_requested() const { return cancel_requested_; }
  // When the run task must stop the agent's process.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // How the run task stopped the process, when it did.
  std::optional<process::Termination> stop_result;

 private:
  boost::asio::awaitable<void> on_message(json::Value message);
  boost::asio::awaitable<void> on_response(const framing::Response& r);
  boost::asio::awaitable<void> authenticate();
  boost::asio::awaitable<void> open();
  boost::asio::awaitable<void> opened(const json::Value& result);
  boost::asio::awaitable<void> next();
  boost::asio::awaitable<void> emit_all(std::vector<Out> outs);
  boost::asio::awaitable<void> emit(contract::Event e);
  boost::asio::awaitable<void> send(std::string_view method, json::Value params);
  boost::asio::awaitable<void> finish(std::optional<int> status);
  boost::asio::awaitable<void> on_permission(const json::Value& id, const json::Value& params);
  boost::asio::awaitable<void> cancel_pending();
  void fail(std::string code, const json::Value& error);
  void close();
  bool mcp_read(const json::Value& call) const;
  bool scoped_edit(const json::Value& call) const;
  contract::PermissionRequired request(const json::Value& id, const json::Value& call) const;

  framing::Rpc rpc_;
  runs::Emitter emitter_;
  Mapper mapper_;
  Turn turn_;
  std::string cwd_;
  std::deque<Change> changes_;
  permission::Pending<Waiting> pending_;
  std::optional<std::string> session_id_;
  std::optional<lifecycle::Outcome> outcome_;
  permission::AutoApprovals approvals_;
  std::uint64_t awaited_ = 0;
  Agent agent_;
  bool change_is_model_ = false;
  bool loading_ = false;
  bool cancel_requested_ = false;
  Phase phase_ = Phase::initializing;
};

// The paths a tool call names: its locations, else one path of its input.
std::vector<std::string> paths(const json::Value& call);
// The answer to a permission request: the first allow (or reject) option
// offered once, else always, else a cancelled outcome.
json::Value reply(const json::Value& options, bool allow);

}  // namespace morvalix::runner::providers::acp
