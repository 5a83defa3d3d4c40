#include <cstdint>
#include <string_view>

#include "server/internal/store/db/sqliteschema/codemig/codemig.h"
#include "server/internal/store/db/sqliteschema/codemig/common.h"

namespace morvalix::store::db::sqliteschema::codemig::incremental {
namespace {

Result<void> prepare(const Context& ctx, Writer& db, std::string_view sql) {
  return db.Write(ctx, [&](sqlite::Tx& tx) -> Result<void> {
    auto done = detail::key_recorded(ctx, tx, kMemoryIncrementalKey);
    if (!done) return fail(done.error());
    if (*done) return {};
    auto started = detail::table_exists(ctx, tx, "memory_incremental_progress");
    if (!started) return fail(started.error());
    if (*started) return {};
    auto r = tx.Exec(ctx, sql);
    if (!r) return fail(r.error());
    return {};
  });
}

// The words of the stored tokens column (single spaces between them) become
// a JSON array: json_quote escapes the text, and a space is never part of an
// escape, so each space turns into a string boundary.
constexpr std::string_view kWords =
    "INSERT INTO memory_tokens(memory_id,token) "
    "SELECT m.id,w.value FROM memories m, "
    "json_each('[' || replace(json_quote(coalesce(m.tokens,'')),' ','\",\"') || ']') w "
    "WHERE m.rowid>$1 AND m.rowid<=$2 AND w.value<>'' "
    "ON CONFLICT DO NOTHING";
constexpr std::string_view kPending =
    "INSERT INTO memory_link_pending(memory_id) SELECT id FROM memories WHERE rowid>$1 AND rowid<=$2 "
    "ON CONFLICT DO NOTHING";

// One batch in its own transaction; true when the backfill is done. Its
// inserts touch only tables without memory triggers, so write_context stays.
Result<bool> batch(const Context& ctx, Writer& db) {
  bool done = false;
  auto r = db.Write(ctx, [&](sqlite::Tx& tx) -> Result<void> {
    auto recorded = detail::key_recorded(ctx, tx, kMemoryIncrementalKey);
    if (!recorded) return fail(recorded.error());
    if (*recorded) {
      done = true;
      return {};
    }
    std::int64_t after = 0;
    auto s = tx.QueryRow(ctx, "SELECT after_row FROM memory_incremental_progress WHERE singleton=1").Scan(after);
    if (!s) return fail(s.error().wrap("progress"));
    auto upto = detail::next_upto(ctx, tx, "memories", after, kBatchRows);
    if (!upto) return fail(upto.error());
    if (*upto == after) {
      auto e = tx.Exec(ctx, "INSERT INTO schema_migrations(name) VALUES($1) ON CONFLICT DO NOTHING",
                       {kMemoryIncrementalKey});
      if (!e) return fail(e.error());
      e = tx.Exec(ctx, "DROP TABLE memory_incremental_progress");
      if (!e) return fail(e.error());
      done = true;
      return {};
    }
    for (auto sql : {kWords, kPending}) {
      auto e = tx.Exec(ctx, sql, {after, *upto});
      if (!e) return fail(e.error());
    }
    auto e = tx.Exec(ctx, "UPDATE memory_incremental_progress SET after_row=$1 WHERE singleton=1", {*upto});
    if (!e) return fail(e.error());
    return {};
  });
  if (!r) return fail(r.error());
  return done;
}

}  // namespace

Result<void> Run(const Context& ctx, Writer& db, std::string_view sql) {
  if (auto r = prepare(ctx, db, sql); !r) return fail(r.error().wrap("memory backfill"));
  for (;;) {
    auto done = batch(ctx, db);
    if (!done) return fail(done.error().wrap("memory backfill"));
    if (*done) return {};
  }
}

}  // namespace morvalix::store::db::sqliteschema::codemig::incremental
