#include "server/internal/store/memorylinks/refresh/refresh.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "common/log/log.h"

#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::memorylinks::refresh {
namespace {

using namespace std::chrono_literals;
using store::testing::kCtx;
using store::testing::TestDB;

// Keeps the log lines written by any thread while it lives.
class LogLines {
 public:
  LogLines() {
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { log::set_sink(nullptr); }
  int count(std::string_view part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Waits, within a bound, for what a worker's thread brings about.
template <class F>
bool eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = db_.dir() / "repo";
    std::filesystem::create_directories(folder_ / "src" / "auth");
    std::ofstream(folder_ / "src" / "auth" / "login.ts") << "export const login = 1;\n";
    std::ofstream(folder_ / "src" / "auth" / "logout.ts") << "export const logout = 1;\n";
    db_.exec("INSERT INTO projects(id, name, path) VALUES ('p1', 'one', $1)", {folder_.string()});
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES ('t1', 'p1', 'claude')");
    db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot) "
             "VALUES ('plan1', 't1', 'p1', 'ready', '{}')");
    // Links of records made before the test are not its subject.
    refresh();
  }
  void add(const std::string& id, const std::string& text, const std::string& kind = "rule",
           const std::string& status = "auto", const std::string& thread = "") {
    db_.exec("INSERT INTO memories(id, scope, project_id, kind, text, status, origin, source_thread_id) "
             "VALUES ($1, 'project', 'p1', $2, $3, $4, 'auto', nullif($5, ''))",
             {id, kind, text, status, thread});
  }
  void refresh() {
    auto r = Refresh(kCtx, *db_);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::int64_t links(const std::string& where) { return db_.count("SELECT count(*) FROM memory_links WHERE " + where); }

  TestDB db_;
  std::filesystem::path folder_;
};

TEST_F(RefreshTest, FilesPlansAndConflictsBecomeLinks) {
  add("m1", "Check src/auth/login.ts and src/auth/logout.ts before a release", "rule", "auto", "t1");
  add("a", "always run the full unit test suite before merging feature branches");
  add("b", "never run the full unit test suite before merging feature branches");
  refresh();
  EXPECT_EQ(links("from_memory = 'm1' AND relation = 'applies_to' AND to_type = 'path'"), 2);
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_file_fingerprints WHERE memory_id = 'm1' AND length(digest) = 64"), 2);
  EXPECT_EQ(links("from_memory = 'm1' AND relation = 'decided_in' AND to_ref = 'plan1'"), 1);
  EXPECT_EQ(links("from_memory = 'm1' AND relation = 'derived_from' AND to_type = 'thread'"), 1);
  EXPECT_EQ(links("relation = 'conflicts_with' AND origin = 'auto'"), 2);
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_link_pending"), 0);

  // A user's link with the same key as an automatic one survives.
  db_.exec("DELETE FROM memory_links WHERE relation = 'conflicts_with' AND from_memory = 'a'");
  db_.exec("INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin, weight) "
           "VALUES ('a', 'memory', 'b', 'conflicts_with', 'user', 0.5)");
  db_.exec("UPDATE memories SET text = text || ' today' WHERE id = 'a'");
  refresh();
  EXPECT_EQ(links("from_memory = 'a' AND relation = 'conflicts_with' AND origin = 'user' AND weight = 0.5"), 1);

  // Superseding gives an edge from the successor.
  db_.exec("UPDATE memories SET status = 'superseded', superseded_by = 'a' WHERE id = 'b'");
  refresh();
  EXPECT_EQ(links("from_memory = 'a' AND to_ref = 'b' AND relation = 'supersedes'"), 1);
  EXPECT_EQ(links("relation = 'conflicts_with' AND origin = 'auto'"), 0);
}

TEST_F(RefreshTest, RelatedRecordsKeepTheirFiveBest) {
  // Each other record shares three of the hub's four words: overlap 0.5.
  add("hub", "deploy pipeline docker staging");
  const char* others[] = {"deploy pipeline docker alpha", "deploy pipeline docker bravo", "deploy pipeline docker charlie",
                          "deploy pipeline docker delta", "deploy pipeline docker echo", "deploy pipeline docker foxtrot",
                          "deploy pipeline docker golf"};
  int i = 0;
  for (const char* t : others) add("r" + std::to_string(i++), t, "fact");
  refresh();
  EXPECT_EQ(links("from_memory = 'hub' AND relation = 'related_to'"), 5);
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_related_candidates WHERE from_memory = 'hub'"), 7);
  // Equal scores: the lowest target ids win.
  auto targets = [&] {
    return db_.text("SELECT group_concat(to_ref, ' ') FROM (SELECT to_ref FROM memory_links "
                    "WHERE from_memory = 'hub' AND relation = 'related_to' ORDER BY to_ref)");
  };
  EXPECT_EQ(targets(), "r0 r1 r2 r3 r4");
  // A deleted target's place is taken by the sixth best, without a rescan.
  db_.exec("DELETE FROM memories WHERE id = 'r2'");
  refresh();
  EXPECT_EQ(targets(), "r0 r1 r3 r4 r5");
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_related_candidates WHERE from_memory = 'hub'"), 6);
}

TEST_F(RefreshTest, ABatchIsComputedAgainOnlyWhenItsMemoriesChangedOrAnotherBatchWasWritten) {
  auto read = [&] {
    auto b = detail::ReadBatch(kCtx, *db_);
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : detail::Batch{};
  };
  auto apply = [&](const detail::Batch& b) {
    auto r = detail::ApplyBatch(kCtx, *db_, b);
    EXPECT_TRUE(r) << r.error().message();
    return r && *r;
  };
  add("m1", "look at src/auth/login.ts", "fact");
  add("r1", "deploy pipeline docker staging", "fact");
  auto batch = read();
  ASSERT_EQ(batch.ids, (std::vector<std::string>{"m1", "r1"}));
  // Memories written while the batch was computed are queued and linked in
  // their own turn, the pairs they make with the batch included.
  add("m2", "look at src/auth/logout.ts", "fact");
  add("r2", "deploy pipeline docker alpha", "fact");
  EXPECT_TRUE(apply(batch));
  EXPECT_EQ(links("from_memory = 'm1' AND relation = 'applies_to'"), 1);
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_link_pending"), 2);
  refresh();
  EXPECT_EQ(links("relation = 'related_to' AND from_memory = 'r1' AND to_ref = 'r2'"), 1);
  EXPECT_EQ(links("relation = 'related_to' AND from_memory = 'r2' AND to_ref = 'r1'"), 1);

  // A change to one of the batch's own memories spoils it.
  db_.exec("UPDATE memories SET text = 'look at src/auth/session.ts' WHERE id = 'm2'");
  batch = read();
  ASSERT_EQ(batch.ids, std::vector<std::string>{"m2"});
  db_.exec("UPDATE memories SET text = 'look at src/auth/login.ts' WHERE id = 'm2'");
  EXPECT_FALSE(apply(batch));
  EXPECT_EQ(links("from_memory = 'm2' AND relation = 'applies_to' AND to_ref = 'src/auth/session.ts'"), 0);
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_link_pending"), 1);

  // So does another batch written in between.
  batch = read();
  EXPECT_TRUE(apply(read()));
  EXPECT_FALSE(apply(batch));

  refresh();
  EXPECT_EQ(links("from_memory = 'm2' AND relation = 'applies_to' AND to_ref = 'src/auth/login.ts'"), 1);
  EXPECT_EQ(links("from_memory = 'm2' AND relation = 'applies_to'"), 1);
  EXPECT_TRUE(read().ids.empty());
}

TEST_F(RefreshTest, ManyEdgesAreWrittenWithTheirExactWeights) {
  // More candidate rows than one multi-row write holds, and a count that
  // leaves a remainder of every smaller chunk; thirds and sevenths have no
  // short decimal form, so a weight that passed through text would differ.
  constexpr int kTargets = 300 + 255;
  add("hub", "look at src/auth/login.ts", "fact");
  for (int i = 0; i < kTargets; ++i) add("r" + std::to_string(i), "target" + std::to_string(i), "fact");
  // Only the hub is computed; its edges are the test's own.
  db_.exec("DELETE FROM memory_link_pending WHERE memory_id <> 'hub'");
  auto b = detail::ReadBatch(kCtx, *db_);
  ASSERT_TRUE(b) << b.error().message();
  auto weight = [](int i) { return 0.25 + (i % 7) / 21.0 + 1.0 / (3.0 + i); };
  for (int i = 0; i < kTargets; ++i) b->edges.push_back({"hub", "memory", "r" + std::to_string(i), "related_to", weight(i)});
  auto applied = detail::ApplyBatch(kCtx, *db_, *b);
  ASSERT_TRUE(applied && *applied);

  auto weights = [&](const std::string& sql) {
    std::map<std::string, double> out;
    auto rows = db_->Query(kCtx, sql);
    EXPECT_TRUE(rows) << rows.error().message();
    while (rows && rows->Next()) {
      std::string to;
      double w = 0;
      EXPECT_TRUE(rows->Scan(to, w));
      out[to] = w;
    }
    if (rows) rows->Close();
    return out;
  };
  const auto candidates = weights("SELECT to_memory, weight FROM memory_related_candidates WHERE from_memory = 'hub'");
  ASSERT_EQ(candidates.size(), static_cast<std::size_t>(kTargets));
  for (int i = 0; i < kTargets; ++i) EXPECT_EQ(candidates.at("r" + std::to_string(i)), weight(i)) << i;
  const auto related = weights("SELECT to_ref, weight FROM memory_links WHERE from_memory = 'hub' AND relation = 'related_to'");
  ASSERT_EQ(related.size(), static_cast<std::size_t>(kRelatedKept));
  for (const auto& [to, w] : related) EXPECT_EQ(w, weight(std::stoi(to.substr(1)))) << to;
  EXPECT_EQ(links("from_memory = 'hub' AND relation = 'applies_to'"), 1);

  // The same batch again leaves the kept links as they are; a kept link
  // whose weight changed is written.
  const auto ids = db_.text("SELECT group_concat(id) FROM (SELECT id FROM memory_links WHERE relation = 'related_to' ORDER BY id)");
  const auto first = related.begin()->first;
  db_.exec("INSERT INTO memory_link_pending(memory_id) VALUES ('hub')");
  b = detail::ReadBatch(kCtx, *db_);
  ASSERT_TRUE(b) << b.error().message();
  for (int i = 0; i < kTargets; ++i) b->edges.push_back({"hub", "memory", "r" + std::to_string(i), "related_to", weight(i)});
  for (auto& e : b->edges) {
    if (e.To == first && e.Relation == "related_to") e.Weight = 0.9 + 1.0 / 3.0;
  }
  applied = detail::ApplyBatch(kCtx, *db_, *b);
  ASSERT_TRUE(applied && *applied);
  EXPECT_EQ(db_.text("SELECT group_concat(id) FROM (SELECT id FROM memory_links WHERE relation = 'related_to' ORDER BY id)"), ids);
  EXPECT_EQ(weights("SELECT to_ref, weight FROM memory_links WHERE from_memory = 'hub' AND relation = 'related_to'").at(first),
            0.9 + 1.0 / 3.0);
}

TEST_F(RefreshTest, RequeueTakesOnlyRecordsStampedBeforeTheChange) {
  add("a1", "an older record about the cache", "fact");
  add("a2", "an older record about the logs", "fact");
  refresh();
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_link_changes"), 0);
  // A burst larger than one batch; the process ends after the first batch.
  for (int i = 0; i < kBatch + 2; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "n%03d", i);
    add(id, "burst record number " + std::to_string(i), "fact");
  }
  auto first = detail::Step(kCtx, *db_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(*first);
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_link_pending"), 2);
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_link_changes WHERE scope_key = 'p1'"), 1);

  // The next start: the records computed before the burst are stale, the
  // batch applied during it is not.
  auto again = Requeue(kCtx, *db_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->scopes, 1);
  EXPECT_EQ(again->requeued, 2);
  EXPECT_EQ(db_.text("SELECT group_concat(memory_id, ' ') FROM (SELECT memory_id FROM memory_link_pending "
                     "ORDER BY memory_id)"),
            "a1 a2 n128 n129");
  refresh();
  auto third = Requeue(kCtx, *db_);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->scopes, 0);
  EXPECT_EQ(third->requeued, 0);

