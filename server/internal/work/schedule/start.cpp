// A validated plan enters work in two moves: Start prepares its project and
// queues it; admission, a stage of every dispatch pass, takes queued plans
// into work within the limits (two plans holding a workspace, one plan per
// project and per repository), creates the plan tree and lays out its tasks.
// Also the way back (Dequeue, Revise), the budget extension and the cancel
// of a plan in work.
#include <algorithm>

#include "common/log/log.h"
#include "server/internal/runs/errors.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/schedule/schedule.h"

namespace morvalix::work {

namespace {

// What an admitted plan's validation becomes: its findings no longer apply.
constexpr std::string_view kNoReasons = R"({"reasons":[]})";

bool liveStatus(std::string_view s) { return s == "working" || s == "blocked"; }

}  // namespace

// ---- start ----

Result<store::Plan> Schedule::Start(const Context& ctx, const std::string& plan_id) {
  Locked held = s_.hold();
  auto x = s_.load(ctx, plan_id);
  if (!x) return fail(x.error());
  Tx tx(held, **x);
  return start(ctx, tx);
}

Result<store::Plan> Schedule::start(const Context& ctx, Tx& x) {
  if (x.team().team.settings.experiment_optional_roles && !s_.opts_.Dev) return fail(plans::ErrInvalid);
  if (x.pc.plan.claim) return fail(plans::ErrPlanState);
  if (x.p.status != "ready" && !roleInvalid(x)) return fail(plans::ErrPlanState);
  auto target = s_.opts_.Store->Target(ctx, x.p.thread_id);
  if (!target) return fail(target.error());
  if (auto r = checkRoles(ctx, *s_.opts_.Store, x, *target); !r) return fail(r.error());
  if (!x.p.work) {
    if (auto r = s_.opts_.Store->SavePlan(ctx, x.p, std::nullopt); !r) return fail(r.error());
  }
  if (auto r = s_.handOff(&StageHandoffs::prepareProject, ctx, x, target->path); !r) return fail(r.error());
  x.p.validation = std::string(kNoReasons);
  x.pc.queued_since = s_.nowText();
  x.p.work->decision.reset();
  if (auto r = s_.planStatus(ctx, x, "queued"); !r) return fail(r.error());
  // Admission, with its git work, runs in the dispatcher's next pass rather
  // than in the caller's request: the caller learns the plan is queued.
  RunReleased();
  return s_.opts_.Store->PlanForWork(ctx, x.p.id);
}

// ---- admission ----

bool Schedule::holdsWorkspace(const Execution& x) const {
  if (x.pc.plan.claim || x.p.status == "working") return true;
  if (x.p.status != "blocked") return false;
  auto inFlight = [](const Checkpoint& c) {
    return c.claim || !c.run_id.empty() || !c.verify_id.empty() || c.integration == "verifying";
  };
  if (inFlight(x.pc.plan)) return true;
  return std::ranges::any_of(x.pc.lanes, [&](const auto& lane) { return inFlight(lane.second); });
}

Schedule::AdmissionUsage Schedule::admissionUsage(Scheduled& plans) const {
  AdmissionUsage u;
  for (const auto& sp : plans) {
    const Execution& x = *sp.x;
    if (liveStatus(x.p.status) || x.pc.plan.claim) {
      u.projects.insert(x.p.project_id);
      if (x.p.work && !x.p.work->repo_key.empty()) u.repos.insert(x.p.work->repo_key);
    }
    if (holdsWorkspace(x)) ++u.workspaces;
  }
  return u;
}

Result<void> Schedule::admitQueued(const Context& ctx, Held& held, Scheduled& plans) {
  AdmissionUsage usage = admissionUsage(plans);
  for (const auto& sp : plans) {
    const Execution& x = *sp.x;
    const std::string repo = x.p.work ? x.p.work->repo_key : std::string();
    const bool admissible = !x.pc.plan.claim && x.p.status == "queued" && usage.workspaces <= 1 &&
                            !usage.projects.contains(x.p.project_id) && (repo.empty() || !usage.repos.contains(repo));
    if (!admissible) continue;
    auto loaded = s_.load(ctx, x.p.id);
    if (!loaded) return fail(loaded.error());
    Tx fresh(held, **loaded);
    if (fresh.p.status == "queued" && !fresh.pc.plan.claim) {
      if (auto r = admit(ctx, fresh); !r) dispatchError(s_, fresh, r.error());
    }
    auto again = scheduled(ctx, held);
    if (!again) return fail(again.error());
    usage = admissionUsage(*again);
  }
  return {};
}

Result<void> Schedule::admit(const Context& ctx, Tx& x) {
  x.c = &x.pc.plan;
  x.c->step = "admit";
  if (!x.p.work || x.p.work->worktree.empty()) {
    if (auto r = s_.lanes().Create(ctx, x, ""); !r) return r;
  }
  Checkpoint fresh;
  if (auto r = s_.readCommands(ctx, x, fresh); !r) return r;
  x.pc.plan = std::move(fresh);
  x.pc.plan.step = "baseline";
  x.pc.plan.final.clear();
  x.c = &x.pc.plan;
  auto dropped = prepareTasks(x);
  recordMissingTests(x);
  // Pipeline 2 has no baseline; a team with an analyst has the new or changed
  // tasks clarified before any developer starts.
  if (x.p.pipeline == 2) x.pc.plan.step = workerIDOrRole(x.team(), "analyst") ? "analyst" : "tasks";
  if (auto r = s_.planStatus(ctx, x, "working"); !r) return r;
  s_.handOff(&StageHandoffs::removeDropped, x, dropped);
  return s_.resume(ctx, x);
}

std::vector<Checkpoint> Schedule::prepareTasks(Tx& x) {
  std::map<std::string, store::AgentTask> existing;
  if (x.p.tasks) {
    for (auto& t : *x.p.tasks) existing.emplace(t.task_id, std::move(t));
  }
  std::vector<store::AgentTask> laid;
  std::set<std::string> ids;
  for (const auto& task : x.plan.tasks) {
    store::AgentTask t;
    if (auto it = existing.find(task.id); it != existing.end()) {
      t = std::move(it->second);
    } else {
      t.task_id = task.id;
      t.worker_id = task.assignee;
    }
    if (t.status != "done") {
      t.status = "pending";
      t.worker_id = task.assignee;
      t.evidence = setEvidence(t.evidence, "blocked_reason", "");
    }
    if (Checkpoint* lane = x.lane(task.id)) {
      lane->blocked.reset();
      lane->step = "developer";
      SetWaiting(x, *lane, "capacity");
    }
    ids.insert(task.id);
    laid.push_back(std::move(t));
  }
  x.p.tasks = std::move(laid);
  std::vector<Checkpoint> dropped;
  for (auto it = x.pc.lanes.begin(); it != x.pc.lanes.end();) {
    if (ids.contains(it->first)) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(it->second));
    it = x.pc.lanes.erase(it);
  }
  return dropped;
}

