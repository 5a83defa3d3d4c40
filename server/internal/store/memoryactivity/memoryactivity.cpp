#include "server/internal/store/memoryactivity/memoryactivity.h"

#include <algorithm>

#include "common/contract/envelope.h"
#include "server/internal/store/db/collect.h"

namespace morvalix::store::memoryactivity {

namespace {

// The derived source of memory m.
#define MEMORY_SOURCE                                                                                      \
  "CASE WHEN m.source_kind = 'external' THEN 'external' WHEN m.origin = 'user' OR m.stated_by = 'user' " \
  "THEN 'user' WHEN m.source_kind = 'terminal' THEN 'terminal' ELSE 'auto' END"

// One row per label of the run's newest "run.accepted" event, joined with
// the memory it cites (which may be gone) and the cited stored revision.
constexpr std::string_view kCitations = R"(
WITH accepted AS (
  SELECT envelope -> '$.payload.memory' AS mem FROM events
  WHERE run_id = $1 AND type = 'run.accepted' ORDER BY cursor DESC LIMIT 1
),
labels AS (
  SELECT l.key AS label, coalesce(l.value ->> '$.id', '') AS id, coalesce(l.value ->> '$.revision', 0) AS revision,
         coalesce(l.value ->> '$.kind', '') AS kind, coalesce(l.value ->> '$.date', '') AS date,
         coalesce(l.value ->> '$.source', '') AS source, a.mem AS mem
  FROM accepted a, json_each(a.mem, '$.labels') l
  WHERE json_type(a.mem, '$.labels') = 'object'
)
SELECT lb.label, lb.id, lb.revision,
       CASE WHEN m.revision = lb.revision THEN m.text ELSE coalesce(r.text, '') END,
       coalesce(nullif(lb.kind, ''), r.kind, m.kind, 'fact'),
       coalesce(nullif(lb.date, ''), r.changed_at, m.updated_at, ''),
       coalesce(nullif(lb.source, ''), CASE WHEN m.id IS NULL THEN 'auto' ELSE )" MEMORY_SOURCE R"( END),
       coalesce(m.quote, ''),
       coalesce((SELECT value FROM json_each(lb.mem, '$.reasons') WHERE key = lb.id), 'context'),
       coalesce((SELECT json(value) FROM json_each(lb.mem, '$.matched_terms') WHERE key = lb.id AND type = 'array'), '[]'),
       coalesce((SELECT json(value) FROM json_each(lb.mem, '$.matched_paths') WHERE key = lb.id AND type = 'array'), '[]'),
       m.id IS NULL OR m.status IN ('superseded', 'archived') OR m.revision <> lb.revision,
       coalesce(m.file_state, '') <> '',
       coalesce(m.pinned, 0)
FROM labels lb
LEFT JOIN memories m ON m.id = lb.id
LEFT JOIN memory_revisions r ON r.memory_id = lb.id AND r.revision = lb.revision
ORDER BY CAST(substr(lb.label, 2) AS INTEGER), lb.label
)";

// The scoped activity of the last 30 days: context uses (exposed) and usage
// signals (used, cited, stale). $1 project, $2 role, $3 kind, $4 source,
// $5 cited only.
constexpr std::string_view kScoped = R"(
WITH since AS (SELECT date(substr(now(), 1, 10), '-30 days') || substr(now(), 11) AS t),
activity AS (
  SELECT u.memory_id, u.run_id, coalesce(u.role, 'chat') AS role, u.at, 1 AS exposed, 0 AS cited, 0 AS used, 0 AS stale
  FROM memory_uses u WHERE u.kind = 'context' AND u.at >= (SELECT t FROM since)
  UNION ALL
  SELECT s.memory_id, s.run_id, coalesce(s.role, 'chat'), s.at, 0, s.via = 'cited', 1, s.file_state <> ''
  FROM memory_usage_signals s WHERE s.at >= (SELECT t FROM since)
),
scoped AS (
  SELECT a.*, coalesce(r.task_id, '') AS task_id
  FROM activity a
  JOIN memories m ON m.id = a.memory_id
  LEFT JOIN runs r ON r.id = a.run_id
  LEFT JOIN threads t ON t.id = r.thread_id
  WHERE m.staff_agent_id IS NULL
    AND (($1 <> '' AND t.project_id = $1) OR ($1 = '' AND m.scope = 'global'))
    AND ($2 = '' OR a.role = $2)
    AND ($3 = '' OR m.kind = $3)
    AND ($4 = '' OR )" MEMORY_SOURCE R"( = $4)
    AND (NOT $5 OR EXISTS (SELECT 1 FROM memory_usage_signals c
                           WHERE c.memory_id = a.memory_id AND c.run_id = a.run_id AND c.via = 'cited'))
)
)";

