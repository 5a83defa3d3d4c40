// The dispatcher: one owned thread that makes a dispatch pass per wake (any
// number of wakes while a pass runs collapse into one more pass) and runs the
// stall watchdog on every tick of the engine's clock, without a pass.
#include <algorithm>

#include "common/log/log.h"
#include "common/threads/threads.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/schedule/schedule.h"

namespace morvalix::work {

// ---- the task ----

void Schedule::Wake() {
  {
    std::lock_guard lock(dmu_);
    // A wake after the stop is dropped, as the loop that would serve it is ending.
    if (dispatchStop_) return;
    wakePending_ = true;
  }
  // Notified after dmu_ is released, so the woken thread does not run straight into a held lock.
  // The flag, not the notification, carries the wake: one that comes during a pass is found at the
  // next wait.
  dcv_.notify_all();
}

void Schedule::RunReleased() { Wake(); }

// Throttles the passes asked for by runner events in two steps: observedQueued_ lets one check
// wait in the queue at a time, and observedDue then wakes the dispatcher at once or arms a timer.
void Schedule::wakeObserved() {
  {
    std::lock_guard lock(dmu_);
    if (dispatchStop_ || observedQueued_) return;
    observedQueued_ = true;
  }
  // Behind the events already queued, so a burst of them is handled before
  // the pass it asked for takes the lock.
  if (!s_.enqueue([this] { observedDue(); })) {
    // The check was not queued, so the flag must go back; left set, it would turn away each later
    // call.
    std::lock_guard lock(dmu_);
    observedQueued_ = false;
  }
}

// Say the last such pass was woken at t. An event a quarter of the interval later arms the timer
// for the remaining three quarters, further events return at observedArmed_, and one pass at the
// end of the interval serves them together.
void Schedule::observedDue() {
  std::lock_guard lock(dmu_);
  observedQueued_ = false;
  if (dispatchStop_ || observedArmed_) return;
  const auto at = s_.now();
  const auto since = at - observedLast_;
  if (since >= kObservedPassInterval) {
    observedLast_ = at;
    wakePending_ = true;
    dcv_.notify_all();
    return;
  }
  // A pass was woken for runner events a moment ago: the next one comes
  // when the interval has passed, for every event until then. The timer of
  // the one before has fired, so it goes here and not in its own callback.
  observedArmed_ = true;
  // The callback holds its own copy of the gate, so it can ask the gate before it touches any
  // member through this.
  observedTimer_ = s_.opts_.Clock->AfterFunc(kObservedPassInterval - since, [this, gate = s_.callbacks_] {
    if (!gate->enter()) return;
    {
      std::lock_guard lock(dmu_);
      observedArmed_ = false;
      if (!dispatchStop_) {
        observedLast_ = s_.now();
        wakePending_ = true;
      }
    }
    dcv_.notify_all();
    gate->leave();
  });
}

// The timer fires once. The dispatcher arms the next one when it takes the tick, so ticks cannot
// pile up behind a slow pass.
void Schedule::armTick() {
  // dmu_ held by the caller.
  if (dispatchStop_) return;
  // The gate keeps a tick that fires late from reaching a service already gone.
  tick_ = s_.opts_.Clock->AfterFunc(kTickInterval, [this, gate = s_.callbacks_] {
    if (!gate->enter()) return;
    {
      std::lock_guard lock(dmu_);
      if (!dispatchStop_) tickPending_ = true;
    }
    dcv_.notify_all();
    gate->leave();
  });
}

void Schedule::runDispatcher() {
  threads::name_this_thread("work-dispatch");
  std::unique_lock lock(dmu_);
  armTick();
  while (true) {
    // The flags are tested under dmu_ before sleeping, so a wake set before the thread got here is
    // not lost.
    dcv_.wait(lock, [&] { return dispatchStop_ || wakePending_ || tickPending_; });
    if (dispatchStop_) break;
    // A tick goes first, and a wake pending beside it stays set for the next round. dmu_ is
    // released around the watchdog and the pass so that Wake and the timer callbacks need not wait
    // for them.
    if (tickPending_) {
      tickPending_ = false;
      armTick();
      lock.unlock();
      watchdog();
      lock.lock();
      continue;
    }
    // Cleared before the pass, not after: a wake that arrives while the pass runs sets it again
    // and gets a pass of its own.
    wakePending_ = false;
    lock.unlock();
    dispatchPass();
    lock.lock();
  }
  if (tick_) tick_->Stop();
  if (observedTimer_) observedTimer_->Stop();
}

// Only leaves a signal; runnerReady_ belongs to the engine's lock, so dispatchPass moves it over
// once it holds that lock.
void Schedule::RunnerReady() {
  s_.enqueue([this] {
    readyPending_.store(true);
    Wake();
  });
}

void Schedule::RunnerDisconnected() {
  readyPending_.store(false);
  s_.enqueue([this] {
    Locked held = s_.hold();
    if (!s_.closed_) runnerReady_ = false;
  });
}

// ---- the pass ----

void Schedule::dispatchPass() {
  // The three steps fail independently: an error in one is logged and the next still runs. closed_
  // is read only after the lock is held.
  Locked held = s_.hold();
  if (s_.closed_) return;
  const Context ctx = Context::Background().with_timeout(kOperationTimeout);
  if (readyPending_.exchange(false)) {
    // Set before the steps below, so this same pass can already start work on the runner.
    runnerReady_ = true;
    if (auto r = restoreStartupRetries(ctx, held); !r) log::error("restore startup retries", {{"err", r.error()}});
  }
  if (auto r = resumeAutoRelay(ctx, held); !r) log::error("resume auto relay", {{"err", r.error()}});
  if (auto r = dispatch(ctx, held); !r) log::error("dispatch work", {{"err", r.error()}});
}

// Needs the engine's lock, shown by held. A stage called from here may ask for a dispatch again;
// that inner call only notes the request and reports success, and the outer one wakes another pass
// when it is done.
Result<void> Schedule::dispatch(const Context& ctx, Held& held) {
  if (dispatching_) {
    dispatchAgain_ = true;
    return {};
  }
  passes_.fetch_add(1);
  std::optional<Scheduled> last;
  auto body = [&]() -> Result<void> {
    // Returning here leaves dispatching_ false, which is why it is tested again after the body.
    // The capacity snapshot is still built below unless the service is closed.
    if (s_.closed_ || !workBlocked_.empty()) return {};
    dispatching_ = true;
    // Comes before the runner check, so merges are retried even while no runner is ready.
    if (auto r = s_.handOff(&StageHandoffs::retryMerges, ctx, held); !r) return r;
    if (!runnerReady_ || (s_.opts_.Available && !s_.opts_.Available())) return {};
    // The plans are read three times because each stage can change them: a plan admitted from the
    // first list has to show its new state in the second, and a plan advanced from the second in
    // the third.
    auto first = scheduled(ctx, held);
    if (!first) return fail(first.error());
    if (auto r = s_.handOff(&StageHandoffs::dispatchTriages, ctx, held, *first); !r) return r;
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
  if (dispatching_) {
    dispatching_ = false;
    // Wakes the dispatcher rather than looping here, so the engine's lock can be released between
    // two passes.
    if (std::exchange(dispatchAgain_, false)) Wake();
  }
  if (s_.closed_) return result;
  auto emitted = emitCapacityFrom(ctx, held, last ? &*last : nullptr);
  if (!emitted) {
    if (result) return emitted;
    // Both failures are reported, so a failed publish does not hide why the pass itself failed.
    return fail(Error::join(result.error(), emitted.error()));
  }
  return result;
}

// Loads the plans in dispatch order. A plan that fails to load, or whose project position can't be
// read, is left out and the others go on; a plan without work is skipped silently.
Result<Scheduled> Schedule::scheduled(const Context& ctx, Held& held) {
  auto bare = s_.opts_.Store->PlansIn(ctx, {"working", "queued", "blocked"});
  if (!bare) return fail(bare.error());
  Scheduled out;
  for (const auto& p : *bare) {
    auto x = s_.load(ctx, p.id);
    if (!x) {
      log::error("load scheduled plan", {{"plan", p.id}, {"err", x.error()}});
      continue;
    }
    if (!(*x)->p.work) continue;
    auto position = s_.opts_.Store->ProjectPosition(ctx, (*x)->p.project_id);
    if (!position) {
      Tx tx(held, **x);
      dispatchError(s_, tx, position.error());
      continue;
    }
    out.push_back(ScheduledPlan{std::move(*x), *position});
  }
  // Project position decides first: position 0 queued at 09:55 comes before position 1 queued at
  // 09:30. The id settles ties, so equal plans keep the same order from pass to pass.
  std::stable_sort(out.begin(), out.end(), [](const ScheduledPlan& a, const ScheduledPlan& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    const auto sa = parseTime(a.x->pc.queued_since), sb = parseTime(b.x->pc.queued_since);
    if (sa != sb) return sa < sb;
    return a.x->p.id < b.x->p.id;
  });
  return out;
}

// A task without a lane waits since its plan was created and uses its planned scope. An existing
// lane overrides that with class 0 and its own queue time.
Candidate Schedule::taskCandidate(const ScheduledPlan& sp, const store::AgentTask& task) const {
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
      // A copy count of 0 or less is raised to 1.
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
    // A lane at qa without a run is a Reviewer but not yet Reviewing; only a run_id makes it count
    // as under way.
    c.Reviewing = c.Reviewer && !lane.run_id.empty();
    // With no worktree recorded the planned scope is replaced by a pattern for the whole tree, so
    // the lane is matched against everything.
    if (lane.worktree.empty()) c.Scope = {"**"};
  }
  return c;
}

Result<Scheduled> Schedule::dispatchTasks(const Context& ctx, Held& held, Scheduled plans) {
  Gathered g = candidates(ctx, held, plans);
  auto settings = s_.opts_.Store->AgentSettings(ctx);
  if (!settings) return fail(settings.error());
  const auto running = s_.opts_.Runs->Active();
  // With limits of 10 developers and 16 runs, and 3 developers among 5 live runs, 7 and 11 slots
  // are free. A limit set below the current use makes the number negative.
  std::int64_t free_developers = settings->max_developers - running.Developers;
  std::int64_t free_total = settings->max_agent_runs - running.Total;
  const auto picked = pick(g.ready, g.active, free_developers, free_total);
  auto active = g.active;
  for (const auto& cand : picked) {
    // Each start gets its own time limit, so a slow one does not use up the time of those after
    // it.
    const Context own = Context::Background().with_timeout(kCandidateTimeout);
    if (auto r = dispatchCandidate(own, held, cand); !r) return fail(r.error());
    Candidate started = cand;
    // A started reviewer counts as reviewing from here on, so the candidates left over are judged
    // against it. It takes a slot of the total but none of the developers'.
    started.Reviewing = cand.Reviewer;
    active.push_back(started);
    --free_total;
    if (!cand.Reviewer) --free_developers;
  }
  // With nothing ready no task was started, so the list is still current and can serve the
  // snapshot.
  if (g.ready.empty()) return plans;
  if (auto r = waitCandidates(ctx, held, g.ready, picked, std::move(active), free_developers, free_total); !r) {
    return fail(r.error());
  }
  return Scheduled{};
}

Result<void> Schedule::advancePlans(const Context& ctx, Held& held, Scheduled& plans) {
  for (auto& sp : plans) {
    // Loaded again for each plan, since advancing an earlier one may have changed it. An error
    // while advancing goes to that plan and the loop continues; a failed load ends it.
    auto x = s_.load(ctx, sp.x->p.id);
    if (!x) return fail(x.error());
    Tx fresh(held, **x);
    if ((fresh.p.status != "working" && fresh.p.status != "blocked") || fresh.pc.plan.claim) continue;
    if (auto r = s_.advancePlan(ctx, fresh); !r) dispatchError(s_, fresh, r.error());
  }
  return {};
}

// Reports success even when the candidate could not start: its error is handled on its own plan,
// so the rest of the picked list still gets its turn.
Result<void> Schedule::dispatchCandidate(const Context& ctx, Held& held, const Candidate& cand) {
  auto loaded = s_.load(ctx, cand.PlanID);
  if (!loaded) {
    log::error("load candidate plan", {{"plan", cand.PlanID}, {"err", loaded.error()}});
    return {};
  }
  Tx x(held, **loaded);
  // The choice was made from an earlier read, and starts before this one may have changed the
  // plan, so status, claim and readiness are tested afresh.
  if ((x.p.status != "working" && x.p.status != "blocked") || x.pc.plan.claim ||
      !candidateStillReady(x, cand.TaskID)) {
    return {};
  }
  Result<void> r;
  // An existing lane is resumed, even in a blocked plan; a new lane is created only while the plan
  // is working.
  if (Checkpoint* lane = x.lane(cand.TaskID)) {
    if (lane->claim) return {};
    x.c = lane;
    r = s_.resume(ctx, x);
  } else if (x.p.status == "working") {
    r = s_.lanes().Create(ctx, x, cand.TaskID);
  }
  if (!r) dispatchError(s_, x, r.error());
  return {};
}

}  // namespace morvalix::work
