/*
 * Streams made-up runs through the real event store, compacts them, and checks both the rows left
 * in events and the bookkeeping tables. The fixture puts a HookedStorage between the service and
 * the database, so a test can count write transactions or slip in a change between the service's
 * read and its first write. Most tests call Compact directly and look at its result; the last one
 * lets the background task find the runs itself and polls the database until both are recorded.
 */
#include "server/internal/store/eventcompact/eventcompact.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/internal/replay/store_fixture_test.h"

namespace morvalix::store::eventcompact {
namespace {

using replay::testing::StoreTest;
using replay::testing::kCtx;

// Storage that runs a hook before the first write: a writer that slips in
// between the reading and a chunk.
class HookedStorage final : public Storage {
 public:
  explicit HookedStorage(db::DB& db) : inner(db) {}
  Result<void> Snapshot(const Context& ctx, const ReadFn& fn) override { return inner.Snapshot(ctx, fn); }
  Result<void> Write(const Context& ctx, const WriteFn& fn) override {
    ++writes;
    // The hook is emptied before it is called, so it fires once and a later retry writes
    // undisturbed. It runs before inner.Write opens the transaction, so what it stores is
    // committed by then and does not nest inside the chunk.
    if (before_write) std::exchange(before_write, nullptr)();
    return inner.Write(ctx, fn);
  }
  DBStorage inner;
  std::function<void()> before_write;
  int writes = 0;
};

class CompactTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first: the storage keeps a reference to *db_, and the service
    // keeps a plain pointer to the storage.
    StoreTest::SetUp();
    storage_ = std::make_unique<HookedStorage>(*db_);
    svc_ = std::make_unique<Service>(Options{.Store = storage_.get(), .Pause = std::chrono::milliseconds(1),
                                             // A sanitizer build on a busy machine can take longer
                                             // than the product's budget for one chunk.
                                             .WriteTimeout = std::chrono::seconds(10)});
  }

  contract::Envelope event(const std::string& run, std::uint64_t seq, const std::string& type,
                           const std::string& payload) {
    auto e = env(run + ":" + std::to_string(seq), type, "t1", run, payload);
    // The sequence number matches the one in the id, so r1:2002 is the event with seq 2002.
    e.seq = seq;
    return e;
  }
  // A finished run: accepted, one message streamed as `deltas` deltas, a
  // covering snapshot, completion and the terminal event.
  std::string streamed_run(const std::string& run, int deltas, const std::string& message = "m1") {
    run_row(run);
    std::vector<eventbatch::Request> reqs;
    std::uint64_t seq = 0;
    // AppendEvents refuses more than kMaxBatch requests, so a full batch goes out at once and the
    // flush at the end sends the rest. With 2000 deltas there are 2005 events: seven batches of
    // 256, then 213.
    auto push = [&](const std::string& type, const std::string& payload) {
      reqs.push_back({event(run, ++seq, type, payload), true});
      if (reqs.size() == eventstore::kMaxBatch) flush(reqs);
    };
    push("run.accepted", "{}");
    push("message.started", R"({"message_id":")" + message + R"("})");
    std::string text;
    for (int i = 0; i < deltas; ++i) {
      auto piece = "w" + std::to_string(i) + " ";
      text += piece;
      push("message.delta", R"({"message_id":")" + message + R"(","part_id":"p1","text":")" + piece + R"("})");
    }
    // covers_seq lies above every seq used in these tests, so the snapshot covers all the deltas
    // before it.
    push("message.snapshot", R"({"message_id":")" + message +
                                 R"(","part_id":"p1","content_revision":1,"covers_seq":1000000})");
    push("message.completed", R"({"message_id":")" + message + R"("})");
    push("run.completed", "{}");
    flush(reqs);
    return text;
  }
  void run_row(const std::string& id) {
    // Several runs can be streamed into the one thread t1, so it is created for the first of them
    // only.
    if (count("SELECT COUNT(*) FROM threads WHERE id = 't1'") == 0) thread("t1");
    run(id, "t1", true);
  }
  void flush(std::vector<eventbatch::Request>& reqs) {
    if (reqs.empty()) return;
    auto r = store_->AppendEvents(kCtx, reqs);
    ASSERT_TRUE(r) << r.error().message();
    // The batch call succeeds even when single events fail or are skipped, so each result is
    // checked; otherwise a run could start out with rows missing.
    for (const auto& x : *r) ASSERT_TRUE(x.Stored && !x.Err);
    reqs.clear();
  }
  std::vector<contract::Envelope> run_events(const std::string& run) {
    std::vector<contract::Envelope> out;
    auto all = store_->EventsAfterAll(kCtx, 0);
    EXPECT_TRUE(all);
    for (auto& e : *all) {
      if (e.run_id == run) out.push_back(e);
    }
    return out;
  }

  // Declared before svc_ so that it is destroyed after the service that points to it.
  std::unique_ptr<HookedStorage> storage_;
  std::unique_ptr<Service> svc_;
};