  // A deleted record's stamp goes with its batch.
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_link_stamps WHERE memory_id = 'a1'"), 1);
  db_.exec("DELETE FROM memories WHERE id = 'a1'");
  refresh();
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_link_stamps WHERE memory_id = 'a1'"), 0);
}

TEST_F(RefreshTest, RebuildRecomputesOnlyTheStaleRecords) {
  add("a1", "an older record about the cache", "fact");
  refresh();
  for (int i = 0; i < kBatch + 1; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "n%03d", i);
    add(id, "burst record number " + std::to_string(i), "fact");
  }
  // The process ended after the first batch of the burst.
  auto first = detail::Step(kCtx, *db_);
  ASSERT_TRUE(first) << first.error().message();
  auto stamp = [&](const char* id) {
    return db_.count(std::string("SELECT epoch FROM memory_link_stamps WHERE memory_id = '") + id + "'");
  };
  const auto a1_before = stamp("a1"), n000_before = stamp("n000");
  ASSERT_GT(n000_before, a1_before);
  // A later write elsewhere moves the epoch on, so a record computed again
  // gets a later stamp than the first batch's.
  db_.exec("INSERT INTO memories(id, scope, kind, text, status, origin) "
           "VALUES ('g1', 'global', 'fact', 'a global record', 'auto', 'auto')");

  LogLines log;
  auto r = Rebuild(kCtx, *db_);
  ASSERT_TRUE(r) << r.error().message();
  // g1 and n128 were still queued: only a1 is queued again.
  EXPECT_EQ(log.count("INFO memory links rebuild scopes=2 requeued=1"), 1);
  // a1 was computed before the burst and is redone; n000 was computed from
  // a read that held the burst and is left alone.
  EXPECT_GT(stamp("a1"), a1_before);
  EXPECT_EQ(stamp("n000"), n000_before);
  EXPECT_GT(stamp("n128"), n000_before);
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_link_pending"), 0);
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_link_changes"), 0);
}

