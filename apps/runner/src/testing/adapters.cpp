/*
 * Plays fixed events through a fake adapter, and drives runs and one-shot tasks to their end on a
 * context with two threads. A run is read while it goes, event by event, until its terminal one; a
 * one-shot task is first left to finish and its queue is emptied afterwards. Both collect into a
 * local vector through a reference, which works because run_io blocks until the coroutine is over.
 */
#include "apps/runner/src/testing/adapters.h"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace morvalix::runner::testing {

namespace asio = boost::asio;

namespace {

// Takes everything by value, so the run has its own copies and doesn't depend on the adapter
// staying alive. The first emit that returns false ends it, even with hold set.
asio::awaitable<void> play(std::vector<contract::Event> events, bool hold, runs::Emitter emitter, runs::Control c) {
  for (const auto& e : events) {
    // emit is given an rvalue and the list is const, hence the copy.
    contract::Event copy = e;
    if (!co_await emitter.emit(std::move(copy))) co_return;
  }
  if (hold) co_await c.cancelled();
}

}  // namespace

Answering::Answering(std::vector<contract::Event> events, bool hold) : events_(std::move(events)), hold_(hold) {}

std::string_view Answering::id() const { return "fake"; }

contract::Capabilities Answering::capabilities() const { return {}; }

std::vector<contract::ModelInfo> Answering::models() const { return {}; }

contract::AuthInfo Answering::auth() const { return {}; }

std::optional<runs::RunHandle> Answering::watch_quota(const asio::any_io_executor&, runs::Emitter) const {
  return std::nullopt;
}

runs::RunHandle Answering::start(const asio::any_io_executor& ex, std::shared_ptr<const contract::RunStart> command,
                                 runs::Emitter emitter) const {
  {
    // The lock lets a test call seen() from another thread. The command is stored before the run
    // is spawned, so it is there once start() returns.
    std::lock_guard lock(mu_);
    seen_ = *command;
  }
  // The list is copied, not moved, so each start plays it from the beginning.
  return runs::RunHandle::spawn(ex, [events = events_, hold = hold_, emitter](runs::Control c) {
    return play(events, hold, emitter, std::move(c));
  });
}

std::optional<contract::RunStart> Answering::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<contract::Event> answer(const std::string& text) {
  return {contract::make_event(contract::MessageDelta{"m", "p", text}),
          contract::make_event(contract::EventType::run_completed)};
}

std::vector<Seen> collect_run(const providers::ProviderAdapter& adapter, std::shared_ptr<const contract::RunStart> cmd,
                              const OnEvent& on_event, std::chrono::seconds event_wait,
                              std::chrono::seconds end_wait) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<Seen> seen;
  // The lambda is called on the spot but lives until run_io returns, which keeps its captures
  // valid while the coroutine uses them.
  run_io(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        transport::LocalQueue q(64);
        runs::Emitter em({"r1", "t1", "p1"}, transport::Sender::to_queue(q));
        auto h = adapter.start(ex, cmd, em);
        while (true) {
          // A new timer on each pass makes event_wait a limit per event, not for the run: with 5
          // s, ten events 4 s apart all pass.
          asio::steady_timer timer(ex, event_wait);
          boost::system::error_code ec;
          auto receiving = q.receive();
          // When an event wins, the timer is cancelled; redirect_error puts that into ec instead
          // of throwing it.
          auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          auto r = co_await (std::move(receiving) || std::move(waiting));
          if (r.index() == 1) {
            ADD_FAILURE() << "no terminal event within " << event_wait.count() << " s";
            break;
          }
          auto& got = std::get<0>(r);
          if (!got) break;
          const auto& env = std::get<contract::Envelope>(*got);
          seen.push_back({env.type, env.payload});
          // Called before the terminal check, so the callback sees the last event too; the handle
          // lets it act on the run.
          if (on_event) on_event(seen.back(), h);
          if (env.is_terminal()) break;
        }
        // The terminal event comes from inside the run's task, which may still have work to do, so
        // its end is awaited separately. A miss fails the test but still returns the events.
        const bool ended = co_await h.wait_until(std::chrono::steady_clock::now() + end_wait);
        EXPECT_TRUE(ended);
      }(),
      2);
  return seen;
}

std::vector<std::string> task_frames(const OneShotTask& task) {
  std::vector<std::string> frames;
  run_io(
      [&]() -> asio::awaitable<void> {
        // Nothing is read until the task is over, so the room of four has to hold all it sends.
        transport::LocalQueue queue(4);
        transport::Sender sender = transport::Sender::to_queue(queue);
        co_await task(sender);
        // Without the close the loop below would wait forever once the queue is empty.
        queue.close();
        while (auto r = co_await queue.receive()) {
          // Queue items of other kinds than encoded frames are left out of the result.
          if (auto* f = std::get_if<transport::EncodedFrame>(&*r)) frames.push_back(f->text);
        }
      }(),
      2);
  return frames;
}

std::vector<std::string> types(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) out.push_back(s.type);
  return out;
}

}  // namespace morvalix::runner::testing
