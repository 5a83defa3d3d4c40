#include "server/internal/replay/buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>

#include "server/internal/replay/fake_log_test.h"

namespace morvalix::replay {
namespace {

using namespace std::chrono_literals;
using testing::BatchLog;
using testing::ev;
using testing::MemLog;

template <class F>
void wait_for(F cond) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(cond());
}

std::vector<std::int64_t> drain(EventQueue& q) {
  std::vector<std::int64_t> out;
  while (auto e = q.TryReceive()) out.push_back(e->server_cursor);
  return out;
}

TEST(Buffer, SingleAppendOnAnIdleBusCommitsAlone) {
  BatchLog log;
  Buffer bus(log);
  auto r = bus.AppendOnce(ev("a"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Stored);
  EXPECT_EQ(r->Envelope.server_cursor, 1);
  EXPECT_EQ(log.batches, std::vector<int>{1});
  EXPECT_TRUE(bus.idle());
}

TEST(Buffer, QueuedAppendsCommitInBatchesOfAtMost256InQueueOrder) {
  BatchLog log;
  Buffer bus(log);
  log.hold();
  std::thread first([&] { EXPECT_TRUE(bus.Append(ev("first"))); });
  log.wait_held();
  std::vector<std::thread> callers;
  std::vector<std::int64_t> cursors(300);
  for (int i = 0; i < 300; ++i) {
    callers.emplace_back([&, i] {
      auto r = bus.Append(ev("e" + std::to_string(i)));
      ASSERT_TRUE(r);
      cursors[i] = r->server_cursor;
    });
  }
  wait_for([&] { return bus.queued() == 300; });
  log.release();
  first.join();
  for (auto& t : callers) t.join();
  EXPECT_EQ(log.batches, (std::vector<int>{1, 256, 44}));
  // Every caller got its own cursor, and the store saw the calls in queue order.
  std::sort(cursors.begin(), cursors.end());
  for (int i = 0; i < 300; ++i) EXPECT_EQ(cursors[i], i + 2);
  EXPECT_TRUE(bus.idle());
}

TEST(Buffer, AppendOnceAllSharesCommitsAndAnswersEachInOrder) {
  BatchLog log;
  Buffer bus(log);
  auto envelopes = [](const std::string& prefix, int n) {
    std::vector<contract::Envelope> es;
    for (int i = 0; i < n; ++i) es.push_back(ev(prefix + std::to_string(i)));
    return es;
  };

  // On an idle bus the caller commits its own batches.
  std::vector<contract::Envelope> first = envelopes("a", 300);
  first[7] = ev("a3");  // a duplicate inside the call is answered, not stored
  auto r = bus.AppendOnceAll(first);
  ASSERT_EQ(r.size(), 300u);
  EXPECT_EQ(log.batches, (std::vector<int>{256, 44}));
  std::int64_t cursor = 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    ASSERT_TRUE(r[i]) << i;
    if (i == 7) {
      EXPECT_FALSE(r[i]->Stored);
      continue;
    }
    EXPECT_TRUE(r[i]->Stored) << i;
    EXPECT_GT(r[i]->Envelope.server_cursor, cursor) << i;
    cursor = r[i]->Envelope.server_cursor;
  }

  // Queued behind another caller's commit, the lead comes back to this
  // caller's calls in turn.
  log.batches.clear();
  log.hold();
  std::thread other([&] { EXPECT_TRUE(bus.Append(ev("other"))); });
  log.wait_held();
  std::vector<Result<AppendResult>> second;
  std::thread caller([&] { second = bus.AppendOnceAll(envelopes("b", 300)); });
  wait_for([&] { return bus.queued() == 300; });
  log.release();
  other.join();
  caller.join();
  EXPECT_EQ(log.batches, (std::vector<int>{1, 256, 44}));
  ASSERT_EQ(second.size(), 300u);
  for (std::size_t i = 0; i < second.size(); ++i) {
    ASSERT_TRUE(second[i]) << i;
    EXPECT_TRUE(second[i]->Stored);
    EXPECT_EQ(second[i]->Envelope.event_id, "b" + std::to_string(i));
  }
  EXPECT_TRUE(bus.idle());
  EXPECT_TRUE(bus.AppendOnceAll({}).empty());
}

TEST(Buffer, WriteIsCommittedAloneBetweenAppendBatches) {
  BatchLog log;
  Buffer bus(log);
  auto sub = bus.Subscribe(Context(), 0);
  ASSERT_TRUE(sub);
  log.hold();
  std::vector<std::thread> ts;
  ts.emplace_back([&] { EXPECT_TRUE(bus.Append(ev("lead"))); });
  log.wait_held();
  ts.emplace_back([&] { EXPECT_TRUE(bus.Append(ev("a1"))); });
  ts.emplace_back([&] { EXPECT_TRUE(bus.Append(ev("a2"))); });
  wait_for([&] { return bus.queued() == 2; });
  ts.emplace_back([&] {
    auto r = bus.Write([&]() -> Result<std::vector<store::db::ChangeRecord>> {
      std::lock_guard lock(log.mu);
      log.batches.push_back(-1);
      store::db::ChangeRecord rec;
      rec.server_cursor = 1000;
      rec.type = "memory.changed";
      rec.envelope = {{"schema_version", 1}, {"event_id", "memory:x"}, {"type", "memory.changed"},
                      {"occurred_at", "2026-12-17T06:00:00Z"}, {"payload", {{"id", "m"}}}};
      return std::vector<store::db::ChangeRecord>{rec};
    });
    EXPECT_TRUE(r);
  });
  wait_for([&] { return bus.queued() == 3; });
  ts.emplace_back([&] { EXPECT_TRUE(bus.Append(ev("after"))); });
  wait_for([&] { return bus.queued() == 4; });
  log.release();
  for (auto& t : ts) t.join();
  EXPECT_EQ(log.batches, (std::vector<int>{1, 2, -1, 1}));
  EXPECT_EQ(drain(*sub->Events), (std::vector<std::int64_t>{1, 2, 3, 1000, 4}));

  // A failing write function: its error comes back and nothing is fanned out.
  auto r = bus.Write([]() -> Result<std::vector<store::db::ChangeRecord>> { return fail(Error("write: busy")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write: busy");
  EXPECT_TRUE(drain(*sub->Events).empty());
}

// A write that appended its events hands them over as they are: they go out
// in the write's order, with the record's cursor and their payload text
// untouched, beside records decoded from the table.
TEST(Buffer, WriteFansOutAppendedEnvelopesAsTheyAre) {
  BatchLog log;
  Buffer bus(log);
  auto sub = bus.Subscribe(Context(), 0);
  ASSERT_TRUE(sub);
  const std::string payload = R"({"id":"ar_1","title":"a \u003c b","n":1.50})";
  auto r = bus.Write([&]() -> Result<std::vector<store::db::ChangeRecord>> {
    std::vector<store::db::ChangeRecord> out(2);
    out[0].server_cursor = 7;
    out[0].type = "api.run_changed";
    out[0].appended = ev("api:1");
    out[0].appended->type = "api.run_changed";
    out[0].appended->payload = payload;
    out[1].server_cursor = 8;
    out[1].type = "memory.changed";
    out[1].envelope = {{"schema_version", 1}, {"event_id", "memory:x"}, {"type", "memory.changed"},
                       {"occurred_at", "2026-12-17T06:00:00Z"}, {"payload", {{"id", "m"}}}};
    return out;
  });
  ASSERT_TRUE(r) << r.error().message();
  auto first = sub->Events->TryReceive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->event_id, "api:1");
  EXPECT_EQ(first->server_cursor, 7);
  EXPECT_EQ(first->payload, payload);
  auto second = sub->Events->TryReceive();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->event_id, "memory:x");
  EXPECT_EQ(second->server_cursor, 8);
  EXPECT_FALSE(sub->Events->TryReceive().has_value());
}

TEST(Buffer, DuplicateIsNeitherAppliedNorFannedOut) {
  for (bool batch : {true, false}) {
    std::unique_ptr<MemLog> log = batch ? std::make_unique<BatchLog>() : std::make_unique<MemLog>();
    Buffer bus(*log);
    auto sub = bus.Subscribe(Context(), 0);
    ASSERT_TRUE(sub);
    int applied = 0;
    ASSERT_TRUE(bus.AppendRunner(ev("r:1"), [&](const contract::Envelope&) { ++applied; }));
    auto again = bus.AppendRunner(ev("r:1"), [&](const contract::Envelope&) { ++applied; });
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->Stored);
    EXPECT_EQ(again->Envelope.server_cursor, 0);
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(drain(*sub->Events), std::vector<std::int64_t>{1}) << "batch " << batch;
  }
}

TEST(Buffer, AppendFromInsideACallbackFails) {
  BatchLog log;
  Buffer bus(log);
  std::optional<Result<contract::Envelope>> inner;
  std::optional<Result<void>> inner_write;
  std::thread::id apply_thread;
  auto outer = bus.AppendRunner(ev("outer"), [&](const contract::Envelope& stored) {
    EXPECT_EQ(stored.server_cursor, 1);
    apply_thread = std::this_thread::get_id();
    inner = bus.Append(ev("inner"));
    inner_write = bus.Write([]() -> Result<std::vector<store::db::ChangeRecord>> { return {}; });
  });
  ASSERT_TRUE(outer) << outer.error().message();
  EXPECT_TRUE(outer->Stored);
  ASSERT_TRUE(inner && !*inner);
  EXPECT_TRUE(inner->error().is(ErrSynchronousAppend));
  EXPECT_EQ(inner->error().message(), "synchronous replay append from callback");
  ASSERT_TRUE(inner_write && !*inner_write);
  EXPECT_TRUE(inner_write->error().is(ErrSynchronousAppend));
  // The same from a write function; another thread may append meanwhile.
  std::thread other;
  auto w = bus.Write([&]() -> Result<std::vector<store::db::ChangeRecord>> {
    auto r = bus.Append(ev("from-write"));
    EXPECT_FALSE(r);
    other = std::thread([&] { EXPECT_TRUE(bus.Append(ev("other-thread"))); });
    return {};
  });
  EXPECT_TRUE(w);
  other.join();
  EXPECT_EQ(log.ids, (std::set<std::string>{"other-thread", "outer"}));
}

TEST(Buffer, FailedBatchReportsToAllItsCallersAndTheNextSucceeds) {
  BatchLog log;
  Buffer bus(log);
  auto sub = bus.Subscribe(Context(), 0);
  ASSERT_TRUE(sub);
  log.fail_at = 2;
  log.hold();
  std::thread lead([&] { EXPECT_TRUE(bus.Append(ev("lead"))); });
  log.wait_held();
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  std::atomic<int> applied{0};
  for (int i = 0; i < 5; ++i) {
    ts.emplace_back([&, i] {
      auto r = bus.AppendRunner(ev("x" + std::to_string(i)), [&](const contract::Envelope&) { ++applied; });
      if (!r && r.error().message() == "append batch: disk full") ++failed;
    });
  }
  wait_for([&] { return bus.queued() == 5; });
  log.release();
  lead.join();
  for (auto& t : ts) t.join();
  EXPECT_EQ(log.batches, (std::vector<int>{1, 5}));
  EXPECT_EQ(failed.load(), 5);
  EXPECT_EQ(applied.load(), 0);
  auto next = bus.Append(ev("x0"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(drain(*sub->Events), (std::vector<std::int64_t>{1, next->server_cursor}));
}

TEST(Buffer, FullSubscriberIsDroppedOthersStillReceive) {
  BatchLog log;
  Buffer bus(log);
  auto slow = bus.Subscribe(Context(), 0);
  auto fast = bus.Subscribe(Context(), 0);
  ASSERT_TRUE(slow && fast);
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(bus.Append(ev("e" + std::to_string(i))));
    drain(*fast->Events);
  }
  EXPECT_EQ(bus.subscribers(), 2u);
  ASSERT_TRUE(bus.Append(ev("one-more")));
  EXPECT_EQ(bus.subscribers(), 1u);
  EXPECT_EQ(drain(*fast->Events), std::vector<std::int64_t>{257});
  // The dropped queue ends after what it already held.
  EXPECT_EQ(drain(*slow->Events).size(), 256u);
  contract::Envelope out;
  EXPECT_EQ(slow->Events->Receive(out, {}, std::chrono::steady_clock::now() + 1s), EventQueue::Status::closed);
  // Close after a drop, and twice, does nothing.
  slow->Close();
  slow->Close();
  fast->Close();
  fast->Close();
  EXPECT_EQ(bus.subscribers(), 0u);
}

// Streams close on the network's loop threads: a Close must not wait for the
// commit that holds the bus lock, yet its queue ends at once and its entry is
// gone once the lock is free again, also for a queue its reader found full.
TEST(Buffer, CloseDuringACommitEndsTheQueueWithoutWaitingForIt) {
  BatchLog log;
  Buffer bus(log);
  auto closing = bus.Subscribe(Context(), 0);
  auto overrun = bus.Subscribe(Context(), 0);
  auto staying = bus.Subscribe(Context(), 0);
  ASSERT_TRUE(closing && overrun && staying);
  // One more than `overrun`'s queue holds, which its own read then finds.
  for (std::size_t i = 0; i <= kQueueCapacity; ++i) {
    ASSERT_TRUE(bus.Append(ev("fill" + std::to_string(i))));
    drain(*closing->Events);
    drain(*staying->Events);
  }
  EXPECT_EQ(drain(*overrun->Events).size(), kQueueCapacity);
  EXPECT_TRUE(overrun->Events->closed());
  EXPECT_EQ(bus.registered(), 3u);

  log.hold();
  std::thread committer([&] { EXPECT_TRUE(bus.Append(ev("held"))); });
  log.wait_held();
  closing->Close();  // returns while the commit holds the bus lock
  overrun->Close();
  contract::Envelope out;
  EXPECT_EQ(closing->Events->Receive(out, {}, std::chrono::steady_clock::now() + 10s), EventQueue::Status::closed);
  log.release();
  committer.join();
  EXPECT_EQ(bus.subscribers(), 1u);
  // The next holder of the bus lock removes both entries; the remaining
  // subscriber goes on receiving.
  auto next = bus.Append(ev("after"));
  ASSERT_TRUE(next);
  EXPECT_EQ(bus.registered(), 1u);
  auto got = drain(*staying->Events);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.back(), next->server_cursor);
  EXPECT_TRUE(drain(*closing->Events).empty());
}

// Holds a subscription's backlog read after it took its upper cursor, so
// that whatever is appended meanwhile reaches the subscriber as pending.
class HeldCursorLog : public BatchLog {
 public:
  Result<std::int64_t> EventCursor(const Context& ctx) override {
    auto c = BatchLog::EventCursor(ctx);
    std::unique_lock lock(gate_mu_);
    reading_ = true;
    gate_cv_.notify_all();
    gate_cv_.wait(lock, [&] { return open_; });
    return c;
  }
  void wait_reading() {
    std::unique_lock lock(gate_mu_);
    gate_cv_.wait(lock, [&] { return reading_; });
  }
  void open() {
    {
      std::lock_guard lock(gate_mu_);
      open_ = true;
    }
    gate_cv_.notify_all();
  }

