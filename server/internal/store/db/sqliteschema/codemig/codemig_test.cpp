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
  // Each full-text row has its source row's rowid.
  EXPECT_EQ(num("SELECT count(*) FROM memories_fts f JOIN memories m ON m.rowid=f.rowid AND m.id=f.id"), 450);
  EXPECT_EQ(num("SELECT count(*) FROM run_texts_fts f JOIN run_texts t ON t.rowid=f.rowid AND t.run_id=f.id"), 1);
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

TEST_F(CodeMigrationTest, ARepeatedReindexBatchGivesTheSameRows) {
  migrate(schema_before("sqlite/0003"));
  memories_with_gaps(500, 450);
  WatchingWriter w(*pool_, "SELECT after_row FROM search_reindex_progress WHERE name='memories'");
  w.crash_at = 4;
  ASSERT_FALSE(reindex::Run(kCtx, w, file_text("sqlite/0003_search_terms.sql")));
  ASSERT_EQ(num("SELECT count(*) FROM memories_fts"), 400);
  // The second batch's progress is lost: the resumed reindex does it again.
  exec("UPDATE search_reindex_progress SET after_row=" + std::to_string(nth_rowid(200)) + " WHERE name='memories'");
  WatchingWriter resumed(*pool_, "SELECT after_row FROM search_reindex_progress WHERE name='memories'");
  Schema s = schema_before("sqlite/0004");
  s.code[std::string(kSearchTermsKey)] = [&](const Context& ctx, Writer&, std::string_view sql) {
    return reindex::Run(ctx, resumed, sql);
  };
  migrate(s);
  EXPECT_EQ(resumed.progress, (std::vector<std::int64_t>{nth_rowid(200), nth_rowid(400), nth_rowid(450)}));
  EXPECT_EQ(num("SELECT count(*) FROM memories_fts"), 450);
  EXPECT_EQ(num("SELECT count(DISTINCT id) FROM memories_fts"), 450);
  EXPECT_EQ(num("SELECT count(*) FROM memories_fts f JOIN memories m ON m.rowid=f.rowid AND m.id=f.id"), 450);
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

// The data work of the later memory migrations on a database that holds
// records from before them.
TEST_F(CodeMigrationTest, UpgradeCarriesExistingRecordsForward) {
  migrate(schema_before("sqlite/0007"));
  for (const char* s : {
           "INSERT INTO projects(id,name) VALUES('p','P')",
           "INSERT INTO threads(id,project_id,provider) VALUES('t','p','claude')",
           "INSERT INTO runs(id,thread_id,client_request_id,provider) VALUES('r-old','t','c1','claude')",
           "INSERT INTO runs(id,thread_id,client_request_id,provider) VALUES('r-new','t','c2','claude')",
           "INSERT INTO runs(id,thread_id,client_request_id,provider,actor_role) VALUES('r-team','t','c3','claude','developer')",
           "INSERT INTO run_texts(run_id,thread_id,project_id,user_text,assistant_text,created_at) VALUES"
           "('r-old','t','p','u','a','2026-01-01T00:00:00.000000Z'),"
           "('r-new','t','p','u','a','2026-03-01T00:00:00.000000Z'),"
           "('r-team','t','p','u','a','2026-01-01T00:00:00.000000Z')",
           "INSERT INTO memory_state(thread_id,marker) VALUES('t','2026-02-01T00:00:00.000000Z')",
           "INSERT INTO memories(id,scope,project_id,kind,text,status,origin,file_state,missing_checks) VALUES"
           "('m-arch','project','p','fact','archived in error','archived','auto','missing',3),"
           "('m-user','project','p','fact','archived by the user','archived','user','missing',3),"
           "('m-miss','project','p','fact','still live','verified','auto','missing',1)",
           "INSERT INTO memory_file_fingerprints(memory_id,project_id,path,revision,digest) VALUES"
           "('m-miss','p','gone.txt',1,''),('m-miss','p','src',1,'scope')",
       }) {
    exec(s);
  }
  migrate(Embedded(Routines()));

  // Chat runs the old marker covered count as captured; team runs and later ones do not.
  EXPECT_EQ(num("SELECT count(*) FROM memory_capture_processed"), 1);
  EXPECT_EQ(num("SELECT count(*) FROM memory_capture_processed WHERE run_id='r-old'"), 1);
  // Records the file check archived in error come back, with a change event.
  EXPECT_EQ(num("SELECT count(*) FROM memories WHERE id='m-arch' AND status='auto' AND file_state='' AND missing_checks=0"), 1);
  EXPECT_EQ(num("SELECT count(*) FROM events WHERE type='memory.changed' AND envelope->>'$.payload.memory_id'='m-arch' "
                "AND envelope->>'$.payload.op'='restored'"),
            1);
  EXPECT_EQ(num("SELECT count(*) FROM memories WHERE id='m-user' AND status='archived' AND file_state=''"), 1);
  EXPECT_EQ(num("SELECT count(*) FROM memories WHERE file_state='missing'"), 0);
  EXPECT_EQ(num("SELECT count(*) FROM memory_file_fingerprints WHERE memory_id='m-miss'"), 1);
  // Consolidation starts with one generation per project, raised by the restore.
  EXPECT_EQ(num("SELECT version FROM memory_consolidation_dirty WHERE project_id='p'"), 2);
  // Every record is in the word table and queued for link repair.
  EXPECT_EQ(num("SELECT count(DISTINCT memory_id) FROM memory_tokens"), 3);
  EXPECT_EQ(num("SELECT count(*) FROM memory_link_pending"), 3);
  EXPECT_EQ(num("SELECT count(*) FROM memories_fts WHERE memories_fts MATCH 'error'"), 1);
}

// A consolidation day stays reserved only by a batch of that project on that day.
TEST_F(CodeMigrationTest, ConsolidationDaysWithoutABatchAreReleased) {
  migrate(schema_before("sqlite/0013"));
  for (const char* s : {
           "INSERT INTO projects(id,name) VALUES('p1','P1'),('p2','P2'),('p3','P3')",
           "INSERT INTO memory_consolidations(id,project_id,at) VALUES('b1','p1','2026-01-02T10:00:00.000000Z'),"
           "('b2','p2','2026-01-01T23:00:00.000000Z'),('b3','p1','2026-01-03T10:00:00.000000Z')",
           "INSERT INTO memory_consolidation_state(project_id,day) VALUES('p1','2026-01-02'),('p2','2026-01-02'),"
           "('p3','2026-01-02')",
       }) {
    exec(s);
  }
  migrate(Embedded(Routines()));
  EXPECT_EQ(num("SELECT count(*) FROM memory_consolidation_state WHERE project_id='p1' AND day='2026-01-02'"), 1);
  EXPECT_EQ(num("SELECT count(*) FROM memory_consolidation_state WHERE day=''"), 2);
  EXPECT_EQ(num("SELECT count(*) FROM memory_consolidation_state WHERE error='' AND attempts=0 AND retry_day='' "
                "AND retry_at IS NULL"),
            3);
}

// Every trigger the memory system relies on is present in the final schema.
TEST_F(CodeMigrationTest, FinalSchemaHasEveryMemoryTrigger) {
  migrate(Embedded(Routines()));
  const std::vector<std::string> names = {
      "memories_fts_insert", "memories_fts_update", "memories_fts_delete", "run_texts_fts_insert",
      "run_texts_fts_update", "run_texts_fts_delete", "plan_notes_fts_insert", "plan_notes_fts_update",
      "plan_notes_fts_delete", "memory_capture_fts_insert", "memory_capture_fts_update", "memory_capture_fts_delete",
      "terminal_history_fts_insert", "terminal_history_fts_update", "terminal_history_fts_delete",
      "memory_secret_insert", "memory_secret_update", "memory_key_secret_insert", "memory_key_secret_update",
      "memory_revision_secret", "memory_protect_update", "memory_protect_delete", "memory_revision_changed",
      "memory_changed_insert", "memory_changed_delete", "memory_use_count", "memory_accepted_uses", "memory_real_use",
      "memory_retired_turn_usage", "memory_context_compacted", "memory_user_deleted", "memory_history_user_deleted",
      "memory_key_queue_insert", "memory_key_queue_update", "memory_tokens_insert", "memory_tokens_update",
      "memory_pending_insert", "memory_pending_delete", "memory_pending_update", "memory_keys_pending",
      "memory_links_changed_insert", "memory_links_changed_delete", "memory_links_changed_update",
      "memory_consolidation_insert", "memory_consolidation_delete", "memory_consolidation_changed",
      "memory_text_key_insert", "memory_text_key_update",
  };
  ASSERT_EQ(names.size(), 48u);
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "'" : ",'") + n + "'";
  EXPECT_EQ(num("SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name IN (" + list + ")"), 48);
  // The full-text tables have their final columns.
  EXPECT_EQ(num("SELECT count(*) FROM pragma_table_info('memories_fts')"), 5);
  EXPECT_EQ(num("SELECT count(*) FROM pragma_table_info('run_texts_fts')"), 4);
  EXPECT_EQ(num("SELECT count(*) FROM pragma_table_xinfo('memories')"), 35);
}

}  // namespace
}  // namespace morvalix::store::db::sqliteschema::codemig
