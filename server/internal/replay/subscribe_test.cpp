// Subscriptions and history reads over the real event store on a SQLite file.
#include <gtest/gtest.h>

#include <future>

#include <malloc.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <atomic>
#include <optional>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface (its header is not
// installed here).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "server/internal/replay/buffer.h"
#include "server/internal/replay/compact/compact.h"
#include "server/internal/replay/fake_log_test.h"
#include "server/internal/replay/store_fixture_test.h"

namespace morvalix::replay {
namespace {

using testing::ids_of;
using testing::StoreTest;

const Context kCtx;
using namespace std::chrono_literals;

timefmt::Time at(const char* text) { return *timefmt::parse_rfc3339(text); }

// The store's log with a hook that runs once, in the middle of the first
// scoped page read, as an append racing the backlog read would.
class RacingLog final : public Log, public BatchAppendLog, public InitialScopeLog {
 public:
  explicit RacingLog(store::eventstore::Store& s) : inner(s) {}
  Result<Appended> AppendEvent(const Context& c, const contract::Envelope& e) override { return inner.AppendEvent(c, e); }
  Result<Appended> AppendRunnerEvent(const Context& c, const contract::Envelope& e) override {
    return inner.AppendRunnerEvent(c, e);
  }
  Result<Envelopes> EventsAfterAll(const Context& c, std::int64_t after) override {
    return inner.EventsAfterAll(c, after);
  }
  Result<std::vector<store::eventbatch::Result>> AppendEvents(
      const Context& c, const std::vector<store::eventbatch::Request>& r) override {
    return inner.AppendEvents(c, r);
  }
  Result<history::Scope> InitialScope(const Context& c, timefmt::Time since) override {
    if (scope_hook) std::exchange(scope_hook, nullptr)();
    return inner.InitialScope(c, since);
  }
  Result<Envelopes> ScopedEventsPage(const Context& c, const history::Scope& s, const history::Page& p) override {
    if (hook) std::exchange(hook, nullptr)();
    return inner.ScopedEventsPage(c, s, p);
  }
  StoreLog inner;
  std::function<void()> hook;        // in the first scoped page read
  std::function<void()> scope_hook;  // before the scope is read
};

class BusTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    log_ = std::make_unique<StoreLog>(*store_);
    bus_ = std::make_unique<Buffer>(*log_, [] { return at("2026-12-17T12:00:00Z"); });
  }
  void TearDown() override {
    bus_.reset();
    log_.reset();
    StoreTest::TearDown();
  }
  std::int64_t publish(const contract::Envelope& e) {
    auto r = bus_->Append(e);
    EXPECT_TRUE(r) << e.event_id << ": " << (r ? "" : r.error().message());
    return r ? r->server_cursor : 0;
  }
  std::unique_ptr<StoreLog> log_;
  std::unique_ptr<Buffer> bus_;
};

TEST_F(BusTest, SubscribeGivesTheCompactedBacklogThenLiveEnvelopes) {
  thread("t1");
  run("r1", "t1");
  publish(env("r1:1", "run.accepted", "t1", "r1"));
  publish(env("r1:2", "message.started", "t1", "r1", R"({"message_id":"m"})"));
  publish(env("r1:3", "message.delta", "t1", "r1", R"({"message_id":"m","part_id":"p","text":"a"})"));
  publish(env("r1:4", "message.delta", "t1", "r1", R"({"message_id":"m","part_id":"p","text":"b"})"));
  publish(env("r1:5", "message.snapshot", "t1", "r1",
              R"({"message_id":"m","part_id":"p","content_revision":1,"covers_seq":0})"));
  auto head = publish(env("r1:6", "message.completed", "t1", "r1", R"({"message_id":"m"})"));

  // Sequence numbers make the deltas foldable: the snapshot covers seq 0
  // only, so nothing folds here and the backlog equals the store's rows.
  auto all = bus_->Subscribe(kCtx, 0);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(ids_of(testing::backlog(*all)), (std::vector<std::string>{"r1:1", "r1:2", "r1:3", "r1:4", "r1:5", "r1:6"}));

  auto live = bus_->Subscribe(kCtx, head);
  ASSERT_TRUE(live);
  EXPECT_TRUE(testing::backlog(*live).empty());
  auto next = publish(env("n1", "thread.note", "t1"));
  auto got = live->Events->TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->server_cursor, next);
  EXPECT_EQ(got->event_id, "n1");
  EXPECT_FALSE(live->Events->TryReceive());
  EXPECT_EQ(bus_->subscribers(), 2u);
  all->Close();
  live.value() = Subscription();
  EXPECT_EQ(bus_->subscribers(), 0u);
}

