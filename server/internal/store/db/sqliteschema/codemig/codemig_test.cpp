#include "server/internal/store/db/sqliteschema/codemig/codemig.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/store/db/sqliteschema/testdb.h"

namespace morvalix::store::db::sqliteschema::codemig {
namespace {

const Context kCtx = Context::Background();
inline constexpr Sentinel ErrCrash{"simulated crash"};

// Watches the routine's transactions: after each committed one it notes the
// progress of the memories table, and it can make one transaction do its
// work and then roll back, as a process killed before the commit would.
class WatchingWriter final : public Writer {
 public:
  WatchingWriter(sqlite::Pool& pool, std::string progress_sql) : pool_(pool), progress_sql_(std::move(progress_sql)) {}
  using Writer::Query;
  Result<sqlite::Rows> Query(const Context& ctx, std::string_view sql, sqlite::Args args) override {
    return pool_.Query(ctx, sql, args);
  }
  Result<void> Write(const Context& ctx, const std::function<Result<void>(sqlite::Tx&)>& fn) override {
    ++writes;
    auto r = pool_.Write(ctx, [&](sqlite::Tx& tx) -> Result<void> {
      if (auto f = fn(tx); !f) return f;
      if (writes == crash_at) return fail(ErrCrash);
      return {};
    });
    if (!r) return r;
    std::int64_t after = -1;
    if (pool_.QueryRow(ctx, progress_sql_).Scan(after) && (progress.empty() || progress.back() != after)) {
      progress.push_back(after);
    }
    return {};
  }

  int writes = 0;
  int crash_at = 0;  // 0 = never
  std::vector<std::int64_t> progress;

