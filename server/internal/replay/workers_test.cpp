#include "server/internal/replay/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace morvalix::replay {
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
  Workers workers(3, false, 50ms);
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
  Workers workers(1, false, 50ms);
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

}  // namespace
}  // namespace morvalix::replay
