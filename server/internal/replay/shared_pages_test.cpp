#include "server/internal/replay/shared_pages.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "server/internal/replay/buffer.h"
#include "server/internal/replay/fake_log_test.h"

namespace morvalix::replay {
namespace {

using namespace std::chrono_literals;

const Context kBg;  // no deadline

struct Fixture {
  testing::BatchLog log;
  std::vector<std::int64_t> asked_after;  // the lower bound of each store read
  std::chrono::milliseconds slow{0};
  ContextPageReader read = [this](const Context& c, const history::Page& p) {
    {
      std::lock_guard lock(log.mu);
      asked_after.push_back(p.After);
    }
    if (slow.count() > 0) std::this_thread::sleep_for(slow);
    return log.EventsPage(c, p.After, p.Through, p.Limit);
  };
  std::shared_ptr<PageBudget> fallback = std::make_shared<PageBudget>(kBacklogBudgetBytes);

  void add(int n, std::size_t payload = 0) {
    for (int i = 0; i < n; ++i) {
      auto e = testing::ev("x" + std::to_string(log.next + 1));
      if (payload > 0) e.payload = R"({"note":")" + std::string(payload, 'n') + R"("})";
      ASSERT_TRUE(log.append(kBg, e));
    }
  }
  std::size_t reads() {
    std::lock_guard lock(log.mu);
    return asked_after.size();
  }
};

// A page is read once however many replays ask for it; a lower bound takes
// its first envelopes; a short last page grows by what came since, read
// from where it ended, while those holding the shorter one keep it as it
// was; kept pages go with clear, unkept ones with their last holder.
TEST(SharedPages, PagesAreReadOnceTakenInPrefixesAndGrownByWhatCameSince) {
  Fixture f;
  f.add(2 * kPageLimit + 100);
  const std::int64_t end = f.log.next;
  SharedPages shared(kBacklogBudgetBytes);

  auto first = shared.get(kBg, f.read, 0, end, true, *f.fallback, false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->shared);
  EXPECT_EQ(first->count, static_cast<std::size_t>(kPageLimit));
  EXPECT_EQ(first->covers, kPageLimit);
  auto again = shared.get(kBg, f.read, 0, end, true, *f.fallback, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->page, first->page);
  auto prefix = shared.get(kBg, f.read, 0, 10, true, *f.fallback, false);
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->count, 10u);
  EXPECT_EQ(prefix->covers, 10);
  EXPECT_EQ(f.reads(), 1u);
  EXPECT_GT(shared.held(), 0u);
  EXPECT_EQ(f.fallback->held(), 0u);

  auto last = shared.get(kBg, f.read, 2 * kPageLimit, end, true, *f.fallback, false);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->count, 100u);
  EXPECT_EQ(last->covers, end);
  f.add(5);
  auto grown = shared.get(kBg, f.read, 2 * kPageLimit, end + 5, true, *f.fallback, false);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->count, 105u);
  EXPECT_EQ(grown->covers, end + 5);
  EXPECT_EQ(grown->page->envelopes.back().server_cursor, end + 5);
  EXPECT_EQ(f.asked_after.back(), end) << "only what came since is read";
  EXPECT_EQ(last->page->envelopes.size(), 100u) << "a holder's page does not change";
  auto older = shared.get(kBg, f.read, 2 * kPageLimit, end, true, *f.fallback, false);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->page, grown->page);
  EXPECT_EQ(older->count, 100u);
  EXPECT_EQ(f.reads(), 3u);

  shared.clear();
  EXPECT_GT(shared.pages(), 0u) << "pages in use stay";
  for (auto* r : {&first, &again, &prefix, &last, &grown, &older}) **r = PageSpan{};
  EXPECT_EQ(shared.pages(), 0u);
  EXPECT_EQ(shared.held(), 0u);

  // Not kept: found while held, read again once let go.
  auto held = shared.get(kBg, f.read, 0, end, false, *f.fallback, false);
  ASSERT_TRUE(held);
  auto beside = shared.get(kBg, f.read, 0, end, false, *f.fallback, false);
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->page, held->page);
  EXPECT_EQ(f.reads(), 4u);
  *held = PageSpan{};
  *beside = PageSpan{};
  EXPECT_EQ(shared.held(), 0u);
  ASSERT_TRUE(shared.get(kBg, f.read, 0, end, false, *f.fallback, false));
  EXPECT_EQ(f.reads(), 5u);
}

// Kept pages make room for a new one, oldest first; a page that cannot fit
// at all is read alone, on the fallback budget; a bad page fails.
TEST(SharedPages, FullBudgetLetsGoOfOldPagesThenReadsAlone) {
  Fixture f;
  f.add(20, 1000);
  const auto ten = page_bytes(Envelopes(f.log.events.begin(), f.log.events.begin() + 10));
  SharedPages shared(ten * 3 / 2);
  auto a = shared.get(kBg, f.read, 0, 10, true, *f.fallback, false);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->shared);
  *a = PageSpan{};
  EXPECT_EQ(shared.pages(), 1u);
  auto b = shared.get(kBg, f.read, 10, 20, true, *f.fallback, false);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->shared) << "the kept first page made room";
  EXPECT_EQ(shared.pages(), 1u);
  // The second page is in use: the first, asked again, is read alone.
  auto c = shared.get(kBg, f.read, 0, 10, true, *f.fallback, false);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->shared);
  EXPECT_EQ(c->count, 10u);
  EXPECT_GT(c->hold.bytes(), 0u);
  EXPECT_EQ(f.fallback->held(), c->hold.bytes());
  EXPECT_LE(shared.held(), ten * 3 / 2);
  *c = PageSpan{};
  EXPECT_EQ(f.fallback->held(), 0u);

  f.log.bad_page = true;
  *b = PageSpan{};
  shared.clear();
  auto bad = shared.get(kBg, f.read, 1, 20, true, *f.fallback, false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrInvalidEventPage));
  EXPECT_EQ(shared.pages(), 0u);
  EXPECT_EQ(shared.held(), 0u);
}

// Replays that ask for a page another is reading wait for that read.
TEST(SharedPages, APageBeingReadServesThoseWhoAskMeanwhile) {
  Fixture f;
  f.add(100);
  f.slow = 200ms;
  SharedPages shared(kBacklogBudgetBytes);
  std::vector<std::future<Result<PageSpan>>> asks;
  for (int i = 0; i < 4; ++i) {
    asks.push_back(std::async(std::launch::async, [&] { return shared.get(kBg, f.read, 0, 100, false, *f.fallback, false); }));
    std::this_thread::sleep_for(20ms);
  }
  std::vector<PageSpan> got;
  for (auto& a : asks) {
    auto r = a.get();
    ASSERT_TRUE(r) << r.error().message();
    got.push_back(std::move(*r));
  }
  EXPECT_EQ(f.reads(), 1u);
  for (const auto& g : got) EXPECT_EQ(g.page, got[0].page);
  // A wait ends with its context.
  auto held = std::async(std::launch::async, [&] { return shared.get(kBg, f.read, 100, 200, false, *f.fallback, false); });
  // Once its read is under way, another ask waits for it rather than reading.
  for (int i = 0; i < 500 && f.reads() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(f.reads(), 2u);
  EXPECT_FALSE(shared.get(Context::Background().with_timeout(50ms), f.read, 100, 200, false, *f.fallback, false));
  EXPECT_TRUE(held.get());
}

}  // namespace
}  // namespace morvalix::replay