TEST_F(BusTest, RecentSubscriptionScopesAndKeepsRacingEnvelopesOfOtherThreads) {
  thread("active");
  thread("quiet");
  run("q1", "quiet", true);
  publish(env("q1:1", "run.accepted", "quiet", "q1", R"({"text":"hi"})", "2026-12-01T00:00:00Z"));
  publish(env("q1:2", "run.completed", "quiet", "q1", "{}", "2026-12-01T00:00:01Z"));
  publish(env("a:1", "thread.note", "active", "", "{}", "2026-12-17T11:00:00Z"));
  publish(env("g:1", "capacity.note", "", "", "{}", "2026-12-17T11:00:00Z"));

  RacingLog racing(*store_);
  Buffer bus(racing, [] { return at("2026-12-17T12:00:00Z"); });
  std::int64_t racing_cursor = 0;
  racing.hook = [&] {
    // Committed after the scope was taken: a quiet thread's envelope that the
    // scoped read does not cover must still reach the subscriber.
    std::thread t([&] { racing_cursor = bus.Append(env("q:late", "thread.note", "quiet", "", "{}"))->server_cursor; });
    t.join();
  };
  auto sub = bus.SubscribeRecent(kCtx, 0);
  ASSERT_TRUE(sub) << sub.error().message();
  ASSERT_TRUE(sub->Scope);
  EXPECT_EQ(sub->Scope->Threads, std::vector<std::string>{"active"});
  ASSERT_EQ(sub->Scope->Summaries.size(), 1u);
  EXPECT_EQ(sub->Scope->Summaries[0].ThreadID, "quiet");
  EXPECT_EQ(ids_of(testing::backlog(*sub)), (std::vector<std::string>{"a:1", "g:1", "q:late"}));
  EXPECT_EQ(sub->Scope->Cursor, racing_cursor);
  EXPECT_FALSE(sub->Events->TryReceive());

  auto plain = bus.SubscribeRecent(kCtx, 1);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Scope);
  EXPECT_EQ(testing::backlog(*plain).size(), 4u);
}

TEST_F(BusTest, RecentSubscriptionMergesEnvelopesCommittedBeforeTheScopeByCursor) {
  thread("active");
  thread("quiet");
  run("q1", "quiet", true);
  publish(env("q1:1", "run.accepted", "quiet", "q1", R"({"text":"hi"})", "2026-12-01T00:00:00Z"));
  publish(env("q1:2", "run.completed", "quiet", "q1", "{}", "2026-12-01T00:00:01Z"));
  publish(env("a:1", "thread.note", "active", "", "{}", "2026-12-17T11:00:00Z"));

  RacingLog racing(*store_);
  Buffer bus(racing, [] { return at("2026-12-17T12:00:00Z"); });
  racing.scope_hook = [&] {
    // Committed after registration and before the scope: the quiet thread's
    // envelope lies below the active one that the scoped read returns, and
    // the active one is pending as well.
    std::thread t([&] {
      EXPECT_TRUE(bus.Append(env("q:early", "thread.note", "quiet", "", "{}", "2026-12-01T00:00:02Z")));
      EXPECT_TRUE(bus.Append(env("a:early", "thread.note", "active", "", "{}")));
    });
    t.join();
  };
  racing.hook = [&] {
    std::thread t([&] { EXPECT_TRUE(bus.Append(env("q:late", "thread.note", "quiet", "", "{}"))); });
    t.join();
  };
  auto sub = bus.SubscribeRecent(kCtx, 0);
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(sub->Scope->Threads, std::vector<std::string>{"active"});
  auto got = testing::backlog(*sub);
  EXPECT_EQ(ids_of(got), (std::vector<std::string>{"a:1", "q:early", "a:early", "q:late"}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(sub->Scope->Cursor, got.back().server_cursor);
  EXPECT_FALSE(sub->Events->TryReceive());
}

TEST_F(BusTest, ThreadHistoryWholeAndByRuns) {
  thread("t1");
  publish(env("n:1", "thread.note", "t1"));
  auto whole = bus_->ThreadHistory(kCtx, "t1");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->FromCursor, 0);
  EXPECT_FALSE(whole->Older);

  std::vector<std::int64_t> accepted;
  for (const char* r : {"r1", "r2", "r3"}) {
    run(r, "t1", true);
    accepted.push_back(publish(env(std::string(r) + ":1", "run.accepted", "t1", r)));
    publish(env(std::string(r) + ":2", "run.completed", "t1", r));
  }
  whole = bus_->ThreadHistory(kCtx, "t1");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->FromCursor, accepted[0]);
  EXPECT_EQ(whole->Events.size(), 7u);
  EXPECT_EQ(whole->Cursor, accepted[2] + 1);

  auto two = bus_->ThreadHistoryRuns(kCtx, "t1", 2);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_TRUE(two->Older);
  EXPECT_EQ(two->FromCursor, accepted[1]);
  EXPECT_EQ(ids_of(two->Events), (std::vector<std::string>{"n:1", "r2:1", "r2:2", "r3:1", "r3:2"}));
  auto json = history::encode(*two);
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->starts_with("{\"cursor\":" + std::to_string(two->Cursor) + ",\"events\":[{")) << *json;
  EXPECT_TRUE(json->ends_with(",\"older\":true,\"from_cursor\":" + std::to_string(accepted[1]) + "}")) << *json;
}

TEST(Subscribe, EnvelopeAppendedDuringTheBacklogReadOccursOnceInTheBacklog) {
  struct Log final : testing::BatchLog {
    std::function<void()> hook;
    Result<Envelopes> EventsPage(const Context& c, std::int64_t after, std::int64_t through,
                                 std::int64_t limit) override {
      if (hook) std::exchange(hook, nullptr)();
      return BatchLog::EventsPage(c, after, through, limit);
    }
  } log;
  Buffer bus(log);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bus.Append(testing::ev("e" + std::to_string(i))));
  log.hook = [&] {
    std::thread t([&] { EXPECT_TRUE(bus.Append(testing::ev("racing"))); });
    t.join();
  };
  auto sub = bus.Subscribe(kCtx, 1);
  ASSERT_TRUE(sub);
  EXPECT_EQ(ids_of(testing::backlog(*sub)), (std::vector<std::string>{"e1", "e2", "racing"}));
  EXPECT_FALSE(sub->Events->TryReceive());
}

