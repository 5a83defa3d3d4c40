/*
 * Stores plans in agent_plans together with their revisions and reads them back at different
 * depths. One column list and one row reader serve the plan reads, so a query adds only its joins,
 * filter and order. Single reads, thread lists and bulk pages run in one snapshot: the plan rows
 * come first, then work, thread data and, except in bulk pages, revisions are filled into them.
 * The status and merge lists return bare rows. Creating and saving run in a transaction, so a plan
 * and its attachment bindings, or a plan and its new revision, are stored together or not at all.
 */
#include <algorithm>
#include <string>

#include "common/jsonread/parse.h"
#include "server/internal/store/planfiles/planfiles.h"
#include "server/internal/store/planstore/store.h"
#include "server/internal/store/planthread/store.h"

namespace morvalix::store::planstore {
namespace {

// Every plan read selects these columns in this order (scan_plan).
constexpr std::string_view kPlanColumns =
    "p.id, p.thread_id, p.project_id, p.status, p.revision, p.brief, p.plan, p.validation, p.team_snapshot, "
    "p.base_commit, p.fix_attempts, p.lead_run_id, p.error, p.created_at, p.updated_at, p.request, "
    "p.request_attachments, p.pipeline, p.lead_request, p.talking";

// The rest goes into the SQL text as it stands, right after the table alias p. It may therefore
// begin with a JOIN or a WHERE, and has to pass its values as $n parameters.
std::string select_plans(std::string_view rest) {
  return "SELECT " + std::string(kPlanColumns) + " FROM agent_plans p " + std::string(rest);
}

// Empty text is not valid JSON, so it is stored as NULL. For the nullable columns scan_plan turns
// NULL back into an empty string.
std::optional<std::string> null_json(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}



Result<store::Plan> scan_plan(db::Rows& rows) {
  store::Plan p;
  // These four columns can be NULL, so they are scanned into optionals and fall back to an empty
  // string below.
  std::optional<std::string> brief, plan, validation, lead_request;
  std::string attachments;
  // The targets match kPlanColumns position by position; a column added there needs its target at
  // the same place here.
  auto r = rows.Scan(p.id, p.thread_id, p.project_id, p.status, p.revision, brief, plan, validation, p.team_snapshot,
                     p.base_commit, p.fix_attempts, p.lead_run_id, p.error, p.created_at, p.updated_at, p.request,
                     attachments, p.pipeline, lead_request, p.talking);
  if (!r) return fail(r.error());
  p.brief = brief.value_or("");
  p.plan = plan.value_or("");
  p.validation = validation.value_or("");
  p.lead_request = lead_request.value_or("");
  auto list = contract::decode_attachment_refs(attachments);
  // The plan id goes into the error because a list read would otherwise not tell which row failed
  // to decode.
  if (!list) return fail(list.error().wrap("plan " + p.id + " request attachments"));
  p.request_attachments = std::move(*list);
  return p;
}

std::vector<std::string> attachment_ids(const std::vector<contract::AttachmentRef>& list) {
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const auto& a : list) ids.push_back(a.id);
  return ids;
}

// Messages and automation of the plan's thread; the work state shows the
// plan's own overrides.
Result<void> load_thread(const Context& ctx, db::Querier& q, store::Plan& plan) {
  auto loaded = planthread::Load(ctx, q, plan.id);
  if (!loaded) return fail(loaded.error());
  plan.messages = std::move(loaded->messages);
  plan.automation = loaded->automation;
  // Work is present only if the work loader has already run and found some, so callers load work
  // before the thread data. Without work the overrides stay in automation alone.
  if (plan.work) {
    plan.work->auto_relay = plan.automation.auto_relay_override;
    plan.work->auto_approve = plan.automation.auto_approve_override;
  }
  return {};
}

// Cuts the rows fetched one beyond the limit into a page: an open list says
// it was truncated, a history page where the next one starts.
PlanPage bulk_plan_page(std::vector<store::Plan> plans, std::int64_t limit, bool open) {
  PlanPage page;
  // With a limit of 50 the query asks for 51 rows. If 51 arrive, the last one is dropped and the
  // page is marked as having more; with 50 or fewer neither truncated nor next_before is set,
  // which marks the end.
  if (static_cast<std::int64_t>(plans.size()) > limit) {
    plans.resize(static_cast<std::size_t>(limit));
    if (open) {
      page.truncated = true;
    } else if (!plans.empty()) {
      // The caller passes this time back as before, and as that filter is strict, the last plan of
      // this page does not come up again.
      page.next_before = plans.back().updated_at;
    }
  }
  page.plans = std::move(plans);
  return page;
}

}  // namespace

