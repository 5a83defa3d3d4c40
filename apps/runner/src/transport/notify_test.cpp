#include "apps/runner/src/transport/notify.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/testing/io.h"

namespace morvalix::runner::transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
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
    auto r = co_await (n.wait(n.ticket()) || sleep_for(10ms));
    EXPECT_EQ(r.index(), 1u);  // no notify: the timer wins and the wait is cancelled
    auto ex = co_await asio::this_coro::executor;
    auto t = n.ticket();
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(ex, [&, t]() -> asio::awaitable<void> {
        co_await n.wait(t);
        ++woken;
      }, asio::detached);
    }
    co_await sleep_for(5ms);
    n.notify_all();
    co_await sleep_for(5ms);
  }());
  EXPECT_EQ(woken, 3);
}

}  // namespace
}  // namespace morvalix::runner::transport
