/*
 * Runs one turn over the child's JSON-RPC pipe and turns what comes back into run events. start()
 * sends initialize, and each later step normally goes out when the one before is answered:
 * account/read, thread start or resume, turn/start. Answers are matched by the stored request ids,
 * where 0 means none. Notifications pass through the mapper and the audit. Approval requests are
 * settled at once or wait in pending_ for answer(). A finished turn or abort() only closes the
 * pipe; the terminal event follows in receive(), which returns true when the run is over.
 */
#include "apps/runner/src/providers/codex/session.h"

#include "apps/runner/src/probe/user_mcp.h"
#include "apps/runner/src/providers/codex/auth.h"
#include "apps/runner/src/providers/codex/input.h"
#include "apps/runner/src/providers/lifecycle.h"
#include "apps/runner/src/providers/members.h"
#include "apps/runner/src/providers/role_tools.h"
#include "apps/runner/src/runlog/runlog.h"
#include "common/buildinfo/buildinfo.h"
#include "common/text/text.h"

namespace morvalix::runner::providers::codex {

namespace asio = boost::asio;
using contract::Access;
using contract::Event;
using contract::EventType;
using contract::Level;

namespace {

using providers::at;

// This text names a question in events; replies use the original id, so its JSON type is kept. The
// number 7 becomes 7, and the string ab stays ab without quotes.
std::string id_text(const json::Value& id) { return id.is_string() ? id.get<std::string>() : json::encode(id, false); }

constexpr std::string_view kCommandApproval = "item/commandExecution/requestApproval";
constexpr std::string_view kFileApproval = "item/fileChange/requestApproval";
constexpr std::string_view kElicitation = "mcpServer/elicitation/request";

}  // namespace

// An MCP elicitation is answered with an action and a content object, an approval with a decision:
// response(false, "accept") gives {"result":{"decision":"accept"}}.
json::Value response(bool elicitation, std::string_view word) {
  if (elicitation) return {{"result", {{"action", std::string(word)}, {"content", json::Value::object()}}}};
  return {{"result", {{"decision", std::string(word)}}}};
}

std::pair<std::string, std::string> policy(const contract::RunStart& run) {
  // These defaults are the result for a run without access; auto, worker and full keep the
  // approval word and change only the sandbox.
  std::string approval = "on-request", sandbox = "read-only";
  if (run.access) {
    switch (*run.access) {
      case Access::ask:
      case Access::edits:
        approval = "untrusted";
        sandbox = "workspace-write";
        break;
      case Access::auto_:
      case Access::worker:
        sandbox = "workspace-write";
        break;
      case Access::full:
        sandbox = "danger-full-access";
        break;
    }
  }
  // Comes after the switch because it overrides it: full access with builtin set and "edit" not
  // selected ends as on-request and read-only.
  if (run.role_tools && run.role_tools->builtin && (!run.access || !run.selects_builtin("edit"))) sandbox = "read-only";
  return {approval, sandbox};
}

json::Value thread_params(const contract::RunStart& run, const std::string& cwd) {
  auto [approval, sandbox] = policy(run);
  json::Value p = {{"cwd", cwd}, {"approvalPolicy", approval}, {"sandbox", sandbox},
                   {"developerInstructions", developer_prompt(run)}};
  if (run.access == Access::full) p["approvalsReviewer"] = "user";
  if (auto c = role_tools::codex_config(run); !c.is_null()) p["config"] = std::move(c);
  if (role_tools::reading_role(run)) p["ephemeral"] = true;
  if (run.model && !run.model->empty()) p["model"] = *run.model;
  if (run.provider_session_id) p["threadId"] = *run.provider_session_id;
  return p;
}

// Members are initialised in declaration order, so mapper_ must be declared before run_: it reads
// run.run_id, which the move into run_ may empty.
Session::Session(std::unique_ptr<framing::PipeWriter> stdin_pipe, contract::RunStart run, json::Value input,
                 runs::Emitter emitter, std::string cwd)
    : rpc_(std::move(stdin_pipe), true),
      mapper_(run.run_id),
      emitter_(std::move(emitter)),
      run_(std::move(run)),
      cwd_(std::move(cwd)),
      input_(std::move(input)) {}

asio::awaitable<void> Session::emit(Event e) { co_await emitter_.emit(std::move(e)); }

asio::awaitable<void> Session::start() {
  json::Value params = {{"clientInfo", {{"name", "morvalix"}, {"version", buildinfo::Version()}}},
                        {"capabilities", {{"experimentalApi", true}}}};
  initialize_id_ = co_await rpc_.request("initialize", std::move(params));
}

asio::awaitable<bool> Session::receive(std::optional<process::Output> item) {
  // No item means the stream ended without an exit status, so the run fails here without asking
  // the mapper for an outcome.
  if (!item) {
    co_await pending_.cancel_all(emitter_);
    Event failed = contract::make_event(EventType::run_failed, contract::Failure{"provider_stream_closed", std::nullopt});
    co_await emit(std::move(failed));
    co_return true;
  }
  if (auto* j = std::get_if<framing::Json>(&*item)) {
    co_await on_message(std::move(j->value));
  } else if (std::holds_alternative<framing::Invalid>(*item)) {
    Event invalid = out::diagnostic(Level::warn, "invalid_frame");
    co_await emit(std::move(invalid));
  } else if (std::holds_alternative<framing::TooLarge>(*item)) {
    Event too_large = out::diagnostic(Level::error, "frame_too_large");
    co_await emit(std::move(too_large));
  } else if (auto* e = std::get_if<process::Stderr>(&*item)) {
    // The text goes to the runner's log; the event carries just the code.
    runlog::child_stderr("codex", e->text);
    Event stderr_line = out::diagnostic(Level::warn, "stderr_line");
    co_await emit(std::move(stderr_line));
  } else if (auto* x = std::get_if<process::Exited>(&*item)) {
    co_await finish(x->status);
    co_return true;
  }
  co_return false;
}

asio::awaitable<void> Session::finish(std::optional<int> status) {
  std::optional<process::Termination> stop = cancel_outcome;
  // A cancel that the child answered by itself counts as confirmed.
  if (!stop && cancel_deadline) stop = process::Termination::already_gone;
  // Open questions are settled first so that the terminal event stays the last one.
  co_await pending_.cancel_all(emitter_);
  Event last = lifecycle::terminal(mapper_.end(), status, stop);
  co_await emit(std::move(last));
}

asio::awaitable<void> Session::on_message(json::Value message) {
  auto in = framing::classify(std::move(message));
  if (!in) {
    Event invalid = out::diagnostic(Level::warn, "invalid_rpc_frame");
    co_await emit(std::move(invalid));
  } else if (auto* r = std::get_if<framing::Response>(&*in)) {
    co_await on_response(*r);
  } else if (auto* n = std::get_if<framing::Notification>(&*in)) {
    co_await on_notification(*n);
  } else {
    co_await on_request(std::get<framing::Request>(*in));
  }
}

asio::awaitable<void> Session::on_response(const framing::Response& r) {
  // The test against 0 keeps an answer with id 0 from matching a step that is not outstanding.
  if (r.id == initialize_id_ && initialize_id_ != 0) {
    // The answer's content is not examined: the handshake goes on either way.
    co_await rpc_.notify("initialized");
    // A signed-out tool would start the turn anyway and retry its service
    // for as long as the run lasts; asked first, it fails the run at once.
    account_deadline = std::chrono::steady_clock::now() + kAccountReadLimit;
    account_request_id_ = co_await rpc_.request("account/read", account_read_params());
  } else if (r.id == account_request_id_ && account_request_id_ != 0) {
    co_await on_account(r);
  } else if (r.id == thread_request_id_ && thread_request_id_ != 0) {
    if (r.error) {
      std::string code = resuming_ ? "resume_failed" : "thread_start_failed";
      co_await abort(std::move(code), *r.error);
      co_return;
    }
    const auto& tid = at(at(r.result, "thread"), "id");
    const std::string thread = tid.is_string() ? tid.get<std::string>() : std::string();
    contract::RunStarted started;
    started.provider = "codex";
    started.provider_session_id = thread;
    if (const auto& m = at(r.result, "model"); m.is_string()) started.model = m.get<std::string>();
    Event started_event = contract::make_event(started);
    // Sent before turn/start so that it comes ahead of the turn's own events.
    co_await emit(std::move(started_event));
    thread_id_ = thread;
    json::Value params = {{"threadId", thread}, {"input", input_}, {"clientUserMessageId", run_.run_id}};
    if (run_.effort && !run_.effort->empty()) params["effort"] = *run_.effort;
    turn_request_id_ = co_await rpc_.request("turn/start", std::move(params));
  } else if (r.id == turn_request_id_ && turn_request_id_ != 0) {
    if (r.error) {
      std::string code = "turn_start_failed";
      co_await abort(std::move(code), *r.error);
      co_return;
    }
    const auto& id = at(at(r.result, "turn"), "id");
    if (id.is_string()) {
      turn_id_ = id.get<std::string>();
    } else {
      turn_id_.reset();
    }
    // A cancel that came between the thread's answer and the turn's had no turn id to interrupt
    // with, so the interrupt is sent now.
    if (cancel_deadline) co_await send_interrupt();
  }
}

asio::awaitable<void> Session::on_account(const framing::Response& r) {
  // Cleared first so that neither a second answer nor account_unanswered can open a second thread.
  account_request_id_ = 0;
  account_deadline.reset();
  if (!r.error && signed_out(r.result)) {
    runlog::line("codex is not signed in (auth_required)");
    json::Value error = {{"message", std::string(kSignedOutDetail)}};
    co_await abort("auth_required", error);
    co_return;
  }
  // A tool that cannot tell is given the turn: its own errors say more.
  if (r.error) {
    const auto& m = at(*r.error, "message");
    runlog::line("codex account/read failed: " + (m.is_string() ? m.get<std::string>() : json::encode(*r.error, false)));
  }
  co_await open_thread();
}

asio::awaitable<void> Session::account_unanswered() {
  // The answer may have come first. Zeroing the id below also makes a late answer match nothing,
  // so the thread is opened once.
  if (account_request_id_ == 0) co_return;
  account_request_id_ = 0;
  account_deadline.reset();
  runlog::line("codex account/read unanswered; starting the thread without it");
  co_await open_thread();
}

asio::awaitable<void> Session::open_thread() {
  // Kept for on_response, which names a failure resume_failed or thread_start_failed by it.
  resuming_ = run_.provider_session_id.has_value();
  json::Value params = thread_params(run_, cwd_);
  thread_request_id_ = co_await rpc_.request(resuming_ ? "thread/resume" : "thread/start", std::move(params));
}

asio::awaitable<void> Session::on_notification(const framing::Notification& n) {
  if (n.method == "mcpServer/startupStatus/updated") {
    const auto& nm = at(n.params, "name");
    const std::string name = nm.is_string() ? nm.get<std::string>() : std::string();
    const auto& status = at(n.params, "status");
    const auto& off = run_.user_mcp_disabled;
    // A server the run has disabled gets no diagnostic. Either way the notification still goes on
    // to the mapper.
    if (std::find(off.begin(), off.end(), name) == off.end() && (status == "failed" || status == "cancelled")) {
      std::string code = run_.access == Access::worker ? "user_mcp_worker_unavailable" : "user_mcp_unavailable";
      co_await probe::user_mcp::diagnostic(emitter_, std::move(code), name);
    }
  }
  // Recorded when the item starts, since a later approval request is matched to its paths by item
  // id.
  note_file_change(n.method, n.params);
  std::vector<Out> outs = mapper_.notification(n.method, n.params);
  co_await emit_all(std::move(outs));
  // Closing comes after the last outputs are emitted; the run itself ends when the child's exit
  // reaches receive().
  if (mapper_.done()) rpc_.close();
}

asio::awaitable<void> Session::emit_all(std::vector<Out> outs) {
  for (auto& o : outs) {
    Event e;
    // seq() is read for each snapshot, after the earlier outputs of this batch went out, so their
    // deltas are covered.
    if (auto* s = std::get_if<Snapshot>(&o)) {
      // Clients replace the deltas up to this number with the whole text.
      e = contract::make_event(
          contract::MessageSnapshot{s->message_id, s->part_id, s->text, s->content_revision, emitter_.seq()});
    } else {
      e = std::move(std::get<Event>(o));
    }
    // observe() has to see the event before it is moved away, and what it adds goes out ahead of
    // that event.
    if (auto extra = audit_.observe(e, run_)) co_await emit(std::move(*extra));
    co_await emit(std::move(e));
  }
}

asio::awaitable<void> Session::send_interrupt() {
  if (!thread_id_ || !turn_id_) co_return;
  json::Value params = {{"threadId", *thread_id_}, {"turnId", *turn_id_}};
  co_await rpc_.request("turn/interrupt", std::move(params));
}

asio::awaitable<void> Session::abort(std::string code, const json::Value& error) {
  // Emits nothing: the failure is kept in the mapper and reported by finish() once the child has
  // exited.
  mapper_.fail(std::move(code), error);
  rpc_.close();
  co_return;
}

asio::awaitable<void> Session::request_cancel() {
  const auto now = std::chrono::steady_clock::now();
  cancel_deadline = now + kCancelDeadline;
  // Three cases: a known turn is interrupted; a thread without a turn id waits for on_response to
  // send the interrupt; with no thread yet the deadline is moved to now.
  if (turn_id_) {
    co_await send_interrupt();
  } else if (!thread_id_) {
    // Nothing to interrupt: the run task stops the child at once.
    cancel_deadline = now;
  }
  Event requested = contract::make_event(EventType::run_cancel_requested);
  co_await emit(std::move(requested));
  // Settling the questions on the client's side is not enough: the child still needs a reply to
  // each one it is waiting on.
  auto waiting = co_await pending_.cancel_all(emitter_);
  for (auto& w : waiting) {
    json::Value cancelled = response(w.elicitation, "cancel");
    co_await rpc_.respond(w.id, std::move(cancelled));
  }
}

void Session::note_file_change(const std::string& method, const json::Value& params) {
  if (method != "item/started") return;
  const auto& item = at(params, "item");
  if (at(item, "type") != "fileChange" || !at(item, "id").is_string()) return;
  auto paths = role_tools::change_paths(at(item, "changes"));
  // Changes whose paths cannot be read are kept as an empty list, which scoped_change refuses.
  file_changes_[at(item, "id").get<std::string>()] = paths.value_or(std::vector<std::string>{});
}

// True only when the paths are known and every one is in scope. An unknown item, an empty list or
// a single path outside gives false, so on_request does not accept such a change by itself.
bool Session::scoped_change(const json::Value& params) const {
  const auto& id = at(params, "itemId");
  if (!id.is_string()) return false;
  auto it = file_changes_.find(id.get<std::string>());
  if (it == file_changes_.end() || it->second.empty()) return false;
  for (const auto& p : it->second) {
    if (!role_tools::in_scope(run_, p)) return false;
  }
  return true;
}

// Decides which requests may be put to the user. Any other method, or a run without access, goes
// to decline().
bool Session::allowed_request(const std::string& method) const {
  if (!run_.access) return false;
  if (method == kCommandApproval) return run_.selects_builtin("bash");
  if (method == kFileApproval) return run_.selects_builtin("edit");
  return false;
}

contract::PermissionRequired Session::request(const json::Value& id, const std::string& method,
                                              const json::Value& params) const {
  contract::PermissionRequired r;
  r.request_id = id_text(id);
  const auto& item = at(params, "itemId");
  if (item.is_string()) r.tool_call_id = item.get<std::string>();
  if (method == kCommandApproval) {
    r.tool = "command";
    if (const auto& c = at(params, "command"); c.is_string()) r.detail = c.get<std::string>();
  } else {
    r.tool = "file_change";
    if (item.is_string()) {
      if (auto it = file_changes_.find(item.get<std::string>()); it != file_changes_.end()) {
        r.detail = text::join(it->second, "\n");
      }
    }
  }
  // The summary falls back from the reason to the detail and then to the tool name, which both
  // branches above have set: without a reason, the command ls -l is its own summary.
  if (const auto& reason = at(params, "reason"); reason.is_string()) {
    r.summary = reason.get<std::string>();
  } else if (r.detail) {
    r.summary = *r.detail;
  } else {
    r.summary = *r.tool;
  }
  r.supported = true;
  return r;
}

asio::awaitable<void> Session::decline(const framing::Request& req) {
  // An approval has a decline word of its own; any other method gets a JSON-RPC error, so that the
  // child is not left waiting.
  if (req.method == kCommandApproval || req.method == kFileApproval) {
    json::Value reply = response(false, "decline");
    co_await rpc_.respond(req.id, std::move(reply));
  } else {
    json::Value refusal = {{"error", {{"code", kMethodNotFound}, {"message", std::string(kUnsupported)}}}};
    co_await rpc_.respond(req.id, std::move(refusal));
  }
  // Tells the client what was refused. Nothing is added to pending_, so no answer is expected; run
  // r1 and id 7 give the request id r1:7.
  contract::PermissionRequired r;
  r.request_id = run_.run_id + ":" + json::encode(req.id, false);
  r.summary = req.method;
  r.supported = false;
  Event refused = contract::make_event(r);
  co_await emit(std::move(refused));
}

asio::awaitable<void> Session::on_request(const framing::Request& req) {
  const auto& p = req.params;
  // Marked before the branches so that the audit hears of the item whatever the decision is.
  if (const auto& item = at(p, "itemId"); item.is_string()) audit_.handled(item.get<std::string>());
  if (req.method == kElicitation) {
    const auto& s = at(p, "serverName");
    const std::string server = s.is_string() ? s.get<std::string>() : std::string();
    const auto& off = run_.user_mcp_disabled;
    const bool disabled = std::find(off.begin(), off.end(), server) != off.end();
    // Only a tool call approval from a server that is not disabled is put to the user; other
    // elicitations are declined with a diagnostic.
    if (at(at(p, "_meta"), "codex_approval_kind") == "mcp_tool_call" && !disabled) {
      contract::PermissionRequired r;
      r.request_id = id_text(req.id);
      const auto& m = at(p, "message");
      r.summary = m.is_string() ? m.get<std::string>() : server;
      r.tool = "mcp__" + server;
      r.detail = json::encode(at(p, "_meta"), false);
      r.supported = true;
      // Added before the event goes out, because an answer can arrive while emit is suspended.
      pending_.add(r.request_id, Waiting{req.id, true});
      Event asked = contract::make_event(r);
      co_await emit(std::move(asked));
      co_return;
    }
    std::string code = "user_mcp_interaction_required";
    co_await probe::user_mcp::diagnostic(emitter_, std::move(code), server);
    json::Value declined = {{"result", {{"action", "decline"}}}};
    co_await rpc_.respond(req.id, std::move(declined));
    co_return;
  }
  const bool file = req.method == kFileApproval;
  const bool may_edit = role_tools::can_edit(run_);
  // Edits access accepts a change in scope without an event; one outside it falls through to the
  // question below or to decline().
  if (file && run_.access == Access::edits && may_edit && scoped_change(p)) {
    json::Value reply = response(false, "accept");
    co_await rpc_.respond(req.id, std::move(reply));
    co_return;
  }
  // Full access also records the approval as an event, and a request with a grantRoot value is not
  // accepted here even when its paths are in scope.
  if (file && run_.access == Access::full && may_edit && scoped_change(p) && at(p, "grantRoot").is_null()) {
    Event approved = permission::approved(request(req.id, req.method, p));
    co_await emit(std::move(approved));
    json::Value reply = response(false, "accept");
    co_await rpc_.respond(req.id, std::move(reply));
    co_return;
  }
  if (allowed_request(req.method)) {
    auto r = request(req.id, req.method, p);
    pending_.add(r.request_id, Waiting{req.id, false});
    Event asked = contract::make_event(r);
    co_await emit(std::move(asked));
    co_return;
  }
  co_await decline(req);
}

asio::awaitable<void> Session::answer(contract::PermissionRespond a) {
  auto w = pending_.take(a.request_id);
  // An id that is not pending, such as one made by decline(), is logged and dropped.
  if (!w) {
    runlog::line("codex: ignoring answer for unknown permission request " + a.request_id);
    co_return;
  }
  const bool allow = a.decision == contract::Decision::allow;
  json::Value reply = response(w->elicitation, allow ? "accept" : "decline");
  if (!co_await rpc_.respond(w->id, std::move(reply))) {
    // The tool never got the answer: the question stays open until the run
    // ends, which settles it.
    Event undelivered = out::diagnostic(Level::warn, "permission_undelivered");
    co_await emit(std::move(undelivered));
    co_return;
  }
  // Reported only after the reply was delivered to the child.
  Event resolved =
      contract::make_event(contract::PermissionResolved{a.request_id, a.decision, contract::ResolvedBy::user, {}});
  co_await emit(std::move(resolved));
}

}  // namespace morvalix::runner::providers::codex