// $6 limit + 1, $7 offset.
constexpr std::string_view kRows = R"(
SELECT m.id, m.text, m.kind, )" MEMORY_SOURCE R"(, m.status,
       (SELECT count(DISTINCT s.run_id) FROM scoped s WHERE s.memory_id = m.id AND s.used = 1)
FROM memories m WHERE m.id IN (SELECT memory_id FROM scoped)
ORDER BY m.id LIMIT $6 OFFSET $7
)";

// $6 the page's memory ids, $7 the number of runs.
constexpr std::string_view kCells = R"(
, top AS (SELECT run_id FROM scoped GROUP BY run_id ORDER BY max(at) DESC, run_id LIMIT $7)
SELECT memory_id, run_id, task_id, role, max(at) AS latest, max(exposed), max(cited), max(used), max(stale)
FROM scoped
WHERE memory_id IN (SELECT value FROM json_each($6)) AND run_id IN (SELECT run_id FROM top)
GROUP BY memory_id, run_id, task_id, role
ORDER BY latest DESC, run_id
)";

#undef MEMORY_SOURCE

void strings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key).begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

}  // namespace

void write_json(json::Writer& w, const Citation& c) {
  w.begin_object();
  w.member("label", c.Label).member("id", c.ID).member("revision", c.Revision).member("text", c.Text);
  w.member("kind", c.Kind).member("date", c.Date).member("source", c.Source).member("quote", c.Quote);
  w.member("reason", c.Reason);
  strings(w, "terms", c.Terms);
  strings(w, "paths", c.Paths);
  w.member("withdrawn", c.Withdrawn).member("stale", c.Stale).member("pinned", c.Pinned);
  w.end_object();
}

void write_json(json::Writer& w, const Page& p) {
  w.begin_object().key("rows").begin_array();
  for (const auto& r : p.Rows) {
    w.begin_object();
    w.member("id", r.ID).member("text", r.Text).member("kind", r.Kind).member("source", r.Source);
    w.member("status", r.Status).member("uses", r.Uses);
    w.end_object();
  }
  w.end_array().key("cells").begin_array();
  for (const auto& c : p.Cells) {
    w.begin_object();
    w.member("memory_id", c.MemoryID).member("run_id", c.RunID).member("task_id", c.TaskID).member("role", c.Role);
    w.member("at", contract::server_time(c.At));
    w.member("exposed", c.Exposed).member("cited", c.Cited).member("used", c.Used).member("stale", c.Stale);
    w.end_object();
  }
  w.end_array().key("next_offset");
  if (p.NextOffset) w.integer(*p.NextOffset);
  else w.null();
  w.end_object();
}

Result<std::vector<Citation>> Store::CitationDetails(const Context& ctx, const std::string& run_id) {
  auto rows = db::CollectRows(db_.Query(ctx, kCitations, {run_id}), db::RowToStruct<Citation>);
  if (!rows) return fail(rows.error().wrap("citation details"));
  return rows;
}

Result<Page> Store::MemoryActivity(const Context& ctx, const Filter& in) {
  const std::int64_t offset = std::max<std::int64_t>(in.Offset, 0);
  const std::int64_t limit = std::clamp<std::int64_t>(in.Limit, 1, kMaxPage);
  Page page;
  auto r = db_.Snapshot(ctx, [&](db::Querier& q) -> Result<void> {
    const std::string rows_sql = std::string(kScoped) + std::string(kRows);
    auto rows = db::CollectRows(
        q.Query(ctx, rows_sql, {in.Project, in.Role, in.Kind, in.Source, in.Cited, limit + 1, offset}),
        db::RowToStruct<Row>);
    if (!rows) return fail(rows.error());
    if (static_cast<std::int64_t>(rows->size()) > limit) {
      rows->pop_back();
      page.NextOffset = offset + limit;
    }
    page.Rows = std::move(*rows);
    if (page.Rows.empty()) return {};
    std::vector<std::string> ids;
    for (const auto& row : page.Rows) ids.push_back(row.ID);
    const std::string cells_sql = std::string(kScoped) + std::string(kCells);
    auto cells = db::CollectRows(
        q.Query(ctx, cells_sql, {in.Project, in.Role, in.Kind, in.Source, in.Cited, db::Array(ids), kCellRuns}),
        db::RowToStruct<Cell>);
    if (!cells) return fail(cells.error());
    page.Cells = std::move(*cells);
    return {};
  });
  if (!r) return fail(r.error().wrap("memory activity"));
  return page;
}

}  // namespace morvalix::store::memoryactivity