Result<void> Store::CreatePlan(const Context& ctx, const store::Plan& plan) {
  return db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    // Columns not named here, such as revision and the two times, take their table defaults. A
    // pipeline of 0 or less is raised to 1, while 2 stays 2.
    auto r = tx.Exec(wctx,
                     "INSERT INTO agent_plans(id, thread_id, project_id, status, brief, team_snapshot, request, "
                     "request_attachments, pipeline) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9)",
                     {plan.id, plan.thread_id, plan.project_id, plan.status, null_json(plan.brief),
                      null_json(plan.team_snapshot), plan.request,
                      contract::encode_attachment_refs(plan.request_attachments),
                      std::max<std::int64_t>(plan.pipeline, 1)});
    if (!r) {
      // The database decides whether the thread is free: a unique violation of this insert is
      // reported as ErrPlanActive, so no query has to look for an open plan beforehand.
      if (db::DB::IsUnique(r.error())) return fail(ErrPlanActive);
      return fail(r.error());
    }
    // Binding runs in the same transaction, so a refused attachment also takes back the plan row
    // inserted above.
    return planfiles::Bind(wctx, tx, plan.id, attachment_ids(plan.request_attachments));
  });
}

// An unknown id deletes zero rows and still succeeds, so deleting twice is harmless to the caller.
Result<void> Store::DeletePlan(const Context& ctx, const std::string& id) {
  auto r = db_.Exec(ctx, "DELETE FROM agent_plans WHERE id = $1", {id});
  if (!r) return fail(r.error());
  return {};
}

// Runs on the caller's querier, so the revisions come from the same snapshot as the plan row. They
// are in ascending order, and a plan without any gives an empty list.
Result<std::vector<PlanRevision>> Store::planRevisions(const Context& ctx, db::Querier& q, const std::string& plan_id) {
  return db::CollectRows(q.Query(ctx,
                                 "SELECT revision, plan, validation, status, created_at, note FROM agent_plan_revisions "
                                 "WHERE plan_id = $1 ORDER BY revision",
                                 {plan_id}),
                         [](db::Rows& rows) -> Result<PlanRevision> {
                           PlanRevision r;
                           std::optional<std::string> plan;
                           auto s = rows.Scan(r.revision, plan, r.validation, r.status, r.created_at, r.note);
                           if (!s) return fail(s.error());
                           r.plan = plan.value_or("");
                           return r;
                         });
}

// Backs both Plan and PlanForWork, which differ only in whether the work is loaded with its usage.
Result<store::Plan> Store::read_plan(const Context& ctx, const std::string& id, bool with_usage) {
  store::Plan out;
  auto r = db_.Snapshot(ctx, [&](db::Querier& q) -> Result<void> {
    // The row is read first because the loaders below work on the filled plan, and because a
    // missing plan ends the read here as ErrPlanNotFound.
    auto plan = db::CollectExactlyOneRow(q.Query(ctx, select_plans("WHERE p.id = $1"), {id}), scan_plan);
    if (!plan) {
      if (plan.error().is(db::ErrNoRows)) return fail(ErrPlanNotFound);
      return fail(plan.error());
    }
    out = std::move(*plan);
    auto revisions = planRevisions(ctx, q, id);
    if (!revisions) return fail(revisions.error());
    out.revisions = std::move(*revisions);
    auto work = with_usage ? loadWorkWithUsage(ctx, q, out) : loadWork(ctx, q, out);
    if (!work) return work;
    // Comes last, since it copies the automation overrides into the work loaded just before.
    return load_thread(ctx, q, out);
  });
  if (!r) return fail(r.error());
  return out;
}

Result<store::Plan> Store::Plan(const Context& ctx, const std::string& id) { return read_plan(ctx, id, true); }

Result<store::Plan> Store::PlanForWork(const Context& ctx, const std::string& id) { return read_plan(ctx, id, false); }

// Works inside the caller's transaction, so that SavePlanLead can join its session cleanup to the
// same commit.
Result<void> Store::savePlan(const Context& ctx, db::Tx& tx, const store::Plan& plan,
                             const std::optional<PlanRevision>& revision) {
  // The thread, project, request, attachments and pipeline are fixed at creation and left out
  // here; changes to them in the passed plan are ignored. updated_at moves on each save, even if
  // no value differs.
  auto r = tx.Exec(ctx,
                   "UPDATE agent_plans SET status = $2, revision = $3, brief = $4, plan = $5, validation = $6, "
                   "base_commit = $7, fix_attempts = $8, lead_run_id = $9, error = $10, team_snapshot = $11, "
                   "lead_request = $12, talking = $13, updated_at = now() WHERE id = $1",
                   {plan.id, plan.status, plan.revision, null_json(plan.brief), null_json(plan.plan),
                    null_json(plan.validation), plan.base_commit, plan.fix_attempts, plan.lead_run_id, plan.error,
                    null_json(plan.team_snapshot), null_json(plan.lead_request), plan.talking});
  if (!r) return fail(r.error());
  // No matching row means the plan is unknown. Stopping here keeps a revision from being inserted
  // for it.
  if (r->RowsAffected() == 0) return fail(ErrPlanNotFound);
  if (!revision) return {};
  r = tx.Exec(ctx,
              "INSERT INTO agent_plan_revisions(plan_id, revision, plan, validation, status, note) "
              "VALUES($1, $2, $3, $4, $5, $6)",
              {plan.id, revision->revision, null_json(revision->plan), null_json(revision->validation),
               revision->status, revision->note});
  if (!r) return fail(r.error());
  return {};
}

