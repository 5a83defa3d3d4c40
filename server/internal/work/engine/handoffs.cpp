// Hand-offs between workers: planned and system hand-offs counted against
// the plan's limits, and a fix handed back to the developer. What they do to
// a plan they do with the kernel and the operations alone, so the lead's
// routes, the roles' checks and the lanes' tree creation all call them.
#include "common/error/error.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/engine/internal.h"

namespace morvalix::work {

Result<bool> plannedRoute(Service& s, const Context& ctx, Tx& x, const std::string& brief,
                          const store::Worker* from, const store::Worker* to) {
  if (x.p.pipeline != 2) return true;
  if (to == nullptr || to->id.empty()) {
    if (auto r = s.lead().Block(ctx, x, "handoff_not_allowed", brief); !r) return fail(r.error());
    return false;
  }
  x.pc.handoff_count += 1;
  s.handoff(x, from ? from->id : std::string(), to->id, brief);
  return true;
}

Result<bool> systemRoute(Service& s, const Context& ctx, Tx& x, const std::string& brief, const store::Worker* from,
                         const store::Worker* to) {
  if (x.p.pipeline == 2 && x.pc.loop_handoffs >= effectiveHandoffLimit(x)) {
    if (auto r = s.lead().Block(ctx, x, "handoff_limit", brief); !r) return fail(r.error());
    return false;
  }
  auto allowed = plannedRoute(s, ctx, x, brief, from, to);
  if (allowed && *allowed && x.p.pipeline == 2) x.pc.loop_handoffs += 1;
  return allowed;
}

Result<void> fixRouted(Service& s, const Context& ctx, Tx& x, const std::string& brief) {
  Checkpoint& c = *x.c;
  c.feedback = brief;
  // The plan's own checkpoint (QA of the integrated plan) has no task to send
  // back: what the lead asked for is an environment repair of the plan.
  if (&c == &x.pc.plan && c.task_id.empty()) return s.lead().Block(ctx, x, "environment", brief);
  store::AgentTask* t = x.task(c.task_id);
  if (t == nullptr) return s.lead().Block(ctx, x, "unclear", "unknown_task");
  if (t->round < x.team().team.settings.fix_rounds) {
    t->round += 1;
    if (auto r = s.transition(ctx, x, "changes_requested"); !r) return r;
    return s.runStep(ctx, x, "developer");
  }
  return s.lead().Block(ctx, x, c.repair_category.empty() ? "review_dispute" : c.repair_category, brief);
}

Result<void> routeFix(Service& s, const Context& ctx, Tx& x, const std::string& feedback) {
  Checkpoint& c = *x.c;
  if (c.step == "checks") return fixRouted(s, ctx, x, feedback);
  const contract::Task* planned = x.planTask(c.task_id);
  const store::Worker* from = workerIDOrRole(x.team(), c.step == "qa" ? "qa" : "lead");
  const store::AgentTask* t = x.task(c.task_id);
  const store::Worker* to = workerIDOrRole(x.team(), t ? t->worker_id : (planned ? planned->assignee : ""));
  auto allowed = systemRoute(s, ctx, x, feedback, from, to);
  if (!allowed) return fail(allowed.error());
  if (!*allowed) return {};
  return fixRouted(s, ctx, x, feedback);
}

}  // namespace morvalix::work
