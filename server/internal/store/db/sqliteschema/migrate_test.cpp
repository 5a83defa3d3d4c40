/*
 * Runs Migrate against real SQLite files, each test with a database in its own temporary
 * directory. The schema is the embedded one, with files added or replaced where a test needs a
 * fault or an upgrade. Results are read back from schema_migrations, for what was recorded, and
 * from sqlite_master, for what was created. Where the number of commits matters, CountingWriter
 * stands between the runner and the pool.
 */
#include "server/internal/store/db/sqliteschema/migrate.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/store/db/sqliteschema/codemig/codemig.h"
#include "server/internal/store/db/sqliteschema/testdb.h"

namespace morvalix::store::db::sqliteschema {
namespace {

using testing::open_pool;
using testing::TempDir;

const Context kCtx = Context::Background();

// Counts the write transactions the runner opens.
class CountingWriter final : public Writer {
 public:
  // The counters start at zero, so using a new instance for each Migrate call makes the numbers
  // describe that call alone.
  explicit CountingWriter(sqlite::Pool& pool) : pool_(pool) {}
  using Writer::Query;
  Result<sqlite::Rows> Query(const Context& ctx, std::string_view sql, sqlite::Args args) override {
    // Catches a writing statement sent through Query, which the count of write transactions would
    // miss.
    if (!sqlite::Pool::IsReadQuery(sql)) ++writing_queries;
    return pool_.Query(ctx, sql, args);
  }
  Result<void> Write(const Context& ctx, const std::function<Result<void>(sqlite::Tx&)>& fn) override {
    // Counted before the pool runs it, so a transaction that fails counts as well. Writes nested
    // through the runner's TxWriter do not pass here.
    ++writes;
    return pool_.Write(ctx, fn);
  }
  int writes = 0;
  int writing_queries = 0;

