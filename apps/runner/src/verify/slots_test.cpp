#include "apps/runner/src/verify/slots.h"

#include <gtest/gtest.h>


#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/sleep.h"

namespace morvalix::runner::verify {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(VerifySlots, LimitPermitsAndConfigure) {
  Slots slots;
  EXPECT_EQ(slots.limit(), 2u);
  auto a = slots.try_acquire();
  auto b = slots.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(slots.try_acquire());
  EXPECT_EQ(slots.active(), 2u);

  // Lowering the limit stops nothing; a slot frees only below the new limit.
  slots.configure(1);
  a.reset();
  EXPECT_EQ(slots.active(), 1u);
  EXPECT_FALSE(slots.try_acquire());
  b.reset();
  auto c = slots.try_acquire();
  EXPECT_TRUE(c);

  // Copies share the one state.
  Slots copy = slots;
  copy.configure(3);
  EXPECT_EQ(slots.limit(), 3u);
  auto moved = std::move(*c);
  c.reset();  // the moved-from permit gives nothing back
  EXPECT_EQ(slots.active(), 1u);
}

// A waiter wakes when a permit goes and when the limit rises, not before.
TEST(VerifySlots, AcquireWaitsForAChange) {
  testing::run_io([]() -> asio::awaitable<void> {
    Slots slots(1);
    auto held = slots.try_acquire();
    EXPECT_TRUE(held);

    std::optional<Slots::Permit> early;
    EXPECT_FALSE(co_await transport::within(100ms, transport::into(early, slots.acquire())));  // still held

    slots.configure(2);
    auto acquiring = slots.acquire();
    auto got = co_await std::move(acquiring);
    EXPECT_EQ(slots.active(), 2u);

    held.reset();
    std::optional<Slots::Permit> again;
    EXPECT_TRUE(co_await transport::within(2s, transport::into(again, slots.acquire())));
    EXPECT_EQ(slots.active(), 2u);
  }());
}

}  // namespace
}  // namespace morvalix::runner::verify
