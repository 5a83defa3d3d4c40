#include "server/internal/store/chatstore/store.h"

#include "server/internal/store/db/collect.h"
#include "server/internal/store/errors.h"

namespace morvalix::store::chatstore {

namespace {

// Columns in Record's field order.
constexpr std::string_view kNative = R"(
WITH origins AS (
  SELECT 'team' AS kind, p.id AS ref, coalesce(t.source_thread_id, p.thread_id) AS thread_id, p.created_at AS created_at
  FROM agent_plans p
  JOIN threads t ON t.id = p.thread_id
  LEFT JOIN agent_plan_work w ON w.plan_id = p.id
  WHERE p.project_id = $1
    AND (t.source_thread_id IS NOT NULL
         OR p.status NOT IN ('failed', 'cancelled', 'verified')
         OR (p.status = 'verified' AND w.merged IS NULL))
  UNION ALL
  SELECT 'test', f.id, json_extract(f.result, '$.initiator.thread_id'), f.started_at
  FROM flow_runs f
  WHERE f.project_id = $1 AND json_extract(f.result, '$.initiator.kind') = 'thread'
)
SELECT o.thread_id, th.project_id, o.kind, o.ref, o.created_at
FROM origins o
JOIN threads th ON th.id = o.thread_id AND th.project_id = $1
WHERE NOT EXISTS (SELECT 1 FROM chat_activity a WHERE a.kind = o.kind AND a.ref = o.ref)
ORDER BY o.created_at, o.ref)";

}  // namespace

Result<std::vector<Origin>> Store::Native(const Context& ctx, const std::string& project_id) {
  return db::CollectRows(db_.Query(ctx, kNative, {project_id}), db::RowToStruct<Origin>);
}

Result<std::vector<Origin>> Store::Origins(const Context& ctx, const Key& key) {
  return db::CollectRows(db_.Query(ctx,
                                   "SELECT a.thread_id, t.project_id, a.kind, a.ref, a.created_at "
                                   "FROM chat_activity a JOIN threads t ON t.id = a.thread_id "
                                   "WHERE a.kind = $1 AND a.ref = $2",
                                   {key.Kind, key.Ref}),
                         db::RowToStruct<Origin>);
}

Result<Origin> Store::PlanOrigin(const Context& ctx, const std::string& plan_id) {
  return db::CollectExactlyOneRow(
      db_.Query(ctx,
                "SELECT coalesce(t.source_thread_id, p.thread_id), p.project_id, 'team', p.id, p.created_at "
                "FROM agent_plans p JOIN threads t ON t.id = p.thread_id WHERE p.id = $1",
                {plan_id}),
      db::RowToStruct<Origin>);
}

Result<std::int64_t> Store::Cursor(const Context& ctx) {
  std::int64_t cursor = 0;
  auto r = db_.QueryRow(ctx, "SELECT coalesce(max(cursor), 0) FROM events").Scan(cursor);
  if (!r) return fail(r.error());
  return cursor;
}

Result<void> Store::record_in(const Context& ctx, const Origin& rec) {
  std::string project;
  auto r = db_.QueryRow(ctx, "SELECT project_id FROM threads WHERE id = $1", {rec.ThreadID}).Scan(project);
  if (!r) return fail(r.error());
  if (project != rec.ProjectID || rec.Kind.empty() || rec.Ref.empty()) return fail(ErrOriginInvalid);
  auto ins = db_.Exec(ctx,
                      "INSERT INTO chat_activity(thread_id, project_id, kind, ref) VALUES ($1, $2, $3, $4) "
                      "ON CONFLICT(thread_id, kind, ref) DO NOTHING",
                      {rec.ThreadID, project, rec.Kind, rec.Ref});
  if (!ins) return fail(ins.error());
  return {};
}

Result<void> Store::Record(const Context& ctx, const Origin& rec) {
  if (db_.InWrite(ctx)) return record_in(ctx, rec);
  return db_.Write(ctx, [&](const Context& wctx, db::Tx&) { return record_in(wctx, rec); });
}

Result<std::string> Store::Project(const Context& ctx, const std::string& thread_id) {
  std::string project;
  auto r = db_.QueryRow(ctx, "SELECT project_id FROM threads WHERE id = $1", {thread_id}).Scan(project);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return fail(ErrThreadNotFound);
    return fail(r.error());
  }
  return project;
}

Result<std::vector<Origin>> Store::List(const Context& ctx, const std::string& project_id) {
  return db::CollectRows(db_.Query(ctx,
                                   "SELECT a.thread_id, t.project_id, a.kind, a.ref, a.created_at "
                                   "FROM chat_activity a JOIN threads t ON t.id = a.thread_id "
                                   "WHERE a.cleared_at IS NULL AND t.project_id = $1 "
                                   "ORDER BY a.created_at, a.kind, a.ref",
                                   {project_id}),
                         db::RowToStruct<Origin>);
}

Result<void> Store::Clear(const Context& ctx, const std::string& thread_id,
                          const std::vector<Origin>& records) {
  return db_.Write(ctx, [&](const Context& wctx, db::Tx&) -> Result<void> {
    for (const auto& rec : records) {
      if (rec.ThreadID != thread_id) continue;
      auto r = db_.Exec(wctx,
                        "INSERT INTO chat_activity(thread_id, project_id, kind, ref, created_at, cleared_at) "
                        "VALUES ($1, $2, $3, $4, $5, now()) "
                        "ON CONFLICT(thread_id, kind, ref) DO UPDATE SET cleared_at = now()",
                        {rec.ThreadID, rec.ProjectID, rec.Kind, rec.Ref, rec.CreatedAt});
      if (!r) return fail(r.error());
    }
    return {};
  });
}

}  // namespace morvalix::store::chatstore
