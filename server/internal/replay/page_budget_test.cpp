#include "server/internal/replay/page_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Replays take turns in the order they asked, a waiter that leaves gives up
// its place to the next, and the heap is trimmed once the last turn is back.
TEST(ReplayTurns, ReplaysGoInTurnsInOrder) {
  auto t = std::make_shared<ReplayTurns>(2);
  std::vector<ReplayTurns::Turn> out;
  for (int i = 0; i < 2; ++i) {
    auto turn = t->take(Context::Background());
    ASSERT_TRUE(turn);
    out.push_back(std::move(*turn));
  }
  EXPECT_FALSE(t->take(Context::Background().with_timeout(100ms))) << "both turns are out";

  std::mutex mu;
  std::vector<int> order;
  auto wait_turn = [&](int who, std::chrono::milliseconds limit) {
    auto turn = t->take(Context::Background().with_timeout(limit));
    if (turn) {
      std::lock_guard lock(mu);
      order.push_back(who);
    }
    return turn;
  };
  auto first = std::async(std::launch::async, wait_turn, 1, 10s);
  std::this_thread::sleep_for(100ms);
  auto leaving = std::async(std::launch::async, wait_turn, 2, 300ms);
  std::this_thread::sleep_for(100ms);
  auto third = std::async(std::launch::async, wait_turn, 3, 10s);
  EXPECT_FALSE(leaving.get()) << "its context ended while it waited";
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);

  out.pop_back();
  auto got_first = first.get();
  ASSERT_TRUE(got_first);
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout) << "one turn came back; the first waiter took it";
  out.pop_back();
  auto got_third = third.get();
  ASSERT_TRUE(got_third) << "the place given up is passed over";
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(t->out(), 2u);
  EXPECT_EQ(t->trims(), 0u);

  got_first->reset();
  EXPECT_EQ(t->trims(), 0u) << "a turn is still out";
  got_third->reset();
  EXPECT_EQ(t->out(), 0u);
  EXPECT_EQ(t->trims(), 1u) << "the last turn came back";
}

// A waiter for a group of replays has no context of its own that ends: it
// gives up its place once the group says nobody waits for it, and the next
// waiter moves up.
TEST(ReplayTurns, AbandonedWaiterGivesUpItsPlace) {
  auto t = std::make_shared<ReplayTurns>(1);
  auto held = t->take(Context::Background());
  ASSERT_TRUE(held);
  std::atomic<bool> gone{false};
  auto group = std::async(std::launch::async, [&] { return t->take(Context::Background(), [&] { return gone.load(); }); });
  std::this_thread::sleep_for(100ms);
  auto next = std::async(std::launch::async, [&] { return t->take(Context::Background().with_timeout(10s)); });
  EXPECT_EQ(group.wait_for(200ms), std::future_status::timeout) << "still wanted: it waits";
  gone = true;
  ASSERT_EQ(group.wait_for(5s), std::future_status::ready);
  auto abandoned = group.get();
  ASSERT_FALSE(abandoned);
  EXPECT_TRUE(abandoned.error().is(ErrCanceled)) << abandoned.error().message();
  held->reset();
  auto moved_up = next.get();
  ASSERT_TRUE(moved_up) << "the place given up is passed over";
  EXPECT_EQ(t->out(), 1u);
}


// A waiter without a thread keeps its place among those that wait on one:
// it is handed its turn by whoever gives one back, and a turn handed to one
// nobody wants any more goes on to the next place.
TEST(ReplayTurns, AsynchronousWaitersTakeTheirPlacesInOrder) {
  auto t = std::make_shared<ReplayTurns>(1);
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<ReplayTurns::Turn> granted;
  auto asynchronous = [&](std::string who, std::function<bool()> abandoned = {}) {
    t->take_async(std::move(abandoned), [&, who](Result<ReplayTurns::Turn> turn) {
      std::lock_guard lock(mu);
      order.push_back(who + (turn ? "" : " refused"));
      if (turn) granted.push_back(std::move(*turn));
    });
  };
  auto taken = [&] {
    std::lock_guard lock(mu);
    return order.size();
  };
  asynchronous("first");
  ASSERT_EQ(taken(), 1u) << "a free turn is handed over at once, on the asker's thread";
  EXPECT_EQ(t->out(), 1u);

  asynchronous("gone", [] { return true; });
  auto blocking = std::async(std::launch::async, [&] { return t->take(Context::Background().with_timeout(10s)); });
  std::this_thread::sleep_for(100ms);
  asynchronous("last");
  EXPECT_EQ(taken(), 1u) << "the one turn is out";

  // Given back without the lock: the next place is told on this thread.
  auto give_back = [&] {
    std::vector<ReplayTurns::Turn> back;
    {
      std::lock_guard lock(mu);
      back.swap(granted);
    }
  };
  // The first turn comes back: the waiter that left is told and passed
  // over, and the thread waiting behind it takes the turn.
  give_back();
  auto got = blocking.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(taken(), 2u);
  // Its turn back, the last place is served from this thread.
  got->reset();
  ASSERT_EQ(taken(), 3u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "gone refused", "last"}));
  }
  give_back();
  EXPECT_EQ(t->out(), 0u);
  EXPECT_EQ(t->trims(), 1u) << "the last turn came back with none waiting";
}

}  // namespace
}  // namespace morvalix::replay