TEST_F(RefreshTest, TheWorkerRefreshesWhenWokenAndWhenItLooks) {
  // Looks at the queue on its own every 50 ms.
  Worker w(*db_, false, {.poll = 50ms, .backoff_min = 10ms, .backoff_max = 20ms});
  add("m1", "look at src/auth/login.ts", "fact");
  w.Wake();
  EXPECT_TRUE(eventually([&] { return links("from_memory = 'm1' AND relation = 'applies_to'") == 1; }));
  // An import writes without waking it.
  add("m2", "look at src/auth/logout.ts", "fact");
  EXPECT_TRUE(eventually([&] { return links("from_memory = 'm2' AND relation = 'applies_to'") == 1; }));
  EXPECT_TRUE(eventually([&] { return db_.count("SELECT count(*) FROM memory_link_pending") == 0; }));
}

TEST_F(RefreshTest, TheWorkerLogsAFailureAndTriesAgain) {
  LogLines log;
  // A table the refresh reads is gone for a while.
  db_.exec("ALTER TABLE memory_link_epoch RENAME TO memory_link_epoch_away");
  add("m1", "look at src/auth/login.ts", "fact");
  Worker w(*db_, false, {.poll = 1h, .backoff_min = 10ms, .backoff_max = 20ms});
  EXPECT_TRUE(eventually([&] { return log.count("WARN memory links refresh") >= 2; }));
  EXPECT_EQ(links("relation = 'applies_to'"), 0);
  db_.exec("ALTER TABLE memory_link_epoch_away RENAME TO memory_link_epoch");
  // No wake: the back-off brings the next try.
  EXPECT_TRUE(eventually([&] { return links("from_memory = 'm1' AND relation = 'applies_to'") == 1; }));
  EXPECT_TRUE(eventually([&] { return db_.count("SELECT count(*) FROM memory_link_pending") == 0; }));
}

