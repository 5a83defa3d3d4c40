/*
 * Runs the real clock against elapsed time: a wait that runs out, waits cut short by a deadline or
 * a cancel, and a timeout too long for the clock's own time point.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "server/internal/flows/run/run.h"

namespace morvalix::flows::run {
namespace {

using namespace std::chrono_literals;

TEST(FlowClock, RealWaitsEndWithTheirContext) {
  auto clock = RealClock();
  {
    SCOPED_TRACE("the whole span");
    const auto start = clock->Now();
    EXPECT_TRUE(clock->Wait(morvalix::Context(), 20ms));
    EXPECT_GE(clock->Now() - start, 20ms);
  }
  {
    SCOPED_TRACE("a context that ends first");
    const auto start = clock->Now();
    auto [ctx, cancel] = clock->Timeout(morvalix::Context(), 20ms);
    auto waited = clock->Wait(ctx, 30s);
    cancel();
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().is(ErrDeadlineExceeded));
    // The wait asks for 30 s, so ending within 10 s shows that the 20 ms deadline cut it short.
    EXPECT_LT(clock->Now() - start, 10s);
  }
  {
    SCOPED_TRACE("a cancelled context");
    auto [ctx, cancel] = clock->Timeout(morvalix::Context(), 30s);
    cancel();
    auto waited = clock->Wait(ctx, 30s);
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().is(ErrCanceled));
  }
  {
    SCOPED_TRACE("the longest step a file may give");
    // This is 9223372036 s in nanoseconds, close to the 64-bit limit; the deadline is capped
    // instead of wrapping into the past.
    auto [ctx, cancel] = clock->Timeout(morvalix::Context(), Clock::Duration(9'223'372'036'000'000'000));
    EXPECT_FALSE(ctx.done());
    ASSERT_TRUE(ctx.deadline());
    EXPECT_GT(*ctx.deadline(), clock->Now() + std::chrono::hours(24 * 365));
    cancel();
    EXPECT_TRUE(ctx.done());
  }
}

}  // namespace
}  // namespace morvalix::flows::run
