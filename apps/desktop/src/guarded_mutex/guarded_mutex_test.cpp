/*
 * Checks which exceptions break a Guarded value: one that leaves the scope of a held lock does so
 * for good, while one handled inside that scope, or already in flight when the lock was taken,
 * does not.
 */
#include "apps/desktop/src/guarded_mutex/guarded_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace morvalix::desktop::guarded_mutex {
namespace {

TEST(GuardedMutex, AHolderThatThrowsBreaksTheLockForEveryLaterHolder) {
  Guarded<int> g(1);
  {
    auto held = g.lock();
    ASSERT_TRUE(held);
    **held = 2;
  }
  EXPECT_FALSE(g.broken());
  try {
    // The guard is destroyed during unwinding, with one uncaught exception against the zero
    // counted when it locked; 1 > 0 marks the lock broken.
    auto held = g.lock();
    **held = 3;
    throw std::runtime_error("half done");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.broken());
  EXPECT_FALSE(g.lock());
  // Another thread is refused too, and is not left waiting.
  bool refused = false;
  std::thread([&] { refused = !g.lock(); }).join();
  EXPECT_TRUE(refused);
}

TEST(GuardedMutex, AnExceptionCaughtWhileHoldingOrBeforeLockingLeavesItWhole) {
  Guarded<int> g(0);
  {
    auto held = g.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
    **held = 1;
  }
  EXPECT_FALSE(g.broken());
  try {
    // The guard in this destructor counts one exception in flight when it locks and still one when
    // it releases; 1 > 1 is false, so nothing is marked.
    struct Unwinder {
      Guarded<int>& g;
      // Locked and released while an exception is already in flight.
      ~Unwinder() { auto h = g.lock(); }
    } u{g};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(g.broken());
  auto held = g.lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(**held, 1);
}

}  // namespace
}  // namespace morvalix::desktop::guarded_mutex