TEST_F(RefreshTest, ARowNoBatchCanTakeOffTheQueueIsParkedOnceAndTheWorkerGoesIdle) {
  add("m1", "look at src/auth/login.ts", "fact");
  // An id holding a NUL does not come back out of json_each as itself, so
  // the batch's own delete never matches its row.
  db_.exec("INSERT INTO memory_link_pending(memory_id) VALUES (CAST(X'6261640073696465' AS TEXT))");
  LogLines log;
  Worker w(*db_, false, {.poll = 1h, .backoff_min = 10ms, .backoff_max = 20ms});
  ASSERT_TRUE(eventually([&] { return db_.count("SELECT count(*) FROM memory_link_pending") == 0; }));
  // The good record of the same batch got its links all the same.
  EXPECT_EQ(links("from_memory = 'm1' AND relation = 'applies_to'"), 1);
  const std::int64_t applied = db_.count("SELECT applied FROM memory_link_epoch");
  // Backed off and tried again: the queue is empty, so nothing more is
  // written or logged.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(db_.count("SELECT applied FROM memory_link_epoch"), applied);
  EXPECT_EQ(log.count("WARN memory links refresh"), 1);
  EXPECT_EQ(log.count("memory links batch made no progress"), 1);
  EXPECT_EQ(log.count("id=\"bad\\x00side\""), 1);
}