TEST_F(CompactTest, LongDeltaChainBecomesOneDeltaWithTheWholeText) {
  auto text = streamed_run("r1", 2000);
  auto res = svc_->Compact(kCtx, "r1");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(res->Processed);
  // 2000 deltas plus accepted, started, snapshot, completed and the terminal event make 2005 rows.
  // The deltas become one, which leaves 6.
  EXPECT_EQ(res->Before, 2005);
  EXPECT_EQ(res->After, 6);
  EXPECT_GT(storage_->writes, 4) << "the first pass is written in chunks of at most 512 rows";

  auto left = run_events("r1");
  ASSERT_EQ(left.size(), 6u);
  EXPECT_EQ(left[2].type, "message.delta");
  // Seqs 1 and 2 are accepted and started, so the deltas are 3 to 2002. The merged text is kept
  // under the last delta's id, and the other 1999 ids are retired.
  EXPECT_EQ(left[2].event_id, "r1:2002");
  EXPECT_EQ(nlohmann::json::parse(left[2].payload)["text"], text);
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_event_retirements WHERE run_id = 'r1'"), 1999);
  EXPECT_EQ(count("SELECT retired_rows FROM run_event_compaction_progress WHERE run_id = 'r1'"), 1999);
  // count returns one number, so both columns are packed into it: 2005 and 6 give 20050006.
  EXPECT_EQ(count("SELECT before_rows * 10000 + after_rows FROM run_event_compactions WHERE run_id = 'r1'"),
            2005 * 10000 + 6);

  // A runner re-sending a removed delta does not bring it back.
  auto again = store_->AppendRunnerEvent(kCtx, event("r1", 10, "message.delta",
                                                     R"({"message_id":"m1","part_id":"p1","text":"w7 "})"));
  // Seq 3 carried w0, so r1:10 is the delta that held w7. Its id is retired, so the append
  // succeeds but stores no row.
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Stored);
  // Done runs are not read again.
  auto twice = svc_->Compact(kCtx, "r1");
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->Processed);
}

TEST_F(CompactTest, ConcurrentAppendMakesTheChunkRetrySilently) {
  streamed_run("r1", 20);
  // The note belongs to the thread and not to r1, yet it is enough to make the chunk fail: the
  // thread must also be as it was read.
  storage_->before_write = [&] { add(env("note:1", "thread.note", "t1")); };
  auto res = svc_->Compact(kCtx, "r1");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrChanged)) << res.error().message();
  EXPECT_EQ(run_events("r1").size(), 25u) << "nothing of the chunk was written";
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_event_retirements"), 0);
  auto retry = svc_->Compact(kCtx, "r1");
  ASSERT_TRUE(retry) << retry.error().message();
  EXPECT_EQ(retry->After, 6);
}

TEST_F(CompactTest, RunsThatMustNotChange) {
  // Not ended: never read. (Storing a terminal event would end the run.)
  thread("t1");
  run("open", "t1", false);
  add(env("open:1", "run.accepted", "t1", "open"));
  add(env("open:2", "message.delta", "t1", "open", R"({"message_id":"m1","part_id":"p1","text":"w"})"));
  auto r = svc_->Compact(kCtx, "open");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Processed);
  // Nothing to merge: recorded with before equal to after.
  run("plain", "t1", true);
  add(env("plain:1", "run.accepted", "t1", "plain"));
  add(env("plain:2", "run.completed", "t1", "plain"));
  r = svc_->Compact(kCtx, "plain");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Processed);
  EXPECT_EQ(count("SELECT before_rows - after_rows FROM run_event_compactions WHERE run_id = 'plain'"), 0);
  // A message id shared with another run of the thread stays unmerged.
  streamed_run("s1", 5, "shared");
  streamed_run("s2", 5, "shared");
  r = svc_->Compact(kCtx, "s2");
  ASSERT_TRUE(r);
  // Neither s1 nor s2 is merged into fewer rows here: all 5 deltas and the 5 other events of s2
  // remain.
  EXPECT_EQ(r->After, r->Before);
  EXPECT_EQ(run_events("s2").size(), 10u);
}

TEST_F(CompactTest, TaskCompactsPendingRunsAndStops) {
  streamed_run("r1", 30, "m1");
  streamed_run("r2", 3, "m2");
  // The task writes from its own thread, so it gets the inner storage and stays clear of the hook
  // and the plain int counter, which have no lock.
  auto stop = Start(storage_->inner, {.Pause = std::chrono::milliseconds(5)});
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Twenty seconds is only the limit for a slow machine; the loop ends as soon as both runs are
  // recorded. If time runs out, the count below fails the test.
  while (count("SELECT COUNT(*) FROM run_event_compactions") < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto t0 = std::chrono::steady_clock::now();
  stop();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_event_compactions"), 2);
  EXPECT_EQ(run_events("r1").size(), 6u);
  EXPECT_EQ(run_events("r2").size(), 6u);
}

}  // namespace
}  // namespace morvalix::store::eventcompact
