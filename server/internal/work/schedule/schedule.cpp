// Candidates and scheduling: which tasks of the plans in work may start a
// role run now, in which order, and why the others wait. The ordering and
// wait tests are pure; gathering and recording waits run under mu_.
#include <algorithm>
#include <span>

#include "common/log/log.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/resources/resources.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/schedule/schedule.h"

namespace morvalix::work {

// ---- the kernel's forwards into the stage ----

Result<std::shared_ptr<const contract::CapacityUpdated>> Service::Capacity(const Context& ctx) {
  return schedule_->Capacity(ctx);
}
Result<store::Plan> Service::Start(const Context& ctx, const std::string& plan_id) {
  return schedule_->Start(ctx, plan_id);
}
Result<store::Plan> Service::Dequeue(const Context& ctx, const std::string& plan_id) {
  return schedule_->Dequeue(ctx, plan_id);
}
Result<store::Plan> Service::Automation(const Context& ctx, const std::string& plan_id,
                                        const store::AutomationPatch& patch) {
  return schedule_->Automation(ctx, plan_id, patch);
}
void Service::Ready(const std::string& plan_id) { schedule_->Ready(plan_id); }
Result<store::Plan> Service::Revise(const Context& ctx, const std::string& plan_id, const std::string& note) {
  return schedule_->Revise(ctx, plan_id, note);
}
Result<store::Plan> Service::Cancel(const Context& ctx, const std::string& plan_id) {
  return schedule_->Cancel(ctx, plan_id);
}
Result<void> Service::Recover(const Context& ctx) { return schedule_->Recover(ctx); }
void Service::RunReleased() { schedule_->RunReleased(); }
void Service::RunnerReady() { schedule_->RunnerReady(); }
void Service::RunnerDisconnected() { schedule_->RunnerDisconnected(); }
std::int64_t Service::passes() const { return schedule_->passes(); }
std::int64_t Service::watchdogPasses() const { return schedule_->watchdogPasses(); }
Result<Service::Gathering> Service::gathering(const Context& ctx) { return schedule_->gathering(ctx); }

// ---- the stage's own state ----

bool Schedule::setWorkGate(Held&, std::string reason) {
  // Worked out before the assignment, while workBlocked_ still holds the old reason. Only a change
  // from a non-empty reason to an empty one counts as opened; clearing a gate that was already
  // clear returns false.
  const bool opened = reason.empty() && !workBlocked_.empty();
  workBlocked_ = std::move(reason);
  return opened;
}

void Schedule::Close(Held&) {
  // Each timer is stopped before its entry goes away, for quota and start-up retries alike, so
  // nothing stays armed in either map.
  for (auto& [key, q] : quotaTimers_) q.timer->Stop();
  quotaTimers_.clear();
  for (auto& [key, t] : startupTimers_) t.timer->Stop();
  startupTimers_.clear();
}

void Schedule::StopDispatcher() {
  {
    // The stop flag is set under dmu_ so that a thread waiting on dcv_ cannot check it, miss the
    // change and then sleep through the notify. The inner block ends before notify_all, so the
    // woken thread finds the mutex free.
    std::lock_guard lock(dmu_);
    dispatchStop_ = true;
    if (tick_) tick_->Stop();
    if (observedTimer_) observedTimer_->Stop();
  }
  dcv_.notify_all();
}

// ---- workers ----

const store::Worker* workerIDOrRole(const store::TeamSnapshot& team, const std::string& key) {
  // One pass, so list order decides: an earlier worker whose role equals the key beats a later one
  // whose id equals it. With workers {id a, role b} and {id b, role c}, the key "b" gives the
  // first here and the second in workerByIDOrRole.
  for (const auto& w : team.team.workers) {
    if (w.id == key || w.role == key) return &w;
  }
  return nullptr;
}

const store::Worker* workerByIDOrRole(const store::TeamSnapshot& team, const std::string& key) {
  // The ids of the whole team are tried before any role, so an exact id wins wherever it stands in
  // the list.
  for (const auto& w : team.team.workers) {
    if (w.id == key) return &w;
  }
  for (const auto& w : team.team.workers) {
    if (w.role == key) return &w;
  }
  return nullptr;
}

// ---- pure tests ----

int lessCandidate(const Candidate& a, const Candidate& b) {
  // Gives -1, 0 or 1, and the smaller candidate goes first: lower Class, then lower Priority, then
  // earlier Since. The plan and task ids settle ties so that the order is fixed; they compare by
  // bytes, so "T10" comes before "T2".
  auto cmp = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (int r = cmp(a.Class, b.Class)) return r;
  if (int r = cmp(a.Priority, b.Priority)) return r;
  if (int r = cmp(a.Since, b.Since)) return r;
  if (int r = a.PlanID.compare(b.PlanID)) return r < 0 ? -1 : 1;
  if (int r = a.TaskID.compare(b.TaskID)) return r < 0 ? -1 : 1;
  return 0;
}

std::string prefix(std::string_view pattern) {
  if (pattern == ".") return {};
  const auto at = pattern.find_first_of("*?[{");
  return std::string(at == std::string_view::npos ? pattern : pattern.substr(0, at));
}

// Two patterns overlap when one prefix begins with the other. This compares text, not path
// segments, so "src/a" and "src/ab" clash although they name different entries; the test would
// rather make a task wait than let two runs share files. An empty scope list overlaps nothing.
bool scopesOverlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& pa : a) {
    const std::string x = prefix(pa);
    for (const auto& pb : b) {
      const std::string y = prefix(pb);
      if (x.starts_with(y) || y.starts_with(x)) return true;
    }
  }
  return false;
}