TEST_F(RefreshTest, RefreshStopsAtABatchThatMakesNoProgress) {
  db_.exec("INSERT INTO memory_link_pending(memory_id) VALUES (CAST(X'6261640073696465' AS TEXT))");
  auto r = Refresh(kCtx, *db_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNoProgress)) << r.error().message();
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_link_pending"), 0);
  refresh();
}

TEST_F(RefreshTest, StopEndsAWorkerThatWaitsOutABackOff) {
  LogLines log;
  db_.exec("ALTER TABLE memory_link_epoch RENAME TO memory_link_epoch_away");
  Worker w(*db_, false, {.poll = 1h, .backoff_min = 1h, .backoff_max = 1h});
  ASSERT_TRUE(eventually([&] { return log.count("WARN memory links refresh") == 1; }));
  const auto start = std::chrono::steady_clock::now();
  w.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  w.Wake();
  w.Stop();
  db_.exec("ALTER TABLE memory_link_epoch_away RENAME TO memory_link_epoch");
}

TEST_F(RefreshTest, StartRequeuesAndAFailedRequeueIsRunAgainByTheWorker) {
  add("m1", "look at src/auth/login.ts", "fact");
  refresh();
  // Left behind by a refresh that did not finish: a change recorded after
  // m1's links were computed.
  db_.exec("DELETE FROM memory_links");
  db_.exec("INSERT INTO memory_link_changes(scope_key, epoch) VALUES ('p1', (SELECT version + 1 FROM memory_link_epoch))");
  LogLines log;
  // Open's context has run out: the requeue fails there and the worker runs it.
  auto [gone, cancel] = kCtx.with_cancel();
  cancel();
  auto w = Start(gone, *db_, {.poll = 1h, .backoff_min = 10ms, .backoff_max = 20ms});
  EXPECT_TRUE(eventually([&] { return links("from_memory = 'm1' AND relation = 'applies_to'") == 1; }));
  w->Stop();
  EXPECT_EQ(log.count("WARN memory links rebuild"), 1);
  EXPECT_EQ(log.count("INFO memory links rebuild scopes=1 requeued=1"), 1);
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_link_changes"), 0);
}

}  // namespace
}  // namespace morvalix::store::memorylinks::refresh
