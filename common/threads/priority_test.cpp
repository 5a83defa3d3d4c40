#include "common/threads/priority.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace morvalix::threads {
namespace {

// The class is the calling thread's alone: a pool thread that steps down
// leaves the others as they were, the thread that made it, and the threads
// it starts itself afterwards.
TEST(CatchUpPriority, LowersOnlyTheCallingThread) {
  const int before = ::sched_getscheduler(0);
  ASSERT_NE(before, SCHED_IDLE);
  int inside = -1, again = -1;
  bool first = false, second = false, seen = false, seen_by_child = true;
  std::thread t([&] {
    first = lower_for_catch_up();
    second = lower_for_catch_up();
    inside = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    seen = lowered();
    std::thread child([&] {
      again = ::sched_getscheduler(0);
      seen_by_child = lowered();
    });
    child.join();
  });
  t.join();
  ASSERT_TRUE(first) << "the system refused the idle class";
  EXPECT_TRUE(second);
  EXPECT_EQ(inside, SCHED_IDLE);
  EXPECT_TRUE(seen);
  EXPECT_EQ(again & ~SCHED_RESET_ON_FORK, before) << "a thread started by the lowered one inherited its class";
  EXPECT_FALSE(seen_by_child);
  EXPECT_EQ(::sched_getscheduler(0), before);
  EXPECT_FALSE(lowered());
}

}  // namespace
}  // namespace morvalix::threads
