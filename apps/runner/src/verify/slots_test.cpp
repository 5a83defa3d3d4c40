#include "apps/runner/src/verify/slots.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/sleep.h"

namespace morvalix::runner::verify {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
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

    auto waiting = slots.acquire();
    auto pause = transport::sleep_for(100ms);
    auto r = co_await (std::move(waiting) || std::move(pause));
    EXPECT_EQ(r.index(), 1u);  // still held

    slots.configure(2);
    auto acquiring = slots.acquire();
    auto got = co_await std::move(acquiring);
    EXPECT_EQ(slots.active(), 2u);

    held.reset();
    auto again = slots.acquire();
    auto limit = transport::sleep_for(2s);
    auto r2 = co_await (std::move(again) || std::move(limit));
    EXPECT_EQ(r2.index(), 0u);
    EXPECT_EQ(slots.active(), 2u);
  }());
}

}  // namespace
}  // namespace morvalix::runner::verify
