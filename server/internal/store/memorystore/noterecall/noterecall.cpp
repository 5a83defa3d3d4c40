/*
 * Builds the recalled list in stages that go from cheap to costly. A probe first asks whether the
 * project has a note to show at all, then the paths named in the text are compared in C++ with the
 * files of merged notes, and the resulting ids go into one SQL statement that does the full-text
 * match, the limits and the order. The rows then pass the withdrawal and wording checks and are
 * redacted on the way out. The queries share the same staff and project condition, so a change to
 * it has to be made both in the shared fragment and in the large statement.
 */
#include "server/internal/store/memorystore/noterecall/noterecall.h"

#include <algorithm>
#include <set>

#include "server/internal/memory/pathmatch/pathmatch.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/memorystore/searchsql/searchsql.h"
#include "server/internal/store/staff_context.h"
#include "server/internal/store/threadstore/history/history.h"

namespace morvalix::store::memorystore::noterecall {

namespace {

// Notes of the project whose plan's thread belongs to no staff agent or to
// the acting one; $1 project, $2 staff agent.
constexpr std::string_view kScope =
    " FROM plan_notes n LEFT JOIN agent_plans ap ON ap.id = n.plan_id LEFT JOIN threads t ON t.id = ap.thread_id"
    " WHERE n.project_id = $1 AND (t.staff_agent_id IS NULL OR t.staff_agent_id = $2)";

// Filled by column position: the note's own fields come first and the flag last, so the final
// SELECT has to list its columns in that order and end with s.related.
struct Row {
  PlanNote note;
  bool matched = false;
  auto db_fields() { return std::tuple_cat(note.db_fields(), std::tie(matched)); }
};

// Tells whether the later steps can find a row: a merged note in scope, or an open note of the
// named plan. An empty project is answered without a query.
Result<bool> has_notes(const Context& ctx, db::Querier& q, const Query& query) {
  if (query.ProjectID.empty()) return false;
  bool any = false;
  // The scope fragment ends inside its WHERE, so conditions are added with AND. The OR needs its
  // parentheses, or a plan's note would match outside the project and staff scope.
  const std::string sql = "SELECT EXISTS (SELECT 1" + std::string(kScope) +
                          " AND (n.merged_at IS NOT NULL OR ($3 <> '' AND n.plan_id = $3)))";
  if (auto r = q.QueryRow(ctx, sql, {query.ProjectID, StaffAgent(ctx), query.PlanID}).Scan(any); !r) {
    return fail(r.error());
  }
  return any;
}

// Finds the merged notes that changed a file named in the text; one overlapping pair of file and
// path is enough. Open notes are left out because the selection brings in the current plan's open
// notes without a match.
Result<std::vector<std::int64_t>> matching_note_ids(const Context& ctx, db::Querier& q, const Query& query) {
  std::vector<std::int64_t> ids;
  const auto paths = memory::pathmatch::Extract(query.Text);
  if (paths.empty()) return ids;
  const std::string sql = "SELECT n.id, n.changed_files" + std::string(kScope) +
                          " AND n.merged_at IS NOT NULL AND n.changed_files <> '[]' ORDER BY n.id";
  auto rows = q.Query(ctx, sql, {query.ProjectID, StaffAgent(ctx)});
  if (!rows) return fail(rows.error());
  while (rows->Next()) {
    std::int64_t id = 0;
    std::vector<std::string> changed;
    if (auto r = rows->Scan(id, changed); !r) {
      rows->Close();
      return fail(r.error());
    }
    const bool hit = std::any_of(changed.begin(), changed.end(), [&](const std::string& file) {
      return std::any_of(paths.begin(), paths.end(),
                         [&](const std::string& p) { return memory::pathmatch::Intersects(file, p); });
    });
    if (hit) ids.push_back(id);
  }
  // The loop also ends when reading breaks off, so the error is asked for before the ids are used;
  // otherwise a partial list would pass for a full one.
  auto err = rows->Err();
  rows->Close();
  if (!err) return fail(err.error());
  return ids;
}

// $1 project, $2 text, $3 plan, $4 path-matched ids, $5 and $6 the limits,
// $7 staff agent.
const std::string& selection() {
  // Joins the distinct terms with OR, falling back to an empty quoted phrase when there are none.
  // The bm25 value is negated because SQLite gives better matches lower numbers, so here a higher
  // rank is better and a note matched by path alone has rank 0. The limits cover the related and
  // the unrelated merged notes separately, and open notes have none. The last ORDER BY has to
  // repeat the sorting, since the order inside the parts does not survive the join.
  static const std::string sql =
      searchsql::TermSelection() +
      ",\nexpr AS (SELECT coalesce((SELECT group_concat(q, ' OR ') FROM (SELECT DISTINCT query AS q FROM terms"
      " ORDER BY q)), '\"\"') AS e),\n"
      "fts_matches AS (SELECT CAST(pf.id AS INTEGER) AS id, -bm25(plan_notes_fts) AS rank\n"
      "  FROM expr CROSS JOIN plan_notes_fts pf WHERE plan_notes_fts MATCH expr.e),\n"
      "cand AS (\n"
      "  SELECT n.id, n.merged_at, n.created_at, coalesce(ap.thread_id, '') AS plan_thread,\n"
      "    (fm.id IS NOT NULL OR n.id IN (SELECT value FROM json_each($4))) AS related, coalesce(fm.rank, 0) AS rank\n"
      "  FROM plan_notes n LEFT JOIN agent_plans ap ON ap.id = n.plan_id LEFT JOIN threads t ON t.id = ap.thread_id\n"
      "  LEFT JOIN fts_matches fm ON fm.id = n.id\n"
      "  WHERE $1 <> '' AND n.project_id = $1 AND (t.staff_agent_id IS NULL OR t.staff_agent_id = $7)\n"
      "    AND (n.merged_at IS NOT NULL OR ($3 <> '' AND n.plan_id = $3))),\n"
      "selected AS (\n"
      "  SELECT * FROM (SELECT * FROM cand WHERE merged_at IS NOT NULL AND related\n"
      "                 ORDER BY rank DESC, merged_at DESC, id DESC LIMIT $5)\n"
      "  UNION ALL\n"
      "  SELECT * FROM (SELECT * FROM cand WHERE merged_at IS NOT NULL AND NOT related\n"
      "                 ORDER BY merged_at DESC, id DESC LIMIT $6)\n"
      "  UNION ALL\n"
      "  SELECT * FROM cand WHERE merged_at IS NULL)\n"
      "SELECT n.id, coalesce(n.plan_id, ''), n.project_id, n.task_id, n.branch, n.base_branch, n.title, n.summary,\n"
      "  n.review, n.commit_sha, n.created_at, n.merged_at, n.merged_at_commit, s.plan_thread, n.changed_files,\n"
      "  s.related\n"
      "FROM selected s JOIN plan_notes n ON n.id = s.id\n"
      "ORDER BY s.related DESC, s.rank DESC, s.merged_at IS NULL, s.merged_at DESC, n.created_at DESC, n.id DESC";
  return sql;
}

}  // namespace

Result<std::vector<PlanNote>> Notes(const Context& ctx, db::Querier& q, const Query& query) {
  std::vector<PlanNote> out;
  auto any = has_notes(ctx, q, query);
  if (!any) return fail(any.error().wrap("plan note recall"));
  if (!*any) return out;
  auto matched = matching_note_ids(ctx, q, query);
  if (!matched) return fail(matched.error().wrap("plan note recall"));
  auto rows = db::CollectRows(q.Query(ctx, selection(),
                                      {query.ProjectID, query.Text, query.PlanID, db::Array(*matched), kMaxRelated,
                                       kMaxUnrelated, StaffAgent(ctx)}),
                              db::RowToStruct<Row>);
  if (!rows) return fail(rows.error().wrap("plan note recall"));
  // With no rows there is nothing to ask the history about.
  if (rows->empty()) return out;
  std::vector<std::int64_t> ids;
  for (const auto& r : *rows) ids.push_back(r.note.id);
  auto withdrawn = history::WithdrawnNotes(ctx, q, query.ProjectID, ids);
  if (!withdrawn) return fail(withdrawn.error().wrap("plan note recall"));
  for (auto& r : *rows) {
    auto w = withdrawn->find(r.note.id);
    // An id the history gives no answer for is dropped just like a withdrawn one. The limits were
    // applied in SQL before this, so dropped notes are not replaced by older ones.
    if (w == withdrawn->end() || w->second) continue;
    // Checked on the stored wording, before redaction changes it, and over the three fields
    // together.
    if (memory::safety::BehavioralInstruction(r.note.title + "\n" + r.note.summary + "\n" + r.note.review)) continue;
    r.note.title = memory::safety::Redact(r.note.title);
    r.note.summary = memory::safety::Redact(r.note.summary);
    r.note.review = memory::safety::Redact(r.note.review);
    r.note.context_matched = r.matched;
    out.push_back(std::move(r.note));
  }
  return out;
}

}  // namespace morvalix::store::memorystore::noterecall
