#include "apps/runner/src/blocking/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "apps/runner/src/testing/io.h"

namespace morvalix::runner::blocking {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Blocking, RunHandsTheResultBackOnTheCallersExecutor) {
  testing::run_io([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto caller = std::this_thread::get_id();
    std::thread::id worker;
    auto computing = run<int>([&] {
      worker = std::this_thread::get_id();
      return 42;
    });
    const int r = co_await std::move(computing);
    EXPECT_EQ(r, 42);
    EXPECT_NE(worker, caller);
    EXPECT_TRUE(ex == co_await asio::this_coro::executor);
  }());
}

asio::awaitable<void> await_stop(std::shared_ptr<std::atomic<int>> touched) {
  auto waiting = run<bool>([touched] {
    // Blocks until its context shuts down, like a probe on a hung tool.
    while (!current_stop().stop_requested()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    touched->store(1);
    return true;
  });
  (void)co_await std::move(waiting);
  ADD_FAILURE() << "resumed after its context began to go";
}

TEST(Blocking, TheContextStopsAndJoinsItsThreadsBeforeItGoes) {
  auto touched = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<std::atomic<int>> watch = touched;
  {
    asio::io_context io;
    testing::spawn(asio::make_strand(io), await_stop(touched));
    // The thread's pending result keeps run() busy: serve it for a while only.
    io.run_for(50ms);
    EXPECT_EQ(touched->load(), 0);
  }
  // The thread ran to its end inside the context's destruction, and what it
  // and the waiting coroutine held is gone with them.
  EXPECT_EQ(touched->load(), 1);
  touched.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(current_stop().stop_possible());
}

}  // namespace
}  // namespace morvalix::runner::blocking
