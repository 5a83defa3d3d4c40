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
  // Every job blocks, so each gets a thread of its own: those past the cap
  // once the pool is seen to stand still.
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

// Short jobs, however many come at once, run on at most the cap's threads:
// the rest wait for one of them to come free while the queue moves.
TEST(HandlerPool, ABurstOfShortJobsRunsOnAtMostTheCap) {
  constexpr int kJobs = 300;
  constexpr std::size_t kCap = 4;
  HandlerPool pool(1h, HandlerPool::kKeepIdle, kCap, 10s);
  std::atomic<int> running{0}, most{0}, done{0};
  std::atomic<std::size_t> most_threads{0};
  for (int i = 0; i < kJobs; ++i) {
    pool.submit([&] {
      const int now = ++running;
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(200us);
      --running;
      ++done;
    });
    most_threads = std::max(most_threads.load(), pool.threads());
  }
  for (int i = 0; i < 1000 && done != kJobs; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done, kJobs);
  EXPECT_LE(most.load(), static_cast<int>(kCap));
  EXPECT_LE(most_threads.load(), kCap);
  EXPECT_LE(pool.threads(), kCap);
}

// Handlers holding every thread while they wait for a request queued behind
// them (a hook waiting for the user's answer) get it: the pool, standing
// still, gives the waiting request a thread past the cap.
TEST(HandlerPool, HandlersWaitingForARequestBehindThemGetIt) {
  constexpr std::size_t kCap = 2;
  HandlerPool pool(1h, HandlerPool::kKeepIdle, kCap, 20ms);
  std::promise<void> answer;
  auto answered = answer.get_future().share();
  std::atomic<int> waited{0};
  std::promise<void> all_done;
  for (std::size_t i = 0; i < kCap; ++i) {
    pool.submit([&, answered] {
      answered.wait();
      if (++waited == static_cast<int>(kCap)) all_done.set_value();
    });
  }
  pool.submit([&] { answer.set_value(); });
  ASSERT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready) << "the answer never got a thread";
  EXPECT_EQ(pool.threads(), kCap + 1);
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
