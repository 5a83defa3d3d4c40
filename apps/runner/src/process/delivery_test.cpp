/*
 * Checks cancelled() against a real outbox and emitter, with the overflow and the cancel signal
 * brought about separately. An outbox that takes one message overflows at the second insert, which
 * gives the back-pressure; fire() or the loss of the sender gives the signal. Short time limits
 * stand for "does not complete", long ones leave room for a completion that should come at once.
 */
#include "apps/runner/src/process/delivery.h"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/process/process.h"
#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/outbox.h"
#include "apps/runner/src/transport/sleep.h"

namespace morvalix::runner::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The timer's error lands in ec, so a sleep that is cut short ends without throwing when deliver()
// cancels it.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// True when cancelled() completed within the time.
asio::awaitable<bool> completes(CancelReceiver& rx, const runs::Emitter& em, std::chrono::milliseconds within) {
  co_return co_await transport::within(within, cancelled(rx, em));
}

TEST(Cancelled, NeedsOverflowThenCancel) {
  testing::LogCapture log;
  auto box = std::make_shared<transport::Outbox>(1, 1 << 20);
  runs::Emitter em({"r1", "t", "p"}, transport::Sender::to_outbox(box));
  auto ch = cancel_channel();
  testing::run_io([&]() -> asio::awaitable<void> {
    ch.sender.fire();
    // A plain cancel does not end a delivery in progress.
    const bool early = co_await completes(ch.receiver, em, 20ms);
    EXPECT_FALSE(early);
    // The first attempt was cut off while it still waited for back-pressure, before it looked at
    // the signal, so the earlier fire is left for the second attempt.
    EXPECT_FALSE(ch.receiver.used_up());
    box->insert(R"({"a":1})");
    box->insert(R"({"a":2})");  // full: overflowed
    const bool now = co_await completes(ch.receiver, em, 1000ms);
    EXPECT_TRUE(now);
    EXPECT_TRUE(ch.receiver.used_up());
    // Used up: never again.
    const bool again = co_await completes(ch.receiver, em, 20ms);
    EXPECT_FALSE(again);
  }());
}

TEST(Cancelled, DroppedSenderNeverCompletesAndDeliverRacesIt) {
  testing::LogCapture log;
  auto box = std::make_shared<transport::Outbox>(1, 1 << 20);
  // Overflowing the box up front leaves the cancel signal as the only thing that can decide the
  // cases below.
  box->insert(R"({"a":1})");
  box->insert(R"({"a":2})");
  runs::Emitter em({"r1", "t", "p"}, transport::Sender::to_outbox(box));
  auto ch = cancel_channel();
  { auto gone = std::move(ch.sender); }
  testing::run_io([&]() -> asio::awaitable<void> {
    const bool done = co_await completes(ch.receiver, em, 20ms);
    EXPECT_FALSE(done);
    auto fresh = cancel_channel();
    fresh.sender.fire();
    const bool work_won = co_await deliver(sleep_for(1s), cancelled(fresh.receiver, em));
    EXPECT_FALSE(work_won);
    // This sender stays alive and unfired, so the stop side keeps waiting and the 1 ms of work
    // wins.
    auto idle = cancel_channel();
    const bool finished = co_await deliver(sleep_for(1ms), cancelled(idle.receiver, em));
    EXPECT_TRUE(finished);
  }());
}

}  // namespace
}  // namespace morvalix::runner::process