Result<void> Store::SavePlan(const Context& ctx, const store::Plan& plan, const std::optional<PlanRevision>& revision) {
  return db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) { return savePlan(wctx, tx, plan, revision); });
}

Result<std::vector<store::Plan>> Store::ThreadPlans(const Context& ctx, const std::string& thread_id) {
  std::vector<store::Plan> out;
  auto r = db_.Snapshot(ctx, [&](db::Querier& q) -> Result<void> {
    auto plans = db::CollectRows(
        q.Query(ctx, select_plans("WHERE p.thread_id = $1 ORDER BY p.created_at DESC, p.id DESC"), {thread_id}),
        scan_plan);
    if (!plans) return fail(plans.error());
    out = std::move(*plans);
    // The loaders run once per plan, so the number of queries grows with the number of plans in
    // the thread.
    for (auto& p : out) {
      if (auto w = loadWorkWithUsage(ctx, q, p); !w) return w;
      auto revisions = planRevisions(ctx, q, p.id);
      if (!revisions) return fail(revisions.error());
      p.revisions = std::move(*revisions);
      if (auto t = load_thread(ctx, q, p); !t) return t;
    }
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

// The statuses travel as one JSON array parameter that json_each unfolds, so the SQL is the same
// for one status or ten, and an empty list matches nothing. Work, revisions and messages are not
// loaded.
Result<std::vector<store::Plan>> Store::PlansIn(const Context& ctx, const std::vector<std::string>& statuses) {
  return db::CollectRows(
      db_.Query(ctx,
                select_plans("WHERE p.status IN (SELECT value FROM json_each($1)) ORDER BY p.created_at, p.id"),
                {db::Array(statuses)}),
      scan_plan);
}

// The inner join drops verified plans that have no work row; of the rest, those of pipeline 2
// without a recorded merge remain, oldest first.
Result<std::vector<store::Plan>> Store::PendingMerges(const Context& ctx) {
  return db::CollectRows(db_.Query(ctx, select_plans("JOIN agent_plan_work w ON w.plan_id = p.id "
                                                     "WHERE p.status = 'verified' AND p.pipeline = 2 "
                                                     "AND w.merged IS NULL ORDER BY p.created_at, p.id")),
                         scan_plan);
}

Result<PlanPage> Store::BulkPlans(const Context& ctx, const PlanQuery& query) {
  // A negative size would read as no limit in SQL and cannot cut a page.
  const std::int64_t limit = query.open ? kOpenPlanLimit : (query.limit <= 0 ? kHistoryPageLimit : query.limit);
  PlanPage page;
  auto r = db_.Snapshot(ctx, [&](db::Querier& q) -> Result<void> {
    // The join leaves out plans of removed projects in both kinds of list. Each branch below
    // appends its filter and supplies exactly $1 and $2.
    std::string where =
        "JOIN projects pr ON pr.id = p.project_id AND pr.removed_at IS NULL WHERE ";
    std::vector<db::Arg> args;
    if (query.open) {
      // A verified plan counts as open until its merge is recorded.
      where += "$1 = '' AND (p.status NOT IN ('verified', 'failed', 'cancelled') "
               "OR ($2 IS NOT NULL AND p.updated_at >= $2) "
               "OR (p.status = 'verified' AND NOT EXISTS (SELECT 1 FROM agent_plan_work w "
               "WHERE w.plan_id = p.id AND w.merged IS NOT NULL)))";
      // An open list covers all projects: a non-empty project id makes the first condition false
      // and the list empty. An unset since turns off only the condition that adds recently
      // finished plans.
      args = {query.project_id, query.since};
    } else {
      // Without a Before nothing is older than it.
      where += "p.status IN ('verified', 'failed', 'cancelled') AND p.updated_at < $1 "
               "AND ($2 = '' OR p.project_id = $2)";
      args = {query.before ? db::Arg(*query.before) : db::Arg(""), query.project_id};
    }
    // This is $3 in both branches. The one row beyond the limit shows that more plans exist
    // without a separate count.
    args.push_back(limit + 1);
    where += " ORDER BY p.updated_at DESC, p.id DESC LIMIT $3";
    auto plans = db::CollectRows(q.Query(ctx, select_plans(where), db::Args(args.data(), args.size())), scan_plan);
    if (!plans) return fail(plans.error());
    // Cutting comes before the loaders, so nothing is loaded for the extra row.
    page = bulk_plan_page(std::move(*plans), limit, query.open);
    for (auto& p : page.plans) {
      // Bulk pages do not read revisions. The empty list is set on purpose, as it differs from the
      // unset value of a bare row.
      p.revisions = std::vector<PlanRevision>{};
      if (auto w = loadWorkWithUsage(ctx, q, p); !w) return w;
      if (auto t = load_thread(ctx, q, p); !t) return t;
    }
    return {};
  });
  if (!r) return fail(r.error().wrap("read bulk plans"));
  return page;
}

}  // namespace morvalix::store::planstore