// The declared resources together with the tags derived from the scope. The derived ones let two
// tasks clash whose paths are disjoint, such as "package.json" and "web/package.json".
std::vector<std::string> candidateTags(const Candidate& c) {
  std::vector<std::string> tags = c.Resources;
  for (auto& t : resources::Tags(std::span<const std::string>(c.Scope))) tags.push_back(std::move(t));
  return tags;
}

bool conflicts(const Candidate& a, const Candidate& b) {
  // Overlapping scopes already decide it, so the tag lists are built only when the paths are
  // disjoint.
  if (scopesOverlap(a.Scope, b.Scope)) return true;
  const auto ta = candidateTags(a), tb = candidateTags(b);
  return std::ranges::any_of(ta, [&](const std::string& t) { return std::ranges::find(tb, t) != tb.end(); });
}

// Why c cannot run beside other, or empty. A task never conflicts with itself, which matters
// because a task with a lane can be in the active and the ready list at once. The test is not
// symmetric: c counts by the role it would start (Reviewer), other by what it is doing now
// (Reviewing). A parallel review on either side lifts the limit of one review per plan.
std::string conflictReason(const Candidate& c, const Candidate& other) {
  const bool same_plan = c.PlanID == other.PlanID;
  if (same_plan && c.TaskID == other.TaskID) return {};
  if (same_plan && c.Reviewer && other.Reviewing && !c.ParallelReview && !other.ParallelReview) return "worker";
  if (c.RepoKey == other.RepoKey && conflicts(c, other)) return "resource";
  return {};
}

std::string waitReason(const std::vector<Candidate>& active, std::int64_t free_developers, std::int64_t free_total,
                       const Candidate& c) {
  // Other tasks this worker already holds in the same plan. A set, because pick can append a task
  // that is in the active list already, and that must not count twice.
  std::set<std::string> others;
  for (const auto& a : active) {
    if (a.PlanID == c.PlanID && a.WorkerID == c.WorkerID && a.TaskID != c.TaskID) others.insert(a.TaskID);
    if (auto r = conflictReason(c, a); !r.empty()) return r;
  }
  // Copies of zero or less still allows one lane. With Copies 1 and one other task held, 1 >= 1
  // gives "worker"; with Copies 2 the candidate passes.
  if (static_cast<std::int64_t>(others.size()) >= std::max<std::int64_t>(c.Copies, 1)) return "worker";
  // Capacity is tested last, so a conflict is reported even when no slot is free. A reviewer needs
  // just a total slot: with 0 developer slots and 1 in total, a reviewer may start and a developer
  // may not.
  if (free_total <= 0 || (!c.Reviewer && free_developers <= 0)) return "capacity";
  return {};
}

// Greedy choice in lessCandidate order. Both lists are copied, so the caller's stay as they were,
// and the slot counts are local.
std::vector<Candidate> pick(const std::vector<Candidate>& ready, const std::vector<Candidate>& active,
                            std::int64_t free_developers, std::int64_t free_total) {
  std::vector<Candidate> order = ready;
  std::vector<Candidate> running = active;
  std::stable_sort(order.begin(), order.end(),
                   [](const Candidate& a, const Candidate& b) { return lessCandidate(a, b) < 0; });
  std::vector<Candidate> out;
  for (const auto& c : order) {
    // Skips rather than stops, so a candidate that must wait does not hold up those behind it.
    if (!waitReason(running, free_developers, free_total, c).empty()) continue;
    out.push_back(c);
    // A picked candidate counts as running for the rest of the loop, so two candidates of one pass
    // are tested against each other. Reviewing must be set here, or a second reviewer of the same
    // plan would not see the first.
    Candidate taken = c;
    taken.Reviewing = c.Reviewer;
    running.push_back(std::move(taken));
    --free_total;
    if (!c.Reviewer) --free_developers;
  }
  return out;
}