 private:
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool reading_ = false;
  bool open_ = false;
};

// Fan-out shares one live ring among all subscribers. Far more envelopes than
// the ring holds go by while one subscriber loads its backlog and another
// never reads: the loading one still gets every envelope exactly once, the
// stalled one keeps exactly the queue it had when it was found full, and a
// reader that keeps up sees everything live.
TEST(Buffer, RingKeepsWhatLoadingAndStalledSubscribersAreOwed) {
  HeldCursorLog log;
  Buffer bus(log);
  log.open();  // the subscriptions below load at once
  auto stalled = bus.Subscribe(Context(), 0);
  auto reader = bus.Subscribe(Context(), 0);
  ASSERT_TRUE(stalled && reader);
  constexpr int kTotal = static_cast<int>(3 * kRingSize + 7);
  std::vector<std::int64_t> live;
  for (int i = 0; i < kTotal; ++i) {
    ASSERT_TRUE(bus.Append(ev("e" + std::to_string(i))));
    for (auto c : drain(*reader->Events)) live.push_back(c);
  }
  std::vector<std::int64_t> want(kTotal);
  for (int i = 0; i < kTotal; ++i) want[i] = i + 1;
  EXPECT_EQ(live, want);
  EXPECT_EQ(bus.subscribers(), 1u);
  std::vector<std::int64_t> first(want.begin(), want.begin() + kQueueCapacity);
  EXPECT_EQ(drain(*stalled->Events), first);
  EXPECT_TRUE(stalled->Events->closed());
}

// Every subscriber receives the very same immutable event, and its server
// encoding is made once for all of them, byte for byte what the encoder writes.
TEST(Buffer, SubscribersShareOneEventAndItsEncoding) {
  BatchLog log;
  Buffer bus(log);
  auto a = bus.Subscribe(Context(), 0);
  auto b = bus.Subscribe(Context(), 0);
  ASSERT_TRUE(a && b);
  auto e = ev("shared", "message.delta");
  e.payload = R"({"text":"a<b"})";
  auto stored = bus.Append(e);
  ASSERT_TRUE(stored);
  std::shared_ptr<const SharedEvent> got_a, got_b;
  const auto soon = std::chrono::steady_clock::now() + 5s;
  ASSERT_EQ(a->Events->Receive(got_a, {}, soon), EventQueue::Status::event);
  ASSERT_EQ(b->Events->Receive(got_b, {}, soon), EventQueue::Status::event);
  EXPECT_EQ(got_a.get(), got_b.get());
  EXPECT_EQ(got_a->envelope(), *stored);
  const auto& text = got_a->server_json();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, *contract::encode_envelope(*stored, contract::Side::server));
  EXPECT_EQ(&got_b->server_json(), &text);
}

