#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "server/internal/store/db/sqliteschema/codemig/codemig.h"
#include "server/internal/store/db/sqliteschema/codemig/common.h"

namespace morvalix::store::db::sqliteschema::codemig::reindex {
namespace {

constexpr std::string_view kProgressTable = "search_reindex_progress";

// How one table is reindexed. The rewrite assigns each row its own rowid: it
// changes no value but makes the engine recompute the stored tokens column
// with the current fts_tokens, and it names none of the columns the
// full-text triggers watch. Tombstones keep tokens as plain text, which is
// passed through fts_tokens again; they have no full-text table.
struct Table {
  std::string_view name;
  std::string_view rewrite;
  std::string_view fts;   // "" = none
  std::string_view key;   // the row key written to the full-text id
  std::string_view text;  // the indexed text
};

constexpr std::array<Table, 4> kTables{{
    {"memories", "UPDATE memories SET rowid=rowid WHERE rowid>$1 AND rowid<=$2", "memories_fts", "id", "text"},
    {"run_texts", "UPDATE run_texts SET rowid=rowid WHERE rowid>$1 AND rowid<=$2", "run_texts_fts", "run_id",
     "user_text || ' ' || assistant_text"},
    {"plan_notes", "UPDATE plan_notes SET rowid=rowid WHERE rowid>$1 AND rowid<=$2", "plan_notes_fts", "id",
     "title || ' ' || summary"},
    {"memory_tombstones", "UPDATE memory_tombstones SET tokens=fts_tokens(tokens) WHERE rowid>$1 AND rowid<=$2", "",
     "", ""},
}};

Result<void> prepare(const Context& ctx, Writer& db, std::string_view sql) {
  return db.Write(ctx, [&](sqlite::Tx& tx) -> Result<void> {
    auto done = detail::key_recorded(ctx, tx, kSearchTermsKey);
    if (!done) return fail(done.error());
    if (*done) return {};
    // An earlier start got past this step and was interrupted in the batches.
    auto started = detail::table_exists(ctx, tx, kProgressTable);
    if (!started) return fail(started.error());
    if (*started) return {};
    auto r = tx.Exec(ctx, sql);
    if (!r) return fail(r.error());
    return {};
  });
}

Result<void> exec(const Context& ctx, sqlite::Tx& tx, std::string_view sql, std::int64_t after, std::int64_t upto) {
  auto r = tx.Exec(ctx, sql, {after, upto});
  if (!r) return fail(r.error());
  return {};
}

// One batch of one table in its own transaction; true when the table is done.
Result<bool> batch(const Context& ctx, Writer& db, const Table& t) {
  bool done = false;
  auto r = db.Write(ctx, [&](sqlite::Tx& tx) -> Result<void> {
    auto recorded = detail::key_recorded(ctx, tx, kSearchTermsKey);
    if (!recorded) return fail(recorded.error());
    if (*recorded) {
      done = true;
      return {};
    }
    std::int64_t after = 0;
    auto s = tx.QueryRow(ctx, "SELECT after_row FROM search_reindex_progress WHERE name=$1", {t.name}).Scan(after);
    if (!s) return fail(s.error().wrap(fmt::format("progress of {}", t.name)));
    auto upto = detail::next_upto(ctx, tx, t.name, after, kBatchRows);
    if (!upto) return fail(upto.error());
    if (*upto == after) {
      done = true;
      return {};
    }
    // Rewriting rows must not leave revisions and change events behind.
    if (auto e = tx.Exec(ctx, "UPDATE write_context SET applying=1"); !e) return fail(e.error());
    if (auto e = exec(ctx, tx, t.rewrite, after, *upto); !e) return e;
    if (!t.fts.empty()) {
      // Each full-text row takes its source row's rowid, so a batch's rows
      // are found by rowid range through the table's own key instead of a
      // scan of the unindexed id column: the reindex stays linear, and a
      // repeated batch deletes exactly what it inserts again.
      auto del = fmt::format("DELETE FROM {} WHERE rowid>$1 AND rowid<=$2", t.fts);
      if (auto e = exec(ctx, tx, del, after, *upto); !e) return e;
      auto ins = fmt::format(
          "INSERT INTO {0}(rowid,id,body,stems,technical) "
          "SELECT rowid,{1},fts_body({3}),fts_stems({3}),fts_technical({3}) "
          "FROM {2} WHERE rowid>$1 AND rowid<=$2",
          t.fts, t.key, t.name, t.text);
      if (auto e = exec(ctx, tx, ins, after, *upto); !e) return e;
    }
    if (auto e = tx.Exec(ctx, "UPDATE write_context SET applying=0"); !e) return fail(e.error());
    auto p = tx.Exec(ctx, "UPDATE search_reindex_progress SET after_row=$2 WHERE name=$1", {t.name, *upto});
    if (!p) return fail(p.error());
    return {};
  });
  if (!r) return fail(r.error());
  return done;
}

Result<void> finish(const Context& ctx, Writer& db) {
  return db.Write(ctx, [&](sqlite::Tx& tx) -> Result<void> {
    auto r = tx.Exec(ctx, "INSERT INTO schema_migrations(name) VALUES($1) ON CONFLICT DO NOTHING", {kSearchTermsKey});
    if (!r) return fail(r.error());
    r = tx.Exec(ctx, "DROP TABLE IF EXISTS search_reindex_progress");
    if (!r) return fail(r.error());
    return {};
  });
}

}  // namespace

Result<void> Run(const Context& ctx, Writer& db, std::string_view sql) {
  if (auto r = prepare(ctx, db, sql); !r) return fail(r.error().wrap("search reindex"));
  for (const auto& t : kTables) {
    for (;;) {
      auto done = batch(ctx, db, t);
      if (!done) return fail(done.error().wrap(fmt::format("search reindex {}", t.name)));
      if (*done) break;
    }
  }
  if (auto r = finish(ctx, db); !r) return fail(r.error().wrap("search reindex"));
  return {};
}

}  // namespace morvalix::store::db::sqliteschema::codemig::reindex
