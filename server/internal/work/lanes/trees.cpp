// The trees of a plan in work: the preparation of the project folder, the
// plan tree made at admission, a tree per lane, the undoing of a creation
// that failed, and the move of a plan whose tasks are finished to its final
// check. Tree creation runs outside the engine's lock under a claim; every
// attempt carries a fresh id in its path and branch, so a retry never meets
// the leftovers of the one before.
#include "common/log/log.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/lanes/lanes.h"

namespace morvalix::work {

namespace {

// How often a preparation waiting for its folder looks at its context.
constexpr auto kPreparePoll = 50ms;

}  // namespace

Result<void> Lanes::prepareProject(const Context& ctx, Tx& x, const std::string& folder) {
  if (!x.p.work) {
    store::PlanWork w;
    w.status = "ready";
    x.p.work = std::move(w);
  }
  x.c = &x.pc.plan;
  x.c->step = "preparing";
  const std::string message = x.plan.initial_commit_message;
  gitops::Prepared prepared;
  std::string key;
  auto r = x.outside(ctx, ExternalClaim{.kind = "prepare"}, [&]() -> Result<void> {
    auto p = prepareSource(ctx, folder, message);
    if (!p) return fail(p.error());
    prepared = std::move(*p);
    auto k = gitops::SourceRepoKey(ctx, folder);
    if (!k) return fail(k.error());
    key = std::move(*k);
    return {};
  });
  if (!r) {
    if (x.stale) return r;
    if (auto saved = s_.save(ctx, x); !saved) return fail(Error::join(r.error(), saved.error()));
    return r;
  }
  if (!x.p.base_commit || x.p.base_commit->empty()) x.p.base_commit = prepared.head;
  if (prepared.created) x.pc.project_prepared = true;
  x.p.work->repo_key = key;
  x.pc.plan.step.clear();
  return {};
}

Result<gitops::Prepared> Lanes::prepareSource(const Context& ctx, const std::string& folder,
                                              const std::string& message) {
  {
    // One Prepare per folder at a time: two plans of one project must not
    // both run git init and a first commit there.
    std::unique_lock lock(prepMu_);
    while (preparing_.contains(folder)) {
      if (auto e = ctx.err()) return fail(e->wrap("prepare project"));
      prepCv_.wait_for(lock, kPreparePoll);
    }
    if (auto e = ctx.err()) return fail(e->wrap("prepare project"));
    preparing_.insert(folder);
  }
  auto r = s_.opts_.Prepare(ctx, folder, message);
  {
    std::lock_guard lock(prepMu_);
    preparing_.erase(folder);
  }
  prepCv_.notify_all();
  return r;
}

Result<void> Lanes::createPlanTree(const Context& ctx, Tx& x) {
  auto target = s_.opts_.Store->Target(ctx, x.p.thread_id);
  if (!target) return fail(target.error());
  ExternalClaim claim{.id = s_.opts_.NewID(), .kind = "create_plan", .source = target->path};
  store::Plan attempt = x.p;
  attempt.id = x.p.id + "-" + claim.id;
  auto location = gitops::PlanLocation(s_.opts_.WorktreesDir, attempt);
  if (!location) return fail(location.error());
  claim.tree = store::to_json(*location);
  x.c = &x.pc.plan;
  x.c->step = "creating";
  const std::string dir = s_.opts_.WorktreesDir;
  const std::string source = target->path;
  store::PlanWork made;
  auto r = x.outside(ctx, claim, [&]() -> Result<void> {
    auto w = s_.opts_.CreateWorktree(ctx, dir, source, attempt);
    if (!w) return fail(w.error());
    made = std::move(*w);
    return {};
  });
  if (!r) return s_.discardCreation(ctx, x, claim, r.error());
  const store::PlanWork& old = *x.p.work;
  made.runs_used = old.runs_used;
  made.tokens_used = old.tokens_used;
  // The plan's own switches and facts live in the same record; a new tree
  // must not reset them.
  made.auto_relay = old.auto_relay;
  made.auto_approve = old.auto_approve;
  made.project_prepared = old.project_prepared;
  if (made.repo_key.empty()) made.repo_key = old.repo_key;
  x.p.work = std::move(made);
  x.c = &x.pc.plan;
  x.c->step = "admit";
  return s_.save(ctx, x);
}

Result<void> Lanes::createTaskTree(const Context& ctx, Tx& x) {
  const std::string task_id = x.c->task_id;
  ExternalClaim claim{.id = s_.opts_.NewID(), .kind = "create_lane", .source = x.p.work->worktree};
  const std::string attempt = task_id + "-" + claim.id;
  auto location = gitops::LaneLocation(s_.opts_.WorktreesDir, x.p, attempt);
  if (!location) return fail(location.error());
  claim.tree = store::to_json(*location);
  x.c->step = "creating";
  const std::string dir = s_.opts_.WorktreesDir;
  const store::Plan plan = x.p;
  gitops::LaneTree made;
  auto r = x.outside(ctx, claim, [&]() -> Result<void> {
    auto l = s_.opts_.CreateLane(ctx, dir, plan, attempt);
    if (!l) return fail(l.error());
    made = std::move(*l);
    return {};
  });
  if (!r) return s_.discardCreation(ctx, x, claim, r.error());
  Checkpoint* lane = x.lane(task_id);
  if (lane == nullptr) return fail(errClaimLost());
  x.c = lane;
  lane->worktree = made.work.worktree;
  lane->git_dir = made.work.git_dir;
  lane->branch = made.work.branch;
  lane->base = made.base;
  lane->setup_ok = made.work.setup_ok && x.p.work->setup_ok;
  lane->step = "developer";
  return s_.save(ctx, x);
}

// Pipeline 1 has no plan tree setup; pipeline 2 runs it once, before the
// first lane, unless the project has none.
Result<bool> Lanes::setupPlanTree(const Context& ctx, Tx& x) {
  if (x.p.pipeline != 2) return false;
  if (x.pc.plan.step == "setup") return true;
  x.c = &x.pc.plan;
  const auto& setup = x.pc.plan.setup_command;
  const bool needed = x.pc.plan.step == "tasks" && !x.pc.plan.repair_setup && !x.p.work->setup_ok &&
                      (!setup || !setup->empty());
  if (!needed) return false;
  auto r = s_.handOff(&StageHandoffs::runPlanSetup, ctx, x);
  if (!r) return fail(r.error());
  return x.pc.plan.step == "setup";
}

Result<void> Lanes::Create(const Context& ctx, Tx& x, const std::string& task_id) {
  if (task_id.empty()) return createPlanTree(ctx, x);
  auto wait = setupPlanTree(ctx, x);
  if (!wait) return fail(wait.error());
  if (*wait) return {};
  Checkpoint lane;
  lane.task_id = task_id;
  lane.step = "developer";
  lane.gate_command = x.pc.plan.gate_command;
  lane.setup_command = x.pc.plan.setup_command;
  lane.queued_at = s_.nowText();
  x.pc.lanes.erase(task_id);
  x.c = &x.pc.lanes.emplace(task_id, std::move(lane)).first->second;
  if (auto r = createTaskTree(ctx, x); !r) return r;
  if (x.p.pipeline == 2) {
    x.c->feedback = x.pc.plan.feedback;
    x.c->repair_setup = x.pc.plan.repair_setup;
    x.c->repair_category = x.pc.plan.repair_category;
    x.pc.plan.repair_setup = false;
    if (auto r = s_.handOff(&StageHandoffs::prepareCheckoutFix, ctx, x); !r) {
      Checkpoint* current = x.c;
      x.c = &x.pc.plan;
      auto blocked = s_.lead().Block(ctx, x, "merge_conflict", r.error().message());
      x.c = current;
      return blocked;
    }
  }
  const contract::Task* task = x.planTask(task_id);
  if (task == nullptr || x.task(task_id) == nullptr) return {};
  const store::Worker* lead = workerIDOrRole(x.team(), "lead");
  if (x.p.pipeline == 2) {
    // An assignee that names no worker blocks here, before any run could
    // start without a provider.
    auto allowed = plannedRoute(s_, ctx, x, task->title, lead, workerIDOrRole(x.team(), task->assignee));
    if (!allowed) return fail(allowed.error());
    if (!*allowed) return {};
  } else {
    s_.handoff(x, lead ? lead->id : std::string("lead"), task->assignee, task->title);
  }
  return s_.resume(ctx, x);
}

Result<void> Lanes::finishTasks(const Context& ctx, Tx& x) {
  if (x.p.messages && std::ranges::any_of(*x.p.messages, [](const store::PlanMessage& m) {
        return m.status == store::kMessageTriaging;
      })) {
    return {};
  }
  if (x.pc.plan.step != "tasks" || !x.pc.lanes.empty() || x.p.status != "working" ||
      (x.p.work && x.p.work->decision)) {
    return {};
  }
  const auto& tasks = x.p.tasks ? *x.p.tasks : std::vector<store::AgentTask>{};
  for (const auto& t : tasks) {
    if (t.status != "done" && t.status != "cancelled") return {};
  }
  x.c = &x.pc.plan;
  if (tasks.empty()) return s_.lead().Block(ctx, x, "unclear", "empty_plan");
  x.c->task_id.clear();
  x.c->step = "final";
  x.c->final.clear();
  if (auto r = s_.save(ctx, x); !r) return r;
  // Pipeline 2 ends with QA's final round (or without QA), not the profile walk.
  if (x.p.pipeline == 2) return s_.resume(ctx, x);
  return s_.runStep(ctx, x, "final");
}

}  // namespace morvalix::work
