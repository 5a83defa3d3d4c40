// Working on a finished task again and revising the plan during work: the
// lead may reopen a task a later one found a defect in (it gets a new lane
// while the asking lane waits for it), and the lead, a triage or the user may
// ask for a replan, which waits until nothing of the plan is in flight. All
// under mu_.
#include <algorithm>

#include "common/log/log.h"
#include "server/internal/runs/errors.h"
#include "server/internal/runs/roles/roles.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/lanes/lanes.h"

namespace morvalix::work {

namespace {

constexpr std::string_view kReopenInvalid =
    "reopen_invalid: task_id must name another finished task, with route developer";

}  // namespace

bool hasCalls(const Execution& x) {
  auto busy = [](const Checkpoint& c) { return c.claim || !c.run_id.empty() || !c.verify_id.empty(); };
  return busy(x.pc.plan) || std::ranges::any_of(x.pc.lanes, [&](const auto& e) { return busy(e.second); });
}

bool writesOnThread(const store::Worker& w, std::string_view access) {
  store::Worker worker = w;
  worker.Defaults();
  // The lower of the worker's permission and the thread's access; "" is
  // read-only.
  const std::string profile = runs::roles::Profile(access, worker.permission, true);
  return !profile.empty() && profile != "ask";
}

Result<void> validateReopen(const Execution& x, const std::string& access, const reports::LeadRoute& route) {
  const std::string task_id = route.task_id.value_or("");
  const store::AgentTask* t = nullptr;
  if (x.p.tasks) {
    for (const auto& task : *x.p.tasks) {
      if (task.task_id == task_id) t = &task;
    }
  }
  const bool valid = (route.route == "developer" || route.route == "custom") && t != nullptr &&
                     x.planTask(task_id) != nullptr && t->status == "done" && task_id != x.c->task_id;
  if (!valid) return fail(Error(std::string(kReopenInvalid)));
  const store::Worker* w = workerIDOrRole(x.team(), t->worker_id);
  const bool canWrite = w != nullptr && (w->role == "developer" || w->role == "custom") && writesOnThread(*w, access);
  if (!canWrite) return fail(Error("routing_worker_cannot_write"));
  return {};
}

Result<void> Lanes::reopenTask(const Context& ctx, Tx& x, const reports::LeadRoute& route) {
  const std::string task_id = route.task_id.value_or("");
  store::AgentTask* t = x.task(task_id);
  if (t == nullptr || x.planTask(task_id) == nullptr) return fail(Error(std::string(kReopenInvalid)));
  if (t->round >= x.team().team.settings.fix_rounds) return s_.lead().Block(ctx, x, "review_dispute", route.brief);
  if (x.c != &x.pc.plan) {
    // The asking lane goes on once the reopened task is done again: its
    // dependency check then merges the repaired plan branch into it.
    Checkpoint* asking = x.c;
    asking->after.push_back(task_id);
    auto waited = markWaiting(s_, ctx, x, asking->task_id, "dependency");
    if (!waited) return waited;
  }
  t = x.task(task_id);
  t->round += 1;
  {
    Checkpoint reopened;
    reopened.task_id = task_id;
    x.c = &reopened;
    auto r = s_.transition(ctx, x, "pending");
    x.c = &x.pc.plan;
    if (!r) return r;
  }
  x.pc.plan.feedback = route.brief;
  x.pc.plan.step = "tasks";
  return Create(ctx, x, task_id);
}

Result<void> Lanes::replan(const Context& ctx, Tx& x) {
  const std::int64_t used = x.p.work ? x.p.work->runs_used : 0;
  if (overBudget(x, used + 1)) return s_.lead().Block(ctx, x, "budget", "plan_budget_exhausted");
  x.pc.plan.feedback = x.p.work && x.p.work->decision ? x.p.work->decision->detail : std::string();
  if (replanDrained(x)) return launchReplan(ctx, x);
  x.pc.plan.step = "replan_wait";
  return s_.save(ctx, x);
}

bool Lanes::replanDrained(const Execution& x) const {
  if (hasCalls(x) || !x.pc.triage.run_id.empty()) return false;
  return std::ranges::all_of(x.pc.lanes, [](const auto& e) { return e.second.blocked.has_value(); });
}

Result<store::Plan> Lanes::reviseForWork(const Context& ctx, Tx& x) {
  plans::RevisionOptions o;
  o.forWork = true;
  const std::string& request = x.pc.plan.feedback;
  if (x.pc.automatic_replan) {
    auto settings = s_.opts_.Store->AgentSettings(ctx);
    if (!settings) return fail(settings.error());
    o.Limits = runs::Limits{.Developers = settings->max_developers, .Total = settings->max_agent_runs};
    o.Attachments = x.pc.plan.attachments;
  } else {
    o.UserMessages = {request};
  }
  if (auto r = s_.leadStartMemory(ctx, x, o); !r) return fail(r.error());
  return s_.opts_.Plans->ReviseAutomatic(ctx, x.p.id, request, o);
}

Result<void> Lanes::launchReplan(const Context& ctx, Tx& x) {
  // The plan service stores the plan as it starts the lead's run: what this
  // copy changed goes first, so the revised record carries it.
  if (auto r = s_.save(ctx, x); !r) return r;
  auto revised = reviseForWork(ctx, x);
  if (!revised) {
    const bool later = revised.error().is(runs::ErrCapacity) || revised.error().is(runs::ErrThreadBusy);
    if (x.pc.automatic_replan && later) {
      x.pc.plan.step = "replan_wait";
      return s_.save(ctx, x);
    }
    return fail(revised.error().wrap("launch replan"));
  }
  const std::string run = revised->lead_run_id.value_or("");
  x.p = std::move(*revised);
  if (!x.p.work) x.p.work = store::PlanWork{};
  auto& work = *x.p.work;
  if (x.pc.plan.step != "replan") x.pc.replans += 1;
  work.runs_used += 1;
  x.pc.plan.blocked.reset();
  x.pc.plan.quota_retry_at.clear();
  work.decision.reset();
  for (Checkpoint* c : checkpoints(x.pc)) {
    if (c->blocked) {
      work.decision = *c->blocked;
      break;
    }
  }
  x.c = &x.pc.plan;
  x.pc.plan.step = "replan";
  x.pc.plan.usage = 0;
  x.pc.plan.seq = 0;
  x.pc.plan.run_id = run;
  if (!run.empty()) s_.track(x.held, run, x.p.id);
  return s_.save(ctx, x);
}

}  // namespace morvalix::work