// Bytes the allocator hands out right now.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST(Subscribe, LongBacklogIsServedPageByPageAsWholeCompactionWouldMakeIt) {
  testing::BatchLog log;
  auto add = [&](const std::string& type, const std::string& payload, std::uint64_t seq = 0) {
    auto e = testing::ev("x" + std::to_string(log.next + 1), type, "t1");
    e.run_id = "r1";
    e.payload = payload;
    e.seq = seq;
    EXPECT_TRUE(log.append(kCtx, e));
  };
  const std::string filler = R"({"note":")" + std::string(500, 'n') + R"("})";
  add("run.accepted", "{}", 1);
  add("capacity.updated", R"({"observed_at":"2026-12-17T06:00:00Z","developers":1,"total":1,"active":0,"queued":0})");
  add("message.started", R"({"message_id":"m1"})", 2);
  while (log.next < kPageLimit - 10) add("thread.note", filler);
  // Twenty deltas across the first page's end, proven only after it.
  std::string text;
  for (int i = 0; i < 20; ++i) {
    const std::string piece = "[" + std::to_string(i) + "]";
    text += piece;
    add("message.delta", R"({"message_id":"m1","part_id":"p1","text":")" + piece + R"("})",
        static_cast<std::uint64_t>(3 + i));
  }
  add("message.snapshot", R"({"message_id":"m1","part_id":"p1","content_revision":1,"covers_seq":100})", 30);
  add("message.completed", R"({"message_id":"m1"})", 31);
  while (log.next < 8 * kPageLimit - 5) add("thread.note", filler);
  // A later capacity snapshot makes the first one obsolete, pages away.
  add("capacity.updated", R"({"observed_at":"2026-12-17T07:00:00Z","developers":2,"total":2,"active":0,"queued":0})");
  add("thread.note", "{}");
  std::size_t stored_bytes = 0;
  for (const auto& e : log.events) stored_bytes += e.payload.size();

  const auto whole = compact::Backlog(log.events);

  Buffer bus(log);
  const std::size_t base = allocated_bytes();
  auto sub = bus.Subscribe(kCtx, 0);
  ASSERT_TRUE(sub) << sub.error().message();
  const int proof_pages = log.pages;
  EXPECT_EQ(proof_pages, 8);

  std::size_t peak = allocated_bytes() - std::min(base, allocated_bytes());
  std::size_t at = 0;
  int pages = 0;
  while (!sub->Backlog.done()) {
    auto page = sub->Backlog.Next(kCtx);
    ASSERT_TRUE(page) << page.error().message();
    ++pages;
    // Each store page is read only once the one before it went out.
    EXPECT_EQ(log.pages, proof_pages + pages);
    EXPECT_LE(page->size(), static_cast<std::size_t>(kPageLimit));
    peak = std::max(peak, allocated_bytes() - std::min(base, allocated_bytes()));
    // The page in hand holds its share of the bus's budget until written.
    EXPECT_GE(bus.BacklogBudget().held(), page_bytes(*page) / 2);
    for (const auto& e : *page) {
      ASSERT_LT(at, whole.size());
      ASSERT_EQ(e, whole[at]) << "at " << at;
      ++at;
    }
    sub->Backlog.Release();
    EXPECT_EQ(bus.BacklogBudget().held(), 0u);
  }
  EXPECT_EQ(pages, 8);
  EXPECT_EQ(at, whole.size());
  // One page at a time: well under the backlog's own bytes at any moment.
  EXPECT_LT(peak, stored_bytes / 2) << "peak " << peak << " of " << stored_bytes;

  // The fold across the page boundary and the snapshot selection across
  // pages, as compacting the list whole makes them.
  ASSERT_EQ(whole.size(), log.events.size() - 19 - 1);
  EXPECT_EQ(whole[1].type, "message.started");
  auto fold = std::find_if(whole.begin(), whole.end(), [](const auto& e) { return e.type == "message.delta"; });
  ASSERT_NE(fold, whole.end());
  EXPECT_EQ(fold->payload, R"({"message_id":"m1","part_id":"p1","text":")" + text + R"("})");
  EXPECT_EQ(std::count_if(whole.begin(), whole.end(), [](const auto& e) { return e.type == "capacity.updated"; }), 1);
}

// A budget smaller than one page: every page still goes, one at a time, and
// streams reading at once take turns instead of waiting on each other.
TEST(Subscribe, ABacklogBudgetSmallerThanAPageServesEveryPageInTurn) {
  testing::BatchLog log;
  while (log.next < 3 * kPageLimit) ASSERT_TRUE(log.append(kCtx, testing::ev("x" + std::to_string(log.next + 1))));
  Buffer bus(log, timefmt::now, 1);
  auto read_all = [&] {
    const Context ctx = Context::Background().with_timeout(20s);
    auto sub = bus.Subscribe(ctx, 0);
    if (!sub) return std::string("subscribe: ") + sub.error().message();
    std::size_t n = 0;
    std::int64_t last = 0;
    while (!sub->Backlog.done()) {
      auto page = sub->Backlog.Next(ctx);
      if (!page) return std::string("page: ") + page.error().message();
      for (const auto& e : *page) {
        if (e.server_cursor <= last) return std::string("out of order");
        last = e.server_cursor;
        ++n;
      }
      sub->Backlog.Release();
    }
    return n == log.events.size() ? std::string() : "got " + std::to_string(n);
  };
  auto a = std::async(std::launch::async, read_all);
  auto b = std::async(std::launch::async, read_all);
  EXPECT_EQ(a.get(), "");
  EXPECT_EQ(b.get(), "");
  EXPECT_EQ(bus.BacklogBudget().held(), 0u);
}