TEST(Buffer, LoadingSubscriberGetsEverythingFannedOutMeanwhile) {
  HeldCursorLog log;
  Buffer bus(log);
  std::optional<Result<Subscription>> loading;
  std::thread subscriber([&] { loading = bus.Subscribe(Context(), 0); });
  log.wait_reading();
  constexpr int kTotal = static_cast<int>(2 * kRingSize + 3);
  for (int i = 0; i < kTotal; ++i) ASSERT_TRUE(bus.Append(ev("e" + std::to_string(i))));
  log.open();
  subscriber.join();
  ASSERT_TRUE(loading && *loading) << (loading ? (*loading).error().message() : "no result");
  std::vector<std::int64_t> got;
  for (const auto& e : testing::backlog(**loading)) got.push_back(e.server_cursor);
  std::vector<std::int64_t> want(kTotal);
  for (int i = 0; i < kTotal; ++i) want[i] = i + 1;
  EXPECT_EQ(got, want);
  // From here on it reads live.
  auto next = bus.Append(ev("after"));
  ASSERT_TRUE(next);
  EXPECT_EQ(drain(*(*loading)->Events), std::vector<std::int64_t>{next->server_cursor});
}

// Readers asleep in Receive are woken late in a commit, after its results
// went out: each must still wake for what concerns it (an envelope, its own
// close, its own stop) and otherwise sleep until its deadline.
TEST(Buffer, SleepingReadersWakeForEnvelopesCloseStopAndDeadline) {
  using Clock = std::chrono::steady_clock;
  enum class Act { append, close, stop, nothing };
  struct Case {
    const char* name;
    Act act;
    EventQueue::Status want;
  };
  const Case cases[] = {
      {"append", Act::append, EventQueue::Status::event},
      {"close", Act::close, EventQueue::Status::closed},
      {"stop", Act::stop, EventQueue::Status::stopped},
      {"deadline", Act::nothing, EventQueue::Status::timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchLog log;
    Buffer bus(log);
    constexpr int kReaders = 8;
    std::vector<Subscription> subs;
    for (int i = 0; i < kReaders; ++i) {
      auto s = bus.Subscribe(Context(), 0);
      ASSERT_TRUE(s);
      subs.push_back(std::move(*s));
    }
    const auto wait = c.act == Act::nothing ? 200ms : 20s;
    std::stop_source stop;
    std::vector<EventQueue::Status> got(kReaders, EventQueue::Status::timeout);
    std::vector<Clock::duration> took(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&, i] {
        contract::Envelope e;
        const auto start = Clock::now();
        got[i] = subs[i].Events->Receive(e, stop.get_token(), start + wait);
        took[i] = Clock::now() - start;
      });
    }
    // Let the readers fall asleep; one still awake sees the same outcome.
    std::this_thread::sleep_for(50ms);
    switch (c.act) {
      case Act::append: ASSERT_TRUE(bus.Append(ev("a"))); break;
      case Act::close:
        for (auto& s : subs) s.Close();
        break;
      case Act::stop: stop.request_stop(); break;
      case Act::nothing: break;
    }
    for (auto& t : readers) t.join();
    for (int i = 0; i < kReaders; ++i) {
      EXPECT_EQ(got[i], c.want) << "reader " << i;
      if (c.act == Act::nothing) {
        EXPECT_GE(took[i], wait) << "reader " << i;
      } else {
        EXPECT_LT(took[i], 10s) << "reader " << i;
      }
    }
  }
}

