#include "server/cmd/server/activity_adapters.h"

namespace morvalix::server {

activity::resolve::Plan activity_plan(const store::Plan& p) {
  activity::resolve::Plan out;
  out.ID = p.id;
  out.ThreadID = p.thread_id;
  out.Status = p.status;
  out.Document = p.plan;
  if (p.tasks) {
    out.Tasks.reserve(p.tasks->size());
    for (const auto& t : *p.tasks) out.Tasks.push_back({t.status});
  }
  if (p.work) {
    activity::resolve::PlanWork w;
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

}  // namespace morvalix::server
