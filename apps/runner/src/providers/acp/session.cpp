/*
 * Drives the agent as a state machine over phase_. receive takes one process item at a time; a
 * JSON item goes through on_message to on_response, which reads phase_ to decide what the awaited
 * answer means and which step sends the next request. phase_, awaited_ and cancel_requested_ carry
 * the state from one item to the next. A failed step or the answer to the prompt stores outcome_
 * and calls close, and finish turns that into the terminal event once the process has exited.
 */
#include "apps/runner/src/providers/acp/session.h"

#include "apps/runner/src/providers/acp/input.h"
#include "apps/runner/src/providers/members.h"
#include "apps/runner/src/runlog/runlog.h"

namespace morvalix::runner::providers::acp {

namespace asio = boost::asio;
using contract::Event;
using contract::EventType;
using contract::Level;

namespace {

using providers::at;

const json::Value kNoError = json::Value::object();

}  // namespace

// mapper_ is declared before turn_, so it is built first and reads the run id and the server names
// out of turn before turn is moved from. Reordering these members would make it read a moved-from
// value.
Session::Session(std::unique_ptr<framing::PipeWriter> stdin_pipe, Turn turn, runs::Emitter emitter, std::string cwd)
    : rpc_(std::move(stdin_pipe), true),
      emitter_(std::move(emitter)),
      mapper_(turn.run.run_id, names(turn.mcp_servers)),
      turn_(std::move(turn)),
      cwd_(std::move(cwd)) {}

asio::awaitable<void> Session::emit(Event e) { co_await emitter_.emit(std::move(e)); }

asio::awaitable<void> Session::send(std::string_view method, json::Value params) {
  // The id kept here is what on_message compares with a response's id, so a second send before the
  // answer arrives would make the first answer be ignored.
  awaited_ = co_await rpc_.request(method, std::move(params));
}

asio::awaitable<void> Session::start() {
  json::Value params = initialize_params();
  co_await send("initialize", std::move(params));
}

void Session::close() {
  phase_ = Phase::closed;
  rpc_.close();
  const auto limit = std::chrono::steady_clock::now() + kCloseGrace;
  // A deadline may only move closer here. With a cancel at second 0 the deadline is 5; an answer
  // at second 1 brings it to 4, while an answer at second 4 would give 7 and leaves it at 5.
  if (!deadline || limit < *deadline) deadline = limit;
}

// No event goes out here: the outcome is held until the process exits and finish reports it, so a
// caller has to return right after this and send nothing more.
void Session::fail(std::string code, const json::Value& error) {
  outcome_ = lifecycle::Outcome{failed(std::move(code), error)};
  close();
}

asio::awaitable<bool> Session::receive(std::optional<process::Output> item) {
  // The output ended without an exit item. Open permission requests are cancelled before the
  // failure event, so that the failure stays the last event of the run; a stored outcome_ is not
  // consulted on this path.
  if (!item) {
    co_await pending_.cancel_all(emitter_);
    Event closed = contract::make_event(EventType::run_failed, contract::Failure{"provider_stream_closed", std::nullopt});
    co_await emit(std::move(closed));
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
    // The sign-out text counts only until "initialize" is answered. Later the same words may be
    // ordinary agent output, and are logged like any other standard-error line.
    if (phase_ == Phase::initializing && login_required(e->text)) {
      runlog::line(turn_.provider + " logged out (auth_required)");
      fail("auth_required", kNoError);
    } else {
      runlog::child_stderr(turn_.provider, e->text);
    }
  } else if (auto* x = std::get_if<process::Exited>(&*item)) {
    co_await finish(x->status);
    co_return true;
  }
  co_return false;
}

asio::awaitable<void> Session::finish(std::optional<int> status) {
  std::optional<process::Termination> stopped;
  // A cancel wins over a stored outcome's clean status: the run is reported with the way its
  // process was stopped, or as stopped when the agent left by itself before the run task had to
  // act.
  if (cancel_requested_) {
    stopped = stop_result.value_or(process::Termination::stopped);
  } else if (outcome_ && stop_result) {
    // The agent had answered and was only stopped for lingering.
    status = 0;
  }
  co_await pending_.cancel_all(emitter_);
  auto outcome = std::exchange(outcome_, std::nullopt);
  Event last = lifecycle::terminal(outcome, status, stopped);
  co_await emit(std::move(last));
}

asio::awaitable<void> Session::on_message(json::Value message) {
  auto in = framing::classify(std::move(message));
  if (!in) {
    Event invalid = out::diagnostic(Level::warn, "invalid_rpc_frame");
    co_await emit(std::move(invalid));
  } else if (auto* r = std::get_if<framing::Response>(&*in)) {
    // Answers that come after close, or that carry an id other than the last one sent, are
    // dropped, so a late answer cannot advance the phase twice.
    if (phase_ != Phase::closed && r->id == awaited_) co_await on_response(*r);
  } else if (auto* n = std::get_if<framing::Notification>(&*in)) {
    // While "session/load" is pending, updates are dropped as the replay of the earlier
    // conversation; passing them on would show old messages as part of this run.
    if (n->method != "session/update" || loading_) co_return;
    // Until the session id is known there is nothing to compare with, so updates are let through;
    // afterwards those of another session are ignored.
    if (session_id_ && at(n->params, "sessionId") != *session_id_) co_return;
    auto outs = mapper_.update(at(n->params, "update"));
    co_await emit_all(std::move(outs));
  } else {
    auto& req = std::get<framing::Request>(*in);
    if (req.method == "session/request_permission") {
      co_await on_permission(req.id, req.params);
      co_return;
    }
    co_await refuse(rpc_, req);
  }
}

asio::awaitable<void> Session::on_response(const framing::Response& r) {
  switch (phase_) {
    case Phase::initializing:
      if (r.error) {
        fail("initialize_failed", *r.error);
        co_return;
      }
      agent_ = from_init(r.result);
      co_await authenticate();
      break;
    case Phase::authenticating:
      if (r.error) {
        fail("auth_required", *r.error);
        co_return;
      }
      co_await open();
      break;
    case Phase::opening:
      if (r.error) {
        // A refused resume is reported as such whatever the agent's reason; for a new session the
        // code is derived from the error.
        fail(turn_.run.provider_session_id ? "resume_failed" : error_code(*r.error), *r.error);
        co_return;
      }
      co_await opened(r.result);
      break;
    case Phase::configuring:
      if (r.error) {
        // A model the agent rejects ends the run, because the prompt would otherwise go to a model
        // the user did not choose. A rejected effort costs a warning, and the remaining changes
        // and the prompt still follow.
        if (change_is_model_) {
          fail("model_invalid", *r.error);
          co_return;
        }
        Event warn = out::diagnostic(Level::warn, "effort_unsupported");
        co_await emit(std::move(warn));
      }
      co_await next();
      break;
    case Phase::prompting: {
      if (r.error) {
        outcome_ = lifecycle::Outcome{failed(error_code(*r.error), *r.error)};
      } else {
        const auto& reason = at(r.result, "stopReason");
        outcome_ = stop(reason.is_string() ? reason.get<std::string>() : std::string());
      }
      // The mapper is closed on failure as well as on success, so whatever it still holds is
      // emitted before the process exit brings the terminal event.
      auto outs = mapper_.end();
      if (auto u = usage(at(r.result, "usage"))) outs.push_back(contract::make_event(*u));
      co_await emit_all(std::move(outs));
      close();
      break;
    }
    case Phase::closed:
      break;
  }
}

asio::awaitable<void> Session::authenticate() {
  // The cancel flag is checked here, in open and in next, before each new request. A cancel during
  // the set-up therefore ends the conversation at the next answer instead of reaching the prompt.
  if (cancel_requested_) {
    close();
    co_return;
  }
  if (!turn_.auth_method) {
    co_await open();
    co_return;
  }
  phase_ = Phase::authenticating;
  json::Value params = {{"methodId", *turn_.auth_method}};
  co_await send("authenticate", std::move(params));
}

asio::awaitable<void> Session::open() {
  if (cancel_requested_) {
    close();
    co_return;
  }
  json::Value params = {{"cwd", cwd_}, {"mcpServers", json::Value(turn_.mcp_servers)}};
  std::string_view method = "session/new";
  if (const auto& resumed = turn_.run.provider_session_id) {
    params["sessionId"] = *resumed;
    // Resume is preferred over load when the agent offers both, as it needs no updates to be
    // discarded. With neither, the run fails before any session request is sent.
    if (agent_.resume) {
      method = "session/resume";
    } else if (agent_.load_session) {
      method = "session/load";
      loading_ = true;
    } else {
      fail("resume_unsupported", kNoError);
      co_return;
    }
  }
  phase_ = Phase::opening;
  co_await send(method, std::move(params));
}

asio::awaitable<void> Session::opened(const json::Value& result) {
  loading_ = false;
  if (const auto& id = at(result, "sessionId"); id.is_string()) {
    session_id_ = id.get<std::string>();
  } else {
    // The answer to a resumed or loaded session may name no id; the id that was asked for then
    // stays in use.
    session_id_ = turn_.run.provider_session_id;
  }
  std::optional<std::string> current;
  if (const auto& cur = at(option(at(result, "configOptions"), "model"), "currentValue"); cur.is_string()) {
    current = cur.get<std::string>();
  } else if (const auto& id = at(at(result, "models"), "currentModelId"); id.is_string()) {
    current = id.get<std::string>();
  }
  changes_ = wanted(result, turn_.run.model, turn_.run.effort);
  // The started event names the model the run is about to switch to, not the one the agent
  // reports. With "a" current and a change to "b" queued, it says "b"; if the agent then refuses,
  // on_response ends the run.
  for (const auto& c : changes_) {
    if (c.is_model || !c.config_id) {
      current = c.value;
      break;
    }
  }
  contract::RunStarted started;
  started.provider = turn_.provider;
  started.provider_session_id = session_id_;
  started.model = current;
  Event e = contract::make_event(started);
  co_await emit(std::move(e));
  co_await next();
}

// Sends one queued change per call and is called again by on_response for each answer. When the
// queue is empty it sends the prompt, so the changes are settled before the turn begins.
asio::awaitable<void> Session::next() {
  if (cancel_requested_) {
    close();
    co_return;
  }
  const std::string sid = session_id_.value_or("");
  if (!changes_.empty()) {
    Change c = std::move(changes_.front());
    changes_.pop_front();
    phase_ = Phase::configuring;
    // Remembered because the answer does not say which change it belongs to; on_response needs it
    // to choose between failing and warning.
    change_is_model_ = !c.config_id || c.is_model;
    if (!c.config_id) {
      json::Value params = {{"sessionId", sid}, {"modelId", c.value}};
      co_await send("session/set_model", std::move(params));
    } else {
      json::Value params = {{"sessionId", sid}, {"configId", *c.config_id}, {"value", c.value}};
      co_await send("session/set_config_option", std::move(params));
    }
    co_return;
  }
  phase_ = Phase::prompting;
  // The prompt is moved out of turn_, which leaves it empty: this branch can be taken only once in
  // a session.
  json::Value prompt(std::exchange(turn_.prompt, {}));
  json::Value params = {{"sessionId", sid}, {"prompt", std::move(prompt)}};
  co_await send("session/prompt", std::move(params));
}

asio::awaitable<void> Session::emit_all(std::vector<Out> outs) {
  for (auto& o : outs) {
    Event e;
    if (auto* s = std::get_if<Snapshot>(&o)) {
      // Clients replace the deltas up to this number with the whole text.
      e = contract::make_event(
          contract::MessageSnapshot{s->message_id, s->part_id, s->text, s->content_revision, emitter_.seq()});
    } else {
      e = std::move(std::get<Event>(o));
    }
    // The audit event goes out ahead of the event that caused it, so a client sees the approval
    // before the tool call's completion.
    if (auto extra = approvals_.observe(e, turn_.run)) co_await emit(std::move(*extra));
    co_await emit(std::move(e));
  }
}

asio::awaitable<void> Session::request_cancel() {
  cancel_requested_ = true;
  const bool prompting = phase_ == Phase::prompting;
  if (prompting && session_id_) {
    json::Value params = {{"sessionId", *session_id_}};
    co_await rpc_.notify_with("session/cancel", std::move(params));
  }
  // Outside the prompt there is no turn to wind down, so the deadline is now and the process may
  // be stopped at once. During the prompt the agent gets five seconds to answer the cancel, and
  // its answer then passes through on_response as usual.
  deadline = std::chrono::steady_clock::now() + (prompting ? kPromptCancelGrace : std::chrono::seconds(0));
  Event requested = contract::make_event(EventType::run_cancel_requested);
  co_await emit(std::move(requested));
  co_await cancel_pending();
}

}  // namespace morvalix::runner::providers::acp
