// The dispatcher: one owned thread that makes a dispatch pass per wake (any
// number of wakes while a pass runs collapse into one more pass) and runs the
// stall watchdog on every tick of the engine's clock, without a pass.
#include <algorithm>

#include "common/log/log.h"
#include "common/threads/threads.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"

namespace morvalix::work {

// ---- the task ----

void Service::wake() {
  {
    std::lock_guard lock(schedule_.dmu);
    if (schedule_.dispatchStop) return;
    schedule_.wakePending = true;
  }
  schedule_.dcv.notify_all();
}

void Service::RunReleased() { wake(); }

void Service::wakeObserved() {
  {
    std::lock_guard lock(schedule_.dmu);
    if (schedule_.dispatchStop || schedule_.observedQueued) return;
    schedule_.observedQueued = true;
  }
  // Behind the events already queued, so a burst of them is handled before
  // the pass it asked for takes the lock.
  if (!enqueue([this] { observedDue(); })) {
    std::lock_guard lock(schedule_.dmu);
    schedule_.observedQueued = false;
  }
}

void Service::observedDue() {
  std::lock_guard lock(schedule_.dmu);
  schedule_.observedQueued = false;
  if (schedule_.dispatchStop || schedule_.observedArmed) return;
  const auto at = now();
  const auto since = at - schedule_.observedLast;
  if (since >= kObservedPassInterval) {
    schedule_.observedLast = at;
    schedule_.wakePending = true;
    schedule_.dcv.notify_all();
    return;
  }
  // A pass was woken for runner events a moment ago: the next one comes
  // when the interval has passed, for every event until then. The timer of
  // the one before has fired, so it goes here and not in its own callback.
  schedule_.observedArmed = true;
  schedule_.observedTimer = opts_.Clock->AfterFunc(kObservedPassInterval - since, [this, gate = callbacks_] {
    if (!gate->enter()) return;
    {
      std::lock_guard lock(schedule_.dmu);
      schedule_.observedArmed = false;
      if (!schedule_.dispatchStop) {
        schedule_.observedLast = now();
        schedule_.wakePending = true;
      }
    }
    schedule_.dcv.notify_all();
    gate->leave();
  });
}

void Service::armTick() {
  // schedule_.dmu held by the caller.
  if (schedule_.dispatchStop) return;
  // The gate keeps a tick that fires late from reaching a service already gone.
  schedule_.tick = opts_.Clock->AfterFunc(kTickInterval, [this, gate = callbacks_] {
    if (!gate->enter()) return;
    {
      std::lock_guard lock(schedule_.dmu);
      if (!schedule_.dispatchStop) schedule_.tickPending = true;
    }
    schedule_.dcv.notify_all();
    gate->leave();
  });
}

void Service::runDispatcher() {
  threads::name_this_thread("work-dispatch");
  std::unique_lock lock(schedule_.dmu);
  armTick();
  while (true) {
    schedule_.dcv.wait(lock, [&] { return schedule_.dispatchStop || schedule_.wakePending || schedule_.tickPending; });
    if (schedule_.dispatchStop) break;
    if (schedule_.tickPending) {
      schedule_.tickPending = false;
      armTick();
      lock.unlock();
      watchdog();
      lock.lock();
      continue;
    }
    schedule_.wakePending = false;
    lock.unlock();
    dispatchPass();
    lock.lock();
  }
  if (schedule_.tick) schedule_.tick->Stop();
  if (schedule_.observedTimer) schedule_.observedTimer->Stop();
}

void Service::RunnerReady() {
  enqueue([this] {
    schedule_.readyPending.store(true);
    wake();
  });
}

void Service::RunnerDisconnected() {
  schedule_.readyPending.store(false);
  enqueue([this] {
    Locked held = hold();
    if (!closed_) schedule_.runnerReady = false;
  });
}

bool Service::resumedRun(const std::string& run_id) {
  if (run_id.empty()) return false;
  const auto active = opts_.Runs->Active();
  return std::ranges::any_of(active.Runs, [&](const runs::ActiveRole& r) { return r.RunID == run_id; });
}

// ---- the pass ----

void Service::dispatchPass() {
  Locked held = hold();
  if (closed_) return;
  const Context ctx = Context::Background().with_timeout(kOperationTimeout);
  if (schedule_.readyPending.exchange(false)) {
    schedule_.runnerReady = true;
    if (auto r = restoreStartupRetries(ctx, held); !r) log::error("restore startup retries", {{"err", r.error()}});
  }
  if (auto r = resumeAutoRelay(ctx, held); !r) log::error("resume auto relay", {{"err", r.error()}});
  if (auto r = dispatch(ctx, held); !r) log::error("dispatch work", {{"err", r.error()}});
}

Result<void> Service::dispatch(const Context& ctx, Held& held) {
  if (schedule_.dispatching) {
    schedule_.dispatchAgain = true;
    return {};
  }
  schedule_.passes.fetch_add(1);
  std::optional<Scheduled> last;
  auto body = [&]() -> Result<void> {
    if (closed_ || !schedule_.workBlocked.empty()) return {};
    schedule_.dispatching = true;
    if (auto r = retryMerges(ctx, held); !r) return r;
    if (!schedule_.runnerReady || (opts_.Available && !opts_.Available())) return {};
    auto first = scheduled(ctx, held);
    if (!first) return fail(first.error());
    if (auto r = dispatchTriages(ctx, held, *first); !r) return r;
    if (auto r = admitQueued(ctx, held, *first); !r) return r;
    auto second = scheduled(ctx, held);
    if (!second) return fail(second.error());
    if (auto r = advancePlans(ctx, held, *second); !r) return r;
    auto third = scheduled(ctx, held);
    if (!third) return fail(third.error());
    auto tasks = dispatchTasks(ctx, held, std::move(*third));
    if (!tasks) return fail(tasks.error());
    // An empty list means the plans changed while tasks started: the
    // capacity snapshot reads them afresh rather than showing no plan.
    if (!tasks->empty()) last = std::move(*tasks);
    return {};
  };
  Result<void> result = body();
  if (schedule_.dispatching) {
    schedule_.dispatching = false;
    if (std::exchange(schedule_.dispatchAgain, false)) wake();
  }
  if (closed_) return result;
  auto emitted = emitCapacityFrom(ctx, held, last ? &*last : nullptr);
  if (!emitted) {
    if (result) return emitted;
    return fail(Error::join(result.error(), emitted.error()));
  }
  return result;
}

Result<Scheduled> Service::scheduled(const Context& ctx, Held& held) {
  auto bare = opts_.Store->PlansIn(ctx, {"working", "queued", "blocked"});
  if (!bare) return fail(bare.error());
  Scheduled out;
  for (const auto& p : *bare) {
    auto x = load(ctx, p.id);
    if (!x) {
      log::error("load scheduled plan", {{"plan", p.id}, {"err", x.error()}});
      continue;
    }
    if (!(*x)->p.work) continue;
    auto position = opts_.Store->ProjectPosition(ctx, (*x)->p.project_id);
    if (!position) {
      Tx tx(held, **x);
      dispatchError(ctx, tx, position.error());
      continue;
    }
    out.push_back(ScheduledPlan{std::move(*x), *position});
  }
  std::stable_sort(out.begin(), out.end(), [](const ScheduledPlan& a, const ScheduledPlan& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    const auto sa = parseTime(a.x->pc.queued_since), sb = parseTime(b.x->pc.queued_since);
    if (sa != sb) return sa < sb;
    return a.x->p.id < b.x->p.id;
  });
  return out;
}

Candidate Service::taskCandidate(const ScheduledPlan& sp, const store::AgentTask& task) const {
  const Execution& x = *sp.x;
  Candidate c;
  c.PlanID = x.p.id;
  c.ProjectID = x.p.project_id;
  c.RepoKey = x.p.work ? x.p.work->repo_key : std::string();
  c.TaskID = task.task_id;
  c.WorkerID = task.worker_id;
  c.Priority = sp.priority;
  c.Since = x.p.created_at;
  const auto& team = x.team();
  if (const auto* w = workerIDOrRole(team, task.worker_id)) {
    if ((w->role == "developer" || w->role == "custom" || w->role == "qa") && w->copies) {
      c.Copies = std::max<std::int64_t>(*w->copies, 1);
    }
  }
  if (const auto* t = x.planTask(task.task_id)) {
    c.Scope = t->write_scope;
    c.Resources = t->resources;
  }
  auto it = x.pc.lanes.find(task.task_id);
  if (it != x.pc.lanes.end()) {
    const Checkpoint& lane = it->second;
    c.Class = 0;
    c.Since = parseTime(lane.queued_at);
    c.Reviewer = lane.step == "reviewer" || lane.step == "qa";
    c.ParallelReview = lane.step == "qa";
    c.Reviewing = c.Reviewer && !lane.run_id.empty();
    if (lane.worktree.empty()) c.Scope = {"**"};
  }
  return c;
}

Result<Scheduled> Service::dispatchTasks(const Context& ctx, Held& held, Scheduled plans) {
  Gathered g = candidates(ctx, held, plans);
  auto settings = opts_.Store->AgentSettings(ctx);
  if (!settings) return fail(settings.error());
  const auto running = opts_.Runs->Active();
  std::int64_t free_developers = settings->max_developers - running.Developers;
  std::int64_t free_total = settings->max_agent_runs - running.Total;
  const auto picked = pick(g.ready, g.active, free_developers, free_total);
  auto active = g.active;
  for (const auto& cand : picked) {
    const Context own = Context::Background().with_timeout(kCandidateTimeout);
    if (auto r = dispatchCandidate(own, held, cand); !r) return fail(r.error());
    Candidate started = cand;
    started.Reviewing = cand.Reviewer;
    active.push_back(started);
    --free_total;
    if (!cand.Reviewer) --free_developers;
  }
  if (g.ready.empty()) return plans;
  if (auto r = waitCandidates(ctx, held, g.ready, picked, std::move(active), free_developers, free_total); !r) {
    return fail(r.error());
  }
  return Scheduled{};
}

Result<void> Service::advancePlans(const Context& ctx, Held& held, Scheduled& plans) {
  for (auto& sp : plans) {
    auto x = load(ctx, sp.x->p.id);
    if (!x) return fail(x.error());
    Tx fresh(held, **x);
    if ((fresh.p.status != "working" && fresh.p.status != "blocked") || fresh.pc.plan.claim) continue;
    if (auto r = advancePlan(ctx, fresh); !r) dispatchError(ctx, fresh, r.error());
  }
  return {};
}

Result<void> Service::dispatchCandidate(const Context& ctx, Held& held, const Candidate& cand) {
  auto loaded = load(ctx, cand.PlanID);
  if (!loaded) {
    log::error("load candidate plan", {{"plan", cand.PlanID}, {"err", loaded.error()}});
    return {};
  }
  Tx x(held, **loaded);
  if ((x.p.status != "working" && x.p.status != "blocked") || x.pc.plan.claim ||
      !candidateStillReady(x, cand.TaskID)) {
    return {};
  }
  Result<void> r;
  if (Checkpoint* lane = x.lane(cand.TaskID)) {
    if (lane->claim) return {};
    x.c = lane;
    r = resumeLane(ctx, x);
  } else if (x.p.status == "working") {
    r = createLane(ctx, x, cand.TaskID);
  }
  if (!r) dispatchError(ctx, x, r.error());
  return {};
}

void Service::dispatchError(const Context&, Tx& x, const Error& err) {
  if (x.stale) return;
  log::error("dispatch plan", {{"plan", x.p.id}, {"err", err}});
  if (!x.p.work || x.p.work->worktree.empty()) return;
  const Context ctx = Context::Background().with_timeout(kOperationTimeout);
  x.c = &x.pc.plan;
  if (auto r = block(ctx, x, "environment", err.message()); !r) {
    log::error("block scheduled plan", {{"plan", x.p.id}, {"err", r.error()}});
  }
}

}  // namespace morvalix::work
