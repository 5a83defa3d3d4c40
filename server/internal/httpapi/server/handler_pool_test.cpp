#include "server/internal/httpapi/server/handler_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <future>

#include "common/threads/priority.h"

namespace morvalix::httpserver {
namespace {

using namespace std::chrono_literals;

// A job that blocks (as an event stream does) must never hold up a job
// queued right after it, even when an idle thread was just woken for the
// first one and has not picked it up yet.
TEST(HandlerPool, BlockingJobNeverDelaysTheNextOne) {
  for (int round = 0; round < 200; ++round) {
    HandlerPool pool;
    {
      // Leave exactly one idle thread behind.
      std::promise<void> warm;
      pool.submit([&] { warm.set_value(); });
      warm.get_future().wait();
      while (pool.threads() != 1) std::this_thread::yield();
    }
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> second;
    std::function<void()> blocking = [released] { released.wait(); };
    std::function<void()> next = [&] { second.set_value(); };
    // Back to back, so the woken thread has rarely taken the first job yet.
    pool.submit(std::move(blocking));
    pool.submit(std::move(next));
    const bool ran = second.get_future().wait_for(5s) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(ran) << "round " << round;
  }
}

TEST(HandlerPool, IdleThreadsLeaveAndNewWorkStartsOneAgain) {
  HandlerPool pool(20ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) pool.submit([&] { ++done; });
  while (done != 4) std::this_thread::yield();
  for (int i = 0; i < 200 && pool.threads() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threads(), 0u);
  std::promise<void> again;
  pool.submit([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
}

TEST(HandlerPool, ABurstLeavesOnlyTheKeptIdleThreadsBehind) {
  HandlerPool pool(1h, 3);
  constexpr int kBurst = 40;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < kBurst; ++i) {
    pool.submit([&, released] {
      ++started;
      released.wait();
      ++done;
    });
  }
  // Every job runs at once on a thread of its own.
  for (int i = 0; i < 500 && started != kBurst; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started, kBurst);
  EXPECT_EQ(pool.threads(), static_cast<std::size_t>(kBurst));
  release.set_value();
  for (int i = 0; i < 500 && pool.threads() > 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, kBurst);
  // The kept ones stay for the whole (hour-long) linger.
  EXPECT_EQ(pool.threads(), 3u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pool.threads(), 3u);
  std::promise<void> again;
  pool.submit([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pool.threads(), 3u);
}

// A job that stepped down to catch-up priority leaves its thread there for
// good: the pool lets that thread go rather than keep it idle, so no later
// request runs on it at the lowered priority.
TEST(HandlerPool, AThreadLoweredByItsJobTakesNoFurtherJob) {
  HandlerPool pool(1h, 4);
  std::promise<bool> stepped;
  pool.submit([&] { stepped.set_value(threads::lower_for_catch_up()); });
  ASSERT_TRUE(stepped.get_future().get()) << "the system refused the idle class";
  for (int i = 0; i < 500 && pool.threads() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threads(), 0u) << "the lowered thread stayed to wait for work";
  for (int i = 0; i < 10; ++i) {
    std::promise<int> policy;
    pool.submit([&] { policy.set_value(::sched_getscheduler(0)); });
    EXPECT_NE(policy.get_future().get(), SCHED_IDLE) << "job " << i;
  }
}

}  // namespace
}  // namespace morvalix::httpserver