// ---- the way back ----

Result<void> Schedule::dequeue(const Context& ctx, Tx& x) {
  if (x.p.status != "queued") return fail(plans::ErrPlanState);
  x.pc.queued_since.clear();
  if (auto r = s_.planStatus(ctx, x, "ready"); !r) return r;
  return emitCapacityFrom(ctx, x.held, nullptr);
}

Result<store::Plan> Schedule::Dequeue(const Context& ctx, const std::string& plan_id) {
  Locked held = s_.hold();
  auto x = s_.load(ctx, plan_id);
  if (!x) return fail(x.error());
  Tx tx(held, **x);
  if (auto r = dequeue(ctx, tx); !r) return fail(r.error());
  return s_.opts_.Store->Plan(ctx, plan_id);
}

Result<store::Plan> Schedule::Revise(const Context& ctx, const std::string& plan_id, const std::string& note) {
  Locked held = s_.hold();
  auto x = s_.load(ctx, plan_id);
  if (!x) return fail(x.error());
  Tx tx(held, **x);
  if (tx.p.status == "queued") {
    if (auto r = dequeue(ctx, tx); !r) return fail(r.error());
  }
  plans::RevisionOptions o;
  o.UserMessages = {note};
  if (auto r = s_.leadStartMemory(ctx, tx, o); !r) return fail(r.error());
  return s_.opts_.Plans->ReviseAutomatic(ctx, plan_id, note, o);
}

std::vector<Checkpoint*> extendBudget(Execution& x) {
  const auto& settings = x.team().team.settings;
  const std::int64_t used_runs = x.p.work ? x.p.work->runs_used : 0;
  const std::int64_t used_tokens = x.p.work ? x.p.work->tokens_used : 0;
  const std::int64_t r = settings.max_runs_per_plan;
  const std::int64_t a = r + x.pc.extra_runs;
  const std::int64_t h = (a + 1) / 2;
  x.pc.extra_runs = std::max(a, used_runs) + std::max<std::int64_t>(h, 10) - r;
  if (settings.token_budget_per_plan) {
    const std::int64_t t = *settings.token_budget_per_plan;
    const std::int64_t b = t + x.pc.extra_tokens;
    const std::int64_t g = (b + 1) / 2;
    x.pc.extra_tokens = std::max(b, used_tokens) + std::max<std::int64_t>(g, 1) - t;
  }
  std::vector<Checkpoint*> released;
  for (Checkpoint* c : checkpoints(x.pc)) {
    if (c == x.c || !c->blocked || c->blocked->category != "budget") continue;
    c->blocked.reset();
    if (store::AgentTask* t = x.task(c->task_id)) t->evidence = setEvidence(t->evidence, "blocked_reason", "");
    released.push_back(c);
  }
  return released;
}

