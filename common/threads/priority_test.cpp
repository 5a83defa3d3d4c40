#include "common/threads/priority.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace morvalix::threads {
namespace {

// The class is the calling thread's alone: a pool thread that steps down
// leaves the others as they were, the thread that made it among them.
TEST(CatchUpPriority, LowersOnlyTheCallingThread) {
  const int before = ::sched_getscheduler(0);
  ASSERT_NE(before, SCHED_IDLE);
  int inside = -1, again = -1;
  bool first = false, second = false, seen = false;
  std::thread t([&] {
    first = lower_for_catch_up();
    second = lower_for_catch_up();
    inside = ::sched_getscheduler(0);
    seen = lowered();
  });
  t.join();
  ASSERT_TRUE(first) << "the system refused the idle class";
  EXPECT_TRUE(second);
  EXPECT_EQ(inside, SCHED_IDLE);
  EXPECT_TRUE(seen);
  // A thread started after it, as a pool starts one for the next request.
  std::thread later([&] { again = ::sched_getscheduler(0); });
  later.join();
  EXPECT_EQ(again, before);
  EXPECT_EQ(::sched_getscheduler(0), before);
  EXPECT_FALSE(lowered());
}

}  // namespace
}  // namespace morvalix::threads
