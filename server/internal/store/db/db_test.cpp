/*
 * Runs the database handle against a real SQLite file in a fresh temporary directory and checks
 * how writes nest, join, roll back and end, and how change records reach the bus and the link
 * worker. DBTest opens the handle, and its Links factory installs a FakeLinks whose counters the
 * tests read; RecordingBus takes the memory writer's place and keeps the records a write hands
 * back. A test passes either kCtx, which belongs to no write, or the context a write callback
 * receives, and which of the two a statement gets decides whether it joins the write. Rows must be
 * set up in SetUp's order, since notes refer to the plan and the plan to the thread.
 */
#include "server/internal/store/db/db.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log/log.h"

namespace morvalix::store::db {
namespace {

const Context kCtx = Context::Background();
// Sentinels that belong to these tests alone, so a match through is() proves that the caller's own
// error came back and not one the store made.
inline constexpr Sentinel ErrProbeMissing{"probe not found"};
inline constexpr Sentinel ErrRollback{"roll back"};

// Counts its wakes; Stop checks that the pool still answers.
class FakeLinks final : public LinkWorker {
 public:
  // Holds a plain reference, so Stop may run only while the DB is alive. A test can keep the
  // worker longer, as long as it just reads the counters.
  explicit FakeLinks(DB& db) : db_(db) {}
  void Wake() override { ++wakes; }
  void Stop() override {
    ++stops;
    std::int64_t one = 0;
    pool_open_at_stop = static_cast<bool>(db_.QueryRow(kCtx, "SELECT 1").Scan(one));
  }
  DB& db_;
  int wakes = 0;
  int stops = 0;
  bool pool_open_at_stop = false;
};

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a mutable
    // string and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "db-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    Config cfg;
    cfg.DatabasePath = (dir_ / "db.sqlite").string();
    // Tests dereference links_ without a check, so the factory must have run by the end of SetUp.
    // The fixture shares ownership of the worker, which keeps its counters readable after the
    // handle is gone.
    cfg.Links = [this](const Context&, DB& db) -> std::shared_ptr<LinkWorker> {
      // Started once the schema is there.
      std::int64_t tables = 0;
      EXPECT_TRUE(db.QueryRow(kCtx, "SELECT count(*) FROM sqlite_master WHERE name='memory_link_pending'").Scan(tables));
      EXPECT_EQ(tables, 1);
      links_ = std::make_shared<FakeLinks>(db);
      return links_;
    };
    auto db = DB::Open(kCtx, cfg);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->Exec(kCtx, "CREATE TABLE probe(id INTEGER PRIMARY KEY, v TEXT)"));
    // Notes name only plan p1, so the thread t1 that a change envelope is checked for is reached
    // through these two rows.
    ASSERT_TRUE(db_->Exec(kCtx, "INSERT INTO threads(id,project_id,provider) VALUES('t1','f1-test','claude')"));
    ASSERT_TRUE(db_->Exec(kCtx,
                          "INSERT INTO agent_plans(id,thread_id,project_id,status,team_snapshot) "
                          "VALUES('p1','t1','f1-test','working','{}')"));
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, so db_ is null here when Open
    // failed. Closing comes before the directory is removed, so the database files are no longer
    // in use.
    if (db_) db_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::int64_t count(const std::string& sql) {
    // Starts at -1 so that a failed query cannot pass for a count of 0.
    std::int64_t n = -1;
    auto r = db_->QueryRow(kCtx, sql).Scan(n);
    EXPECT_TRUE(r) << sql;
    return n;
  }
  // Goes through db_ and not through a Tx, so the context alone decides whether the insert belongs
  // to a running write. The Result<void> has the shape of a write callback's result and can be
  // returned from one directly.
  Result<void> insert_note(const Context& ctx, const std::string& task) {
    auto r = db_->Exec(ctx,
                       "INSERT INTO plan_notes(plan_id,project_id,task_id,branch,base_branch,title,summary,review,"
                       "commit_sha) VALUES('p1','f1-test',$1,'b','main','t','s','r','c')",
                       {task});
    if (!r) return fail(r.error());
    return {};
  }