// The waker lingers after each round and no committer wakes it meanwhile:
// an append that lands just before, during or after the linger must still
// reach a reader that only polls when its waker is called.
TEST(Buffer, AppendsAroundTheWakersLingerReachPollingReaders) {
  BatchLog log;
  Buffer bus(log);
  auto sub = bus.Subscribe(Context(), 0);
  ASSERT_TRUE(sub);
  std::mutex mu;
  std::condition_variable cv;
  int wakes = 0;
  sub->Events->SetWaker([&] {
    {
      std::lock_guard lock(mu);
      ++wakes;
    }
    cv.notify_all();
  });
  // Polls until the next event, sleeping between its waker's calls.
  auto next = [&]() -> std::int64_t {
    for (;;) {
      int seen = 0;
      {
        std::lock_guard lock(mu);
        seen = wakes;
      }
      std::shared_ptr<const SharedEvent> e;
      const auto st = sub->Events->Poll(e);
      if (st == EventQueue::Status::event) return e->envelope().server_cursor;
      if (st != EventQueue::Status::timeout) return -1;
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 10s, [&] { return wakes != seen; })) return -2;
    }
  };
  const std::chrono::microseconds gaps[] = {0us, kWakeLinger / 2, kWakeLinger, kWakeLinger + 50us, 2 * kWakeLinger,
                                            10 * kWakeLinger};
  std::int64_t want = 0;
  for (int round = 0; round < 20; ++round) {
    for (auto gap : gaps) {
      SCOPED_TRACE(gap.count());
      std::this_thread::sleep_for(gap);
      auto r = bus.Append(ev("e" + std::to_string(round) + "-" + std::to_string(gap.count())));
      ASSERT_TRUE(r);
      EXPECT_EQ(next(), ++want);
    }
  }
  sub->Events->SetWaker({});
}

