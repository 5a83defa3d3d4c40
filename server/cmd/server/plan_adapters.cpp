/*
 * Maps the plan service's storage calls onto the attachment adapter and the thread, plan and
 * project stores, and turns a run start into either a run id or an error. The store methods add no
 * checks, retries or transactions of their own: arguments go down and results come back unchanged.
 * The two StartRole functions are the exception, since they fold the registry's separate error and
 * id into one Result that their callers can test once.
 */
#include "server/cmd/server/plan_adapters.h"


namespace morvalix::server {

// Goes through the attachment adapter handed to the constructor, while the other methods here pick
// a store from s_.
Result<std::vector<attachments::Attachment>> PlanStore::Attachments(const Context& ctx,
                                                                   const std::vector<std::string>& ids) {
  return attachments_.Attachments(ctx, ids);
}
Result<store::Thread> PlanStore::CreateAgentThread(const Context& ctx, const store::Thread& thread) {
  return s_.ThreadStore().CreateAgentThread(ctx, thread);
}
// Threads and plans are written by separate calls to separate stores, so nothing here rolls back a
// thread when CreatePlan fails afterwards.
Result<void> PlanStore::CreatePlan(const Context& ctx, const store::Plan& plan) {
  return s_.PlanStore().CreatePlan(ctx, plan);
}
Result<void> PlanStore::DeleteEmptyAgentThread(const Context& ctx, const std::string& thread_id) {
  return s_.ThreadStore().DeleteEmptyAgentThread(ctx, thread_id);
}
Result<void> PlanStore::DeletePlan(const Context& ctx, const std::string& plan_id) {
  return s_.PlanStore().DeletePlan(ctx, plan_id);
}
Result<store::Plan> PlanStore::Plan(const Context& ctx, const std::string& plan_id) {
  return s_.PlanStore().Plan(ctx, plan_id);
}
Result<store::Plan> PlanStore::PlanForWork(const Context& ctx, const std::string& plan_id) {
  return s_.PlanStore().PlanForWork(ctx, plan_id);
}
Result<std::vector<store::Plan>> PlanStore::PlansIn(const Context& ctx, const std::vector<std::string>& statuses) {
  return s_.PlanStore().PlansIn(ctx, statuses);
}
Result<std::string> PlanStore::ProjectGate(const Context& ctx, const std::string& project_id) {
  return s_.ProjectStore().ProjectGate(ctx, project_id);
}
Result<std::string> PlanStore::ProjectSetup(const Context& ctx, const std::string& project_id) {
  return s_.ProjectStore().ProjectSetup(ctx, project_id);
}
// An empty revision is passed on as it is; SavePlanLead below can't be called without one.
Result<void> PlanStore::SavePlan(const Context& ctx, const store::Plan& plan,
                                 const std::optional<store::PlanRevision>& revision) {
  return s_.PlanStore().SavePlan(ctx, plan, revision);
}
Result<void> PlanStore::SavePlanLead(const Context& ctx, const store::Plan& plan,
                                     const store::PlanRevision& revision) {
  return s_.PlanStore().SavePlanLead(ctx, plan, revision);
}
Result<store::ThreadTarget> PlanStore::Target(const Context& ctx, const std::string& thread_id) {
  return s_.ThreadStore().Target(ctx, thread_id);
}
Result<store::TeamSnapshot> PlanStore::TeamSnapshot(const Context& ctx, const std::string& project_id) {
  return s_.ProjectStore().TeamSnapshot(ctx, project_id);
}
Result<store::TeamTemplate> PlanStore::TeamTemplate(const Context& ctx, const std::string& template_id) {
  return s_.ProjectStore().TeamTemplate(ctx, template_id);
}
Result<std::vector<store::Plan>> PlanStore::ThreadPlans(const Context& ctx, const std::string& thread_id) {
  return s_.PlanStore().ThreadPlans(ctx, thread_id);
}

Result<std::string> PlanRuns::StartRole(const Context& ctx, const runs::RoleStart& start) {
  auto out = runs_.StartRole(ctx, start);
  // A run recorded and already failed still tells its end to the plan; the
  // start itself counts as refused.
  if (!out.Err) return fail(out.Err.error());
  // A success without an id becomes an error, so a caller holding a value can use it for Cancel
  // without testing for an empty string.
  if (out.RunID.empty()) return fail("start role run: no run id");
  return out.RunID;
}

// Follows the same order as PlanRuns::StartRole: with an error and the id "r1" both set, the error
// wins and "r1" is dropped.
Result<std::string> WorkRuns::StartRole(const Context& ctx, const runs::RoleStart& start) {
  auto out = runs_.StartRole(ctx, start);
  if (!out.Err) return fail(out.Err.error());
  if (out.RunID.empty()) return fail("start role run: no run id");
  return out.RunID;
}

}  // namespace morvalix::server
