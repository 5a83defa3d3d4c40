#include <string>

#include "server/internal/store/planstore/store.h"
#include "server/internal/store/projectstore/store.h"

namespace morvalix::store::planstore {
namespace {

std::string commands_json(const ProcedureCommands& commands) {
  json::Writer w;
  w.begin_object();
  for (const auto& [kind, list] : commands) {
    w.key(kind).begin_array();
    for (const auto& c : list) w.string(c);
    w.end_array();
  }
  w.end_object();
  return w.take();
}

// The first integration of a task keeps its note: a task integrated again
// (a retry of the same step) must not replace the commit the merge checker
// is looking for.
constexpr std::string_view kInsertNote =
    "INSERT INTO plan_notes(plan_id, project_id, task_id, branch, base_branch, title, summary, review, commit_sha, "
    "changed_files, procedure_commands) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
    "ON CONFLICT(plan_id, task_id) DO NOTHING";

// A note is pending while its commit has not been seen on the base branch;
// the plan's work row names the branch the plan merges into now, which wins
// over the one recorded with the note.
constexpr std::string_view kPendingNotes =
    "SELECT n.id, n.commit_sha, COALESCE(NULLIF(w.base_branch, ''), n.base_branch), COALESCE(pr.path, '') "
    "FROM plan_notes n "
    "JOIN agent_plans p ON p.id = n.plan_id AND p.status NOT IN ('cancelled', 'failed') "
    "JOIN projects pr ON pr.id = n.project_id AND pr.removed_at IS NULL "
    "LEFT JOIN agent_plan_work w ON w.plan_id = n.plan_id "
    "WHERE n.merged_at IS NULL AND n.base_branch <> '' ORDER BY n.id";

constexpr std::string_view kListNotes =
    "SELECT n.id, n.plan_id, n.project_id, n.task_id, n.branch, n.base_branch, n.title, n.summary, n.review, "
    "n.commit_sha, n.created_at, n.merged_at, n.merged_at_commit, p.thread_id, n.changed_files "
    "FROM plan_notes n JOIN agent_plans p ON p.id = n.plan_id WHERE n.project_id = $1 "
    "AND CASE $2 WHEN '' THEN 1 WHEN 'all' THEN 1 WHEN 'true' THEN n.merged_at IS NOT NULL "
    "WHEN 'false' THEN n.merged_at IS NULL ELSE 0 END "
    "ORDER BY n.created_at DESC, n.id DESC";

}  // namespace

Result<void> Store::SaveIntegratedTask(const Context& ctx, store::Plan& plan, const PlanNote& note) {
  if (!plan.work) return fail(ErrNoWorkState);
  // Captured before the write: the capture reads only the plan in hand.
  ProcedureCommands commands;
  if (procedures_ != nullptr) {
    auto captured = procedures_->Capture(note.task_id, plan);
    if (!captured) return fail(captured.error());
    commands = std::move(*captured);
  }
  const std::string commands_text = commands_json(commands);
  return db_.ChangeRecords(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    if (auto r = saveWork(wctx, tx, plan); !r) return r;
    const PlanWork& w = *plan.work;
    auto r = tx.Exec(wctx, kInsertNote,
                     {plan.id, plan.project_id, note.task_id, w.branch, w.base_branch, note.title, note.summary,
                      note.review, note.commit_sha, note.changed_files, commands_text});
    if (!r) return fail(r.error());
    return {};
  });
}

Result<std::vector<PendingPlanNote>> Store::PendingPlanNotes(const Context& ctx) {
  return db::CollectRows(db_.Query(ctx, kPendingNotes), db::RowToStruct<PendingPlanNote>);
}

Result<void> Store::MarkPlanNoteMerged(const Context& ctx, std::int64_t id, const std::string& tip) {
  return db_.ChangeRecords(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    auto r = tx.Exec(wctx,
                     "UPDATE plan_notes SET merged_at = now(), merged_at_commit = $2 "
                     "WHERE id = $1 AND merged_at IS NULL AND base_branch <> ''",
                     {id, tip});
    if (!r) return fail(r.error());
    // Only the call that merged the note learns from it, so a note checked
    // again teaches nothing twice.
    if (r->RowsAffected() == 0 || procedures_ == nullptr) return {};
    return procedures_->Learn(wctx, tx, id);
  });
}

Result<std::vector<PlanNote>> Store::ListPlanNotes(const Context& ctx, const std::string& project_id,
                                                   const std::string& merged) {
  std::vector<PlanNote> out;
  auto r = db_.Snapshot(ctx, [&](db::Querier& q) -> Result<void> {
    if (auto pos = projectstore::Store::Position(ctx, q, project_id); !pos) {
      if (pos.error().is(db::ErrNoRows)) return fail(ErrProjectNotFound);
      return fail(pos.error());
    }
    auto notes = db::CollectRows(q.Query(ctx, kListNotes, {project_id, merged}), db::RowToStruct<PlanNote>);
    if (!notes) return fail(notes.error());
    out = std::move(*notes);
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

}  // namespace morvalix::store::planstore
