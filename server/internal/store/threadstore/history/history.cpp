#include "server/internal/store/threadstore/history/history.h"

#include <algorithm>

#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/staff_context.h"

namespace morvalix::store::history {
namespace {

// A quote "occurs" in a text when, without Markdown stars and backticks and
// both normalised, it is a substring of it.
constexpr std::string_view kNorm = "memory_normalize(replace(replace(%s, '*', ''), '`', ''))";

std::string norm(std::string_view expr) {
  std::string out(kNorm);
  out.replace(out.find("%s"), 2, expr);
  return out;
}

std::string occurs(std::string_view quote) {
  return "(trim(" + std::string(quote) + ") <> '' AND instr(" + norm("i.body") + ", " + norm(quote) + ") > 0)";
}

// The withdrawn test of an item i (kind, origin run, owner, body, created_at);
// $1 is the project.
std::string withdrawn_sql() {
  return "(EXISTS (SELECT 1 FROM memories mm WHERE (mm.project_id = $1 OR mm.scope = 'global') "
         "AND COALESCE(mm.staff_agent_id, '') = i.owner AND mm.status IN ('superseded', 'archived') AND ("
         "(i.kind <> 'terminal' AND i.origin <> '' AND (mm.source_run_id = i.origin "
         "OR EXISTS (SELECT 1 FROM memory_reinforcements rr WHERE rr.memory_id = mm.id AND rr.source_run = i.origin) "
         "OR EXISTS (SELECT 1 FROM memory_links l WHERE l.from_memory = mm.id AND l.to_type = 'run' "
         "AND l.relation = 'derived_from' AND l.to_ref = i.origin))) "
         "OR (i.kind = 'terminal' AND ((mm.source_run_id IS NULL AND " + occurs("COALESCE(mm.quote, '')") + ") "
         "OR EXISTS (SELECT 1 FROM memory_source_quotes sq WHERE sq.memory_id = mm.id AND " + occurs("sq.quote") + "))))) "
         "OR EXISTS (SELECT 1 FROM memory_history_withdrawals w WHERE w.project_id IN ($1, '') "
         "AND w.staff_agent_id = i.owner AND ("
         "(i.kind <> 'terminal' AND i.origin <> '' AND w.source_run_id = i.origin) "
         "OR (i.kind = 'terminal' AND w.source_run_id = '' AND " + occurs("w.quote") + "))) "
         // A deletion that left no precise withdrawal behind withdraws what came before it.
         "OR EXISTS (SELECT 1 FROM memory_tombstones tb WHERE tb.scope_key IN ($1, '') "
         "AND julianday(tb.deleted_at) >= julianday(i.created_at) AND NOT EXISTS ("
         "SELECT 1 FROM memory_history_withdrawals w2 WHERE w2.project_id = tb.scope_key AND w2.text_hash = tb.text_hash "
         "AND (w2.source_run_id <> '' OR trim(w2.quote) <> ''))))";
}

// The developer run of a note's task: named in the task's evidence, of the
// role "developer", in the note's project and of the plan thread's agent.
constexpr std::string_view kNoteOrigin =
    "COALESCE((SELECT dr.id FROM runs dr JOIN threads dt ON dt.id = dr.thread_id "
    "WHERE dr.id = json_extract(tk.evidence, '$.dev_run_id') AND dr.actor_role = 'developer' "
    "AND dt.project_id = n.project_id AND COALESCE(dt.staff_agent_id, '') = COALESCE(pt.staff_agent_id, '')), '')";

constexpr std::string_view kBlank = "' ' || char(9, 10, 11, 12, 13)";

// Parameters: $1 project, $2 terms, $3 item id ("" none), $4 limit,
// $5 staff agent, $6 calling run, $7 calling role, $8 calling plan.
std::string operation_history_sql() {
  const std::string hidden_for_checkers = "($7 IN ('qa', 'reviewer') AND $8 <> '' AND %s = $8)";
  auto own_plan = [&](std::string_view col) {
    std::string s = hidden_for_checkers;
    s.replace(s.find("%s"), 2, col);
    return s;
  };
  const std::string blank = std::string(kBlank);
  return
      "WITH words AS MATERIALIZED (SELECT value AS word, fts_any(value) AS q FROM json_each(fts_words($2))), "
      "chat_rank AS MATERIALIZED (SELECT run_texts_fts.id AS id, -count(DISTINCT words.word) AS rank "
      "FROM words, run_texts_fts WHERE run_texts_fts MATCH words.q GROUP BY run_texts_fts.id), "
      "capture_rank AS MATERIALIZED (SELECT memory_capture_fts.id AS id, -count(DISTINCT words.word) AS rank "
      "FROM words, memory_capture_fts WHERE memory_capture_fts MATCH words.q GROUP BY memory_capture_fts.id), "
      "terminal_rank AS MATERIALIZED (SELECT terminal_history_fts.id AS id, -count(DISTINCT words.word) AS rank "
      "FROM words, terminal_history_fts WHERE terminal_history_fts MATCH words.q GROUP BY terminal_history_fts.id), "
      "note_rank AS MATERIALIZED (SELECT plan_notes_fts.id AS id, -count(DISTINCT words.word) AS rank "
      "FROM words, plan_notes_fts WHERE plan_notes_fts MATCH words.q GROUP BY plan_notes_fts.id), "
      "items AS ("
      // Chat and team runs.
      "SELECT 'run:' || x.run_id AS id, CASE WHEN r.actor_role IS NULL THEN 'chat' ELSE 'team' END AS kind, "
      "x.run_id AS source_id, x.thread_id AS thread_id, COALESCE(r.plan_id, '') AS plan_id, "
      "COALESCE(NULLIF(t.title, ''), 'Conversation') AS title, "
      "CASE WHEN r.actor_role IS NULL THEN x.user_text ELSE m.user_text END AS user_text, "
      "CASE WHEN r.actor_role IS NULL THEN x.assistant_text ELSE m.assistant_text END AS assistant_text, "
      "COALESCE(NULLIF(r.outcome, ''), 'unknown') AS outcome, x.created_at AS created_at, "
      "CASE WHEN r.actor_role IS NULL THEN COALESCE(cr.rank, 0) ELSE COALESCE(cr.rank, mr.rank, 0) END AS rank, "
      "x.run_id AS origin, COALESCE(t.staff_agent_id, '') AS owner "
      "FROM run_texts x JOIN runs r ON r.id = x.run_id JOIN threads t ON t.id = x.thread_id "
      "JOIN projects p ON p.id = t.project_id AND p.removed_at IS NULL "
      "LEFT JOIN memory_capture_texts m ON m.run_id = x.run_id "
      "LEFT JOIN chat_rank cr ON cr.id = x.run_id LEFT JOIN capture_rank mr ON mr.id = x.run_id "
      "WHERE t.project_id = $1 AND COALESCE(t.staff_agent_id, '') IN ('', $5) AND x.run_id <> $6 "
      "AND ($3 = '' OR 'run:' || x.run_id = $3) AND ("
      "(r.actor_role IS NULL AND ($3 <> '' OR cr.id IS NOT NULL)) "
      "OR (r.actor_role IS NOT NULL AND m.run_id IS NOT NULL AND trim(m.user_text || m.assistant_text, " + blank +
      ") <> '' AND ($3 <> '' OR mr.id IS NOT NULL) AND NOT " + own_plan("COALESCE(r.plan_id, '')") + ")) "
      // Terminal exchanges: no staff filter.
      "UNION ALL SELECT 'terminal:' || h.id, 'terminal', h.session_id || ':' || h.start_cursor || '-' || h.end_cursor, "
      "'', '', h.cli || ' terminal', h.user_text, h.assistant_text, 'unknown', h.occurred_at, COALESCE(tr.rank, 0), "
      "'', '' FROM terminal_history h JOIN projects p ON p.id = h.project_id AND p.removed_at IS NULL "
      "LEFT JOIN terminal_rank tr ON tr.id = h.id "
      "WHERE h.project_id = $1 AND (($3 = '' AND tr.id IS NOT NULL) OR 'terminal:' || h.id = $3) "
      // Merged team notes.
      "UNION ALL SELECT 'note:' || n.id, 'team_note', n.plan_id || ':' || n.task_id, ap.thread_id, n.plan_id, n.title, "
      "'', n.summary || char(10) || 'Review: ' || n.review || char(10) || 'Changed files: ' || json(n.changed_files), "
      "'merged', n.created_at, COALESCE(nr.rank, 0), " + std::string(kNoteOrigin) + ", COALESCE(pt.staff_agent_id, '') "
      "FROM plan_notes n JOIN agent_plans ap ON ap.id = n.plan_id JOIN threads pt ON pt.id = ap.thread_id "
      "JOIN projects p ON p.id = n.project_id AND p.removed_at IS NULL "
      "LEFT JOIN agent_tasks tk ON tk.plan_id = n.plan_id AND tk.task_id = n.task_id "
      "LEFT JOIN note_rank nr ON nr.id = n.id "
      "WHERE n.project_id = $1 AND n.merged_at IS NOT NULL AND COALESCE(pt.staff_agent_id, '') IN ('', $5) "
      "AND (($3 = '' AND nr.id IS NOT NULL) OR 'note:' || n.id = $3) AND NOT " + own_plan("n.plan_id") + "), "
      "visible AS (SELECT items.*, items.user_text || ' ' || items.assistant_text AS body FROM items "
      "ORDER BY rank, created_at DESC, id LIMIT $4) "
      "SELECT i.id, i.kind, i.source_id, i.thread_id, i.plan_id, i.title, i.user_text, i.assistant_text, i.outcome, " +
      withdrawn_sql() + ", i.created_at FROM visible i ORDER BY i.rank, i.created_at DESC, i.id";
}

Result<std::vector<OperationHistory>> operation_history(const Context& ctx, db::Querier& q,
                                                        const MemorySearchScope& scope, const std::string& terms,
                                                        std::string_view id, std::int64_t limit) {
  auto rows = db::CollectRows(q.Query(ctx, operation_history_sql(),
                                      {scope.project_id, terms, std::string(id), limit, StaffAgent(ctx), scope.run_id,
                                       scope.role, scope.plan_id}),
                              db::RowToStruct<OperationHistory>);
  if (!rows) return fail(rows.error());
  for (auto& item : *rows) {
    item.title = memory::safety::Redact(item.title);
    item.user = memory::safety::Redact(item.user);
    item.assistant = memory::safety::Redact(item.assistant);
  }
  return rows;
}

}  // namespace

Result<std::vector<OperationHistory>> Search(const Context& ctx, db::Querier& q, const TermsFn& terms,
                                             const MemorySearchScope& scope, std::string_view text,
                                             std::int64_t limit) {
  // Without the memory policy's term extraction a search could only miss.
  if (!terms) return fail(Error("operation history: no term extraction configured"));
  if (scope.project_id.empty()) return std::vector<OperationHistory>{};
  auto words = terms(text);
  if (words.empty()) return std::vector<OperationHistory>{};
  std::string joined;
  for (std::size_t i = 0; i < words.size() && i < kMaxTerms; ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return operation_history(ctx, q, scope, joined, "", std::clamp<std::int64_t>(limit, 1, kMaxLimit));
}

Result<std::optional<OperationHistory>> Read(const Context& ctx, db::Querier& q, const MemorySearchScope& scope,
                                             std::string_view id) {
  if (scope.project_id.empty() || id.empty()) return std::optional<OperationHistory>{};
  auto items = operation_history(ctx, q, scope, "", id, 1);
  if (!items) return fail(items.error());
  if (items->empty()) return std::optional<OperationHistory>{};
  return std::optional<OperationHistory>(std::move(items->front()));
}

Result<std::map<std::int64_t, bool>> WithdrawnNotes(const Context& ctx, db::Querier& q, const std::string& project_id,
                                                    const std::vector<std::int64_t>& note_ids) {
  std::map<std::int64_t, bool> out;
  if (note_ids.empty()) return out;
  const std::string sql =
      "WITH i AS (SELECT n.id AS note_id, 'team_note' AS kind, " + std::string(kNoteOrigin) +
      " AS origin, COALESCE(pt.staff_agent_id, '') AS owner, "
      "'' || ' ' || n.summary || char(10) || 'Review: ' || n.review || char(10) || 'Changed files: ' || "
      "json(n.changed_files) AS body, n.created_at AS created_at "
      "FROM plan_notes n JOIN agent_plans ap ON ap.id = n.plan_id JOIN threads pt ON pt.id = ap.thread_id "
      "LEFT JOIN agent_tasks tk ON tk.plan_id = n.plan_id AND tk.task_id = n.task_id "
      "WHERE n.project_id = $1 AND n.id IN (SELECT value FROM json_each($2)) "
      "AND COALESCE(pt.staff_agent_id, '') IN ('', $3)) "
      "SELECT i.note_id, " + withdrawn_sql() + " FROM i";
  auto rows = q.Query(ctx, sql, {project_id, db::Array(note_ids), StaffAgent(ctx)});
  if (!rows) return fail(rows.error());
  while (rows->Next()) {
    std::int64_t id = 0;
    bool withdrawn = false;
    if (auto r = rows->Scan(id, withdrawn); !r) {
      rows->Close();
      return fail(r.error());
    }
    out[id] = withdrawn;
  }
  if (auto r = rows->Err(); !r) return fail(r.error());
  return out;
}

}  // namespace morvalix::store::history
