/*
 * Carries one run from its inputs to its terminal event. Before the child starts, the first
 * message, the tool cache and the tool selection are prepared in that order, and a failure there
 * ends the run at once. After that, one loop takes child output, user answers and the cancel
 * signal one step at a time, so the handlers can share the Turn without locks of their own; only
 * the mailbox and the control queues are locked. Output frames become events through the mapper,
 * and permission requests are answered here or kept pending for the user. The child's exit settles
 * open requests and yields the last event.
 */
#include "apps/runner/src/providers/claude/run.h"

#include <signal.h>

#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "apps/runner/src/blocking/blocking.h"
#include "apps/runner/src/providers/claude/args.h"
#include "apps/runner/src/providers/claude/control.h"
#include "apps/runner/src/providers/claude/input.h"
#include "apps/runner/src/providers/claude/scope.h"
#include "apps/runner/src/providers/claude/selection.h"
#include "apps/runner/src/providers/drive.h"
#include "apps/runner/src/providers/members.h"
#include "apps/runner/src/runlog/runlog.h"
#include "apps/runner/src/transport/notify.h"
#include "apps/runner/src/transport/sleep.h"
#include "common/contract/envelope.h"
#include "common/runtime/mcp_tools.h"

namespace morvalix::runner::providers::claude {

namespace asio = boost::asio;
using contract::Event;
using contract::EventType;
using contract::Level;
using process::Termination;

Turn::Turn(const contract::RunStart& r, runs::Emitter em, std::unique_ptr<framing::PipeWriter> in, bool product)
    : mapper(r.run_id),
      emitter(std::move(em)),
      stdin_pipe(std::move(in)),
      run(r),
      mcp_disabled(r.user_mcp_disabled),
      skills_disabled(r.user_skills_disabled),
      product_mcp(product) {}

std::string new_session_id() { return contract::new_uuid_v4(); }

asio::awaitable<bool> write(Turn& turn, const json::Ordered& value) {
  // The newline ends the frame. JSON escapes line breaks inside strings, so one value cannot spill
  // over into two frames.
  std::string line = json::encode(value, false);
  line += '\n';
  co_return co_await write_line(turn, std::move(line));
}

// Expects a line that already ends in a newline. A false result means the input was closed before
// or broke during this write; a broken pipe is given up for good, so later calls return false at
// once.
asio::awaitable<bool> write_line(Turn& turn, std::string line) {
  if (!turn.stdin_pipe) co_return false;
  const bool ok = co_await turn.stdin_pipe->write_all(std::move(line));
  if (!ok) {
    // The child stopped reading: it sees the end of its input and the run
    // goes on until it exits.
    turn.stdin_pipe->close();
    turn.stdin_pipe.reset();
  }
  co_return ok;
}

namespace {

using providers::at;

// A missing or wrongly typed field reads as empty text. A request_id of 5 therefore ends up in the
// same refusal as an absent one.
std::string str(const json::Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

asio::awaitable<void> send(const runs::Emitter& emitter, Event e) {
  co_await emitter.emit(std::move(e));
}

using drive::forward;
using drive::Mailbox;
using drive::never;

// What a step and its guard share. stop keeps the first termination result, which is later weighed
// against the tool's own outcome, so code that sets it checks first that it is still empty.
struct Driver {
  Turn& turn;
  std::shared_ptr<process::Process> proc;
  const runs::Control& control;
  std::optional<Termination> stop;
};

asio::awaitable<void> emit_outs(Turn& turn, std::vector<Out> outs) {
  for (auto& o : outs) {
    Event e;
    // The snapshot is turned into an event only when its turn comes: seq() has to include the
    // events sent for earlier items of the same batch.
    if (auto* s = std::get_if<Snapshot>(&o)) {
      // Clients replace the deltas up to this number with the whole text.
      contract::MessageSnapshot snap{s->message_id, s->part_id, s->text, s->content_revision, turn.emitter.seq()};
      e = contract::make_event(snap);
    } else {
      e = std::move(std::get<Event>(o));
    }
    // observe has to see the event before it is moved away. The approval it may return goes out
    // first, so clients learn of the decision before the completion that revealed it.
    if (auto extra = turn.approvals.observe(e, turn.run)) co_await send(turn.emitter, std::move(*extra));
    co_await send(turn.emitter, std::move(e));
  }
}

// Both sides are compared in their tool_rule form, so a disabled server is recognised by the rule
// its name yields. A server without a status text counts as unavailable, since only "connected"
// passes silently.
asio::awaitable<void> warn_servers(Turn& turn, const json::Value& init) {
  const auto& servers = at(init, "mcp_servers");
  if (!servers.is_array()) co_return;
  std::vector<std::string> disabled_rules;
  for (const auto& d : turn.mcp_disabled) disabled_rules.push_back(tool_rule(d));
  for (const auto& s : servers) {
    const auto& name = at(s, "name");
    if (!name.is_string()) continue;
    const std::string n = name.get<std::string>();
    if (std::find(disabled_rules.begin(), disabled_rules.end(), tool_rule(n)) != disabled_rules.end()) continue;
    const std::string status = str(at(s, "status"));
    if (status == "connected") continue;
    contract::Diagnostic d{Level::warn, status == "needs-auth" ? "user_mcp_auth_required" : "user_mcp_unavailable", n};
    Event e = contract::make_event(d);
    co_await send(turn.emitter, std::move(e));
  }
}

// The checks run from refusal to question. Anything but an identified can_use_tool request gets an
// error reply. Full access is answered and reported as an event, while file edits in scope and the
// product's own MCP tools are allowed without one. What remains goes to the user.
asio::awaitable<void> on_control(Turn& turn, const json::Value& line) {
  const std::string rid = str(at(line, "request_id"));
  const json::Value& req = at(line, "request");
  if (str(at(req, "subtype")) != "can_use_tool" || rid.empty()) {
    json::Ordered refusal = unsupported(rid);
    co_await write(turn, refusal);
    co_return;
  }
  const auto& use_id = at(req, "tool_use_id");
  // Marked before any decision, so the audit does not later report this call as one that ran
  // without asking.
  turn.approvals.handled(use_id.is_string() ? std::optional(use_id.get<std::string>()) : std::nullopt);
  const std::string tool = str(at(req, "tool_name"));
  if (full_access(turn.run, req)) {
    Event resolved = approved(permission(rid, req));
    co_await send(turn.emitter, std::move(resolved));
    json::Ordered allow = response(rid, req, true);
    co_await write(turn, allow);
    co_return;
  }
  const auto& file = at(at(req, "input"), "file_path");
  if (turn.run.access == contract::Access::edits && turn.run.may_edit() && (tool == "Write" || tool == "Edit") &&
      file.is_string() && in_scope(turn.run, file.get<std::string>())) {
    json::Ordered allow = response(rid, req, true);
    co_await write(turn, allow);
    co_return;
  }
  if (turn.product_mcp && runtime::mcp_tools::is_claude_tool(tool)) {
    json::Ordered allow = response(rid, req, true);
    co_await write(turn, allow);
    co_return;
  }
  // The drive loop takes answers only after this step has returned. The request is therefore
  // stored before answer() looks for it, even if the user replies while the event is still being
  // sent.
  Event asked = contract::make_event(permission(rid, req));
  co_await send(turn.emitter, std::move(asked));
  turn.pending.add(rid, req);
}

asio::awaitable<void> on_control_cancel(Turn& turn, const json::Value& line) {
  const std::string rid = str(at(line, "request_id"));
  // A request that was already answered is no longer pending, so a late withdrawal sends no second
  // resolution.
  if (!turn.pending.take(rid)) co_return;
  Event withdrawn = contract::make_event(
      contract::PermissionResolved{rid, contract::Decision::deny, contract::ResolvedBy::cancel, {}});
  co_await send(turn.emitter, std::move(withdrawn));
}

asio::awaitable<void> on_frame(Turn& turn, json::Value frame) {
  const std::string type = str(at(frame, "type"));
  // Runs ahead of filter_manifest, which works on this same frame, so that the warnings rest on
  // the server list as the tool sent it.
  if (type == "system" && str(at(frame, "subtype")) == "init") co_await warn_servers(turn, frame);
  filter_manifest(frame, turn.mcp_disabled, turn.skills_disabled);
  if (type == "keep_alive") co_return;
  if (type == "control_request") {
    co_await on_control(turn, frame);
    co_return;
  }
  if (type == "control_cancel_request") {
    co_await on_control_cancel(turn, frame);
    co_return;
  }
  if (type == "result" && turn.stdin_pipe) {
    // One turn per child: after its result the tool gets no more input.
    turn.stdin_pipe->close();
    turn.stdin_pipe.reset();
  }
  // Control and keep-alive frames have returned by now; a result frame still arrives here after
  // closing the input.
  std::vector<Out> outs = turn.mapper.map(frame);
  co_await emit_outs(turn, std::move(outs));
}

asio::awaitable<void> on_output(Turn& turn, process::Output item) {
  if (auto* j = std::get_if<framing::Json>(&item)) {
    co_await on_frame(turn, std::move(j->value));
  } else if (std::holds_alternative<framing::Invalid>(item)) {
    Event e = diagnostic(Level::warn, "invalid_frame");
    co_await send(turn.emitter, std::move(e));
  } else if (std::holds_alternative<framing::TooLarge>(item)) {
    Event e = diagnostic(Level::error, "frame_too_large");
    co_await send(turn.emitter, std::move(e));
  } else if (auto* e = std::get_if<process::Stderr>(&item)) {
    // The text goes to the runner's log only; the event tells clients that a line came, not what
    // it said.
    runlog::child_stderr("claude", e->text);
    Event d = diagnostic(Level::warn, "stderr_line");
    co_await send(turn.emitter, std::move(d));
  }
}

// take removes the request, so a second answer to it is logged and dropped. The user's decision is
// reported only after the write succeeded, because until then the tool has not been told.
asio::awaitable<void> answer(Turn& turn, contract::PermissionRespond a) {
  auto req = turn.pending.take(a.request_id);
  if (!req) {
    runlog::line("claude: ignoring answer for unknown permission request " + a.request_id);
    co_return;
  }
  json::Ordered reply = response(a.request_id, *req, a.decision == contract::Decision::allow);
  if (!co_await write(turn, reply)) {
    // The tool never got the answer: the question stays open until the run
    // ends, which settles it.
    Event undelivered = diagnostic(Level::warn, "permission_undelivered");
    co_await send(turn.emitter, std::move(undelivered));
    co_return;
  }
  Event resolved =
      contract::make_event(contract::PermissionResolved{a.request_id, a.decision, contract::ResolvedBy::user, {}});
  co_await send(turn.emitter, std::move(resolved));
}

// Open requests are settled first so that the terminal event is the last one sent. For example,
// exit 0 without a reported outcome or a stop ends as run.unknown with missing_final.
asio::awaitable<void> finish(Turn& turn, std::optional<int> status, std::optional<Termination> stop) {
  co_await turn.pending.cancel_all(turn.emitter);
  Event last = terminal(turn.mapper.outcome(), status, stop);
  co_await send(turn.emitter, std::move(last));
}

// Stops the child once the link has overflowed and the run was cancelled;
// the step itself is never cut short.
asio::awaitable<void> guard(Driver* d, bool* fired) {
  // Both conditions must hold. While the link keeps up, a cancel is left to the drive loop, which
  // gets to it once the current step is done.
  co_await d->turn.emitter.backpressure();
  co_await d->control.cancelled();
  *fired = true;
  const Termination t = co_await d->proc->terminate(SIGINT, kStopGrace);
  if (!d->stop) d->stop = t;
  // Returning would end the race in deliver and cut the step off, so the guard waits here until
  // the step finishes.
  co_await never();
}

// The first user message; a tool that stops reading before it shows that in
// its own output and exit.
asio::awaitable<void> first_message(Turn& turn, std::string line) { co_await write_line(turn, std::move(line)); }

// Runs one step beside a guard, so a step stuck on a full link can still have its child stopped.
// The step decides when the race ends. If the guard had begun terminating but recorded no result
// by then, the termination is repeated here, so that stop is known before the next step.
asio::awaitable<void> deliver(Driver* d, asio::awaitable<void> step) {
  bool fired = false;
  auto g = guard(d, &fired);
  co_await transport::first(std::move(step), std::move(g));
  if (fired && !d->stop) {
    // The guard was cut off while it stopped the child: finish the stop.
    const Termination t = co_await d->proc->terminate(SIGINT, kStopGrace);
    d->stop = t;
  }
}

}  // namespace

// Handles one item per pass until the exit item arrives. The stop passed in is one that already
// happened during the first message; without it, finish would judge the exit as if nobody had
// stopped the child.
asio::awaitable<void> drive(Turn& turn, std::shared_ptr<process::Process> proc, const runs::Control& control,
                            std::optional<Termination> stop) {
  Driver d{turn, proc, control, stop};
  // Shared, because the detached forwarder may outlive this coroutine.
  auto box = std::make_shared<Mailbox>();
  auto ex = co_await asio::this_coro::executor;
  auto forwarding = forward(proc, box);
  asio::co_spawn(ex, std::move(forwarding), asio::detached);
  // Runs on whichever way the loop is left. It marks the reader as gone and wakes waiters on
  // emptied, so that the forwarder does not wait for room in a mailbox nobody reads.
  struct Leave {
    std::shared_ptr<Mailbox> box;
    ~Leave() {
      {
        std::lock_guard lock(box->mu);
        box->gone = true;
      }
      box->emptied.notify_all();
    }
  } leave{box};

  std::minstd_rand rng(std::random_device{}());
  bool cancel_seen = false;
  while (true) {
    // The tickets are taken before the sources are looked at. A notification that comes between
    // the look and the wait then still ends the wait instead of being lost.
    const auto t_out = box->filled.ticket();
    const auto t_ans = control.permissions->notify.ticket();
    const auto t_cancel = control.cancel->notify.ticket();
    bool ready[3];
    {
      std::lock_guard lock(box->mu);
      ready[0] = box->item.has_value() || box->closed;
    }
    {
      std::lock_guard lock(control.permissions->mu);
      ready[1] = !control.permissions->items.empty();
    }
    // The fired flag stays set, so a cancel has to count once only; otherwise this source would be
    // ready on each pass and terminate would be called again and again.
    ready[2] = !d.stop && !cancel_seen && control.cancel->fired.load();
    if (!ready[0] && !ready[1] && !ready[2]) {
      auto w_out = box->filled.wait(t_out);
      auto w_ans = control.permissions->notify.wait(t_ans);
      auto w_cancel = control.cancel->notify.wait(t_cancel);
      co_await transport::first_of(std::move(w_out), std::move(w_ans), std::move(w_cancel));
      continue;
    }
    // A rotating start, so a busy source cannot starve the others.
    const int start = static_cast<int>(rng() % 3);
    int src = start;
    // At least one source is ready here, so the search ends on a ready one. With a start of 2 and
    // only output waiting, it tries 2 and then 0.
    for (int k = 0; k < 3; ++k) {
      src = (start + k) % 3;
      if (ready[src]) break;
    }
    if (src == 0) {
      std::optional<process::Output> item;
      bool closed = false;
      {
        std::lock_guard lock(box->mu);
        // The item and the closed flag are read under one lock. A last item that arrives together
        // with the close is still handled, and the loop ends on the pass that finds the box empty.
        item = std::exchange(box->item, std::nullopt);
        closed = box->closed;
      }
      box->emptied.notify_all();
      if (item) {
        if (auto* ex = std::get_if<process::Exited>(&*item)) {
          co_await finish(turn, ex->status, d.stop);
          co_return;
        }
        auto step = on_output(turn, std::move(*item));
        co_await deliver(&d, std::move(step));
      }
      // The output ended without an exit item: nothing more can be settled.
      if (closed && !item) co_return;
    } else if (src == 1) {
      contract::PermissionRespond a;
      {
        std::lock_guard lock(control.permissions->mu);
        a = std::move(control.permissions->items.front());
        control.permissions->items.pop_front();
      }
      auto step = answer(turn, std::move(a));
      co_await deliver(&d, std::move(step));
    } else {
      // Stopping the child does not end the loop: output is still read until the exit item comes,
      // and finish then picks the terminal event.
      cancel_seen = true;
      const Termination t = co_await proc->terminate(SIGINT, kStopGrace);
      if (!d.stop) d.stop = t;
      Event requested = contract::make_event(EventType::run_cancel_requested);
      co_await send(turn.emitter, std::move(requested));
    }
  }
}

// The early returns below send the run's last event themselves, as no loop is running yet that
// could do it. A later step starts only after the one before it succeeded.
asio::awaitable<void> run_task(RunInputs in, runs::Control control) {
  // Attachments are read and encoded (up to 32 MiB each) on a thread of their
  // own, so other runs and the link go on meanwhile.
  auto building = blocking::run<std::variant<std::string, contract::Failure>>(
      [run = in.run]() -> std::variant<std::string, contract::Failure> {
        auto message = user_message(run);
        if (auto* f = std::get_if<contract::Failure>(&message)) return std::move(*f);
        std::string line = json::encode(std::get<json::Ordered>(message), false);
        // write_line sends the text as it is, so the newline that write would add is added here.
        line += '\n';
        return line;
      });
  in.first_message = co_await std::move(building);
  if (auto* f = std::get_if<contract::Failure>(&in.first_message)) {
    Event failed = contract::make_event(EventType::run_failed, *f);
    co_await send(in.emitter, std::move(failed));
    co_return;
  }
  // The project's tool cache is prepared off the executor (it may ask "go").
  auto caching = lifecycle::attach_cache(in.run, in.cwd);
  if (auto f = co_await std::move(caching)) {
    Event failed = contract::make_event(EventType::run_failed, *f);
    co_await send(in.emitter, std::move(failed));
    co_return;
  }
  // A cancel during the selection ends its listings and the run: the tool
  // is never started for a run nobody wants any more.
  std::optional<Result<void>> selected;
  auto selecting = transport::into(selected, select_role_tools(in.program, in.run, in.emitter));
  auto cancelled = control.cancelled();
  // False means the cancel won the race. selected may then still be empty, so it is read only
  // further down.
  if (!co_await transport::first(std::move(selecting), std::move(cancelled))) {
    Event ended = contract::make_event(EventType::run_cancelled);
    co_await send(in.emitter, std::move(ended));
    co_return;
  }
  if (auto& sel = *selected; !sel) {
    const std::string text = sel.error().message();
    runlog::line("claude isolation failed: " + text);
    Event failed = contract::make_event(EventType::run_failed, contract::Failure{"isolation_failed", text});
    co_await send(in.emitter, std::move(failed));
    co_return;
  }
  process::ProcessSpec spec;
  spec.program = in.program;
  spec.args = build(in.run, new_session_id());
  spec.cwd = in.cwd;
  spec.env = env(in.run);
  spec.stdin_pipe = true;
  // Whether the child was given the MCP token decides if on_control lets the product's own tools
  // through without a question.
  const bool product_mcp =
      std::any_of(spec.env.begin(), spec.env.end(), [](const auto& kv) { return kv.first == kMcpTokenVar; });

  auto starting = process::start(spec, in.run.role.has_value());
  auto started = co_await std::move(starting);
  if (!started) {
    co_await fail_spawn(in.emitter, started.error());
    co_return;
  }
  auto proc = std::make_shared<process::Process>(std::move(*started));
  // The input pipe moves from the process to the turn, so resetting the turn's pointer is what
  // ends the child's input.
  Turn turn(in.run, in.emitter, std::move(proc->stdin_pipe), product_mcp);
  turn.mapper.set_signed_out(in.signed_out);

  // This driver covers only the first message. The write runs under a guard as well, and a stop
  // made meanwhile is handed on to drive.
  Driver d{turn, proc, control, std::nullopt};
  auto first = first_message(turn, std::move(std::get<std::string>(in.first_message)));
  co_await deliver(&d, std::move(first));
  co_await drive(turn, proc, control, d.stop);
}

}  // namespace morvalix::runner::providers::claude