  std::filesystem::path dir_;
  std::unique_ptr<DB> db_;
  std::shared_ptr<FakeLinks> links_;
};

// Both write entry points refuse a context that is already inside a write, and they do so before
// running the callback. The outer write still succeeds, because its callback looks at the two
// errors and then returns success.
TEST_F(DBTest, NestedWritesFailAtOnce) {
  bool inner_ran = false;
  auto r = db_->Write(kCtx, [&](const Context& ctx, Tx&) -> Result<void> {
    EXPECT_TRUE(db_->InWrite(ctx));
    // Being in a write is a property of the context, not of the handle or the thread: kCtx stays
    // outside even while the callback runs.
    EXPECT_FALSE(db_->InWrite(kCtx));
    auto nested = db_->Write(ctx, [&](const Context&, Tx&) -> Result<void> {
      inner_ran = true;
      return {};
    });
    EXPECT_FALSE(nested);
    EXPECT_TRUE(nested.error().is(ErrNestedWrite));
    EXPECT_EQ(nested.error().message(), "nested database write");
    auto changes = db_->ChangeRecords(ctx, [&](const Context&, Tx&) -> Result<void> {
      inner_ran = true;
      return {};
    });
    EXPECT_FALSE(changes);
    EXPECT_TRUE(changes.error().is(ErrNestedWrite));
    return {};
  });
  EXPECT_TRUE(r);
  EXPECT_FALSE(inner_ran);
}

TEST_F(DBTest, StatementsJoinTheWriteAndRollBackWithIt) {
  auto r = db_->Write(kCtx, [&](const Context& ctx, Tx&) -> Result<void> {
    // A store method called with the scoped context runs on the write.
    if (auto e = db_->Exec(ctx, "INSERT INTO probe(v) VALUES('inside')"); !e) return fail(e.error());
    // The error is what undoes the insert. It must also come out of Write as the same sentinel, so
    // callers can tell their own abort from a database failure.
    return fail(ErrRollback);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrRollback));
  EXPECT_EQ(count("SELECT count(*) FROM probe"), 0);
}

TEST_F(DBTest, SnapshotInsideTheWriteSeesItsOwnRows) {
  // Neither variable starts at a value the checks expect, so a snapshot that never ran would show.
  std::int64_t inside = -1, outside = -1;
  auto r = db_->Write(kCtx, [&](const Context& ctx, Tx&) -> Result<void> {
    if (auto e = db_->Exec(ctx, "INSERT INTO probe(v) VALUES('x')"); !e) return fail(e.error());
    auto s = db_->Snapshot(ctx, [&](Querier& q) { return q.QueryRow(ctx, "SELECT count(*) FROM probe").Scan(inside); });
    if (!s) return s;
    // kCtx carries no write, so this reads committed data only: 0 while the insert is pending, and
    // 1 in the count after the write. The read must not wait for the write to end, because the
    // write is itself waiting for this callback.
    return db_->Snapshot(kCtx, [&](Querier& q) { return q.QueryRow(kCtx, "SELECT count(*) FROM probe").Scan(outside); });
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(count("SELECT count(*) FROM probe"), 1);
}

TEST_F(DBTest, EveryWriteEndsWithTheWriteContextReset) {
  auto r = db_->Write(kCtx, [&](const Context& ctx, Tx& tx) -> Result<void> {
    // The callback changes both columns and does not put them back, so the 'user' and 0 found
    // later have to come from the end of Write itself. Without that reset, one write's settings
    // would carry over into the next.
    auto e = tx.Exec(ctx, "UPDATE write_context SET source='auto',applying=1");
    if (!e) return fail(e.error());
    return {};
  });
  ASSERT_TRUE(r);
  std::string source;
  std::int64_t applying = -1;
  ASSERT_TRUE(db_->QueryRow(kCtx, "SELECT source,applying FROM write_context").Scan(source, applying));
  EXPECT_EQ(source, "user");
  EXPECT_EQ(applying, 0);
}

TEST_F(DBTest, ScopeKeptPastItsWriteIsRefused) {
  Context kept;
  ASSERT_TRUE(db_->Write(kCtx, [&](const Context& ctx, Tx&) -> Result<void> {
    // Copies the context out of the callback, which leaves it naming a write that has ended.
    kept = ctx;
    return {};
  }));
  EXPECT_FALSE(db_->InWrite(kept));
  // A late statement fails instead of running on its own, where it would commit outside the write
  // it was meant for.
  auto r = db_->Exec(kept, "INSERT INTO probe(v) VALUES('late')");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrWriteScopeEnded));
  // A new write may start from it: the old one is over.
  EXPECT_TRUE(db_->Write(kept, [](const Context&, Tx&) -> Result<void> { return {}; }));
}