// ---- readiness ----

namespace {

// An id missing from the map counts as not done, so a dependency on an unknown task stays open.
bool isDone(const std::map<std::string, bool>& done, const std::string& id) {
  auto it = done.find(id);
  return it != done.end() && it->second;
}

std::map<std::string, bool> doneSet(const Execution& x) {
  std::map<std::string, bool> done;
  if (x.p.tasks) {
    for (const auto& t : *x.p.tasks) done[t.task_id] = t.status == "done";
  }
  return done;
}

// The waits that a later pass may lift by itself. A lane with any other text in waiting, the empty
// one included, is not offered again by candidateState.
bool reexamined(const std::string& waiting) {
  return waiting == "capacity" || waiting == "account" || waiting == "thread" || waiting == "worker" ||
         waiting == "dependency" || waiting == "resource";
}

}  // namespace

// The pair reads as follows: {"", true} is ready, {"dependency", true} is a candidate that must
// wait, and {"", false} is no candidate now, so no wait is recorded for it.
std::pair<std::string, bool> Schedule::candidateState(const Execution& x, const std::string& task_id,
                                                      const std::map<std::string, bool>& done) const {
  if (isDone(done, task_id)) return {"", false};
  const std::string& step = x.pc.plan.step;
  const bool live = x.p.status == "working" || x.p.status == "blocked";
  if ((step != "tasks" && step != "replan_wait") || !live) return {"", false};
  const contract::Task* t = x.planTask(task_id);
  auto open_dependency = [&]() {
    return t != nullptr &&
           std::ranges::any_of(t->depends_on, [&](const std::string& d) { return !isDone(done, d); });
  };
  auto it = x.pc.lanes.find(task_id);
  if (it != x.pc.lanes.end()) {
    const Checkpoint& lane = it->second;
    // A lane that waits on dependencies has two gates: the task's own depends_on and the lane's
    // after list. Both must be done before the lane falls through to the idle test below.
    if (lane.waiting == "dependency") {
      if (open_dependency()) return {"dependency", true};
      if (std::ranges::any_of(lane.after, [&](const std::string& a) { return !isDone(done, a); })) {
        return {"dependency", true};
      }
    }
    // A lane is offered only while nothing is in flight on it: no claim, block, run, verification
    // or integration. Without this a second run could start in a lane that is busy.
    if (!lane.claim && !lane.blocked && lane.run_id.empty() && lane.verify_id.empty() && lane.integration.empty() &&
        reexamined(lane.waiting)) {
      return {"", true};
    }
    return {"", false};
  }
  // New tasks need more than existing lanes do: a working plan in step "tasks" without a claim of
  // its own. A blocked plan, or one in "replan_wait", may still continue its lanes.
  if (x.pc.plan.claim || x.p.status != "working" || step != "tasks") return {"", false};
  if (open_dependency()) return {"dependency", true};
  return {"", true};
}

// Builds the done set afresh, so the answer holds for the plan as just loaded and not for an
// earlier pass.
bool Schedule::candidateStillReady(const Execution& x, const std::string& task_id) const {
  auto [reason, ok] = candidateState(x, task_id, doneSet(x));
  return ok && reason.empty();
}

// The key under which workerIDOrRole finds who hit the quota: a fixed role name for the lead and
// the reviewer, otherwise the task's assignee.
std::string quotaWorkerKey(const Execution& x, const Checkpoint& c) {
  if (c.step == "replan" || c.task_id.empty()) return "lead";
  if (c.step == "reviewer") return x.p.pipeline == 2 ? "qa" : "reviewer";
  const contract::Task* t = x.planTask(c.task_id);
  return t ? t->assignee : std::string();
}

namespace {

}  // namespace

std::set<std::string> Schedule::quotaProviders(Scheduled& plans) const {
  std::set<std::string> out;
  for (auto& sp : plans) {
    Execution& x = *sp.x;
    const auto& team = x.team();
    for (Checkpoint* c : checkpoints(x.pc)) {
      if (!c->blocked || c->blocked->category != "quota") continue;
      const auto* w = workerIDOrRole(team, quotaWorkerKey(x, *c));
      // Workers without a provider are left out; an empty name in the set would hold back every
      // other worker that has none.
      if (w && !w->provider.empty()) out.insert(w->provider);
    }
  }
  return out;
}

