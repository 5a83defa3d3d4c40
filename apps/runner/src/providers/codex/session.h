// The runner's end of one Codex app-server conversation: the initialize
// handshake, the sign-in question ("account/read", so that a signed-out tool
// fails the run at once instead of retrying its service without end),
// opening or resuming the thread, one turn with the user's input,
// the server's notifications through the mapper, its approval and
// elicitation requests (answered by rule or put to the user), the interrupt
// on cancel, and the terminal event at the child's exit. Every step is
// triggered by an item the run task hands in; the session keeps no task of
// its own and never waits for an answer. Owned by the run task; no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/framing/jsonrpc.h"
#include "apps/runner/src/process/process.h"
#include "apps/runner/src/providers/codex/map.h"
#include "apps/runner/src/providers/drive.h"
#include "apps/runner/src/providers/permission.h"
#include "apps/runner/src/runs/emitter.h"
#include "common/contract/commands.h"
#include "common/contract/run_start.h"

namespace morvalix::runner::providers::codex {

inline constexpr auto kCancelDeadline = std::chrono::seconds(5);
// How long the sign-in question may stay unanswered before the run goes on
// without its answer.
inline constexpr auto kAccountReadLimit = std::chrono::seconds(10);
inline constexpr std::string_view kSignedOutDetail =
    "Codex is not signed in. Sign in with \"codex login\", then start the run again.";
inline constexpr std::string_view kUnsupported = "not supported by morvalix F1";
inline constexpr int kMethodNotFound = -32601;

// A server request waiting for the user: its JSON-RPC id, and whether it is
// an MCP elicitation (answered with "action") rather than an approval.
struct Waiting {
  json::Value id;
  bool elicitation = false;
};

// {"result": {"decision": word}}, or for an elicitation {"result": {"action": word, "content": {}}}.
json::Value response(bool elicitation, std::string_view word);
// "approvalPolicy" and "sandbox" of a thread by access mode and role tools.
std::pair<std::string, std::string> policy(const contract::RunStart& run);
// The params of "thread/start" or "thread/resume".
json::Value thread_params(const contract::RunStart& run, const std::string& cwd);

class Session final : public drive::Steps {
 public:
  Session(std::unique_ptr<framing::PipeWriter> stdin_pipe, contract::RunStart run, json::Value input,
          runs::Emitter emitter, std::string cwd);

  boost::asio::awaitable<void> start() override;
  // One item of the child's output, or none for the end of the queue; true
  // once the run's terminal event has been emitted.
  boost::asio::awaitable<bool> receive(std::optional<process::Output> item) override;
  boost::asio::awaitable<void> answer(contract::PermissionRespond a) override;
  boost::asio::awaitable<void> request_cancel() override;
  // The sign-in question passed its deadline: the thread is opened without
  // its answer, and an answer that still comes is ignored.
  boost::asio::awaitable<void> account_unanswered();

  // A cancel is asked once; its deadline then stops the child unless the
  // turn has already ended. The sign-in question's limit counts only while
  // no cancel is under way.
  bool takes_cancel() const override { return !cancel_deadline; }
  std::optional<drive::TimePoint> stop_at() const override {
    return mapper_.done() ? std::nullopt : cancel_deadline;
  }
  std::optional<drive::TimePoint> timer_at() const override {
    return cancel_deadline ? std::nullopt : account_deadline;
  }
  boost::asio::awaitable<void> timer_passed() override { return account_unanswered(); }
  // The first forced stop decides how the cancel ended.
  void stopped(process::Termination t) override {
    if (!cancel_outcome) cancel_outcome = t;
  }

  const Mapper& mapper() const { return mapper_; }
  std::optional<std::chrono::steady_clock::time_point> cancel_deadline;
  // Set while "account/read" waits for its answer.
  std::optional<std::chrono::steady_clock::time_point> account_deadline;
  std::optional<process::Termination> cancel_outcome;

 private:
  boost::asio::awaitable<void> on_message(json::Value message);
  boost::asio::awaitable<void> on_response(const framing::Response& r);
  boost::asio::awaitable<void> on_notification(const framing::Notification& n);
  boost::asio::awaitable<void> on_account(const framing::Response& r);
  boost::asio::awaitable<void> open_thread();
  boost::asio::awaitable<void> on_request(const framing::Request& r);
  boost::asio::awaitable<void> emit_all(std::vector<Out> outs);
  boost::asio::awaitable<void> emit(contract::Event e);
  boost::asio::awaitable<void> send_interrupt();
  boost::asio::awaitable<void> abort(std::string code, const json::Value& error);
  boost::asio::awaitable<void> decline(const framing::Request& r);
  boost::asio::awaitable<void> finish(std::optional<int> status);
  void note_file_change(const std::string& method, const json::Value& params);
  bool scoped_change(const json::Value& params) const;
  bool allowed_request(const std::string& method) const;
  contract::PermissionRequired request(const json::Value& id, const std::string& method, const json::Value& params) const;

  framing::Rpc rpc_;
  Mapper mapper_;
  runs::Emitter emitter_;
  contract::RunStart run_;
  std::string cwd_;
  json::Value input_;
  permission::Pending<Waiting> pending_;
  permission::AutoApprovals audit_;
  std::map<std::string, std::vector<std::string>> file_changes_;
  std::optional<std::string> thread_id_;
  std::optional<std::string> turn_id_;
  std::uint64_t initialize_id_ = 0;
  std::uint64_t account_request_id_ = 0;
  std::uint64_t thread_request_id_ = 0;
  std::uint64_t turn_request_id_ = 0;
  bool resuming_ = false;
};

}  // namespace morvalix::runner::providers::codex