TEST_F(DBTest, Exec1ReportsNoChangedRowWithTheCallersError) {
  ASSERT_TRUE(db_->Exec(kCtx, "INSERT INTO probe(v) VALUES('a'),('a')"));
  // This update changes two rows and passes, so Exec1 asks for at least one changed row, not for
  // exactly one. The next update matches none and returns the sentinel.
  EXPECT_TRUE(db_->Exec1(kCtx, ErrProbeMissing, "UPDATE probe SET v='b' WHERE v='a'"));
  auto r = db_->Exec1(kCtx, ErrProbeMissing, "UPDATE probe SET v='c' WHERE v='zzz'");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrProbeMissing));
}

class RecordingBus final : public MemoryWriter {
 public:
  Result<void> Write(const WriteFn& fn) override {
    auto r = fn();
    // Sampled after fn has returned but before the bus does, so a wake counted here came too
    // early. A failed write is sampled as well.
    if (wake_seen_inside && links) *wake_seen_inside = links->wakes;
    if (!r) return fail(r.error());
    for (auto& rec : *r) published.push_back(rec);
    return {};
  }
  std::vector<ChangeRecord> published;
  // The link worker's wakes counted while the bus still ran the write.
  std::shared_ptr<FakeLinks> links;
  // Holding a value turns the sampling on; while it is empty no count is taken.
  std::optional<int> wake_seen_inside;
};

TEST_F(DBTest, ChangeRecordsPublishesOnlyTheChangeEventsOfItsWrite) {
  // An earlier change stays out of the next write's records.
  ASSERT_TRUE(db_->Write(kCtx, [&](const Context& ctx, Tx&) { return insert_note(ctx, "k0"); }));
  auto bus = std::make_shared<RecordingBus>();
  bus->links = links_;
  // No wake count can be -1, so the 0 checked at the end also proves that the bus took its sample.
  bus->wake_seen_inside = -1;
  db_->SetMemoryWriter(bus);
  ASSERT_EQ(db_->EventWriter(), bus);

  // Three statements give two records. The insert and the update of the note each produce a
  // plan_notes.changed event, while the thread.updated row belongs to the same write and is still
  // left out.
  auto r = db_->ChangeRecords(kCtx, [&](const Context& ctx, Tx& tx) -> Result<void> {
    if (auto n = insert_note(ctx, "k1"); !n) return n;
    auto other = tx.Exec(ctx,
                         "INSERT INTO events(event_id,thread_id,seq,type,envelope,occurred_at) "
                         "VALUES('api:x','t1',0,'thread.updated','{}',now())");
    if (!other) return fail(other.error());
    return db_->Exec1(ctx, ErrProbeMissing, "UPDATE plan_notes SET merged_at=now() WHERE task_id='k1'");
  });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(bus->published.size(), 2u);
  // Starting from 0 and demanding a larger cursor each time checks that cursors are positive and
  // that records arrive in strictly rising order.
  std::int64_t last = 0;
  for (const auto& rec : bus->published) {
    EXPECT_EQ(rec.type, "plan_notes.changed");
    EXPECT_GT(rec.server_cursor, last);
    last = rec.server_cursor;
    EXPECT_EQ(rec.envelope["server_cursor"], rec.server_cursor);
    std::string event_id;
    // The cursor finds the stored event, so the published envelope is compared with the row in the
    // table and not just with itself.
    ASSERT_TRUE(db_->QueryRow(kCtx, "SELECT event_id FROM events WHERE cursor=$1", {rec.server_cursor}).Scan(event_id));
    EXPECT_EQ(rec.envelope["event_id"], event_id);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(event_id.rfind("plan-note:", 0), 0u);
    EXPECT_EQ(rec.envelope["thread_id"], "t1");
  }
  // Each envelope shows the note as its own statement left it: unmerged after the insert, merged
  // once merged_at is set.
  EXPECT_EQ(bus->published[0].envelope["payload"]["merged"], false);
  EXPECT_EQ(bus->published[1].envelope["payload"]["merged"], true);
  // The link worker is woken once, after the bus is done with the write.
  EXPECT_EQ(bus->wake_seen_inside, 0);
  EXPECT_EQ(links_->wakes, 1);
}