// Eight producers append while subscribers come and go; every subscriber
// must see each cursor after its starting point exactly once and in order,
// across the seam between backlog and live envelopes and across
// re-subscriptions after being dropped.
TEST(Buffer, StressNoGapNoDuplicateAtTheSeam) {
  BatchLog log;
  Buffer bus(log);
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 1500;
  constexpr std::int64_t kTotal = kProducers * kPerProducer;
  std::atomic<bool> failed{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        if (!bus.Append(ev("p" + std::to_string(p) + ":" + std::to_string(i)))) failed = true;
      }
    });
  }
  std::vector<std::thread> consumers;
  std::atomic<int> resubscribed{0};
  for (int c = 0; c < 6; ++c) {
    consumers.emplace_back([&, c] {
      std::mt19937 rng(c);
      // Half start from the beginning, half from wherever the log stands.
      std::int64_t last = c % 2 == 0 ? 0 : log.cursor();
      while (last < kTotal) {
        auto sub = bus.Subscribe(Context(), last);
        if (!sub) {
          failed = true;
          return;
        }
        auto check = [&](std::int64_t cursor) {
          if (cursor != last + 1) {
            ADD_FAILURE() << "consumer " << c << " expected " << last + 1 << " got " << cursor;
            failed = true;
          }
          last = cursor;
        };
        for (const auto& e : testing::backlog(*sub)) check(e.server_cursor);
        // Read a while, sometimes slowly (to be dropped), then leave.
        const int budget = static_cast<int>(rng() % 3000);
        const bool slow = rng() % 3 == 0;
        for (int n = 0; n < budget && last < kTotal && !failed; ++n) {
          contract::Envelope e;
          auto st = sub->Events->Receive(e, {}, std::chrono::steady_clock::now() + 5s);
          if (st != EventQueue::Status::event) break;
          check(e.server_cursor);
          if (slow) std::this_thread::sleep_for(50us);
        }
        sub->Close();
        ++resubscribed;
        if (failed) return;
      }
    });
  }
  for (auto& t : producers) t.join();
  for (auto& t : consumers) t.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(log.cursor(), kTotal);
  EXPECT_GT(resubscribed.load(), 6);
  EXPECT_EQ(bus.subscribers(), 0u);
}

}  // namespace
}  // namespace morvalix::replay