// Backlogs longer than a page replay in turns, each turn given back once its
// backlog is out (or its subscription goes); a client resuming after a short
// absence does not wait behind them.
TEST(Subscribe, LongBacklogsReplayInTurnsAndShortOnesGoAtOnce) {
  testing::BatchLog log;
  while (log.next < 2 * kPageLimit) ASSERT_TRUE(log.append(kCtx, testing::ev("x" + std::to_string(log.next + 1))));
  Buffer bus(log, timefmt::now, kBacklogBudgetBytes, 1);
  auto first = bus.Subscribe(kCtx, 0);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(bus.BacklogTurns().out(), 1u);

  auto second = std::async(std::launch::async, [&] { return bus.Subscribe(Context::Background().with_timeout(20s), 0); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "the first replay holds the only turn";
  auto short_one = bus.Subscribe(Context::Background().with_timeout(5s), log.next - 3);
  ASSERT_TRUE(short_one) << short_one.error().message();
  EXPECT_EQ(ids_of(testing::backlog(*short_one)).size(), 3u);
  EXPECT_FALSE(bus.Subscribe(Context::Background().with_timeout(100ms), 0)) << "a wait ends with its context";

  EXPECT_EQ(testing::backlog(*first).size(), log.events.size());
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "the turn came back with the backlog";
  auto got = second.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(testing::backlog(*got).size(), log.events.size());
  EXPECT_EQ(bus.BacklogTurns().out(), 0u);

  // A subscription that goes before its backlog is out gives its turn back.
  {
    auto left = bus.Subscribe(kCtx, 0);
    ASSERT_TRUE(left);
    EXPECT_EQ(bus.BacklogTurns().out(), 1u);
  }
  EXPECT_EQ(bus.BacklogTurns().out(), 0u);
}

// Replays beside each other read each store page once between them, and
// each still gets the whole compacted backlog, then every envelope appended
// meanwhile, in cursor order and once; the shared pages go with the burst.
TEST(Subscribe, ReplaysBesideEachOtherShareStorePagesAndEachGetsEverything) {
  testing::BatchLog log;
  auto add = [&](const std::string& type, const std::string& payload, std::uint64_t seq) {
    auto e = testing::ev("x" + std::to_string(log.next + 1), type, "t1");
    e.run_id = "r1";
    e.payload = payload;
    e.seq = seq;
    EXPECT_TRUE(log.append(kCtx, e));
  };
  add("run.accepted", "{}", 1);
  add("message.started", R"({"message_id":"m1"})", 2);
  while (log.next < 2 * kPageLimit - 5) add("thread.note", "{}", 0);
  for (int i = 0; i < 10; ++i) {
    add("message.delta", R"({"message_id":"m1","part_id":"p1","text":"d"})", static_cast<std::uint64_t>(3 + i));
  }
  add("message.snapshot", R"({"message_id":"m1","part_id":"p1","content_revision":1,"covers_seq":100})", 20);
  add("message.completed", R"({"message_id":"m1"})", 21);
  while (log.next < 3 * kPageLimit - 100) add("thread.note", "{}", 0);
  const auto whole = compact::Backlog(log.events);
  const std::int64_t before = log.next;
  constexpr int kAppended = 300;

  Buffer bus(log, timefmt::now, kBacklogBudgetBytes, 3);
  std::atomic<bool> appending{true};
  std::thread appender([&] {
    for (int i = 0; i < kAppended; ++i) {
      EXPECT_TRUE(bus.Append(testing::ev("live" + std::to_string(i))));
      std::this_thread::sleep_for(1ms);
    }
    appending = false;
  });
  auto replay = [&]() -> std::string {
    const Context ctx = Context::Background().with_timeout(60s);
    auto sub = bus.Subscribe(ctx, 0);
    if (!sub) return "subscribe: " + sub.error().message();
    auto got = sub->Backlog.All(ctx);
    if (!got) return "backlog: " + got.error().message();
    // The stored backlog as compacting it whole makes it, then what the bus
    // added, each once and in order.
    if (got->size() < whole.size()) return "short backlog: " + std::to_string(got->size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
      if (!((*got)[i] == whole[i])) return "differs at " + std::to_string(i);
    }
    std::int64_t last = before;
    for (std::size_t i = whole.size(); i < got->size(); ++i) {
      if ((*got)[i].server_cursor != last + 1) return "gap in the backlog after " + std::to_string(last);
      last = (*got)[i].server_cursor;
    }
    contract::Envelope e;
    while (last < before + kAppended) {
      if (sub->Events->Receive(e, {}, std::chrono::steady_clock::now() + 20s) != EventQueue::Status::event) {
        return "live ended after " + std::to_string(last);
      }
      if (e.server_cursor != last + 1) return "gap live after " + std::to_string(last);
      last = e.server_cursor;
    }
    return "";
  };
  constexpr int kReplays = 12;
  std::vector<std::future<std::string>> replays;
  for (int i = 0; i < kReplays; ++i) replays.push_back(std::async(std::launch::async, replay));
  for (auto& r : replays) EXPECT_EQ(r.get(), "");
  appender.join();
  // Unshared, each replay reads the three pages twice.
  EXPECT_LT(log.pages, kReplays * 2 * 3 / 3) << "store pages read";
  EXPECT_EQ(bus.SharedBacklogPages().held(), 0u);
  EXPECT_EQ(bus.SharedBacklogPages().pages(), 0u);
  EXPECT_EQ(bus.BacklogBudget().held(), 0u);
}

// Two replays walking the same store pages send each stored envelope's
// encoding from one string between them; the envelopes the compaction made
// or copied are encoded for their own page. Every encoding is the
// envelope's server form.
TEST(Subscribe, ReplaysBesideEachOtherSendOneEncodingOfEachStoredEnvelope) {
  testing::BatchLog log;
  auto add = [&](const std::string& type, const std::string& payload, std::uint64_t seq) {
    auto e = testing::ev("x" + std::to_string(log.next + 1), type, "t1");
    e.run_id = "r1";
    e.payload = payload;
    e.seq = seq;
    EXPECT_TRUE(log.append(kCtx, e));
  };
  add("run.accepted", "{}", 1);
  add("message.started", R"({"message_id":"m1"})", 2);
  while (log.next < kPageLimit + 10) add("thread.note", R"({"note":"<a & b>"})", 0);
  for (int i = 0; i < 3; ++i) {
    add("message.delta", R"({"message_id":"m1","part_id":"p1","text":"d"})", static_cast<std::uint64_t>(3 + i));
  }
  add("message.snapshot", R"({"message_id":"m1","part_id":"p1","content_revision":1,"covers_seq":100})", 20);
  add("message.completed", R"({"message_id":"m1"})", 21);
  while (log.next < 2 * kPageLimit + 10) add("thread.note", "{}", 0);
  const auto whole = compact::Backlog(log.events);

  Buffer bus(log, timefmt::now, kBacklogBudgetBytes, 3);
  auto a = bus.Subscribe(kCtx, 0);
  ASSERT_TRUE(a) << a.error().message();
  auto b = bus.Subscribe(kCtx, 0);
  ASSERT_TRUE(b) << b.error().message();
  std::size_t at = 0, shared = 0, own = 0;
  while (!a->Backlog.done()) {
    auto pa = a->Backlog.NextPage(kCtx);
    ASSERT_TRUE(pa) << pa.error().message();
    auto pb = b->Backlog.NextPage(kCtx);
    ASSERT_TRUE(pb) << pb.error().message();
    ASSERT_EQ(pa->size(), pb->size());
    for (std::size_t i = 0; i < pa->size(); ++i) {
      ASSERT_LT(at, whole.size());
      ASSERT_EQ(pa->envelope(i), whole[at]) << "at " << at;
      ASSERT_EQ(pb->envelope(i), whole[at]) << "at " << at;
      ++at;
      const auto& ja = pa->server_json(i);
      const auto& jb = pb->server_json(i);
      ASSERT_TRUE(ja && jb);
      EXPECT_EQ(*ja, *contract::encode_envelope(pa->envelope(i), contract::Side::server)) << "at " << at;
      EXPECT_EQ(*jb, *ja);
      (&ja == &jb ? shared : own) += 1;
    }
    a->Backlog.Release();
    b->Backlog.Release();
  }
  EXPECT_TRUE(b->Backlog.done());
  EXPECT_EQ(at, whole.size());
  // Three store pages: the last envelope of each of the first two is held
  // back by the compaction until the next page's first, so it goes out as a
  // copy of its own.
  EXPECT_EQ(own, 3u) << "the fold and the two held back across a page's end";
  EXPECT_EQ(shared, whole.size() - own);
}

// A log of three pages with a fold across the first page's end: a replay
// from the start folds the deltas, one from a cursor after the run began
// cannot prove them and sends them as they are.
void fill_three_pages(testing::BatchLog& log) {
  auto add = [&](const std::string& type, const std::string& payload, std::uint64_t seq) {
    auto e = testing::ev("x" + std::to_string(log.next + 1), type, "t1");
    e.run_id = "r1";
    e.payload = payload;
    e.seq = seq;
    EXPECT_TRUE(log.append(kCtx, e));
  };
  add("run.accepted", "{}", 1);
  add("message.started", R"({"message_id":"m1"})", 2);
  while (log.next < kPageLimit - 5) add("thread.note", "{}", 0);
  for (int i = 0; i < 10; ++i) {
    add("message.delta", R"({"message_id":"m1","part_id":"p1","text":"d)" + std::to_string(i) + R"("})",
        static_cast<std::uint64_t>(3 + i));
  }
  add("message.snapshot", R"({"message_id":"m1","part_id":"p1","content_revision":1,"covers_seq":100})", 20);
  add("message.completed", R"({"message_id":"m1"})", 21);
  while (log.next < 3 * kPageLimit - 100) add("thread.note", "{}", 0);
}

// What a stream from `after` must get of the stored log: its part compacted
// whole, as a replay of its own makes it.
std::vector<contract::Envelope> stored_after(const testing::BatchLog& log, std::int64_t after) {
  std::vector<contract::Envelope> part;
  for (const auto& e : log.events) {
    if (e.server_cursor > after) part.push_back(e);
  }
  return compact::Backlog(part);
}

// Streams that wait for a turn from one cursor take it together and their
// backlog is proven and compacted once for them; streams from another cursor
// wait as a group of their own. Each stream gets exactly its own backlog,
// then everything appended meanwhile, each once and in cursor order.
TEST(Subscribe, StreamsWaitingFromOneCursorShareOneReplayAndEachGetsItsOwnEvents) {
  testing::BatchLog log;
  fill_three_pages(log);
  const std::int64_t before = log.next;
  // Inside the folded deltas: this cursor's streams see them unproven.
  const std::int64_t mid = kPageLimit;
  ASSERT_GT(before - mid, kPageLimit) << "the streams from mid replay in turns too";
  const auto from_start = stored_after(log, 0);
  const auto from_mid = stored_after(log, mid);
  auto deltas = [](const std::vector<contract::Envelope>& es) {
    return std::count_if(es.begin(), es.end(), [](const auto& e) { return e.type == "message.delta"; });
  };
  ASSERT_EQ(deltas(from_start), 1) << "folded";
  ASSERT_EQ(deltas(from_mid), 5) << "unproven from the middle of the run";

  Buffer bus(log, timefmt::now, kBacklogBudgetBytes, 1);
  // Holds the only turn while the groups form.
  auto holder = bus.Subscribe(kCtx, 0);
  ASSERT_TRUE(holder) << holder.error().message();
  const auto loads = bus.BacklogLoads();

  constexpr int kAppended = 200;
  auto replay = [&](std::int64_t after, const std::vector<contract::Envelope>* want) -> std::string {
    const Context ctx = Context::Background().with_timeout(60s);
    auto sub = bus.Subscribe(ctx, after);
    if (!sub) return "subscribe: " + sub.error().message();
    std::vector<contract::Envelope> got;
    while (!sub->Backlog.done()) {
      auto page = sub->Backlog.NextPage(ctx);
      if (!page) return "page: " + page.error().message();
      for (std::size_t i = 0; i < page->size(); ++i) {
        got.push_back(page->envelope(i));
        const auto& json = page->server_json(i);
        if (!json || *json != *contract::encode_envelope(page->envelope(i), contract::Side::server)) {
          return "encoding differs at " + std::to_string(got.size() - 1);
        }
      }
      sub->Backlog.Release();
    }
    if (got.size() < want->size()) return "short backlog: " + std::to_string(got.size());
    for (std::size_t i = 0; i < want->size(); ++i) {
      if (!(got[i] == (*want)[i])) return "differs at " + std::to_string(i) + ": " + got[i].event_id;
    }
    std::int64_t last = before;
    for (std::size_t i = want->size(); i < got.size(); ++i) {
      if (got[i].server_cursor != last + 1) return "gap in the backlog after " + std::to_string(last);
      last = got[i].server_cursor;
    }
    contract::Envelope e;
    while (last < before + kAppended) {
      if (sub->Events->Receive(e, {}, std::chrono::steady_clock::now() + 20s) != EventQueue::Status::event) {
        return "live ended after " + std::to_string(last);
      }
      if (e.server_cursor != last + 1) return "gap live after " + std::to_string(last);
      last = e.server_cursor;
    }
    return "";
  };
  constexpr int kFromStart = 4;
  constexpr int kFromMid = 3;
  std::vector<std::future<std::string>> start, middle;
  for (int i = 0; i < kFromStart; ++i) start.push_back(std::async(std::launch::async, replay, 0, &from_start));
  for (int i = 0; i < kFromMid; ++i) middle.push_back(std::async(std::launch::async, replay, mid, &from_mid));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (bus.GroupedReplaysWaiting() < kFromStart + kFromMid && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(bus.GroupedReplaysWaiting(), static_cast<std::size_t>(kFromStart + kFromMid));

  // Appends go on while the groups load and send their backlogs.
  std::thread appender([&] {
    for (int i = 0; i < kAppended; ++i) {
      EXPECT_TRUE(bus.Append(testing::ev("live" + std::to_string(i))));
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(testing::backlog(*holder).size(), from_start.size());
  holder->Backlog.Release();
  for (auto& r : start) EXPECT_EQ(r.get(), "") << "from the start";
  for (auto& r : middle) EXPECT_EQ(r.get(), "") << "from " << mid;
  appender.join();
  EXPECT_EQ(bus.BacklogLoads() - loads, 2u) << "one load for each cursor's group";
  EXPECT_EQ(bus.GroupedReplaysWaiting(), 0u);
  EXPECT_EQ(bus.BacklogTurns().out(), 0u);
  EXPECT_EQ(bus.BacklogBudget().held(), 0u);
  EXPECT_EQ(bus.SharedBacklogPages().held(), 0u);
}

// The streams of a group read its pages at their own pace, within a few
// pages of each other: a stream that leaves or waits too long never costs
// the others an event, and the pages go once all have taken them.
// A subscriber hears that its backlog spans more than a page on its own
// thread before it waits for a turn, so all of the replay (the wait, the
// proofs, the pages) can run as catch-up; a client resuming after a short
// absence never hears it.
TEST(Subscribe, ALongBacklogIsToldOnTheSubscribersThreadBeforeItsTurn) {
  testing::BatchLog log;
  while (log.next < 2 * kPageLimit) ASSERT_TRUE(log.append(kCtx, testing::ev("x" + std::to_string(log.next + 1))));
  Buffer bus(log, timefmt::now, kBacklogBudgetBytes, 1);
  struct Case {
    std::string name;
    std::int64_t after;
    bool told;
  };
  const Case cases[] = {
      {"from the start", 0, true},
      {"from a page back", kPageLimit - 1, true},
      {"after a short absence", kPageLimit + 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the only turn, so a long replay waits for it.
    std::optional<Result<Subscription>> holder = bus.Subscribe(kCtx, 1);
    ASSERT_TRUE(*holder) << (*holder).error().message();
    std::promise<std::thread::id> told;
    auto told_on = told.get_future();
    std::thread::id subscriber;
    auto sub = std::async(std::launch::async, [&] {
      subscriber = std::this_thread::get_id();
      return bus.Subscribe(Context::Background().with_timeout(30s), c.after,
                           [&] { told.set_value(std::this_thread::get_id()); });
    });
    if (c.told) {
      ASSERT_EQ(told_on.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(told_on.get(), subscriber);
      EXPECT_EQ(sub.wait_for(50ms), std::future_status::timeout) << "went before the turn was free";
    }
    holder.reset();
    auto got = sub.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(ids_of(testing::backlog(*got)), ids_of(stored_after(log, c.after)));
    if (!c.told) {
      EXPECT_EQ(told_on.wait_for(0s), std::future_status::timeout);
    }
  }
}

TEST(Subscribe, ReplayGroupKeepsItsPagesWithinReachOfItsSlowestStream) {
  testing::BatchLog log;
  fill_three_pages(log);
  const auto whole = stored_after(log, 0);
  Buffer bus(log, timefmt::now, kBacklogBudgetBytes, 1);
  auto holder = bus.Subscribe(kCtx, 0);
  ASSERT_TRUE(holder) << holder.error().message();
  const Context ctx = Context::Background().with_timeout(60s);
  std::vector<std::future<Result<Subscription>>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(std::async(std::launch::async, [&] { return bus.Subscribe(ctx, 0); }));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (bus.GroupedReplaysWaiting() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(bus.GroupedReplaysWaiting(), 3u);
  EXPECT_EQ(testing::backlog(*holder).size(), whole.size());
  holder->Backlog.Release();
  std::vector<Subscription> subs;
  for (auto& w : waiting) {
    auto s = w.get();
    ASSERT_TRUE(s) << s.error().message();
    subs.push_back(std::move(*s));
  }
  auto& fast = subs[0];
  auto& slow = subs[1];

  // The fast stream takes the pages the slow one has not: they are made
  // once and held for it...
  std::vector<contract::Envelope> got_fast;
  for (std::uint64_t i = 0; i < kGroupPagesAhead; ++i) {
    auto page = fast.Backlog.Next(ctx);
    ASSERT_TRUE(page) << page.error().message();
    got_fast.insert(got_fast.end(), page->begin(), page->end());
    fast.Backlog.Release();
  }
  EXPECT_GT(bus.BacklogBudget().held(), 0u) << "pages made, not yet taken by all";
  // ...but no further page is made while the slow one is that far behind.
  auto blocked = fast.Backlog.NextPage(Context::Background().with_timeout(200ms));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is(ErrDeadlineExceeded)) << blocked.error().message();

  // The third stream leaves without reading; the slow one reads on and gets
  // everything, the fast one's pages first among them.
  subs[2] = Subscription{};
  auto got_slow = slow.Backlog.All(ctx);
  ASSERT_TRUE(got_slow) << got_slow.error().message();
  ASSERT_EQ(got_slow->size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ((*got_slow)[i], whole[i]) << "at " << i;
  for (std::size_t i = 0; i < got_fast.size(); ++i) ASSERT_EQ(got_fast[i], whole[i]) << "at " << i;
  EXPECT_TRUE(slow.Backlog.done());
  slow.Backlog.Release();
  EXPECT_EQ(bus.BacklogTurns().out(), 0u);
  EXPECT_EQ(bus.BacklogBudget().held(), 0u);
}

// Streams without threads of their own wait for their turn and their group
// on nothing but callbacks: they are told their subscriptions once the turn
// comes back, from a replay worker, and a stream ahead of its group's
// slowest is told to ask again when the slowest takes a page, not kept.
TEST(Subscribe, StreamsWithoutThreadsAreToldTheirTurnAndTheirGroupsPages) {
  testing::BatchLog log;
  fill_three_pages(log);
  const auto whole = stored_after(log, 0);
  Buffer bus(log, timefmt::now, kBacklogBudgetBytes, 1);
  auto holder = bus.Subscribe(kCtx, 0);
  ASSERT_TRUE(holder) << holder.error().message();
  const Context ctx = Context::Background().with_timeout(60s);
  // The answers land in state the callbacks share: a case that fails before
  // all three came leaves the late ones somewhere to go, not a freed frame.
  struct Told {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<Result<Subscription>>> subs = std::vector<std::optional<Result<Subscription>>>(3);
  };
  const auto shared = std::make_shared<Told>();
  auto& mu = shared->mu;
  auto& cv = shared->cv;
  auto& told = shared->subs;
  auto told_count = [&] {
    std::size_t n = 0;
    for (const auto& t : told) n += t ? 1 : 0;
    return n;
  };
  for (std::size_t i = 0; i < told.size(); ++i) {
    bus.SubscribeLater(ctx, 0, false, [shared, i](Result<Subscription> sub) {
      std::lock_guard lock(shared->mu);
      shared->subs[i] = std::move(sub);
      shared->cv.notify_all();
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (bus.GroupedReplaysWaiting() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(bus.GroupedReplaysWaiting(), 3u) << "a long backlog waits for its turn";
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(told_count(), 0u) << "the one turn is out";
  }
  EXPECT_EQ(testing::backlog(*holder).size(), whole.size());
  holder->Backlog.Release();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return told_count() == told.size(); }));
  }
  // Declared before the subscriptions: one that leaves tells its group's
  // waiting streams, this counter among them.
  std::atomic<int> wakes{0};
  const std::function<void()> wake = [&] { ++wakes; };
  std::vector<Subscription> subs;
  for (auto& t : told) {
    ASSERT_TRUE(*t) << t->error().message();
    EXPECT_TRUE((*t)->CatchUp);
    subs.push_back(std::move(**t));
  }
  EXPECT_EQ(bus.BacklogLoads(), 2u) << "the three share one replay";

  auto take = [&](Subscription& s, std::vector<contract::Envelope>& got) {
    std::chrono::milliseconds retry{0};
    auto page = s.Backlog.TryNextPage(ctx, wake, retry);
    if (!page) return false;
    EXPECT_TRUE(*page) << page->error().message();
    if (*page) {
      for (std::size_t i = 0; i < (*page)->size(); ++i) got.push_back((*page)->envelope(i));
    }
    return true;
  };
  std::vector<contract::Envelope> got_fast, got_slow;
  for (std::uint64_t i = 0; i < kGroupPagesAhead; ++i) ASSERT_TRUE(take(subs[0], got_fast));
  std::chrono::milliseconds retry{0};
  EXPECT_FALSE(subs[0].Backlog.TryNextPage(ctx, wake, retry)) << "the slowest is too far behind";
  EXPECT_GT(retry, 0ms);
  EXPECT_LE(retry, std::chrono::duration_cast<std::chrono::milliseconds>(kGroupLagLimit));
  EXPECT_EQ(wakes.load(), 0);
  // The third leaves and the slow one takes a page: the fast one is told.
  subs[2] = Subscription{};
  ASSERT_TRUE(take(subs[1], got_slow));
  EXPECT_GE(wakes.load(), 1);
  while (!subs[0].Backlog.done()) ASSERT_TRUE(take(subs[0], got_fast)) << "at " << got_fast.size();
  while (!subs[1].Backlog.done()) ASSERT_TRUE(take(subs[1], got_slow)) << "at " << got_slow.size();
  for (auto* got : {&got_fast, &got_slow}) {
    ASSERT_EQ(got->size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ((*got)[i], whole[i]) << "at " << i;
  }
  subs.clear();
  EXPECT_EQ(bus.BacklogTurns().out(), 0u);
}

TEST(Subscribe, OnePageBacklogIsReadFromTheStoreOnce) {
  testing::BatchLog log;
  Buffer bus(log);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(bus.Append(testing::ev("e" + std::to_string(i))));
  auto sub = bus.Subscribe(kCtx, 2);
  ASSERT_TRUE(sub) << sub.error().message();
  const int reads = log.pages;
  EXPECT_GT(bus.BacklogBudget().held(), 0u) << "the page kept for the second pass counts";
  EXPECT_EQ(ids_of(testing::backlog(*sub)), (std::vector<std::string>{"e2", "e3", "e4"}));
  EXPECT_EQ(log.pages, reads);
  sub->Backlog.Release();
  EXPECT_EQ(bus.BacklogBudget().held(), 0u);
}

TEST(Subscribe, InvalidPageFailsAndLeavesNoSubscriber) {
  testing::BatchLog log;
  Buffer bus(log);
  ASSERT_TRUE(bus.Append(testing::ev("a")));
  ASSERT_TRUE(bus.Append(testing::ev("b")));
  log.bad_page = true;
  auto sub = bus.Subscribe(kCtx, 1);
  ASSERT_FALSE(sub);
  EXPECT_TRUE(sub.error().is(ErrInvalidEventPage));
  EXPECT_EQ(sub.error().message(), "invalid_event_page");
  EXPECT_EQ(bus.subscribers(), 0u);
  // A log without history reads.
  testing::MemLog plain;
  Buffer bare(plain);
  auto h = bare.ThreadHistory(kCtx, "t");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "history_unsupported");
  // A cancelled context ends the read with its error.
  auto [ctx, cancel] = Context().with_cancel();
  cancel();
  auto c = bus.Subscribe(ctx, 0);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrCanceled));
}

}  // namespace
}  // namespace morvalix::replay

namespace morvalix::replay {
namespace {

// A write that holds the bus for seconds (a large import's one write) keeps
// a short backlog's subscriber on its own thread only a moment: its
// subscription comes from a worker once the write is over, with the
// write's event in the backlog and live events after it.
TEST(Subscribe, AShortBacklogBehindALongWriteIsToldLaterInsteadOfWaiting) {
  testing::BatchLog log;
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(log.append(kCtx, testing::ev("e" + std::to_string(i))));
  Buffer bus(log);
  std::promise<void> entered;
  std::promise<void> let_go;
  std::shared_future<void> go = let_go.get_future().share();
  std::thread writer([&] {
    auto r = bus.Write([&]() -> Result<std::vector<store::db::ChangeRecord>> {
      entered.set_value();
      go.wait();
      auto stored = log.append(kCtx, testing::ev("written"));
      if (!stored) return fail(stored.error());
      store::db::ChangeRecord rec;
      rec.server_cursor = stored->Envelope.server_cursor;
      rec.type = "thread.note";
      rec.appended = stored->Envelope;
      return std::vector<store::db::ChangeRecord>{rec};
    });
    EXPECT_TRUE(r) << r.error().message();
  });
  entered.get_future().wait();
  std::promise<Result<Subscription>> told;
  auto asked = std::async(std::launch::async, [&] {
    return bus.SubscribeLater(kCtx, 0, false, [&](Result<Subscription> s) { told.set_value(std::move(s)); });
  });
  const bool returned = asked.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the subscriber waited for the write";
  let_go.set_value();
  writer.join();
  auto now = asked.get();
  EXPECT_FALSE(now.has_value());
  if (now) return;
  auto told_future = told.get_future();
  ASSERT_EQ(told_future.wait_for(10s), std::future_status::ready);
  auto sub = told_future.get();
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_FALSE(sub->CatchUp);
  EXPECT_EQ(ids_of(testing::backlog(*sub)), (std::vector<std::string>{"e1", "e2", "e3", "written"}));
  ASSERT_TRUE(bus.Append(testing::ev("live")));
  auto live = sub->Events->TryReceive();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->event_id, "live");
  EXPECT_FALSE(sub->Events->TryReceive());
}

}  // namespace
}  // namespace morvalix::replay