TEST_F(DBTest, ChangeRecordsWithoutABusStillCommits) {
  // No memory writer is set here, so the write has no bus to run through, yet the event row is
  // stored and the worker is woken just the same.
  auto r = db_->ChangeRecords(kCtx, [&](const Context& ctx, Tx&) { return insert_note(ctx, "k1"); });
  ASSERT_TRUE(r);
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE type='plan_notes.changed'"), 1);
  EXPECT_EQ(links_->wakes, 1);
}

TEST_F(DBTest, CloseStopsTheLinkWorkerBeforeThePool) {
  auto links = links_;
  db_->Close();
  EXPECT_EQ(links->stops, 1);
  // The flag comes from a query FakeLinks ran inside Stop, so true means the pool was closed only
  // after the worker had stopped.
  EXPECT_TRUE(links->pool_open_at_stop);
  // The handle's end does not stop it a second time.
  db_.reset();
  EXPECT_EQ(links->stops, 1);
}

TEST_F(DBTest, FailedChangeWritePublishesNothing) {
  auto bus = std::make_shared<RecordingBus>();
  db_->SetMemoryWriter(bus);
  auto r = db_->ChangeRecords(kCtx, [&](const Context& ctx, Tx&) -> Result<void> {
    if (auto n = insert_note(ctx, "k1"); !n) return n;
    return fail(ErrRollback);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrRollback));
  EXPECT_TRUE(bus->published.empty());
  EXPECT_EQ(links_->wakes, 0);
  // Counts events of every type, so it also requires that the thread and plan rows added in SetUp
  // left none behind.
  EXPECT_EQ(count("SELECT count(*) FROM events"), 0);
}

TEST(DBOpen, FailsOnAnUnusablePath) {
  Config cfg;
  // Directories cannot be created under /proc, even by root, so this fails whoever runs the tests.
  cfg.DatabasePath = "/proc/no-such-dir/db.sqlite";
  auto db = DB::Open(kCtx, cfg);
  EXPECT_FALSE(db);
  cfg.DatabasePath = "";
  EXPECT_FALSE(DB::Open(kCtx, cfg));
}

TEST(DBErrors, Unavailable) {
  struct Case {
    Error err;
    bool want;
  };
  // Wrapping must not hide the kind of an error. SQLite keeps the primary code in the low byte of
  // an extended one: 517 & 255 is 5, busy, which counts as unavailable, and 2067 & 255 is 19, a
  // constraint failure, which does not.
  const Case cases[] = {
      {Error(ErrEOF), true},
      {Error(ErrUnexpectedEOF).wrap("read reply"), true},
      {Error(ErrNetwork).wrap("dial"), true},
      {sqlite::SQLiteError(517, "database is locked"), true},
      {sqlite::SQLiteError(2067, "UNIQUE constraint failed: runs.client_request_id"), false},
      {Error("plain"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(DB::IsUnavailable(c.err), c.want) << c.err.message();
  EXPECT_TRUE(DB::IsUnique(sqlite::SQLiteError(2067, "UNIQUE constraint failed")));
}

}  // namespace
}  // namespace morvalix::store::db