// ---- cancel ----

Result<store::Plan> Schedule::Cancel(const Context& ctx, const std::string& plan_id) {
  Locked held = s_.hold();
  std::optional<Error> failures;
  auto add = [&](const Error& e) { failures = failures ? Error::join(*failures, e) : e; };
  // Every way out publishes the capacity summary, so freed slots show at once.
  auto finish = [&](Result<store::Plan> out) -> Result<store::Plan> {
    if (auto r = emitCapacityFrom(ctx, held, nullptr); !r) {
      if (!out) return fail(Error::join(out.error(), r.error()));
      return fail(r.error());
    }
    return out;
  };
  auto loaded = s_.load(ctx, plan_id);
  if (!loaded || !(*loaded)->p.work || ((*loaded)->p.status == "exploring" && (*loaded)->pc.plan.run_id.empty()))
    return finish(s_.opts_.Plans->Cancel(ctx, plan_id));
  Tx x(held, **loaded);
  if (x.p.status == store::kPlanVerified || x.p.status == store::kPlanCancelled) return finish(fail(plans::ErrPlanState));
  if (auto r = s_.planStatus(ctx, x, store::kPlanCancelled); !r) return finish(fail(r.error()));
  if (auto r = s_.cancelStages(ctx, x, failures); !r) return finish(fail(r.error()));
  // Both pipelines lose their trees, processes and containers: a cancelled
  // plan left uncleaned would hold them until the next restart.
  s_.handOff(&StageHandoffs::cleanupPlan, x);
  if (auto r = dispatch(ctx, held); !r) add(r.error());
  if (failures) return finish(fail(*failures));
  return finish(s_.opts_.Store->Plan(ctx, plan_id));
}

// The plan's own steps of the step table: its tasks laid out, its admission
// and a tree creation that was cut off; and what the other stages hand the
// schedule inside their own operations.
std::unique_ptr<Stage> Schedule::stage() {
  using S = Service;
  // Pipeline 2 has no baseline check; the plan goes on with its tasks.
  const auto no_baseline = [](S& s, const Context& ctx, Tx& x) {
    x.c->step = "tasks";
    return s.save(ctx, x);
  };
  std::vector<StageStep> steps{
      {"tasks", kBothPipelines, [](S& s, const Context& ctx, Tx& x) { return s.save(ctx, x); }},
      {"admit", kBothPipelines, [](S& s, const Context& ctx, Tx& x) { return s.schedule_->admit(ctx, x); }},
      // A tree being made when the creation stopped: the plan's is made
      // again by its admission, a lane's by the lanes.
      {"creating", kBothPipelines,
       [](S& s, const Context& ctx, Tx& x) {
         if (x.c->task_id.empty()) return s.schedule_->admit(ctx, x);
         return s.lanes().Create(ctx, x, x.c->task_id);
       }},
      {"baseline", kPipeline2, no_baseline},
      {"followup_baseline", kPipeline2, no_baseline},
  };
  StageOthers others;
  // The quota and start-up retries are armed again from the checkpoints.
  others.recover = [](S& s, const Context& ctx, Tx& x) -> Result<void> {
    if (!x.p.work || planEnded(x.p.status)) return {};
    if (auto r = s.schedule_->recoverQuotaRetries(ctx, x); !r) return r;
    return s.schedule_->recoverStartups(ctx, x);
  };
  // A permission request the plan's automation answers is not the plan's to wait on.
  others.event = [](S& s, const Context& ctx, Held& held, const contract::Envelope& e) {
    return s.schedule_->autoApprove(ctx, held, e);
  };
  // The tasks not done are cancelled with the plan.
  others.cancel = [](S& s, const Context& ctx, Tx& x, std::optional<Error>&) -> Result<void> {
    std::vector<std::string> unfinished;
    if (x.p.tasks) {
      for (const auto& t : *x.p.tasks)
        if (t.status != "done") unfinished.push_back(t.task_id);
    }
    for (const auto& id : unfinished) {
      Checkpoint only;
      only.task_id = id;
      x.c = &only;
      auto r = s.transition(ctx, x, "cancelled");
      x.c = &x.pc.plan;
      if (!r) return r;
    }
    return {};
  };
  StageHandoffs handoffs;
  handoffs.runnerReady = [](S& s, Held& held) { return s.schedule_->runnerReady(held); };
  handoffs.wakeObserved = [](S& s) { s.schedule_->wakeObserved(); };
  handoffs.startupEnded = [](S& s, const runs::RoleEnd& end) { return s.schedule_->startupEnded(end); };
  handoffs.resumeStartupDecision = [](S& s, const Context& ctx, Tx& x, const std::string& option,
                                      const std::string& answer) {
    return s.schedule_->resumeStartupDecision(ctx, x, option, answer);
  };
  return std::make_unique<Stage>(s_, std::move(steps), others, handoffs);
}

}  // namespace morvalix::work
