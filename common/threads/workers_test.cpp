#include "common/threads/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace morvalix::threads {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// However many jobs wait, no more threads than the limit run them; all of
// them run, and the threads leave once there is no more work.
TEST(Workers, RunEveryJobOnAtMostTheirThreadsAndLeaveWhenIdle) {
  constexpr int kJobs = 200;
  Workers workers("test", 3, false, 50ms);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < kJobs; ++i) {
    workers.post([&] {
      const int now = ++running;
      most = std::max(most.load(), now);
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
      }
      --running;
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return running.load() == 3; }));
  EXPECT_EQ(workers.threads(), 3u);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return done.load() == kJobs; }));
  EXPECT_EQ(most.load(), 3);
  EXPECT_TRUE(eventually([&] { return workers.threads() == 0; })) << "idle threads leave after their linger";
}

// A job posted for later runs once its delay has passed, and not before;
// one posted meanwhile for now does not wait for it.
TEST(Workers, RunALaterJobOnceItsDelayHasPassed) {
  Workers workers("test", 1, false, 50ms);
  std::atomic<bool> later{false}, now{false};
  const auto posted = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::duration> waited{};
  workers.post_after(300ms, [&] {
    waited = std::chrono::steady_clock::now() - posted;
    later = true;
  });
  workers.post([&] { now = true; });
  ASSERT_TRUE(eventually([&] { return now.load(); }));
  EXPECT_FALSE(later.load());
  ASSERT_TRUE(eventually([&] { return later.load(); }));
  EXPECT_GE(waited.load(), 300ms);
}

// A loop's ticks come one after the other, each a period after the last one
// ended, until one answers false; meanwhile a tick that runs long holds back
// no other loop of the pool.
TEST(Workers, RunEachLoopsTicksInTurnBesideALongOne) {
  Workers workers("test", 2, false, 50ms);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> long_started{false};
  workers.every(10ms, [&] {
    long_started = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return false;
  });
  ASSERT_TRUE(eventually([&] { return long_started.load(); }));

  std::atomic<int> ticks{0}, inside{0}, overlaps{0};
  std::atomic<std::chrono::steady_clock::duration> shortest{std::chrono::hours(1)};
  std::atomic<std::chrono::steady_clock::time_point> last_end{};
  workers.every(20ms, [&] {
    const auto start = std::chrono::steady_clock::now();
    if (++inside > 1) ++overlaps;
    if (last_end.load() != std::chrono::steady_clock::time_point{}) {
      shortest = std::min(shortest.load(), start - last_end.load());
    }
    std::this_thread::sleep_for(5ms);
    --inside;
    last_end = std::chrono::steady_clock::now();
    return ++ticks < 5;
  });
  ASSERT_TRUE(eventually([&] { return ticks.load() == 5; })) << "the long tick held the others back";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ticks.load(), 5) << "a tick that answered false ran again";
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GE(shortest.load(), 20ms) << "the period counts from the end of the last tick";
  EXPECT_TRUE(eventually([&] { return workers.threads() == 0; })) << "no loop left, the threads leave";
}

// A pool that goes drops the loops' next ticks and waits for a running one.
TEST(Workers, DropTheLoopsWhenThePoolGoes) {
  std::atomic<int> ticks{0};
  std::atomic<bool> in_tick{false}, ended{false};
  {
    Workers workers("test", 1, false, 50ms);
    workers.every(1ms, [&] {
      in_tick = true;
      std::this_thread::sleep_for(50ms);
      ++ticks;
      ended = true;
      return true;
    });
    ASSERT_TRUE(eventually([&] { return in_tick.load(); }));
  }
  EXPECT_TRUE(ended.load()) << "the pool went before its running tick ended";
  const int seen = ticks.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), seen);
}

// An owner waiting for the queue sees every job run, those queued by jobs
// meanwhile too, and one that blocks holds it up for as long as it blocks.
TEST(Workers, WaitForTheQueuedJobsRunsEveryOne) {
  Workers workers("test", 2, false, 50ms);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> done{0};
  auto gated = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    ++done;
  };
  for (int i = 0; i < 10; ++i) workers.post(gated);
  workers.post([&] { workers.post([&] { ++done; }); });
  EXPECT_FALSE(workers.wait_queued(50ms)) << "jobs are still held";
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  EXPECT_TRUE(workers.wait_queued(10s));
  EXPECT_EQ(done.load(), 11);
}

// A pool that goes while one of its threads waits for a delayed job's time
// frees that job under the waiting thread, which must not read it again.
TEST(Workers, GoWhileAThreadWaitsForADelayedJob) {
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> ran{false};
    {
      Workers workers("test", 1, false, 50ms);
      workers.post([] {});
      workers.post_after(10s, [&] { ran = true; });
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(ran.load());
  }
}

}  // namespace
}  // namespace morvalix::threads
