// The capacity snapshot: what the agent slots are doing, which role runs and
// server-side steps occupy the plans in work, and which plans and tasks wait
// for what. Built under mu_, published as "capacity.updated" only when its
// content changed, and kept behind an atomic pointer so a reader needs no lock.
#include <algorithm>

#include "common/log/log.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/resources/resources.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/schedule/schedule.h"

namespace morvalix::work {

namespace {

// A role outside these lists gives an empty step.
std::string roleStep(std::string_view role) {
  if (role == "developer" || role == "custom") return "developing";
  if (role == "reviewer") return "reviewing";
  if (role == "lead" || role == "analyst" || role == "qa" || role == "consult") return std::string(role);
  return {};
}

std::string taskTitle(const Execution& x, const std::string& task_id) {
  const auto* t = x.planTask(task_id);
  return t ? t->title : std::string();
}

std::int64_t doneCount(const Execution& x) {
  if (!x.p.tasks) return 0;
  return std::ranges::count_if(*x.p.tasks, [](const store::AgentTask& t) { return t.status == "done"; });
}

// A null worker leaves the four look fields as they were, so callers can pass a failed lookup
// straight in.
void lookOf(const store::Worker* w, contract::CapacityRole& row) {
  if (!w) return;
  row.worker_name = w->name;
  row.worker_glyph = w->glyph;
  row.worker_color = w->color;
  row.worker_avatar = w->avatar;
}

void lookOf(const store::Worker* w, contract::CapacityWait& row) {
  if (!w) return;
  row.worker_name = w->name;
  row.worker_glyph = w->glyph;
  row.worker_color = w->color;
  row.worker_avatar = w->avatar;
}

std::string utc(timefmt::Time t) { return timeText(t); }

}  // namespace

// Readers normally return from the first load without locking. The second load, under the lock,
// catches a snapshot published while this caller waited, which avoids building it twice. The null
// argument makes emitCapacityFrom read the plans itself.
Result<std::shared_ptr<const contract::CapacityUpdated>> Schedule::Capacity(const Context& ctx) {
  if (auto snap = capacitySnapshot_.load()) return snap;
  Locked held = s_.hold();
  if (auto snap = capacitySnapshot_.load()) return snap;
  if (auto r = emitCapacityFrom(ctx, held, nullptr); !r) return fail(r.error());
  if (auto snap = capacitySnapshot_.load()) return snap;
  return fail(Error("capacity: no snapshot"));
}

Result<void> Schedule::emitCapacityFrom(const Context& ctx, Held& held, Scheduled* plans) {
  auto snap = capacityFrom(ctx, held, plans);
  if (!snap) return fail(snap.error());
  // The observation time is blanked before the text is compared. Otherwise each call would differ
  // by its clock value alone and publish an event even when nothing else had changed.
  snap->observed_at.clear();
  json::Writer summary;
  contract::write(summary, *snap);
  std::string text = summary.take();
  if (text == capacitySummary_) return {};
  const auto at = s_.now();
  snap->observed_at = utc(at);
  json::Writer full;
  contract::write(full, *snap);
  contract::Envelope e;
  e.schema_version = 1;
  e.event_id = "work:" + s_.opts_.NewID();
  e.type = "capacity.updated";
  e.occurred_at = contract::server_time(at);
  e.payload = full.take();
  if (auto r = s_.opts_.Publisher->Append(e); !r) return fail(r.error().wrap("publish capacity"));
  // The summary and the snapshot advance only after Append succeeds. If publishing fails, the old
  // summary stays, so the next call still sees a difference and tries again.
  capacitySummary_ = std::move(text);
  capacitySnapshot_.store(std::make_shared<const contract::CapacityUpdated>(std::move(*snap)));
  return {};
}

Result<contract::CapacityUpdated> Schedule::capacityFrom(const Context& ctx, Held& held, Scheduled* plans) {
  contract::CapacityUpdated snap;
  auto settings = s_.opts_.Store->AgentSettings(ctx);
  if (!settings) return fail(settings.error());
  const auto running = s_.opts_.Runs->Active();
  snap.developers = {running.Developers, settings->max_developers};
  snap.total = {running.Total, settings->max_agent_runs};
  // Keeps a freshly read list alive for the rest of the function, since plans is pointed at it
  // when the caller gave none.
  Scheduled own;
  if (plans == nullptr) {
    auto read = scheduled(ctx, held);
    if (!read) return fail(read.error());
    own = std::move(*read);
    plans = &own;
  }
  auto active = capacityActive(ctx, held, *plans, running);
  if (!active) return fail(active.error());
  snap.active = std::move(*active);
  for (auto& sp : *plans) {
    Execution& x = *sp.x;
    auto rows = capacityServerWork(x);
    // Relies on capacityServerWork putting the activity row first: front() is that row only when
    // an activity exists. Changing the order there would put these titles on a lane's row.
    if (x.p.work && x.p.work->activity && !rows.empty()) {
      auto target = s_.opts_.Store->Target(ctx, x.p.thread_id);
      if (!target) return fail(target.error());
      rows.front().project_title = target->project_title;
      rows.front().thread_title = target->thread_title;
    }
    for (auto& r : rows) snap.active.push_back(std::move(r));
    for (auto& w : capacityWaits(x, *plans)) snap.queued.push_back(std::move(w));
  }
  // Runs last because it fills reset times into the queued rows collected above.
  if (auto r = accountResets(ctx, held, snap); !r) return fail(r.error());
  return snap;
}

// Turns each active run into a row, taking plan data from the scheduled list where possible and
// loading the plan otherwise.
Result<std::vector<contract::CapacityRole>> Schedule::capacityActive(const Context& ctx, Held&, Scheduled& plans,
                                                                     const runs::Capacity& running) {
  std::map<std::string, const Execution*> index;
  for (const auto& sp : plans) index[sp.x->p.id] = sp.x.get();
  // Owns the plans loaded below, while index holds bare pointers to them. Those pointers aim at
  // the executions, not at the vector's slots, so growth of the vector does not break them.
  std::vector<ExecutionPtr> loaded;
  std::vector<contract::CapacityRole> rows;
  const auto at = s_.now();
  for (const auto& run : running.Runs) {
    auto it = index.find(run.PlanID);
    if (it == index.end()) {
      auto x = s_.load(ctx, run.PlanID);
      if (!x) return fail(x.error());
      loaded.push_back(std::move(*x));
      // Adding the loaded plan to the index means several runs of one plan cost a single load.
      it = index.emplace(run.PlanID, loaded.back().get()).first;
    }
    auto row = capacityRole(*it->second, run);
    // A run that has sent no event yet is measured from its start. Reaching kStallAfter exactly
    // already counts, and "stalled" then replaces the step derived from the role.
    const auto last = run.LastEventAt != timefmt::Time{} ? run.LastEventAt : run.StartedAt;
    if (at - last >= kStallAfter) row.step = "stalled";
    rows.push_back(std::move(row));
  }
  return rows;
}

contract::CapacityRole Schedule::capacityRole(const Execution& x, const runs::ActiveRole& run) const {
  contract::CapacityRole row;
  row.plan_id = run.PlanID;
  row.task_id = run.TaskID;
  // Strips the plan's own prefix, so in plan "p1" the id "p1:t3" becomes "t3", while an id without
  // the prefix stays whole. This must precede the title lookup below, which searches by the short
  // id.
  if (const std::string lead = x.p.id + ":"; row.task_id.starts_with(lead)) row.task_id.erase(0, lead.size());
  row.worker_id = run.WorkerID;
  row.role = run.Role;
  row.project_id = x.p.project_id;
  row.thread_id = x.p.thread_id;
  row.plan_title = x.plan.summary;
  row.task_title = taskTitle(x, row.task_id);
  lookOf(workerByIDOrRole(x.team(), run.WorkerID), row);
  row.provider = run.Provider;
  row.model = run.Model;
  row.step = roleStep(run.Role);
  row.started_at = utc(run.StartedAt);
  row.plan_integrated = doneCount(x);
  row.plan_tasks = x.p.tasks ? static_cast<std::int64_t>(x.p.tasks->size()) : 0;
  return row;
}

// Builds rows for work that has no agent run: first the plan's current activity, if there is one,
// then the lanes being integrated or tested.
std::vector<contract::CapacityRole> Schedule::capacityServerWork(Execution& x) const {
  std::vector<contract::CapacityRole> rows;
  auto base = [&]() {
    contract::CapacityRole row;
    row.plan_id = x.p.id;
    row.project_id = x.p.project_id;
    row.thread_id = x.p.thread_id;
    row.plan_title = x.plan.summary;
    row.plan_integrated = doneCount(x);
    row.plan_tasks = x.p.tasks ? static_cast<std::int64_t>(x.p.tasks->size()) : 0;
    return row;
  };
  if (x.p.work && x.p.work->activity) {
    auto row = base();
    row.step = x.p.work->activity->step;
    row.started_at = utc(parseTime(x.p.work->activity->started_at));
    rows.push_back(std::move(row));
  }
  const auto& team = x.team();
  for (Checkpoint* lane : checkpoints(x.pc)) {
    // Lanes with a run id are left out because agent runs get their rows from capacityActive; the
    // plan's own checkpoint is not a task lane.
    if (lane == &x.pc.plan || !lane->run_id.empty()) continue;
    std::string step;
    // The first match wins, so a lane with an integration set shows "integrating" even if it also
    // has a verify_id. The blocked flag matters only for the last branch: a blocked lane at "gate"
    // gives no row, but one waiting for "verifier" still shows "testing".
    if (!lane->integration.empty()) {
      step = "integrating";
    } else if (!lane->verify_id.empty() || lane->waiting == "verifier") {
      step = "testing";
    } else if ((lane->step == "gate" || lane->step == "setup" || lane->step == "checks" || lane->step == "commit" ||
                lane->step == "verify") &&
               !lane->blocked) {
      step = "testing";
    }
    if (step.empty()) continue;
    auto row = base();
    row.task_id = lane->task_id;
    row.task_title = taskTitle(x, lane->task_id);
    const auto* t = x.planTask(lane->task_id);
    const auto* w = workerByIDOrRole(team, t ? t->assignee : std::string());
    if (w) {
      row.worker_id = w->id;
      row.provider = w->provider;
      row.model = w->model;
    }
    lookOf(w, row);
    row.step = step;
    // A lane without a queue time keeps an empty start instead of passing an empty string to the
    // parser.
    row.started_at = lane->queued_at.empty() ? std::string() : utc(parseTime(lane->queued_at));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Builds one waiting row; an empty task_id stands for the plan itself. The worker shown is the
// lead for a plan, the reviewer for a lane at its reviewer step, and otherwise the task's
// assignee.
contract::CapacityWait Schedule::capacityWait(const Execution& x, const std::string& task_id,
                                              const std::string& reason) const {
  contract::CapacityWait row;
  const auto& team = x.team();
  const store::Worker* w = nullptr;
  if (task_id.empty()) {
    w = workerIDOrRole(team, "lead");
  } else {
    auto lane = x.pc.lanes.find(task_id);
    if (lane != x.pc.lanes.end() && lane->second.step == "reviewer") {
      w = workerIDOrRole(team, "reviewer");
    } else {
      const auto* t = x.planTask(task_id);
      w = workerByIDOrRole(team, t ? t->assignee : std::string());
    }
  }
  row.plan_id = x.p.id;
  row.task_id = task_id;
  row.reason = reason;
  row.project_id = x.p.project_id;
  row.thread_id = x.p.thread_id;
  row.plan_title = x.plan.summary;
  row.task_title = taskTitle(x, task_id);
  lookOf(w, row);
  // The start of the wait comes from the most specific source available: the entry for this task,
  // then the time the plan was queued, then its creation. Plan-level waits are looked up under the
  // empty key.
  if (auto it = x.pc.waits.find(task_id); it != x.pc.waits.end() && !it->second.since.empty()) {
    row.since = it->second.since;
  } else if (!x.pc.queued_since.empty()) {
    row.since = x.pc.queued_since;
  } else {
    row.since = utc(x.p.created_at);
  }
  // accountResets later matches this provider name against the quotas, so the detail of an
  // "account" row must hold exactly that name.
  if (reason == "account" && w) row.detail = w->provider;
  return row;
}

// Explains why a queued plan is held. The first working or blocked plan in the list that shares
// its project or repository ends the search; failing that, the reason stays "workspace" and the
// row lists the plans that hold one.
contract::CapacityWait Schedule::capacityPlanWait(const Execution& x, Scheduled& plans) const {
  auto row = capacityWait(x, "", "workspace");
  if (!x.pc.queued_since.empty()) row.since = x.pc.queued_since;
  const std::string key = x.p.work ? x.p.work->repo_key : std::string();
  for (auto& sp : plans) {
    const Execution& other = *sp.x;
    if (other.p.id == x.p.id || (other.p.status != "working" && other.p.status != "blocked")) continue;
    auto held = [&](const std::string& reason) {
      row.reason = reason;
      row.by_project_id = other.p.project_id;
      row.by_plan_title = other.plan.summary;
      row.by_plan_id = other.p.id;
      row.by_thread_id = other.p.thread_id;
      // Drops holders gathered before a direct match. If A holds a workspace and B, later in the
      // list, shares the project, the row names B alone with reason "project".
      row.by_plan_ids.clear();
    };
    if (other.p.project_id == x.p.project_id) {
      held("project");
      return row;
    }
    // An empty repo_key never matches, so plans without a known repository are not taken to share
    // one.
    if (!key.empty() && other.p.work && other.p.work->repo_key == key) {
      held("repo");
      row.detail = other.p.project_id;
      return row;
    }
    if (holdsWorkspace(other)) row.by_plan_ids.push_back(other.p.id);
  }
  return row;
}

// Lists the unfinished dependencies. With a done, b pending and c absent from the task list, the
// result is "b, c". capacityWaits also uses an empty result as the sign that nothing is left to
// wait for.
std::string Schedule::dependencyDetail(const Execution& x, const std::string& task_id) const {
  const auto* t = x.planTask(task_id);
  if (!t) return {};
  std::string out;
  for (const auto& d : t->depends_on) {
    bool done = false;
    if (x.p.tasks) {
      for (const auto& r : *x.p.tasks) {
        if (r.task_id == d) done = r.status == "done";
      }
    }
    if (done) continue;
    if (!out.empty()) out += ", ";
    out += d;
  }
  return out;
}

// Names the first task, in plan and task order, that stands in the candidate's way. Tasks without
// a lane are passed over.
std::string Schedule::capacityConflictDetail(const std::string& reason, Scheduled& plans, const Candidate& c) const {
  for (auto& sp : plans) {
    Execution& x = *sp.x;
    if (!x.p.tasks) continue;
    for (const auto& task : *x.p.tasks) {
      if (!x.pc.lanes.contains(task.task_id)) continue;
      Candidate other = taskCandidate(sp, task);
      // A "worker" conflict is also tested directly here: another task of the same plan with the
      // same worker. Everything else is left to conflictReason.
      const bool blocks = (reason == "worker" && other.PlanID == c.PlanID && other.TaskID != c.TaskID &&
                           other.WorkerID == c.WorkerID) ||
                          conflictReason(c, other) == reason;
      if (!blocks) continue;
      if (reason != "resource") return other.TaskID;
      // The shared tag, else the narrower of the overlapping patterns.
      const auto mine = candidateTags(c), theirs = candidateTags(other);
      for (const auto& t : mine) {
        if (std::ranges::find(theirs, t) != theirs.end()) return t + " \u00b7 " + other.TaskID;
      }
      for (const auto& a : c.Scope) {
        for (const auto& b : other.Scope) {
          // Two patterns overlap when one prefix begins with the other, and the longer prefix
          // marks the narrower pattern. Between "src/" and "src/api/" the second is named; at
          // equal length the candidate's own pattern is used.
          const auto pa = prefix(a), pb = prefix(b);
          if (!(pa.starts_with(pb) || pb.starts_with(pa))) continue;
          return (pb.size() > pa.size() ? b : a) + " \u00b7 " + other.TaskID;
        }
      }
      return " \u00b7 " + other.TaskID;
    }
  }
  return {};
}

// Reasons not handled here give an empty detail.
std::string Schedule::capacityWaitDetail(const Execution& x, const std::string& reason, Scheduled& plans,
                                         const Candidate& c) const {
  if (reason == "worker" || reason == "resource") return capacityConflictDetail(reason, plans, c);
  if (reason == "dependency") return dependencyDetail(x, c.TaskID);
  if (reason == "account") {
    const auto& team = x.team();
    // A review in pipeline 2 is looked up under "qa", in other pipelines under "reviewer"; work
    // that is not a review uses the candidate's own worker.
    const std::string key = c.Reviewer ? (x.p.pipeline == 2 ? "qa" : "reviewer") : c.WorkerID;
    const auto* w = workerIDOrRole(team, key);
    return w ? w->provider : std::string();
  }
  return {};
}

// Collects the waits of one plan in order: an untriaged message, the plan itself, then its tasks.
std::vector<contract::CapacityWait> Schedule::capacityWaits(Execution& x, Scheduled& plans) const {
  std::vector<contract::CapacityWait> rows;
  if (x.p.messages && x.pc.triage.run_id.empty()) {
    for (const auto& m : *x.p.messages) {
      if (m.status != store::kMessageTriaging) continue;
      auto row = capacityWait(x, "", "capacity");
      row.since = utc(m.created_at);
      rows.push_back(std::move(row));
      // One row is enough however many messages are triaging; it carries the creation time of the
      // first one in the list.
      break;
    }
  }
  if (x.p.status == "queued") {
    rows.push_back(capacityPlanWait(x, plans));
    // A queued plan reports no task waits, since the plan as a whole is what waits.
    return rows;
  }
  if (!x.pc.plan.waiting.empty()) rows.push_back(capacityWait(x, "", x.pc.plan.waiting));
  if (!x.p.tasks) return rows;
  const ScheduledPlan* self = nullptr;
  // Finds the list entry by address, because taskCandidate needs the scheduled entry and not just
  // the execution.
  for (const auto& sp : plans) {
    if (sp.x.get() == &x) self = &sp;
  }
  for (const auto& task : *x.p.tasks) {
    auto lane = x.pc.lanes.find(task.task_id);
    // An existing lane decides the reason even when its value is empty; the task's stored evidence
    // is read only when there is no lane. A pending task with neither can still wait on a
    // dependency.
    std::string reason = lane != x.pc.lanes.end() ? lane->second.waiting : evidenceText(task.evidence, "waiting");
    if (reason.empty() && task.status == "pending" && !dependencyDetail(x, task.task_id).empty()) reason = "dependency";
    if (reason.empty()) continue;
    auto row = capacityWait(x, task.task_id, reason);
    Candidate c = self ? taskCandidate(*self, task) : Candidate{};
    // Without a scheduled entry the candidate carries only its ids, with no scope filled in here.
    if (!self) {
      c.PlanID = x.p.id;
      c.TaskID = task.task_id;
      c.WorkerID = task.worker_id;
    }
    // Replaces whatever detail capacityWait set, so for task rows this value is final.
    row.detail = capacityWaitDetail(x, reason, plans, c);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Quotas are read only when some row waits for an account. A failed read is logged and counts as
// success, so the snapshot still goes out, just without reset times.
Result<void> Schedule::accountResets(const Context& ctx, Held&, contract::CapacityUpdated& snap) {
  const bool any = std::ranges::any_of(snap.queued, [](const auto& w) { return w.reason == "account"; });
  if (!any || s_.opts_.Quotas == nullptr) return {};
  std::map<std::string, std::optional<timefmt::Time>> resets;
  auto quotas = s_.opts_.Quotas->Quotas(ctx);
  if (!quotas) {
    log::warn("read provider quota", {{"err", quotas.error()}});
    return {};
  }
  for (const auto& q : *quotas) resets[q.provider] = q.ResetAt();
  for (auto& w : snap.queued) {
    if (w.reason != "account") continue;
    auto it = resets.find(w.detail);
    // A provider with no quota entry, or with no known reset, leaves the row's reset time unset.
    if (it != resets.end() && it->second) w.resets_at = contract::server_time(*it->second);
  }
  return {};
}

}  // namespace morvalix::work