 private:
  sqlite::Pool& pool_;
  std::string progress_sql_;
};

// The embedded schema up to (not including) the given migration.
Schema schema_before(std::string_view path) {
  Schema s = Embedded(Routines());
  std::erase_if(s.files, [&](const File& f) { return f.path.starts_with("sqlite/") && f.path >= path; });
  return s;
}

std::string file_text(std::string_view path) {
  for (const auto& f : EmbeddedFiles()) {
    if (f.path == path) return std::string(f.text);
  }
  ADD_FAILURE() << "no embedded file " << path;
  return "";
}

class CodeMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = testing::open_pool(dir_.file("db.sqlite"));
    ASSERT_TRUE(pool_);
  }
  void TearDown() override {
    if (pool_) pool_->Close();
  }
  void migrate(const Schema& s) {
    PoolWriter w(*pool_);
    auto r = Migrate(kCtx, w, {}, s);
    ASSERT_TRUE(r) << r.error().message();
  }
  void exec(const std::string& sql) {
    auto r = pool_->Exec(kCtx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  std::int64_t num(const std::string& sql) {
    std::int64_t n = -1;
    auto r = pool_->QueryRow(kCtx, sql).Scan(n);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return n;
  }
  // `n` memories numbered from 1, then every seventh one deleted, so rowids have gaps.
  void memories_with_gaps(int n, int keep) {
    exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<" + std::to_string(n) +
         ") INSERT INTO memories(id,scope,kind,text) SELECT printf('m%05d',i),'global','fact',"
         "'Running migrations number ' || i FROM k");
    exec("DELETE FROM memories WHERE rowid % 7 = 0 AND rowid <= " + std::to_string((n - keep) * 7));
    ASSERT_EQ(num("SELECT count(*) FROM memories"), keep);
  }
  // Changes made by the writer connection so far.
  std::int64_t writer_changes() {
    std::int64_t n = -1;
    auto r = pool_->Write(kCtx, [&](sqlite::Tx& tx) { return tx.QueryRow(kCtx, "SELECT total_changes()").Scan(n); });
    EXPECT_TRUE(r);
    return n;
  }
  // The rowid of the n-th memory in rowid order.
  std::int64_t nth_rowid(int n) {
    return num("SELECT rowid FROM memories ORDER BY rowid LIMIT 1 OFFSET " + std::to_string(n - 1));
  }

  testing::TempDir dir_;
  std::unique_ptr<sqlite::Pool> pool_;
};

TEST_F(CodeMigrationTest, EmptyDatabaseCompletesBothAndLeavesNoProgress) {
  migrate(Embedded(Routines()));
  EXPECT_EQ(num("SELECT count(*) FROM schema_migrations WHERE name IN ('sqlite/0003_search_terms','sqlite/0004_memory_incremental')"),
            2);
  EXPECT_EQ(num("SELECT count(*) FROM sqlite_master WHERE name IN ('search_reindex_progress','memory_incremental_progress')"),
            0);
  EXPECT_EQ(num("SELECT count(*) FROM schema_migrations"), static_cast<std::int64_t>(Names().size()));
}

TEST_F(CodeMigrationTest, ReindexRunsInBatchesOf200AcrossGaps) {
  migrate(schema_before("sqlite/0003"));
  memories_with_gaps(500, 450);
  exec("INSERT INTO projects(id,name) VALUES('p','P')");
  exec("INSERT INTO threads(id,project_id,provider) VALUES('t','p','claude')");
  exec("INSERT INTO runs(id,thread_id,client_request_id,provider) VALUES('r','t','c','claude')");
  exec("INSERT INTO run_texts(run_id,thread_id,project_id,user_text,assistant_text,created_at) "
       "VALUES('r','t','p','How do I run migrations','Use the runner','2026-01-01T00:00:00.000000Z')");
  exec("INSERT INTO memory_tombstones(scope_key,text_hash,tokens) VALUES('','h','zeta Alpha alpha')");
  const auto events = num("SELECT count(*) FROM events");

  WatchingWriter w(*pool_, "SELECT after_row FROM search_reindex_progress WHERE name='memories'");
  auto r = reindex::Run(kCtx, w, file_text("sqlite/0003_search_terms.sql"));
  ASSERT_TRUE(r) << r.error().message();

  // Batches of the 200th, 400th and 450th existing row, then one that finds nothing.
  EXPECT_EQ(w.progress, (std::vector<std::int64_t>{0, nth_rowid(200), nth_rowid(400), nth_rowid(450)}));
  // prepare, 4 memories batches, 2 for run_texts, 1 for plan_notes, 2 for tombstones, finish.
  EXPECT_EQ(w.writes, 1 + 4 + 2 + 1 + 2 + 1);

  EXPECT_EQ(num("SELECT count(*) FROM memories_fts f JOIN memories m ON m.id=f.id WHERE f.body=fts_body(m.text) "
                "AND f.stems=fts_stems(m.text) AND f.technical=fts_technical(m.text)"),
            450);
  EXPECT_EQ(num("SELECT count(*) FROM memories_fts"), 450);
  EXPECT_EQ(num("SELECT count(*) FROM memories_fts WHERE memories_fts MATCH 'body:migrations'"), 450);
  EXPECT_EQ(num("SELECT count(*) FROM run_texts_fts WHERE id='r' AND stems=fts_stems('How do I run migrations Use the runner')"),
            1);
  EXPECT_EQ(num("SELECT count(*) FROM memory_tombstones WHERE tokens='alpha zeta'"), 1);
  EXPECT_EQ(num("SELECT count(*) FROM memories WHERE tokens IS NOT fts_tokens(text)"), 0);
  // The rewrites left no revisions or change events, and the triggers are live again.
  EXPECT_EQ(num("SELECT count(*) FROM events"), events);
  EXPECT_EQ(num("SELECT count(*) FROM memory_revisions"), 0);
  EXPECT_EQ(num("SELECT applying FROM write_context"), 0);
  EXPECT_EQ(num("SELECT count(*) FROM schema_migrations WHERE name='sqlite/0003_search_terms'"), 1);
  EXPECT_EQ(num("SELECT count(*) FROM sqlite_master WHERE name='search_reindex_progress'"), 0);

  // Again after completion: nothing changes.
  const auto changes = writer_changes();
  WatchingWriter again(*pool_, "SELECT 0");
  ASSERT_TRUE(reindex::Run(kCtx, again, file_text("sqlite/0003_search_terms.sql")));
  EXPECT_EQ(num("SELECT count(*) FROM memories_fts"), 450);
  EXPECT_EQ(num("SELECT count(*) FROM sqlite_master WHERE name='search_reindex_progress'"), 0);
  EXPECT_EQ(writer_changes(), changes);

  // The rest of the schema follows.
  migrate(Embedded(Routines()));
  EXPECT_EQ(num("SELECT count(*) FROM memory_link_pending"), 450);
}

TEST_F(CodeMigrationTest, InterruptedReindexResumesWithoutRedoingBatches) {
  migrate(schema_before("sqlite/0003"));
  memories_with_gaps(500, 450);

  // Prepare and two batches commit; the third batch is lost before its commit.
  WatchingWriter w(*pool_, "SELECT after_row FROM search_reindex_progress WHERE name='memories'");
  w.crash_at = 4;
  auto r = reindex::Run(kCtx, w, file_text("sqlite/0003_search_terms.sql"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCrash)) << r.error().message();
  EXPECT_EQ(num("SELECT after_row FROM search_reindex_progress WHERE name='memories'"), nth_rowid(400));
  EXPECT_EQ(num("SELECT count(*) FROM memories_fts"), 400);
  EXPECT_EQ(num("SELECT count(*) FROM schema_migrations WHERE name='sqlite/0003_search_terms'"), 0);

  // The next start through the runner: the file is not executed again (it
  // would empty the full-text table and reset the progress), only the last
  // batch of memories is done.
  const auto first_row = num("SELECT rowid FROM memories_fts ORDER BY rowid LIMIT 1");
  WatchingWriter resumed(*pool_, "SELECT after_row FROM search_reindex_progress WHERE name='memories'");
  Schema s = schema_before("sqlite/0004");
  s.code[std::string(kSearchTermsKey)] = [&](const Context& ctx, Writer&, std::string_view sql) {
    return reindex::Run(ctx, resumed, sql);
  };
  migrate(s);
  EXPECT_EQ(resumed.progress, (std::vector<std::int64_t>{nth_rowid(400), nth_rowid(450)}));
  // prepare (skipped), the last memories batch and its end, run texts, plan
  // notes, the tombstones the deletions left (one batch and its end), finish.
  EXPECT_EQ(resumed.writes, 1 + 2 + 1 + 1 + 2 + 1);
  EXPECT_EQ(num("SELECT rowid FROM memories_fts ORDER BY rowid LIMIT 1"), first_row);
  EXPECT_EQ(num("SELECT count(*) FROM memories_fts"), 450);
  EXPECT_EQ(num("SELECT count(DISTINCT id) FROM memories_fts"), 450);
  EXPECT_EQ(num("SELECT count(*) FROM sqlite_master WHERE name='search_reindex_progress'"), 0);
}

TEST_F(CodeMigrationTest, BackfillQueuesEveryMemoryAndFillsItsWords) {
  migrate(schema_before("sqlite/0004"));
  memories_with_gaps(320, 300);
  // Punctuation only: no words, but still queued.
  exec("INSERT INTO memories(id,scope,kind,text) VALUES('zz-empty','global','fact','!!! ---')");

  WatchingWriter w(*pool_, "SELECT after_row FROM memory_incremental_progress");
  auto r = incremental::Run(kCtx, w, file_text("sqlite/0004_memory_incremental.sql"));
  ASSERT_TRUE(r) << r.error().message();
  // prepare, batches of 128, 128 and 45, then the batch that records the key.
  EXPECT_EQ(w.writes, 1 + 3 + 1);
  EXPECT_EQ(w.progress, (std::vector<std::int64_t>{0, nth_rowid(128), nth_rowid(256), nth_rowid(301)}));

  EXPECT_EQ(num("SELECT count(*) FROM memory_link_pending"), 301);
  EXPECT_EQ(num("SELECT count(*) FROM memory_tokens WHERE memory_id='zz-empty'"), 0);
  EXPECT_EQ(num("SELECT count(*) FROM memory_tokens WHERE memory_id='m00001'"), 4);
  EXPECT_EQ(num("SELECT count(DISTINCT memory_id) FROM memory_tokens"), 300);
  EXPECT_EQ(num("SELECT count(*) FROM memory_tokens WHERE token='migrations'"), 300);
  EXPECT_EQ(num("SELECT count(*) FROM schema_migrations WHERE name='sqlite/0004_memory_incremental'"), 1);
  EXPECT_EQ(num("SELECT count(*) FROM sqlite_master WHERE name='memory_incremental_progress'"), 0);
  EXPECT_EQ(num("SELECT version FROM memory_link_epoch"), 0);

  // A repeated run changes nothing.
  const auto changes = writer_changes();
  ASSERT_TRUE(incremental::Run(kCtx, w, file_text("sqlite/0004_memory_incremental.sql")));
  EXPECT_EQ(writer_changes(), changes);
}

}  // namespace
}  // namespace morvalix::store::db::sqliteschema::codemig
