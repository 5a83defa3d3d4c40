#include "common/threads/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace morvalix::threads {
namespace {

using namespace std::chrono_literals;

TEST(ThreadSet, DestructionStopsAndJoinsABusyThread) {
  // The work only ends when asked to; the heap object it touches after that
  // is freed right after the set, so a thread left running would be caught.
  auto touched = std::make_unique<std::atomic<int>>(0);
  {
    ThreadSet set;
    set.start([&touched](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      touched->store(1);
    });
    EXPECT_FALSE(set.wait_for(30ms));
    EXPECT_EQ(set.running(), 1u);
  }
  EXPECT_EQ(touched->load(), 1);
  touched.reset();
}

TEST(ThreadSet, CapturesEndOnTheThreadBeforeItCountsAsEnded) {
  ThreadSet set;
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  set.start([owned = std::move(owned)](std::stop_token) { std::this_thread::sleep_for(10ms); });
  ASSERT_TRUE(set.wait_for(5s));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(set.running(), 0u);
}

TEST(ThreadSet, JoinWaitsForThreadsStartedMeanwhileAndStartReapsEndedOnes) {
  ThreadSet set;
  std::atomic<int> done{0};
  set.start([&](std::stop_token) {
    std::this_thread::sleep_for(20ms);
    set.start([&](std::stop_token) {
      std::this_thread::sleep_for(20ms);
      ++done;
    });
    ++done;
  });
  set.join();
  EXPECT_EQ(done.load(), 2);
  for (int i = 0; i < 20; ++i) set.start([](std::stop_token) {});
  ASSERT_TRUE(set.wait_for(5s));
  set.start([](std::stop_token) {});
  EXPECT_LE(set.running(), 1u);
  // A stop reaches threads started after it too.
  set.request_stop();
  std::atomic<bool> saw_stop{false};
  set.start([&](std::stop_token stop) { saw_stop = stop.stop_requested(); });
  set.join();
  EXPECT_TRUE(saw_stop.load());
}

}  // namespace
}  // namespace morvalix::threads