 private:
  sqlite::Pool& pool_;
};

// Starts from -1, which count(*) cannot return, so a failed query cannot pass for an expected 0.
std::int64_t count(sqlite::Pool& pool, const std::string& sql) {
  std::int64_t n = -1;
  auto r = pool.QueryRow(kCtx, sql).Scan(n);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
  return n;
}

// SQLite's default text order is by bytes, the same as std::sort on strings, so the result can be
// compared with a sorted list of names.
std::vector<std::string> recorded(sqlite::Pool& pool) {
  std::vector<std::string> out;
  auto rows = pool.Query(kCtx, "SELECT name FROM schema_migrations ORDER BY name");
  EXPECT_TRUE(rows);
  while (rows->Next()) {
    std::string s;
    EXPECT_TRUE(rows->Scan(s));
    out.push_back(s);
  }
  return out;
}

TEST(Migrate, FreshDatabaseGetsEveryKeyOnceAndHooksRunFirst) {
  TempDir dir;
  auto pool = open_pool(dir.file("db.sqlite"));
  ASSERT_TRUE(pool);
  int hook_calls = 0;
  // Stays -1 if the hook never ran or its query failed, which keeps that apart from a true count
  // of 0.
  std::int64_t tables_at_hook = -1;
  std::vector<Hook> hooks{[&](const Context& ctx) -> Result<void> {
    ++hook_calls;
    return pool->QueryRow(ctx, "SELECT count(*) FROM sqlite_master WHERE type='table'").Scan(tables_at_hook);
  }};
  PoolWriter w(*pool);
  auto schema = Embedded(codemig::Routines());
  ASSERT_TRUE(Migrate(kCtx, w, hooks, schema));
  EXPECT_EQ(hook_calls, 1);
  // Zero tables shows that not even schema_migrations is created before the hooks.
  EXPECT_EQ(tables_at_hook, 0);

  auto names = Names(schema);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "sqlite/0001_baseline");
  auto got = recorded(*pool);
  auto want = names;
  // Names puts the baseline first and follows file order, while recorded sorts by name, so a
  // sorted copy is compared. Equality rules out both missing and extra keys.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // Same numbers are all applied, in byte order of the full name.
  auto pos = [&](const std::string& k) { return std::find(names.begin(), names.end(), k) - names.begin(); };
  // Files are sorted with their suffix on: after the shared "sqlite/0026_team_v5" comes '.' (0x2E)
  // in one path and '_' (0x5F) in the other, so the shorter name goes first.
  EXPECT_LT(pos("sqlite/0026_team_v5"), pos("sqlite/0026_team_v5_parallel"));
  EXPECT_LT(pos("sqlite/0026_plan_talking"), pos("sqlite/0026_team_v5"));
}

// A fresh database has no progress to keep between units: the whole schema,
// code migrations included, commits as one transaction. An upgrade still
// commits unit by unit.
TEST(Migrate, FreshDatabaseCommitsOnceUpgradeUnitByUnit) {
  TempDir dir;
  auto pool = open_pool(dir.file("db.sqlite"));
  ASSERT_TRUE(pool);
  auto schema = Embedded(codemig::Routines());
  CountingWriter fresh(*pool);
  ASSERT_TRUE(Migrate(kCtx, fresh, {}, schema));
  // The units, code migrations included, write through TxWriter inside the one outer transaction,
  // so only that one is counted.
  EXPECT_EQ(fresh.writes, 1);
  EXPECT_EQ(recorded(*pool).size(), Names(schema).size());

  // The bookkeeping table exists by now, so these two files take the unit-by-unit path: 1 + 2 = 3
  // write transactions.
  schema.files.push_back(File{"sqlite/9998_later_a.sql", "CREATE TABLE later_a(x INTEGER);"});
  schema.files.push_back(File{"sqlite/9999_later_b.sql", "CREATE TABLE later_b(x INTEGER);"});
  CountingWriter upgrade(*pool);
  ASSERT_TRUE(Migrate(kCtx, upgrade, {}, schema));
  EXPECT_EQ(upgrade.writes, 3);  // the pending test's transaction, then one per file
  EXPECT_EQ(recorded(*pool).size(), Names(schema).size());
}

TEST(Migrate, CurrentDatabaseIsNotWrittenAndHooksDoNotRun) {
  TempDir dir;
  auto pool = open_pool(dir.file("db.sqlite"));
  ASSERT_TRUE(pool);
  PoolWriter w(*pool);
  ASSERT_TRUE(Migrate(kCtx, w, {}, Embedded(codemig::Routines())));
  // A newer build's rows do not make the database pending.
  ASSERT_TRUE(pool->Exec(kCtx, "INSERT INTO schema_migrations(name) VALUES('sqlite/9999_from_the_future')"));

  // Created after the setup above, so only the second Migrate call is measured.
  CountingWriter counting(*pool);
  int hook_calls = 0;
  std::vector<Hook> hooks{[&](const Context&) -> Result<void> {
    ++hook_calls;
    return {};
  }};
  ASSERT_TRUE(Migrate(kCtx, counting, hooks, Embedded(codemig::Routines())));
  EXPECT_EQ(hook_calls, 0);
  EXPECT_EQ(counting.writes, 0);
  EXPECT_EQ(counting.writing_queries, 0);
}

TEST(Migrate, HookFailureLeavesTheDatabaseUntouched) {
  TempDir dir;
  auto pool = open_pool(dir.file("db.sqlite"));
  ASSERT_TRUE(pool);
  PoolWriter w(*pool);
  std::vector<Hook> hooks{[](const Context&) -> Result<void> { return fail(Error("backup refused")); }};
  auto r = Migrate(kCtx, w, hooks, Embedded(codemig::Routines()));
  ASSERT_FALSE(r);
  // An exact match, not a search, because a hook's error is returned without any prefix.
  EXPECT_EQ(r.error().message(), "backup refused");
  // Counts schema objects of every type, so an index or trigger left behind would show up too.
  EXPECT_EQ(count(*pool, "SELECT count(*) FROM sqlite_master"), 0);
}

TEST(Migrate, FailingMigrationKeepsEarlierOnesAndTheNextStartResumes) {
  TempDir dir;
  auto pool = open_pool(dir.file("db.sqlite"));
  ASSERT_TRUE(pool);
  PoolWriter w(*pool);

  // A broken file in the middle of the real set.
  auto schema = Embedded(codemig::Routines());
  const std::string broken_path = "sqlite/0030_zz_broken.sql";
  // The first statement succeeds before the second fails, which gives the rollback a table to
  // undo. File holds only views, so this string and the path must outlive the schema's use.
  std::string broken_text = "CREATE TABLE broken_probe(x INTEGER); INSERT INTO no_such_table VALUES (1);";
  schema.files.push_back(File{broken_path, broken_text});
  // The runner follows vector order, so the file has to be sorted into place: after
  // 0030_brand_projects ('b' before 'z') and before 0031_instagram.
  std::sort(schema.files.begin(), schema.files.end(), [](const File& a, const File& b) { return a.path < b.path; });

  int hook_calls = 0;
  std::vector<Hook> hooks{[&](const Context&) -> Result<void> {
    ++hook_calls;
    return {};
  }};
  // The database is fresh, so the broken file fails twice: first in the single transaction, which
  // is rolled back whole, then in the unit-by-unit run, whose error is the one returned.
  auto r = Migrate(kCtx, w, hooks, schema);
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(r.error().message().rfind("migration sqlite/0030_zz_broken.sql: ", 0), 0u) << r.error().message();

  auto got = recorded(*pool);
  auto has = [&](const std::string& k) { return std::find(got.begin(), got.end(), k) != got.end(); };
  EXPECT_TRUE(has("sqlite/0001_baseline"));
  EXPECT_TRUE(has("sqlite/0030_brand_projects"));
  EXPECT_FALSE(has("sqlite/0030_zz_broken"));
  // The run stops at the first failure, so later files are not attempted.
  EXPECT_FALSE(has("sqlite/0031_instagram"));
  // The failed unit rolled back as a whole.
  EXPECT_EQ(count(*pool, "SELECT count(*) FROM sqlite_master WHERE name='broken_probe'"), 0);

  // The next start, with the file repaired, runs the hooks again and resumes there.
  std::string fixed_text = "CREATE TABLE broken_probe(x INTEGER);";
  for (auto& f : schema.files) {
    if (f.path == broken_path) f.text = fixed_text;
  }
  ASSERT_TRUE(Migrate(kCtx, w, hooks, schema));
  // One call per Migrate, although the first Migrate tried both paths.
  EXPECT_EQ(hook_calls, 2);
  got = recorded(*pool);
  EXPECT_EQ(got.size(), Names(schema).size());
  EXPECT_EQ(count(*pool, "SELECT count(*) FROM sqlite_master WHERE name='broken_probe'"), 1);
}

TEST(Migrate, LowerNumberedFileAddedLaterIsApplied) {
  TempDir dir;
  auto pool = open_pool(dir.file("db.sqlite"));
  ASSERT_TRUE(pool);
  PoolWriter w(*pool);
  ASSERT_TRUE(Migrate(kCtx, w, {}, Embedded(codemig::Routines())));

  // Pending is decided key by key, not by the highest recorded number, so 0002 is still applied
  // after the higher ones have been recorded.
  auto schema = Embedded(codemig::Routines());
  schema.files.insert(schema.files.begin(), File{"sqlite/0002_late_arrival.sql", "CREATE TABLE late_arrival(x);"});
  std::sort(schema.files.begin(), schema.files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  ASSERT_TRUE(Migrate(kCtx, w, {}, schema));
  EXPECT_EQ(count(*pool, "SELECT count(*) FROM schema_migrations WHERE name='sqlite/0002_late_arrival'"), 1);
  EXPECT_EQ(count(*pool, "SELECT count(*) FROM sqlite_master WHERE name='late_arrival'"), 1);
}

TEST(Migrate, CodeMigrationGetsItsTextAndRecordsItself) {
  TempDir dir;
  auto pool = open_pool(dir.file("db.sqlite"));
  ASSERT_TRUE(pool);
  PoolWriter w(*pool);
  // The real backfill routine, and the reindex's file replaced by a stand-in.
  auto schema = Embedded();
  // With this routine in place, 0003 is the only key left that can be refused for lack of one.
  schema.code[std::string(kMemoryIncrementalKey)] = codemig::Routines().at(std::string(kMemoryIncrementalKey));
  for (auto& f : schema.files) {
    if (f.path == "sqlite/0003_search_terms.sql") f.text = "-- batched elsewhere";
  }

  // Without a routine the file is refused rather than recorded as done.
  auto r = Migrate(kCtx, w, {}, schema);
  // The refusal records nothing for 0003, so the key is still pending for the second Migrate
  // below.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no code migration routine"), std::string::npos);

  std::string seen;
  schema.code[std::string(kSearchTermsKey)] = [&](const Context& ctx, Writer& db, std::string_view sql) -> Result<void> {
    seen = sql;
    return db.Write(ctx, [&](sqlite::Tx& tx) -> Result<void> {
      // The runner leaves recording to the routine; without this insert the final count would be
      // one short.
      auto ins = tx.Exec(ctx, "INSERT OR IGNORE INTO schema_migrations(name) VALUES($1)", {kSearchTermsKey});
      if (!ins) return fail(ins.error());
      return {};
    });
  };
  // The refused run has already committed the baseline, so this one resumes unit by unit and hands
  // the routine the real Writer.
  ASSERT_TRUE(Migrate(kCtx, w, {}, schema));
  EXPECT_EQ(seen, "-- batched elsewhere");
  EXPECT_EQ(recorded(*pool).size(), Names(schema).size());
}

}  // namespace
}  // namespace morvalix::store::db::sqliteschema