std::pair<std::string, bool> Schedule::candidateWait(const Execution& x, const std::map<std::string, bool>& done,
                                                     const std::set<std::string>& blocked, const Candidate& c) const {
  auto state = candidateState(x, c.TaskID, done);
  if (!state.second || blocked.empty()) return state;
  const auto& team = x.team();
  // The provider tested is that of the worker who would run next, so a task due for review looks
  // at the reviewer and not at its developer. "account" also replaces an open dependency as the
  // reason.
  const std::string key = c.Reviewer ? (x.p.pipeline == 2 ? "qa" : "reviewer") : c.WorkerID;
  const auto* w = workerIDOrRole(team, key);
  if (w && blocked.contains(w->provider)) return {"account", true};
  return state;
}

void Schedule::planCandidates(const Context& ctx, Held& held, ScheduledPlan& sp,
                              const std::set<std::string>& blocked, Gathered& out) {
  Tx x(held, *sp.x);
  if (!x.p.tasks) return;
  const auto done = doneSet(x);
  // Copied: markWaiting may change the task records.
  const auto tasks = *x.p.tasks;
  for (const auto& task : tasks) {
    const bool has_lane = x.pc.lanes.contains(task.task_id);
    if (task.status != "pending" && task.status != "queued" && !has_lane) continue;
    Candidate c = taskCandidate(sp, task);
    // Done before the wait test, so a lane that is idle or waiting still holds its worker place
    // and its scope against others. The same lane may also enter the ready list below.
    if (has_lane) out.active.push_back(c);
    auto [reason, ok] = candidateWait(x, done, blocked, c);
    if (!ok) continue;
    if (!reason.empty()) {
      // A failure is tried again on the next pass.
      (void)markWaiting(s_, ctx, x, task.task_id, reason);
      continue;
    }
    out.ready.push_back(std::move(c));
  }
}

// Takes the engine's lock itself, so a caller must not hold it already. It is not a pure read:
// candidates also records the waits it finds.
Result<Service::Gathering> Schedule::gathering(const Context& ctx) {
  Locked held = s_.hold();
  auto plans = scheduled(ctx, held);
  if (!plans) return fail(plans.error());
  Gathering out;
  for (const auto& sp : *plans) out.plans.push_back(sp.x->p.id);
  out.quotaProviders = quotaProviders(*plans);
  out.candidates = candidates(ctx, held, *plans);
  return out;
}

Service::Gathered Schedule::candidates(const Context& ctx, Held& held, Scheduled& plans) {
  // Collected over all the plans before any is examined, so a quota block in the last plan also
  // holds back tasks of the first.
  const auto blocked = quotaProviders(plans);
  Gathered out;
  for (auto& sp : plans) planCandidates(ctx, held, sp, blocked, out);
  return out;
}

Result<void> Schedule::waitCandidates(const Context& ctx, Held& held, const std::vector<Candidate>& ready,
                                      const std::vector<Candidate>& picked, std::vector<Candidate> active,
                                      std::int64_t free_developers, std::int64_t free_total) {
  // Records why each ready candidate that was not picked has to wait. Failures are logged or
  // passed to dispatchError and the loop goes on, so one bad plan does not hide the waits of the
  // others.
  for (const auto& c : ready) {
    const bool was_picked = std::ranges::any_of(
        picked, [&](const Candidate& p) { return p.PlanID == c.PlanID && p.TaskID == c.TaskID; });
    if (was_picked) continue;
    auto loaded = s_.load(ctx, c.PlanID);
    if (!loaded) {
      log::error("load waiting plan", {{"plan", c.PlanID}, {"err", loaded.error()}});
      continue;
    }
    Tx x(held, **loaded);
    // The list was gathered earlier and the plan is loaded anew, so a task that has moved on since
    // then gets no stale wait.
    if (!candidateStillReady(x, c.TaskID)) continue;
    const std::string reason = waitReason(active, free_developers, free_total, c);
    if (reason.empty()) continue;
    if (auto r = markWaiting(s_, ctx, x, c.TaskID, reason); !r) dispatchError(s_, x, r.error());
  }
  return {};
}

void Schedule::SetWaiting(Tx& x, Checkpoint& c, const std::string& reason) {
  if (reason.empty()) {
    x.pc.waits.erase(c.task_id);
  } else {
    auto& entry = x.pc.waits[c.task_id];
    // The start time is kept while the reason stays the same, so repeated passes do not reset it;
    // a new reason starts a new time.
    if (entry.reason != reason || entry.since.empty()) entry = CapacityWaitState{reason, timeText(s_.now())};
  }
  c.waiting = reason;
}

}  // namespace morvalix::work
