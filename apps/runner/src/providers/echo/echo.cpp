/*
 * Answers a run with its own text as five events in a fixed order, racing that reply against the
 * run's cancel. If the cancel wins, the reply is dropped where it stands and two cancel events
 * close the run instead, so either way the last event emitted is a terminal one.
 */
#include "apps/runner/src/providers/echo/echo.h"

#include "apps/runner/src/transport/sleep.h"
#include "common/contract/payloads.h"

namespace morvalix::runner::providers::echo {

namespace asio = boost::asio;

// attachments is left without a value here, which readers can tell apart from false.
contract::Capabilities EchoAdapter::capabilities() const {
  contract::Capabilities c;
  c.incremental_text = false;
  c.structured_tool_events = false;
  c.explicit_resume = false;
  c.native_cancel = true;
  c.interactive_approval = false;
  c.usage_fields = false;
  return c;
}

namespace {

// Events are built into named locals before each co_await (GCC 12 destroys
// temporaries inside a co_await expression twice).
asio::awaitable<void> reply(std::shared_ptr<const contract::RunStart> command, runs::Emitter emitter) {
  // Both ids derive from the run id: run "r1" gives message "r1:m1" and part "r1:m1:p1".
  const std::string message_id = command->run_id + ":m1";
  contract::Event e1 = contract::make_event(contract::RunStarted{.provider = "echo"});
  co_await emitter.emit(std::move(e1));
  contract::Event e2 = contract::make_event(contract::MessageStarted{.message_id = message_id});
  co_await emitter.emit(std::move(e2));
  contract::Event e3 = contract::make_event(contract::MessageDelta{message_id, message_id + ":p1", command->text});
  co_await emitter.emit(std::move(e3));
  contract::Event e4 = contract::make_event(contract::MessageRef{message_id});
  co_await emitter.emit(std::move(e4));
  contract::Event e5 = contract::make_event(contract::EventType::run_completed);
  co_await emitter.emit(std::move(e5));
}

asio::awaitable<void> echo_run(std::shared_ptr<const contract::RunStart> command, runs::Emitter emitter,
                               Control control) {
  // The echo run never reads permission answers: the queue closes now.
  control.permissions.reset();
  auto replying = reply(command, emitter);
  auto cancelled = control.cancelled();
  // True means the reply ended first. On a cancel, events already emitted stay out, so a reader
  // may have seen the start of a message that is never completed.
  const bool replied = co_await transport::first(std::move(replying), std::move(cancelled));
  if (!replied) {
    contract::Event requested = contract::make_event(contract::EventType::run_cancel_requested);
    co_await emitter.emit(std::move(requested));
    contract::Event done = contract::make_event(contract::EventType::run_cancelled);
    co_await emitter.emit(std::move(done));
  }
}

}  // namespace

RunHandle EchoAdapter::start(const asio::any_io_executor& ex, std::shared_ptr<const contract::RunStart> command,
                             runs::Emitter emitter) const {
  // echo_run takes its arguments by value, so the coroutine holds its own copies and does not
  // depend on the lambda staying alive.
  return RunHandle::spawn(ex, [command = std::move(command), emitter = std::move(emitter)](Control c) {
    return echo_run(command, emitter, std::move(c));
  });
}

}  // namespace morvalix::runner::providers::echo
