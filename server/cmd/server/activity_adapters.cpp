/*
 * Turns store records into the smaller structs that the activity resolvers read, copying just the
 * fields the feed uses. Each adapter method makes one store call, returns early on an error and
 * otherwise builds the resolver's record from the result. Plan and thread errors go through as
 * they are, while the not-found errors of staff and flow history are swapped for the resolver's
 * own, because the resolver side knows those by a different sentinel.
 */
#include "server/cmd/server/activity_adapters.h"

namespace morvalix::server {

activity::resolve::Plan activity_plan(const store::Plan& p) {
  activity::resolve::Plan out;
  out.ID = p.id;
  out.ThreadID = p.thread_id;
  out.Status = p.status;
  out.Document = p.plan;
  // A missing task list and an empty one look the same to the resolver: both leave Tasks empty.
  if (p.tasks) {
    out.Tasks.reserve(p.tasks->size());
    for (const auto& t : *p.tasks) out.Tasks.push_back({t.status});
  }
  if (p.work) {
    activity::resolve::PlanWork w;
    // Merged says only that a merge result is present; the status of the merge is carried
    // separately in Merge, so one can be set without the other.
    w.Merged = p.work->merged.has_value();
    if (p.work->decision) w.Decision = activity::resolve::PlanDecision{p.work->decision->category};
    if (p.work->merge) w.Merge = activity::resolve::PlanMerge{p.work->merge->status};
    out.Work = std::move(w);
  }
  out.Talking = p.talking;
  out.UpdatedAt = p.updated_at;
  return out;
}

Result<activity::resolve::Plan> ActivityPlans::Plan(const Context& ctx, const std::string& plan_id) {
  // The work state without the usage totals: the feed shows no usage.
  auto p = plans_.PlanForWork(ctx, plan_id);
  if (!p) return fail(p.error());
  return activity_plan(*p);
}

Result<activity::resolve::PlanThread> ActivityPlans::Thread(const Context& ctx, const std::string& thread_id) {
  auto t = threads_.Thread(ctx, thread_id);
  if (!t) return fail(t.error());
  return activity::resolve::PlanThread{t->title};
}

namespace {
// Swaps the not-found error alone. Other errors keep their identity, so callers can still match
// them with is().
Error staffMissing(const Error& err) {
  if (err.is(store::staffstore::ErrNotFound)) return Error(activity::resolve::ErrStaffNotFound);
  return err;
}
}  // namespace

Result<activity::resolve::FlowRun> ActivityTests::Get(const Context& ctx, const std::string& run_id) {
  auto r = history_.Get(ctx, run_id);
  if (!r) {
    if (r.error().is(flows::history::ErrNotFound)) return fail(Error(activity::resolve::ErrFlowNotFound));
    return fail(r.error());
  }
  // Designated initializers must follow the order in which FlowRun declares its members. Steps
  // starts empty and is filled below if the record has any.
  activity::resolve::FlowRun out{.FlowName = r->name, .Status = r->status, .DeviceID = r->device.id,
                                 .ErrorCode = r->code, .Steps = {}, .StartedAt = r->started_at,
                                 .DurationMs = r->duration_ms, .FinishedAt = r->finished_at};
  if (r->steps) {
    for (const auto& s : *r->steps) out.Steps.push_back({s.status});
  }
  return out;
}

Result<activity::resolve::StaffRun> ActivityStaffRuns::Run(const Context& ctx, const std::string& run_id) {
  auto r = staff_.Run(ctx, run_id);
  if (!r) return fail(staffMissing(r.error()));
  return activity::resolve::StaffRun{.ID = r->ID, .AgentID = r->AgentID, .Status = r->Status, .Reason = r->Reason,
                                     .CreatedAt = r->CreatedAt, .EndedAt = r->EndedAt};
}

Result<activity::resolve::StaffAgent> ActivityStaffRuns::Agent(const Context& ctx, const std::string& agent_id) {
  auto a = staff_.Agent(ctx, agent_id);
  if (!a) return fail(staffMissing(a.error()));
  return activity::resolve::StaffAgent{a->Name};
}

}  // namespace morvalix::server
