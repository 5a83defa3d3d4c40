// Follow-ups: more work asked of a plan that is verified (or blocked) and not
// merged yet, as one new task on the same plan branch. The task depends on
// the plan's last one; on a plan blocked on a task it takes over that task's
// lane and commits, and the blocked task waits for it. Followup takes mu_.
#include <algorithm>

#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/lanes/lanes.h"

namespace morvalix::work {

namespace {

Error followupState(std::string_view why) {
  return Error(plans::ErrPlanState).wrap("follow-up: " + std::string(why));
}
Error followupInvalid(std::string_view why) { return Error(plans::ErrInvalid).wrap("follow-up: " + std::string(why)); }

bool hasTask(const contract::Plan& plan, const std::string& id) {
  return std::ranges::any_of(plan.tasks, [&](const contract::Task& t) { return t.id == id; });
}

}  // namespace

Result<store::Plan> Service::Followup(const Context& ctx, const std::string& plan_id, const FollowupRequest& req) {
  return lanes_->Followup(ctx, plan_id, req);
}

// Refusals come first: until rollbackFollowup runs, a bad state, request or message returns before
// the plan branch or the plan's records are touched here. HEAD is read only after that roll-back,
// so the follow-up's base leaves out a merge whose re-test never passed.
Result<store::Plan> Lanes::Followup(const Context& ctx, const std::string& plan_id, const FollowupRequest& req) {
  Locked held = s_.hold();
  // The closed flag and the plan are read after this wait, so they show the state that holds once
  // it is over.
  if (auto r = s_.waitCleanup(ctx, held, plan_id); !r) return fail(r.error());
  if (s_.closed_) return fail(followupState("service closed"));
  auto loaded = s_.load(ctx, plan_id);
  if (!loaded) return fail(loaded.error());
  Tx x(held, **loaded);
  // The work record is tested first because the terms after it read through it.
  const bool open = x.p.work && !x.p.work->merged &&
                    (x.p.status == store::kPlanVerified || x.p.status == "blocked") && !hasCalls(x);
  if (!open) return fail(followupState("the plan is not finished, or still has work in flight"));
  auto task = followupTask(x, req);
  if (!task) return fail(task.error());
  auto message = s_.handOff(&StageHandoffs::followupMessage, ctx, x, req.to, req.attachments, req.note);
  if (!message) return fail(message.error());
  if (auto r = rollbackFollowup(ctx, x); !r) return fail(r.error());
  auto head = gitops::WorkGit(ctx, *x.p.work, {"rev-parse", "HEAD"});
  if (!head) return fail(head.error().wrap("follow-up"));
  Checkpoint commands;
  if (auto r = s_.readCommands(ctx, x, commands); !r) return fail(r.error());
  // Queued only once the roll-back, the head and the commands have succeeded, so a failure in
  // those leaves no message behind.
  if (auto r = s_.handOff(&StageHandoffs::queueFollowupMessage, ctx, x, *message); !r) return fail(r.error());
  recordFollowup(x, *head, *task, std::move(commands));
  // Another checkpoint may still be blocked after one lane is taken over; recordFollowup leaves
  // its decision in place and the plan then stays blocked.
  if (auto r = s_.planStatus(ctx, x, x.p.work->decision ? "blocked" : "working"); !r) return fail(r.error());
  return dispatchFollowup(ctx, x, *task);
}

// Builds the task without changing the plan. Profile, sources and risk come from the last task,
// and an empty assignee falls back to that task's worker, who is checked like a named one.
Result<contract::Task> Lanes::followupTask(const Execution& x, const FollowupRequest& req) const {
  const std::string note(text::trim_space(req.note));
  if (note.empty() || text::rune_count(note) > kMaxFollowupNote) return fail(followupInvalid("note"));
  if (x.plan.tasks.empty()) return fail(followupInvalid("the plan has no tasks"));
  const contract::Task& last = x.plan.tasks.back();
  const std::string assignee = req.assignee.empty() ? last.assignee : req.assignee;
  const store::Worker* w = workerIDOrRole(x.team(), assignee);
  // The lookup also matches roles, so the id is compared again: asking for "developer" may find a
  // worker, but is refused unless that is the worker's own id.
  if (w == nullptr || w->id != assignee || w->role != "developer") {
    return fail(followupInvalid("the assignee is no developer of the team"));
  }
  // Ids can have gaps, so the count is only a first guess: with T1, T2 and T4, n starts at 4,
  // finds T4 taken and gives T5.
  std::size_t n = x.plan.tasks.size() + 1;
  while (hasTask(x.plan, "T" + std::to_string(n))) ++n;
  contract::Task t;
  t.id = "T" + std::to_string(n);
  t.title = "Follow-up";
  t.goal = note;
  t.acceptance = {note};
  t.assignee = assignee;
  // The scope is the union of the other tasks' scopes in first-seen order: {a, b} and {b, c} give
  // a, b, c.
  for (const auto& other : x.plan.tasks) {
    for (const auto& s : other.write_scope) {
      if (std::ranges::find(t.write_scope, s) == t.write_scope.end()) t.write_scope.push_back(s);
    }
  }
  t.test_profile = last.test_profile;
  t.sources = last.sources;
  t.risk = last.risk;
  t.depends_on = {last.id};
  return t;
}

// The lane is taken over before the task is appended and the plan encoded, because followupLane
// edits the dependencies of both the new and the blocked task.
void Lanes::recordFollowup(Tx& x, const std::string& head, contract::Task& task, Checkpoint commands) {
  auto& work = *x.p.work;
  std::vector<std::string> kept = followupLane(x, task);
  x.plan.tasks.push_back(task);
  x.p.plan = contract::encode_plan(x.plan);
  x.p.revision += 1;
  if (!x.p.tasks) x.p.tasks = std::vector<store::AgentTask>{};
  x.p.tasks->push_back(store::AgentTask{
      .task_id = task.id, .status = "pending", .worker_id = task.assignee, .commits = std::move(kept), .evidence = "{}"});
  work.final_acceptance.clear();
  const std::string setup = commands.setup_command.value_or("");
  // Compared before the plan checkpoint is replaced below. An empty new command leaves setup_ok as
  // it was.
  if (!setup.empty() && x.pc.plan.setup_command != setup) work.setup_ok = false;
  const std::string gate = commands.gate_command;
  x.pc.plan = std::move(commands);
  x.pc.plan.step = "followup_baseline";
  x.pc.plan.base = head;
  x.c = &x.pc.plan;
  // The old decision may belong to the lane just taken over, whose block is gone, so it is rebuilt
  // from the first checkpoint still blocked.
  work.decision.reset();
  for (Checkpoint* c : checkpoints(x.pc)) {
    if (c->blocked) {
      work.decision = *c->blocked;
      break;
    }
  }
  // Found only when followupLane renamed a lane to this task; otherwise the task has no lane yet.
  if (Checkpoint* adopted = x.lane(task.id)) {
    if (!setup.empty() && adopted->setup_command != setup) adopted->setup_ok = false;
    adopted->gate_command = gate;
    adopted->setup_command = setup;
  }
}

// Returns the blocked task's commits for the new task's record. With no decision, task or lane to
// take over it changes nothing, and the task keeps its dependency on the last one.
std::vector<std::string> Lanes::followupLane(Tx& x, contract::Task& task) {
  const auto& decision = x.p.work->decision;
  if (!decision || decision->task_id.empty() || x.lane(decision->task_id) == nullptr) return {};
  const std::string blocked = decision->task_id;
  // Keeping the last task here could close a circle: if T2 is blocked and T3 depends on T2, T4
  // waiting for T3 would wait for T2, which now waits for T4.
  task.depends_on.clear();
  for (auto& t : x.plan.tasks) {
    if (t.id == blocked) t.depends_on.push_back(task.id);
  }
  std::vector<std::string> kept;
  if (store::AgentTask* t = x.task(blocked)) {
    kept = std::move(t->commits);
    t->status = "pending";
    t->commits.clear();
    t->evidence = "{}";
  }
  // Moving the map node rekeys the lane without copying it, so the reference stays valid through
  // the insert.
  auto node = x.pc.lanes.extract(blocked);
  Checkpoint& lane = node.mapped();
  // The waiting mark is cleared under the old task id and set again under the new one, so the
  // rename must stay between the two calls.
  s_.schedule().SetWaiting(x, lane, "");
  lane.task_id = task.id;
  lane.step = "adopt";
  lane.blocked.reset();
  lane.lead_queued = false;
  s_.schedule().SetWaiting(x, lane, "capacity");
  node.key() = task.id;
  x.pc.lanes.insert(std::move(node));
  return kept;
}

Result<void> Lanes::rollbackFollowup(const Context& ctx, Tx& x) {
  const auto& decision = x.p.work->decision;
  if (!decision || decision->task_id.empty()) return {};
  Checkpoint* lane = x.lane(decision->task_id);
  // Only a lane in "verifying" has an untested merge on the plan branch; the others need no reset.
  if (lane == nullptr || lane->integration != "verifying") return {};
  x.c = lane;
  auto r = rollbackIntegration(ctx, x);
  // Restored on failure too, since rollbackIntegration works on the current checkpoint.
  x.c = &x.pc.plan;
  return r;
}

// Expects the plan checkpoint at its baseline step, as recordFollowup leaves it, and resumes from
// there. The plan returned is read from the store after the resume and the wake.
Result<store::Plan> Lanes::dispatchFollowup(const Context& ctx, Tx& x, const contract::Task& task) {
  const store::Worker* lead = workerIDOrRole(x.team(), "lead");
  {
    // The hand-off names the follow-up task.
    Checkpoint named;
    named.task_id = task.id;
    x.c = &named;
    s_.handoff(x, lead ? lead->id : std::string("lead"), task.assignee, "follow-up: " + task.goal);
    // Must come before the block ends, or x.c would point at a destroyed local.
    x.c = &x.pc.plan;
  }
  auto resumed = s_.resume(ctx, x);
  if (resumed) resumed = s_.schedule().Wake(ctx, x.held);
  if (!resumed) return fail(resumed.error());
  return s_.opts_.Store->Plan(ctx, x.p.id);
}

}  // namespace morvalix::work
