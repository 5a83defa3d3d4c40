/*
 * Tests the SQLite pool against real database files, plus the contexts that bound its calls. The
 * fixture gives each test a fresh directory, an open pool and a table t, and the tests go through
 * Exec, Query, QueryRow, Write and Snapshot as callers would. They check which connection a
 * statement lands on, how transactions end, how arguments and results are converted, and how
 * errors, deadlines and maintenance behave. Callbacks report failure by returning a Result, and
 * the tests then read the table back to see what was committed. Timing tests rely on short sleeps
 * or promises to fix the order of events.
 */
#include "server/internal/store/db/sqlite/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvalix::store::db::sqlite {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Colour has a JSON mapping and Level has none. ArgumentEncoding and ResultScanning use the pair
// to show that the first travels as its text ("green") and the second as its underlying integer
// (5).
enum class Colour { Red, Green };
NLOHMANN_JSON_SERIALIZE_ENUM(Colour, {{Colour::Red, "red"}, {Colour::Green, "green"}})
enum class Level : int { Low = 1, High = 5 };

class PoolTest : public ::testing::Test {
 protected:
  // A failed assertion here is fatal, so the test body does not run with a null pool_.
  void SetUp() override {
    // The process id and test name keep tests that run at the same time in separate processes out
    // of each other's files.
    dir_ = fs::temp_directory_path() / ("pool_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can be reused, so a directory left by an earlier run is cleared first.
    fs::remove_all(dir_);
    // The space in the directory name checks that the path reaches SQLite intact.
    fs::create_directories(dir_ / "with space");
    path_ = (dir_ / "with space" / "db.sqlite").string();
    auto p = Pool::Open(ctx_, path_);
    ASSERT_TRUE(p) << p.error().message();
    pool_ = std::move(*p);
    ASSERT_TRUE(pool_->Exec(ctx_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
  }
  void TearDown() override {
    // The pool goes first, so its connections are closed before their files are removed.
    pool_.reset();
    fs::remove_all(dir_);
  }

  // Reads a single text value outside any explicit transaction. A failure is recorded without
  // stopping the caller, which then gets whatever s holds.
  std::string one_text(std::string_view sql, std::initializer_list<Arg> args = {}) {
    std::string s;
    auto r = pool_->QueryRow(ctx_, sql, args).Scan(s);
    EXPECT_TRUE(r) << r.error().message();
    return s;
  }

  Context ctx_;
  fs::path dir_;
  std::string path_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(PoolTest, NowIsFrozenForOneTransactionAndMovesBetweenStatements) {
  std::string a, b;
  auto r = pool_->Write(ctx_, [&](Tx& tx) -> Result<void> {
    if (auto e = tx.QueryRow(ctx_, "SELECT now()").Scan(a); !e) return e;
    // Without a pause two separate clock reads could agree by chance. After 5 ms, equal values
    // mean that now() was fixed for the whole transaction.
    std::this_thread::sleep_for(5ms);
    // Exec yields a tag on success, so its error has to be repacked with fail for a Result<void>.
    // Scan already returns Result<void> and can be passed on as it is.
    if (auto e = tx.Exec(ctx_, "INSERT INTO t(v) VALUES (now())"); !e) return fail(e.error());
    return tx.QueryRow(ctx_, "SELECT v FROM t").Scan(b);
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(a, b);
  // Date 10, T 1, time 8, point 1, fraction 6 and Z 1 make 27. The fixed width is what lets the
  // string comparisons below stand for order in time.
  ASSERT_EQ(a.size(), 27u) << a;  // six fraction digits and Z
  EXPECT_EQ(a.back(), 'Z');

  std::string c = one_text("SELECT now()");
  std::this_thread::sleep_for(2ms);
  std::string d = one_text("SELECT now()");
  EXPECT_LT(a, c);
  EXPECT_LT(c, d);

  // A snapshot on a reader is a transaction too.
  std::string e, f;
  ASSERT_TRUE(pool_->Snapshot(ctx_, [&](Querier& q) -> Result<void> {
    if (auto x = q.QueryRow(ctx_, "SELECT now()").Scan(e); !x) return x;
    std::this_thread::sleep_for(2ms);
    return q.QueryRow(ctx_, "SELECT now()").Scan(f);
  }));
  EXPECT_EQ(e, f);
}

TEST_F(PoolTest, RoutesReadsToReadersAndEverythingElseToTheWriter) {
  struct Case {
    std::string sql;
    bool reader;
  };
  // Each runnable case selects query_only, which is 1 on a reader and 0 on the writer, so the
  // result itself tells where the statement ran. The WITH case only reads and still goes to the
  // writer, because routing looks at the leading keyword. SELECTED shows that the keyword must
  // match as a whole word.
  const Case cases[] = {
      {"SELECT query_only FROM pragma_query_only()", true},
      {"  -- leading comment\n  select query_only FROM pragma_query_only()", true},
      {"/* block\n comment */ Select query_only FROM pragma_query_only()", true},
      {"-- only a comment", false},
      {"WITH x AS (SELECT 1) SELECT query_only FROM pragma_query_only()", false},
      {"PRAGMA query_only", true},
      {"SELECTED", false},
      {"INSERT INTO t(v) VALUES ('x') RETURNING (SELECT query_only FROM pragma_query_only())", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pool::IsReadQuery(c.sql), c.reader) << c.sql;
    // The bare comment and SELECTED are not runnable statements, so only their classification is
    // checked.
    if (c.sql.find("query_only") == std::string::npos) continue;
    // Puts a clear gap between the last write activity and before, so that an earlier case cannot
    // pass for this one.
    std::this_thread::sleep_for(2ms);
    auto before = timefmt::now();
    std::int64_t query_only = -1;
    auto r = pool_->QueryRow(ctx_, c.sql).Scan(query_only);
    ASSERT_TRUE(r) << c.sql << ": " << r.error().message();
    EXPECT_EQ(query_only, c.reader ? 1 : 0) << c.sql;
    // Writer statements count as write activity; reads do not.
    auto now = timefmt::now();
    // True only if the last write activity came after before. With before at 12 ms and now at 13
    // ms, a write at 12.5 gives 0.5 < 1, while an older one at 10 gives 3, which is not less than
    // 1.
    bool wrote = pool_->IdleFor(now) < now - before;
    EXPECT_EQ(wrote, !c.reader) << c.sql;
  }
}

TEST_F(PoolTest, ReadersRefuseWrites) {
  auto r = pool_->Snapshot(ctx_, [&](Querier& q) -> Result<void> {
    // RETURNING makes this a query that also writes. The rows are never stepped, so the refusal
    // has to surface without a call to Next.
    auto rows = q.Query(ctx_, "INSERT INTO t(v) VALUES ('x') RETURNING id");
    if (!rows) return fail(rows.error());
    return {};
  });
  ASSERT_FALSE(r);
  // SQLite keeps the primary code in the low byte of an extended code, so the mask accepts every
  // variant of SQLITE_READONLY.
  EXPECT_EQ(r.error().code() & 0xff, SQLITE_READONLY) << r.error().message();
}

TEST_F(PoolTest, WriteCommitsOrRollsBack) {
  static constexpr Sentinel ErrBoom{"boom"};
  auto r = pool_->Write(ctx_, [&](Tx& tx) -> Result<void> {
    if (auto e = tx.Exec(ctx_, "INSERT INTO t(v) VALUES ($1)", {"gone"}); !e) return fail(e.error());
    // The insert has succeeded by now, so only the returned error can undo it. The final
    // group_concat shows that "gone" did not stay.
    return fail(ErrBoom);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrBoom));
  ASSERT_TRUE(pool_->Write(ctx_, [&](Tx& tx) -> Result<void> {
    // Both placeholders name the same argument, so one value fills two rows and the tag reports 2.
    auto tag = tx.Exec(ctx_, "INSERT INTO t(v) VALUES ($1), ($1)", {"kept"});
    if (!tag) return fail(tag.error());
    EXPECT_EQ(tag->RowsAffected(), 2);
    return {};
  }));
  EXPECT_EQ(one_text("SELECT group_concat(v) FROM t"), "kept,kept");
}

TEST_F(PoolTest, AFailedCommitRollsBackAndLeavesTheWriterUsable) {
  ASSERT_TRUE(pool_->Exec(
      ctx_, "CREATE TABLE child(id INTEGER PRIMARY KEY, parent INTEGER REFERENCES t(id) DEFERRABLE INITIALLY DEFERRED)"));
  // The deferred check fails only at COMMIT, after every statement succeeded.
  auto r = pool_->Write(ctx_, [&](Tx& tx) -> Result<void> {
    if (auto e = tx.Exec(ctx_, "INSERT INTO t(v) VALUES ('orphaned')"); !e) return fail(e.error());
    // No row in t has id 42, but the constraint is deferred and the insert itself succeeds.
    if (auto e = tx.Exec(ctx_, "INSERT INTO child(parent) VALUES (42)"); !e) return fail(e.error());
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsForeignKey(r.error())) << r.error().message();
  // If the failed COMMIT left its transaction open, the next Write could not begin its own.
  // Several rounds show that the writer stays usable.
  for (int i = 0; i < 3; ++i) {
    auto w = pool_->Write(ctx_, [&](Tx& tx) -> Result<void> {
      if (auto e = tx.Exec(ctx_, "INSERT INTO t(v) VALUES ('kept')"); !e) return fail(e.error());
      return {};
    });
    ASSERT_TRUE(w) << w.error().message();
  }
  EXPECT_EQ(one_text("SELECT group_concat(v) FROM t"), "kept,kept,kept");
  EXPECT_EQ(one_text("SELECT count(*) FROM child"), "0");
}

TEST_F(PoolTest, RowsLeftOpenEndWithTheirTransaction) {
  // Declared outside the callback so that the rows outlive the transaction that made them.
  std::optional<Rows> leaked;
  auto r = pool_->Write(ctx_, [&](Tx& tx) -> Result<void> {
    auto rows = tx.Query(ctx_, "INSERT INTO t(v) VALUES ('a'), ('b') RETURNING id");
    if (!rows) return fail(rows.error());
    EXPECT_TRUE(rows->Next());
    // One of the two returned rows is still unread here, so a later Next would have something to
    // give if the statement were still alive.
    leaked = std::move(*rows);
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(leaked->Next());
  // SQLite applies all of an INSERT's changes on the first step, before it returns rows. Both
  // values are therefore committed although only one row was read.
  EXPECT_EQ(one_text("SELECT group_concat(v) FROM t"), "a,b");

  // A writing query on the pool holds the writer until its rows are closed.
  auto rows = pool_->Query(ctx_, "INSERT INTO t(v) VALUES ('c'), ('d') RETURNING v");
  ASSERT_TRUE(rows);
  // The short timeout turns a wait that would last until Close into an error that can be tested.
  auto blocked = pool_->Exec(ctx_.with_timeout(50ms), "INSERT INTO t(v) VALUES ('e')");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is(ErrDeadlineExceeded));
  rows->Close();
  EXPECT_TRUE(pool_->Exec(ctx_, "INSERT INTO t(v) VALUES ('e')"));
}

TEST_F(PoolTest, PlaceholdersBindByNumber) {
  std::string a, b, c;
  std::int64_t n = 0;
  // To SQLite $2 is a name, and names are numbered by first appearance, so plain positional
  // binding would put "one" into $2. The digits must choose the argument: $2 gives "two" both
  // times and $1 gives "one".
  ASSERT_TRUE(pool_->QueryRow(ctx_, "SELECT $2, $1, $2, $3", {"one", "two", 3}).Scan(a, b, c, n));
  EXPECT_EQ(a, "two");
  EXPECT_EQ(b, "one");
  EXPECT_EQ(c, "two");
  EXPECT_EQ(n, 3);
  // One argument is given but the statement asks for the second. This has to be an error, since
  // SQLite would read an unbound parameter as NULL.
  auto missing = pool_->QueryRow(ctx_, "SELECT $2", {"one"}).Scan(a);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing argument $2"), std::string::npos);
}

TEST_F(PoolTest, ArgumentEncoding) {
  using timefmt::Time;
  struct Rec {
    std::string name;
    int n;
  };
  // A point in time with nanoseconds: cut to six digits, always UTC.
  Time t = Time(std::chrono::seconds(1772600767)) + 80123999ns;
  std::optional<std::vector<std::uint8_t>> no_bytes;
  std::vector<std::uint8_t> empty_bytes;
  std::optional<std::vector<std::string>> no_list;
  std::vector<std::string> list{"a", "b"};
  const std::string* null_ref = nullptr;
  std::string s = "hi";
  std::map<std::string, int> m{{"k", 1}};
  struct Case {
    std::string name;
    Arg arg;
    std::string want_type;
    std::string want_text;
  };
  const Case cases[] = {
      {"time", t, "text", "2026-03-04T05:06:07.080123Z"},
      {"absent bytes", no_bytes, "null", ""},
      {"empty bytes", empty_bytes, "text", ""},
      {"absent list", no_list, "null", ""},
      {"list", list, "text", R"(["a","b"])"},
      {"array param", Array(std::vector<int>{1, 2}), "text", "[1,2]"},
      {"empty array param", Array(std::vector<int>{}), "text", "[]"},
      {"map", m, "text", R"({"k":1})"},
      {"null reference", null_ref, "null", ""},
      {"reference", &s, "text", "hi"},
      {"nullptr", nullptr, "null", ""},
      {"true", true, "integer", "1"},
      {"false", false, "integer", "0"},
      {"raw json", RawJSON{R"({"a": 1})"}, "text", R"({"a": 1})"},
      {"double", 1.5, "real", "1.5"},
      {"text enum", Colour::Green, "text", "green"},
      {"number enum", Level::High, "integer", "5"},
  };
  for (const auto& c : cases) {
    std::string type;
    std::optional<std::string> text;
    // typeof shows the storage class that was bound and CAST shows the value, both from the same
    // argument.
    auto r = pool_->QueryRow(ctx_, "SELECT typeof($1), CAST($1 AS TEXT)", {c.arg}).Scan(type, text);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(type, c.want_type) << c.name;
    // An absent value is turned into a plain string for the comparison, so NULL is told apart by
    // the type check above.
    EXPECT_EQ(text.value_or(""), c.want_text) << c.name;
  }

  // An argument that cannot be encoded stops the statement before it runs.
  nlohmann::json bad = std::string("\xff");
  auto r = pool_->Exec(ctx_, "INSERT INTO t(v) VALUES ($1), ($2)", {"fine", bad});
  ASSERT_FALSE(r);
  // Arguments are counted from 1 in the message, in line with $1 and $2.
  EXPECT_TRUE(r.error().message().starts_with("argument 2: ")) << r.error().message();
  EXPECT_EQ(one_text("SELECT CAST(count(*) AS TEXT) FROM t"), "0");
}

TEST_F(PoolTest, ResultScanning) {
  using timefmt::Time;
  Time t;
  auto null_time = pool_->QueryRow(ctx_, "SELECT NULL").Scan(t);
  ASSERT_FALSE(null_time);
  EXPECT_NE(null_time.error().message().find("cannot scan NULL into"), std::string::npos);

  // Starts with a value, so the test sees that NULL clears the optional and does not merely leave
  // it untouched.
  std::optional<Time> maybe = Time{};
  ASSERT_TRUE(pool_->QueryRow(ctx_, "SELECT NULL").Scan(maybe));
  EXPECT_FALSE(maybe);
  // The offset is applied on reading: 05:06:07 at +02:00 is 03:06:07 in UTC.
  ASSERT_TRUE(pool_->QueryRow(ctx_, "SELECT '2026-03-04T05:06:07.080123+02:00'").Scan(maybe));
  ASSERT_TRUE(maybe);
  EXPECT_EQ(timefmt::utc_micro(*maybe), "2026-03-04T03:06:07.080123Z");

  // Starts filled to show that a scan replaces the contents and does not append to them.
  std::vector<std::string> list{"stale"};
  ASSERT_TRUE(pool_->QueryRow(ctx_, R"(SELECT '["x","y"]')").Scan(list));
  EXPECT_EQ(list, (std::vector<std::string>{"x", "y"}));
  // A vector takes NULL as an empty list, unlike Time and std::string, which reject it unless
  // wrapped in an optional.
  ASSERT_TRUE(pool_->QueryRow(ctx_, "SELECT NULL").Scan(list));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(pool_->QueryRow(ctx_, "SELECT ''").Scan(list));

  Colour colour = Colour::Red;
  Level level = Level::Low;
  ASSERT_TRUE(pool_->QueryRow(ctx_, "SELECT 'green', 5").Scan(colour, level));
  EXPECT_EQ(colour, Colour::Green);
  EXPECT_EQ(level, Level::High);

  std::string s;
  EXPECT_FALSE(pool_->QueryRow(ctx_, "SELECT NULL").Scan(s));
  std::optional<bool> flag;
  ASSERT_TRUE(pool_->QueryRow(ctx_, "SELECT 1").Scan(flag));
  EXPECT_EQ(flag, true);

  // No row, several rows, wrong number of destinations.
  auto none = pool_->QueryRow(ctx_, "SELECT v FROM t").Scan(s);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrNoRows));
  // Further rows are no error for QueryRow: the first one is taken.
  ASSERT_TRUE(pool_->QueryRow(ctx_, "SELECT 'a' UNION ALL SELECT 'b'").Scan(s));
  EXPECT_EQ(s, "a");
  EXPECT_FALSE(pool_->QueryRow(ctx_, "SELECT 1, 2").Scan(s));

  // The array is bound as JSON text, [3,1,2], and json_each turns it into rows. This is how a list
  // can be passed through one placeholder.
  auto rows = pool_->Query(ctx_, "SELECT value FROM json_each($1) ORDER BY value", {Array(std::vector<int>{3, 1, 2})});
  ASSERT_TRUE(rows);
  std::vector<int> got;
  while (rows->Next()) {
    int v = 0;
    ASSERT_TRUE(rows->Scan(v));
    got.push_back(v);
  }
  // Next returns false both at the end and on failure, so Err has to be checked after the loop. A
  // true result means no error.
  EXPECT_TRUE(rows->Err());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST_F(PoolTest, ClassifiesErrors) {
  struct Case {
    int code;
    bool unique, foreign_key, unavailable;
  };
  // The bare numbers are extended codes, with the primary code in the low byte: 517 is 2*256+5,
  // and 5 is SQLITE_BUSY. 2067, 1555 and 787 all reduce to 19, SQLITE_CONSTRAINT, so unique and
  // foreign key failures can be told apart only by the full code. The CHECK case shares that byte
  // and must match neither.
  const Case cases[] = {
      {SQLITE_BUSY, false, false, true},          {517, false, false, true},  // BUSY_SNAPSHOT
      {SQLITE_LOCKED, false, false, true},        {SQLITE_INTERRUPT, false, false, true},
      {SQLITE_IOERR_WRITE, false, false, true},   {SQLITE_FULL, false, false, true},
      {SQLITE_CANTOPEN, false, false, true},      {2067, true, false, false},
      {1555, true, false, false},                 {787, false, true, false},
      {SQLITE_CONSTRAINT_CHECK, false, false, false}, {SQLITE_ERROR, false, false, false},
  };
  for (const auto& c : cases) {
    // Wrapped as callers would do it, to show that classification sees through added context.
    Error e = SQLiteError(c.code, "x").wrap("store op");
    EXPECT_EQ(IsUnique(e), c.unique) << c.code;
    EXPECT_EQ(IsForeignKey(e), c.foreign_key) << c.code;
    EXPECT_EQ(IsUnavailable(e), c.unavailable) << c.code;
  }
  // A code that did not come from SQLite (an errno) is not classified.
  EXPECT_FALSE(IsUnavailable(Error("read").with_code(SQLITE_BUSY)));
  // A passed deadline counts as unavailable even though it carries no SQLite code.
  EXPECT_TRUE(IsUnavailable(Error(ErrDeadlineExceeded).wrap("query")));

  ASSERT_TRUE(pool_->Exec(ctx_,
                          "CREATE TABLE parent(id TEXT PRIMARY KEY);"
                          "CREATE TABLE runs(id TEXT PRIMARY KEY, plan_id TEXT REFERENCES parent(id), task_id TEXT);"
                          "CREATE UNIQUE INDEX runs_one_active_task ON runs(plan_id, task_id);"
                          "INSERT INTO parent VALUES ('p');"
                          "INSERT INTO runs VALUES ('r1', 'p', 'x');"));
  // The id is new, but the pair ('p', 'x') is taken, so only the index can reject the row.
  auto dup = pool_->Exec(ctx_, "INSERT INTO runs VALUES ('r2', 'p', 'x')");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUnique(dup.error()));
  // SQLite's own message for such an index lists the columns and not the index name, yet callers
  // can ask by index name.
  EXPECT_TRUE(IsConstraint(dup.error(), "runs_one_active_task"));
  EXPECT_FALSE(IsConstraint(dup.error(), "other"));
  // Here the pair ('p', 'y') is free and the id repeats. It is still a unique failure, but must
  // not be blamed on the index.
  auto pk = pool_->Exec(ctx_, "INSERT INTO runs VALUES ('r1', 'p', 'y')");
  ASSERT_FALSE(pk);
  EXPECT_TRUE(IsUnique(pk.error()));
  EXPECT_FALSE(IsConstraint(pk.error(), "runs_one_active_task"));
  auto fk = pool_->Exec(ctx_, "INSERT INTO runs VALUES ('r3', 'nope', 'x')");
  ASSERT_FALSE(fk);
  EXPECT_TRUE(IsForeignKey(fk.error())) << fk.error().message();
}

TEST_F(PoolTest, DeadlineEndsAStuckStatement) {
  // The recursion has no end and count(*) yields nothing until it ends, so only an interruption
  // can stop this statement.
  const char* forever = "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM c) SELECT count(*) FROM c";
  auto started = std::chrono::steady_clock::now();
  std::int64_t n = 0;
  auto r = pool_->QueryRow(ctx_.with_timeout(150ms), forever).Scan(n);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded)) << r.error().message();
  EXPECT_TRUE(IsUnavailable(r.error()));
  // A loose bound that a slow machine can meet, while still failing if the 150 ms limit were
  // ignored for long.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // A transaction whose limit passes is rolled back.
  auto w = pool_->Write(ctx_.with_timeout(150ms), [&](Tx& tx) -> Result<void> {
    if (auto e = tx.Exec(ctx_, "INSERT INTO t(v) VALUES ('lost')"); !e) return fail(e.error());
    // Sleeps past the 150 ms limit while the transaction is open with 'lost' already inserted. The
    // count below must be 0, so the earlier insert goes too.
    std::this_thread::sleep_for(200ms);
    if (auto e = tx.Exec(ctx_, "INSERT INTO t(v) VALUES ('late')"); !e) return fail(e.error());
    return {};
  });
  ASSERT_FALSE(w);
  EXPECT_TRUE(IsUnavailable(w.error()));
  EXPECT_EQ(one_text("SELECT CAST(count(*) AS TEXT) FROM t"), "0");
}

TEST_F(PoolTest, WaitingForTheWriterIsBounded) {
  // holding reports that the callback is running inside its transaction, and release lets it
  // finish. Together they fix the order without sleeps.
  std::promise<void> holding, release;
  auto held = release.get_future().share();
  std::thread writer([&] {
    auto r = pool_->Write(ctx_, [&](Tx&) -> Result<void> {
      holding.set_value();
      held.wait();
      return {};
    });
    EXPECT_TRUE(r);
  });
  // Without this wait the Exec below could get the writer first and succeed.
  holding.get_future().wait();
  auto r = pool_->Exec(ctx_.with_timeout(100ms), "INSERT INTO t(v) VALUES ('x')");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
  EXPECT_TRUE(IsUnavailable(r.error()));
  // Reads go on beside the write.
  EXPECT_EQ(one_text("SELECT CAST(count(*) AS TEXT) FROM t"), "0");
  // Must come before join, because the thread stays in held.wait() until then.
  release.set_value();
  writer.join();
  EXPECT_TRUE(pool_->Exec(ctx_, "INSERT INTO t(v) VALUES ('x')"));
}

TEST_F(PoolTest, AWriteInterruptsIdleMaintenance) {
  std::atomic<bool> running{false};
  auto maintenance = std::async(std::launch::async, [&] {
    // The query uses the context handed to the callback, not ctx_. Nothing cancels ctx_ in this
    // test, so the ErrCanceled expected below comes from the pool making way for the write.
    return pool_->MaintainIdle(ctx_, [&](const Context& mctx, Tx& tx) -> Result<void> {
      running = true;
      std::int64_t n = 0;
      return tx
          .QueryRow(mctx, "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM c) SELECT count(*) FROM c")
          .Scan(n);
    });
  });
  while (!running) std::this_thread::sleep_for(1ms);
  // running is set just before the query starts, so this pause gives the endless query time to get
  // going.
  std::this_thread::sleep_for(20ms);
  // The maintenance query would never finish by itself, so success within the limit means that it
  // was interrupted.
  auto w = pool_->Exec(ctx_.with_timeout(5s), "INSERT INTO t(v) VALUES ('after')");
  EXPECT_TRUE(w) << w.error().message();
  auto m = maintenance.get();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(ErrCanceled)) << m.error().message();
  // Plain maintenance is not write activity and sees the writer in autocommit.
  auto idle_before = pool_->IdleFor(timefmt::now());
  ASSERT_TRUE(pool_->Maintain(ctx_, [&](Tx& tx) -> Result<void> {
    auto r = tx.Exec(ctx_, "PRAGMA incremental_vacuum");
    if (!r) return fail(r.error());
    return {};
  }));
  EXPECT_GE(pool_->IdleFor(timefmt::now()), idle_before);
}

TEST_F(PoolTest, FilePreparation) {
  std::int64_t vacuum = -1;
  std::string mode;
  ASSERT_TRUE(pool_->QueryRow(ctx_, "PRAGMA auto_vacuum").Scan(vacuum));
  ASSERT_TRUE(pool_->QueryRow(ctx_, "PRAGMA journal_mode").Scan(mode));
  EXPECT_EQ(vacuum, 2);  // incremental
  EXPECT_EQ(mode, "wal");

  // Reopened, a prepared file opens its first reader beside the writer; the
  // readers see the file as the writer left it, every time.
  for (int i = 0; i < 10; ++i) {
    const std::string path = (dir_ / ("again" + std::to_string(i) + ".sqlite")).string();
    // The first pass creates the file and its table, and the second opens the same file again
    // after Close. Both must read the same settings and row.
    for (int open = 0; open < 2; ++open) {
      auto p = Pool::Open(ctx_, path);
      ASSERT_TRUE(p) << p.error().message();
      if (open == 0) {
        ASSERT_TRUE((*p)->Exec(ctx_, "CREATE TABLE x(a); INSERT INTO x VALUES (7)"));
      }
      std::int64_t seen = 0;
      ASSERT_TRUE((*p)->QueryRow(ctx_, "PRAGMA auto_vacuum").Scan(vacuum));
      ASSERT_TRUE((*p)->QueryRow(ctx_, "PRAGMA journal_mode").Scan(mode));
      ASSERT_TRUE((*p)->QueryRow(ctx_, "SELECT a FROM x").Scan(seen));
      EXPECT_EQ(vacuum, 2) << i << " " << open;
      EXPECT_EQ(mode, "wal") << i << " " << open;
      EXPECT_EQ(seen, 7) << i << " " << open;
      (*p)->Close();
    }
  }

  // A file that already has tables keeps its vacuum mode.
  std::string other = (dir_ / "old.sqlite").string();
  // Made with plain SQLite, so the file has no auto-vacuum. SQLite cannot turn that on for a file
  // with tables without a full VACUUM, while the journal mode can still change, hence 0 and "wal"
  // below.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE x(a)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto p = Pool::Open(ctx_, other);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->QueryRow(ctx_, "PRAGMA auto_vacuum").Scan(vacuum));
  ASSERT_TRUE((*p)->QueryRow(ctx_, "PRAGMA journal_mode").Scan(mode));
  EXPECT_EQ(vacuum, 0);
  EXPECT_EQ(mode, "wal");

  auto empty = Pool::Open(ctx_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "SQLite database path is required");
  // Open does not create missing parent directories, so this fails in SQLite itself and carries
  // the open prefix.
  auto bad = Pool::Open(ctx_, (dir_ / "missing" / "db.sqlite").string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("SQLite open: ")) << bad.error().message();
}

// Restores the process's file-creation mask when it goes.
class Umask {
 public:
  // umask sets the new mask and returns the old one in the same call, which is why the member can
  // be initialized with it. The mask belongs to the whole process, not to one thread.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Returns the permission bits without the file type. If stat fails the result is 07777, which
// cannot equal the expected 0600, so a missing file fails the check too.
mode_t mode_of(const std::string& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

TEST_F(PoolTest, DatabaseFilesAreTheOwnersAloneWhateverTheUmask) {
  // With no mask, files get exactly the mode they are created with, so 0600 has to come from the
  // pool and not from the environment.
  Umask open_to_all(0);
  struct Case {
    std::string name;
    mode_t existing;  // 0: no file before the open
  };
  const Case cases[] = {{"new.sqlite", 0}, {"wide.sqlite", 0666}, {"group.sqlite", 0640}};
  for (const auto& c : cases) {
    const std::string path = (dir_ / c.name).string();
    if (c.existing != 0) {
      // This connection stays open so that the -wal file still holds content when the pool opens
      // the database.
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE x(a); INSERT INTO x VALUES (1)", nullptr,
                             nullptr, nullptr),
                SQLITE_OK);
      ASSERT_EQ(::chmod(path.c_str(), c.existing), 0);
      // A -wal an earlier run left behind, wider than the database.
      for (const char* suffix : {"-wal", "-shm"}) {
        const std::string side = path + suffix;
        if (::access(side.c_str(), F_OK) == 0) {
          // Changing the database's mode does not touch side files that already exist, so they are
          // widened separately.
          ASSERT_EQ(::chmod(side.c_str(), c.existing), 0);
        }
      }
      // Closing the last connection would fold the WAL back; hold it open
      // until the pool has its own connections, then let it go.
      auto p = Pool::Open(ctx_, path);
      ASSERT_TRUE(p) << p.error().message();
      sqlite3_close(db);
      // Writes through the pool after the outside connection has gone, so the side files checked
      // next are the ones the pool is using.
      ASSERT_TRUE((*p)->Exec(ctx_, "INSERT INTO x VALUES (2)"));
      for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_EQ(mode_of(path + suffix), 0600u) << c.name << suffix;
      }
      continue;
    }
    auto p = Pool::Open(ctx_, path);
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE((*p)->Exec(ctx_, "CREATE TABLE x(a)"));
    ASSERT_TRUE((*p)->Exec(ctx_, "INSERT INTO x VALUES (1)"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(mode_of(path + suffix), 0600u) << c.name << suffix;
    }
  }
}

// A commit that leaves more than a thousand pages in the WAL returns without
// copying them; the checkpoint that follows on its own connection brings
// them into the database file.
TEST_F(PoolTest, ABigWALIsCheckpointedOffTheWritersPath) {
  constexpr std::int64_t kRows = 1500;  // about 4 kB each: well over 1000 pages
  // A single statement makes a single commit. Each randomblob(2000) becomes 4000 hex characters,
  // so 1500 rows carry about 6 MB.
  ASSERT_TRUE(pool_->Exec(ctx_,
                          "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < $1) "
                          "INSERT INTO t(v) SELECT hex(randomblob(2000)) FROM k",
                          {kRows}));
  // The text alone is 1500*4000 = 6,000,000 bytes. In WAL mode the main file grows only when pages
  // are checkpointed into it, so reaching this size shows that the copy took place.
  const auto want = static_cast<std::uintmax_t>(kRows) * 4000;
  // Bounds the polling, so a checkpoint that never comes ends in a failed check and not in a hang.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (fs::file_size(path_) < want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_GE(fs::file_size(path_), want);
  EXPECT_EQ(one_text("SELECT CAST(count(*) AS TEXT) FROM t"), std::to_string(kRows));
}

TEST_F(PoolTest, ConnectionsCarryTheFunctions) {
  EXPECT_EQ(one_text("SELECT lower('İSTANBUL ŞIĞ')"), "istanbul şiğ");
  EXPECT_EQ(one_text("SELECT upper('çağ özü')"), "ÇAĞ ÖZÜ");
  // Readers and writer alike.
  std::string w;
  ASSERT_TRUE(pool_->Write(ctx_, [&](Tx& tx) { return tx.QueryRow(ctx_, "SELECT lower('ÇAĞ')").Scan(w); }));
  EXPECT_EQ(w, "çağ");
  // An integer is refused with an error and not silently converted to text.
  auto bad = pool_->QueryRow(ctx_, "SELECT fts_tokens(12)").Scan(w);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("expected text, got integer"), std::string::npos) << bad.error().message();
}

TEST_F(PoolTest, SearchTermsDriveFullTextMatch) {
  // The trigger fills the index using the functions on the writer, and NEW.id becomes the rowid,
  // so matches below can be read as document ids.
  ASSERT_TRUE(pool_->Exec(ctx_,
                          "CREATE VIRTUAL TABLE s USING fts5(body, stems, technical,"
                          " tokenize='unicode61 remove_diacritics 0', prefix='2 3 4 5');"
                          "CREATE TABLE docs(id INTEGER PRIMARY KEY, text TEXT NOT NULL);"
                          "CREATE TRIGGER docs_ai AFTER INSERT ON docs BEGIN"
                          " INSERT INTO s(rowid, body, stems, technical)"
                          " VALUES (NEW.id, fts_body(NEW.text), fts_stems(NEW.text), fts_technical(NEW.text)); END;"));
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO docs(id, text) VALUES (1, $1), (2, $2), (3, $3)",
                          {"Kitabı masaya bıraktım", "The parseXMLRequest helper is running tests",
                           "Deploy notes for İstanbul"}));
  struct Case {
    std::string query, want;
  };
  // "kitap" must find "Kitabı" and "run test" must find "running tests", which takes stems; "xml
  // request" must find parseXMLRequest, which takes splitting the identifier. "?!" has no terms
  // and must match nothing without causing a MATCH syntax error.
  const Case cases[] = {
      {"kitap", "1"},           {"KİTAPLAR", "1"},  {"xml request", "2"}, {"run test", "2"},
      {"istanbul deploy", "3"}, {"parseXML", "2"},  {"?!", ""},           {"nothing here", ""},
  };
  for (const auto& c : cases) {
    std::string got;
    // group_concat over no rows is NULL, which cannot be scanned into a std::string, so coalesce
    // is needed for queries without a match.
    auto r = pool_->QueryRow(ctx_, "SELECT coalesce(group_concat(rowid), '') FROM s WHERE s MATCH fts_any($1)",
                             {c.query})
                 .Scan(got);
    ASSERT_TRUE(r) << c.query << ": " << r.error().message();
    EXPECT_EQ(got, c.want) << c.query << " -> " << one_text("SELECT fts_any($1)", {c.query});
  }
}

