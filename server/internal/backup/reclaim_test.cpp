/*
 * Runs the reclaimer against real database files in a temporary folder. make() builds a file with
 * a known number of free pages and opens the pool, the backup service and the reclaimer on it.
 * Tests then call Tick with a chosen time instead of sleeping, and compare page counts before and
 * after.
 */
#include "server/internal/backup/reclaim.h"

#include <gmock/gmock.h>

#include "common/log/log.h"
#include "server/internal/backup/testutil_test.h"

namespace morvalix::backup {
namespace {

using namespace std::chrono_literals;
using testing::Dir;
using testing::raw_exec;
using testing::raw_int;
const Context kCtx = Context::Background();

class ReclaimTest : public ::testing::Test {
 protected:
  // A file of about 1000 pages of 4096 bytes in the given auto_vacuum mode,
  // with `freed` pages on the free list.
  void make(int mode, int freed) {
    path = (dir.path / "db.sqlite").string();
    // auto_vacuum has to be set before the first table exists, or it would not take effect without
    // a VACUUM. Two 3000-byte blobs do not fit in one 4096-byte page, so each filler row takes a
    // page and deleting N rows frees about N pages.
    raw_exec(path, "PRAGMA page_size=4096; PRAGMA auto_vacuum=" + std::to_string(mode) +
                       "; CREATE TABLE runs(id TEXT, ended_at TEXT); CREATE TABLE filler(i INTEGER PRIMARY KEY, b BLOB);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                       "INSERT INTO filler SELECT i, randomblob(3000) FROM n;");
    if (freed > 0) raw_exec(path, "DELETE FROM filler WHERE i <= " + std::to_string(freed));
    auto p = store::db::sqlite::Pool::Open(kCtx, path);
    ASSERT_TRUE(p) << p.error().message();
    pool = std::move(*p);
    backups = std::make_unique<Service>(dir.path, path, Service::Options{});
    reclaimer = std::make_unique<Reclaimer>(ReclaimOptions{pool.get(), backups.get()});
  }
  void TearDown() override {
    // The pool may already be gone: the threshold test closes and resets it itself.
    if (pool) pool->Close();
  }
  std::int64_t pragma(const std::string& name) {
    std::int64_t v = -1;
    EXPECT_TRUE(pool->QueryRow(kCtx, "PRAGMA " + name).Scan(v));
    return v;
  }
  // Long after the last write.
  timefmt::Time quiet() { return timefmt::now() + 2min; }

  Dir dir;
  std::string path;
  std::unique_ptr<store::db::sqlite::Pool> pool;
  std::unique_ptr<Service> backups;
  std::unique_ptr<Reclaimer> reclaimer;
};

TEST_F(ReclaimTest, ThresholdsOfADatabaseWithoutAutoVacuum) {
  struct Case {
    int freed;
    bool changed;
    std::int64_t mode_after;
  };
  // In a file of about 1000 pages, 10 free pages stay below a quarter (40 against 1000) and 300
  // exceed it (1200). 300 pages are only about 1.2 MB, so the 64 MiB rule plays no part. Mode 2
  // afterwards shows that the rebuild also switched the file to incremental.
  for (const auto& c : std::vector<Case>{{10, false, 0}, {300, true, 2}}) {
    Dir fresh;
    // make() always builds in dir.path, so the swap gives each case an empty folder; the swap at
    // the end of the loop undoes it once the pool is closed.
    std::swap(dir.path, fresh.path);
    make(0, c.freed);
    auto before = pragma("page_count");
    ASSERT_GT(pragma("freelist_count"), c.freed - 5);
    auto r = reclaimer->Tick(kCtx, quiet());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.changed) << c.freed;
    EXPECT_EQ(raw_int(path, "PRAGMA auto_vacuum"), c.mode_after) << c.freed;
    if (c.changed) {
      EXPECT_LT(pragma("page_count"), before);
      EXPECT_EQ(pragma("freelist_count"), 0);
    }
    pool->Close();
    pool.reset();
    std::swap(dir.path, fresh.path);
  }
}

// With one free page both size thresholds fail, so the change can only come from the mode 2 rule.
TEST_F(ReclaimTest, IncrementalModeReclaimsASinglePage) {
  make(2, 1);
  ASSERT_GE(pragma("freelist_count"), 1);
  auto r = reclaimer->Tick(kCtx, quiet());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(pragma("freelist_count"), 0);
}

TEST_F(ReclaimTest, NothingWhileBusyOrARunIsOpenOrASnapshotRuns) {
  make(2, 300);
  const auto free_before = pragma("freelist_count");
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });

  // Writes just happened: the pool is not idle.
  auto busy = reclaimer->Tick(kCtx, timefmt::now());
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);

  // A snapshot (or any backup step) holds the service lock.
  {
    auto held = backups->TryLock();
    ASSERT_TRUE(held.owns_lock());
    auto r = reclaimer->Tick(kCtx, quiet());
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  // An open run, however long the pool has been idle.
  ASSERT_TRUE(pool->Exec(kCtx, "INSERT INTO runs(id) VALUES ('r1')"));
  // The extra day rules out the idle check as the cause, leaving the open run.
  auto open = reclaimer->Tick(kCtx, quiet() + 24h);
  ASSERT_TRUE(open);
  EXPECT_FALSE(*open);
  // The sink refers to the local `lines`, and the successful tick below logs a line of its own, so
  // it is removed first.
  log::set_sink(nullptr);
  EXPECT_EQ(pragma("freelist_count"), free_before);
  EXPECT_THAT(lines, ::testing::IsEmpty());

  // Once the run has ended the same file is reclaimed, which shows that the earlier ticks were
  // held back by their conditions and not by a lack of free pages.
  ASSERT_TRUE(pool->Exec(kCtx, "UPDATE runs SET ended_at = now()"));
  auto done = reclaimer->Tick(kCtx, quiet());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(*done);
}

TEST_F(ReclaimTest, StartAndStop) {
  make(2, 0);
  threads::Workers ticks("test", 1, false);
  auto stop = StartReclaimer(kCtx, *pool, *backups, ticks);
  auto t0 = std::chrono::steady_clock::now();
  stop();
  // The default period is 60 s, so stopping within 3 s shows that stop() does not wait for the
  // next tick.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

}  // namespace
}  // namespace morvalix::backup
