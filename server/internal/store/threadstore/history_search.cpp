#include <string>

#include "server/internal/store/threadstore/store.h"

namespace morvalix::store::threadstore {
namespace {

// $1 project, $2 query text, $3 team flag, $4 hit limit. The match sets are
// computed once; fts_any turns the text into quoted words joined by OR, so
// quotes, NEAR, "*" or ":" in the text are words like any other.
constexpr std::string_view kSearchHistory =
    "WITH chat AS MATERIALIZED (SELECT id AS run_id, bm25(run_texts_fts) AS score, "
    "snippet(run_texts_fts, 1, '', '', '…', 30) AS excerpt FROM run_texts_fts "
    "WHERE trim($2) <> '' AND run_texts_fts MATCH fts_any($2)), "
    "team AS MATERIALIZED (SELECT id AS run_id, bm25(memory_capture_fts) AS score, "
    "snippet(memory_capture_fts, 1, '', '', '…', 30) AS excerpt FROM memory_capture_fts "
    "WHERE $3 = 1 AND trim($2) <> '' AND memory_capture_fts MATCH fts_any($2)), "
    "cand AS ("
    "SELECT x.run_id, x.thread_id, x.created_at, x.user_text AS text, c.score, c.excerpt "
    "FROM run_texts x JOIN runs r ON r.id = x.run_id LEFT JOIN chat c ON c.run_id = x.run_id "
    "WHERE r.actor_role IS NULL AND (trim($2) = '' OR c.run_id IS NOT NULL) "
    "UNION ALL SELECT x.run_id, x.thread_id, x.created_at, "
    "CASE WHEN trim(m.user_text, ' ' || char(9, 10, 11, 12, 13)) = '' THEN m.assistant_text ELSE m.user_text END, "
    "tm.score, tm.excerpt "
    "FROM run_texts x JOIN runs r ON r.id = x.run_id JOIN memory_capture_texts m ON m.run_id = x.run_id "
    "LEFT JOIN team tm ON tm.run_id = x.run_id "
    "WHERE $3 = 1 AND r.actor_role IS NOT NULL "
    "AND trim(m.user_text || m.assistant_text, ' ' || char(9, 10, 11, 12, 13)) <> '' "
    "AND (trim($2) = '' OR tm.run_id IS NOT NULL)) "
    "SELECT c.run_id, c.thread_id, "
    "COALESCE(NULLIF(t.title, ''), NULLIF(substr((SELECT f.user_text FROM run_texts f JOIN runs fr ON fr.id = f.run_id "
    "WHERE f.thread_id = t.id AND fr.actor_role IS NULL ORDER BY f.created_at, f.run_id LIMIT 1), 1, 80), ''), "
    "NULLIF(substr(c.text, 1, 80), ''), p.name), "
    "CASE WHEN trim($2) = '' THEN substr(c.text, 1, 200) ELSE COALESCE(c.excerpt, '') END, c.created_at "
    "FROM cand c JOIN threads t ON t.id = c.thread_id JOIN projects p ON p.id = t.project_id AND p.removed_at IS NULL "
    "WHERE t.project_id = $1 ORDER BY COALESCE(c.score, 0), c.created_at DESC, c.run_id LIMIT $4";

}  // namespace

Result<std::vector<HistoryHit>> Store::search_history(const Context& ctx, const std::string& project_id,
                                                      const std::string& query, bool teams) {
  std::vector<HistoryHit> out;
  auto r = db_.Snapshot(ctx, [&](db::Querier& q) -> Result<void> {
    auto hits = db::CollectRows(q.Query(ctx, kSearchHistory, {project_id, query, teams, kHistoryHits}),
                                db::RowToStruct<HistoryHit>);
    if (!hits) return fail(hits.error());
    out = std::move(*hits);
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

Result<std::vector<HistoryHit>> Store::SearchHistory(const Context& ctx, const std::string& project_id,
                                                     const std::string& query) {
  return search_history(ctx, project_id, query, false);
}

Result<std::vector<HistoryHit>> Store::SearchHistoryIncludingTeams(const Context& ctx, const std::string& project_id,
                                                                   const std::string& query) {
  return search_history(ctx, project_id, query, true);
}

Result<std::vector<OperationHistory>> Store::SearchOperationHistory(const Context& ctx, const MemorySearchScope& scope,
                                                                    std::string_view text, std::int64_t limit) {
  return history::Search(ctx, db_, terms_, scope, text, limit);
}

Result<std::optional<OperationHistory>> Store::ReadOperationHistory(const Context& ctx, const MemorySearchScope& scope,
                                                                    std::string_view id) {
  return history::Read(ctx, db_, scope, id);
}

}  // namespace morvalix::store::threadstore