TEST_F(PoolTest, ReadersRunInParallel) {
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO t(v) VALUES ('a'), ('b')"));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        std::string s;
        // A failed read and a wrong value both leave the counter short, so the total of 16*50 =
        // 800 covers every read on every thread.
        if (pool_->QueryRow(ctx_, "SELECT group_concat(v) FROM t").Scan(s) && s == "a,b") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 16 * 50);
}

TEST(ContextTest, DerivedContextsFollowTheirParent) {
  Context root;
  EXPECT_FALSE(root.done());
  // Builds a chain from root through child and grandchild to valued. The one-hour limit will not
  // pass during the test, so the later end of valued can come only from cancel.
  auto [child, cancel] = root.with_cancel();
  auto grandchild = child.with_timeout(1h);
  // Values are looked up by the key's address, so the key needs a stable, distinct object; its
  // content does not matter.
  static const int key = 0;
  auto valued = grandchild.with_value(&key, std::make_shared<int>(7));
  EXPECT_FALSE(valued.done());
  EXPECT_EQ(*static_cast<const int*>(valued.value(&key).get()), 7);
  // Values are seen by the context that holds them and those derived from it, not by its
  // ancestors.
  EXPECT_EQ(child.value(&key), nullptr);
  cancel();
  ASSERT_TRUE(valued.err());
  EXPECT_TRUE(valued.err()->is(ErrCanceled));
  // Cancelling runs down the chain only, so root stays usable for the checks that follow.
  EXPECT_FALSE(root.done());
  // A deadline already in the past ends the context at once, with no waiting.
  auto past = root.with_deadline(Context::Clock::now() - 1s);
  ASSERT_TRUE(past.err());
  EXPECT_TRUE(past.err()->is(ErrDeadlineExceeded));
  // A later deadline never extends an earlier one.
  EXPECT_EQ(past.with_timeout(1h).deadline(), past.deadline());
  // A stop token is another way to end a context: request_stop takes effect without a cancel
  // function.
  std::stop_source stop;
  auto stoppable = root.with_stop(stop.get_token());
  EXPECT_FALSE(stoppable.done());
  stop.request_stop();
  EXPECT_TRUE(stoppable.done());
}

}  // namespace
}  // namespace morvalix::store::db::sqlite
