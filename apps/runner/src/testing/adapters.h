// Test helpers of the runner around provider adapters: a fake adapter whose
// runs play fixed events, and one run of a real adapter driven to its end
// with every event it emits collected.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "apps/runner/src/providers/adapter.h"
#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/sender.h"
#include "common/contract/payloads.h"

namespace morvalix::runner::testing {

// A run that plays fixed events and ends, or with hold then waits for its
// cancel; it remembers the last command it was started with.
class Answering final : public providers::ProviderAdapter {
 public:
  explicit Answering(std::vector<contract::Event> events, bool hold = false)
      : events_(std::move(events)), hold_(hold) {}
  std::string_view id() const override { return "fake"; }
  contract::Capabilities capabilities() const override { return {}; }
  std::vector<contract::ModelInfo> models() const override { return {}; }
  contract::AuthInfo auth() const override { return {}; }
  std::optional<runs::RunHandle> watch_quota(const boost::asio::any_io_executor&, runs::Emitter) const override {
    return std::nullopt;
  }
  runs::RunHandle start(const boost::asio::any_io_executor& ex, std::shared_ptr<const contract::RunStart> command,
                        runs::Emitter emitter) const override {
    {
      std::lock_guard lock(mu_);
      seen_ = *command;
    }
    return runs::RunHandle::spawn(ex, [events = events_, hold = hold_, emitter](runs::Control c) {
      return play(events, hold, emitter, std::move(c));
    });
  }
  std::optional<contract::RunStart> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static boost::asio::awaitable<void> play(std::vector<contract::Event> events, bool hold, runs::Emitter emitter,
                                           runs::Control c) {
    for (const auto& e : events) {
      contract::Event copy = e;
      if (!co_await emitter.emit(std::move(copy))) co_return;
    }
    if (hold) co_await c.cancelled();
  }
  std::vector<contract::Event> events_;
  bool hold_;
  mutable std::mutex mu_;
  mutable std::optional<contract::RunStart> seen_;
};

// The events of a run that answers `text` in one delta and completes.
inline std::vector<contract::Event> answer(const std::string& text) {
  return {contract::make_event(contract::MessageDelta{"m", "p", text}),
          contract::make_event(contract::EventType::run_completed)};
}

// One event a run emitted: its type and encoded payload.
struct Seen {
  std::string type;
  std::string payload;
};

// What a test does while the run goes: sees each event and may act on it.
using OnEvent = std::function<void(const Seen&, runs::RunHandle&)>;

// Starts `cmd` on `adapter` (as run r1 of thread t1 in project p1) and
// collects its events up to the terminal one; each must come within
// `event_wait`, and the run's task must end within `end_wait` after it.
inline std::vector<Seen> collect_run(const providers::ProviderAdapter& adapter,
                                     std::shared_ptr<const contract::RunStart> cmd, const OnEvent& on_event,
                                     std::chrono::seconds event_wait, std::chrono::seconds end_wait) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  std::vector<Seen> seen;
  run_io(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        transport::LocalQueue q(64);
        runs::Emitter em({"r1", "t1", "p1"}, transport::Sender::to_queue(q));
        auto h = adapter.start(ex, cmd, em);
        while (true) {
          asio::steady_timer timer(ex, event_wait);
          boost::system::error_code ec;
          auto receiving = q.receive();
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
          if (on_event) on_event(seen.back(), h);
          if (env.is_terminal()) break;
        }
        const bool ended = co_await h.wait_until(std::chrono::steady_clock::now() + end_wait);
        EXPECT_TRUE(ended);
      }(),
      2);
  return seen;
}

// Runs a one-shot task (a brief, a team suggestion) to its end and returns
// the frames it sent, in order. `task` is handed the task's sender and
// returns the task's coroutine.
template <class Task>
std::vector<std::string> task_frames(Task task) {
  namespace asio = boost::asio;
  std::vector<std::string> frames;
  run_io(
      [&]() -> asio::awaitable<void> {
        transport::LocalQueue queue(4);
        transport::Sender sender = transport::Sender::to_queue(queue);
        co_await task(sender);
        queue.close();
        while (auto r = co_await queue.receive()) {
          if (auto* f = std::get_if<transport::EncodedFrame>(&*r)) frames.push_back(f->text);
        }
      }(),
      2);
  return frames;
}

// The types of the events, in order.
inline std::vector<std::string> types(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) out.push_back(s.type);
  return out;
}

}  // namespace morvalix::runner::testing
