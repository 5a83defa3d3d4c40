#include "server/internal/replay/page_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace morvalix::replay {
namespace {

using namespace std::chrono_literals;

contract::Envelope sized(std::size_t payload) {
  contract::Envelope e;
  e.payload = std::string(payload, 'x');
  return e;
}

// Pages wait for their turn once the budget is spent, a page larger than the
// whole budget still goes alone, a wait ends with its context, a burst
// given back trims the heap as it comes back.
TEST(PageBudget, PagesTakeTurnsWithinTheBudget) {
  auto b = std::make_shared<PageBudget>(3 << 20, 4 << 20);
  b->observe(page_bytes({sized(1 << 20)}), 1);  // envelopes of about 1 MiB
  std::vector<PageBudget::Hold> held;
  for (int i = 0; i < 2; ++i) {
    auto h = b->take(Context::Background(), 1);
    ASSERT_TRUE(h);
    held.push_back(std::move(*h));
  }
  // A page read turned out larger than it was taken for: it holds what it is.
  held[1].set(std::size_t{2} << 20);
  EXPECT_GE(b->held(), std::size_t{3} << 20);

  auto waiting = std::async(std::launch::async, [&] { return b->take(Context::Background().with_timeout(10s), 1); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "no room until a page is written";
  held[1].reset();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto third = waiting.get();
  ASSERT_TRUE(third);

  // Full again: a wait ends with its context.
  held[0].set(std::size_t{3} << 20);
  EXPECT_FALSE(b->take(Context::Background().with_timeout(100ms), 1));

  held.clear();
  third->reset();
  EXPECT_EQ(b->held(), 0u);
  EXPECT_EQ(b->trims(), 1u) << "six MiB came back: one trim every four";

  // Alone, a page larger than the whole budget still goes.
  auto big = b->take(Context::Background().with_timeout(100ms), 16);
  ASSERT_TRUE(big);
  EXPECT_GE(big->bytes(), std::size_t{8} << 20);
}

}  // namespace
}  // namespace morvalix::replay
