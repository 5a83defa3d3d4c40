#include "apps/runner/src/transport/notify.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/sleep.h"

namespace morvalix::runner::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

TEST(Notify, NotifyBeforeWaitIsNotLost) {
  Notify n;
  testing::run_io([&]() -> asio::awaitable<void> {
    auto t = n.ticket();
    n.notify_all();
    co_await n.wait(t);  // completes at once
  }());
}

TEST(Notify, WaitIsCancellableAndWakesLater) {
  Notify n;
  int woken = 0;
  testing::run_io([&]() -> asio::awaitable<void> {
    // No notify: the timer wins and the wait is cancelled.
    EXPECT_FALSE(co_await within(10ms, n.wait(n.ticket())));
    auto ex = co_await asio::this_coro::executor;
    auto t = n.ticket();
    for (int i = 0; i < 3; ++i) {
      testing::spawn(ex, [&, t]() -> asio::awaitable<void> {
        co_await n.wait(t);
        ++woken;
      });
    }
    co_await sleep_for(5ms);
    n.notify_all();
    co_await sleep_for(5ms);
  }());
  EXPECT_EQ(woken, 3);
}

asio::awaitable<void> wait_forever(Notify n, [[maybe_unused]] std::shared_ptr<int> held) {
  co_await n.wait(n.ticket());
  ADD_FAILURE() << "woken after its context was gone";
}

TEST(Notify, AWaitOfAContextThatShutDownIsDroppedNotWoken) {
  // The waiting coroutine holds `held`; the Notify outlives its context.
  Notify n;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  {
    asio::io_context io;
    testing::spawn(asio::make_strand(io), wait_forever(n, std::move(held)));
    io.run_for(20ms);
    EXPECT_FALSE(watch.expired()) << "the coroutine waits";
  }
  // The context dropped the waiting coroutine rather than leaving it behind.
  EXPECT_TRUE(watch.expired());
  // A later notify finds nobody: it must not post to the context that is gone.
  std::thread([n]() mutable { n.notify_all(); }).join();
  n.notify_all();
}

}  // namespace
}  // namespace morvalix::runner::transport
