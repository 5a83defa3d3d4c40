// Lead routing: in pipeline 2 a blocked or finished lane is handed to the
// lead instead of the user. Each plan has one lead slot (the plan
// checkpoint's "triage"); a blocked lane takes it or queues for it, a
// read-only routing run answers with one route, and a route that passes the
// team, the block and the thread's access is carried out by applyLeadRoute.
// What the lead cannot or will not decide becomes the user's decision. All
// under mu_.
#include <algorithm>

#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "server/internal/plans/leadtext/leadtext.h"
#include "server/internal/runs/errors.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/lead/lead.h"

namespace morvalix::work {

namespace {

// The lead gets this text as its run instructions. The route names in it must match the strings
// that validateRoute and routingEnded compare with: a route renamed only here would fall through
// to the worker lookup and be refused. The keys of the JSON block correspond to the fields read
// from reports::LeadRoute.
constexpr std::string_view kLeadRoutingV7 =
    "lead-routing.v7 (fixed):\n"
    "You route one blocked or finished task of the team's plan. Work read-only: make no edits, run no shell "
    "commands, start no sub-agents and change no project settings. Diagnose the supplied block and choose exactly "
    "one route.\n"
    "Routes:\n"
    "- developer or custom (with worker_id): one concrete brief. Only a developer, or a custom worker that can work "
    "and has write permission, changes code. Setup failures and integration conflicts get a concrete repair "
    "(dependencies, lockfiles, conflict resolution). A task's write scope is fixed and cannot be widened. A fix that "
    "belongs in a finished task's files goes to developer with task_id set to that task, which reopens it while the "
    "blocked task waits. Replan with a new task only when the fix belongs in no task's files.\n"
    "- qa: retest or verification only. analyst (the Scout): finding code, patterns, commands or documentation. "
    "Neither is asked to implement.\n"
    "- accept: only for a finished task (block category \"task_done\"). Judge it on review.diff, "
    "review.developer_report, review.commands_run (the commands the runner saw, with exit codes) and "
    "review.unverified_claims; accept only on evidence. A test profile that did not run or failed goes back to the "
    "developer with the exact command; browser or end-to-end checks (acceptance items marked \"QA:\") go to qa. A "
    "finished task takes accept, developer, qa or review.\n"
    "- review (with worker_id): only for a finished task. A read-only specialist of the team checks it first and "
    "the report comes back as review.specialist_review. Use it for security-sensitive work: authentication, "
    "payments, secrets or environment files, input reaching SQL, shell, file paths or HTML, exposed ports or "
    "outbound calls, new dependencies, migrations.\n"
    "- A \"secret_leak\" block goes back to the task's developer to remove the credential and read it from "
    "configuration.\n"
    "- continue: the work progresses and only hit a limit (hand-offs, fix rounds, a stall); it resumes with the "
    "brief.\n"
    "- replan: the plan itself is wrong; once per plan.\n"
    "- deliver: more rounds will not help; unfinished tasks stop and what is done is delivered; the brief says what "
    "was left out.\n"
    "- user: only what the team cannot produce (missing credentials, passwords, account details or keys, or an "
    "irreversible action outside the project folder), as one simple question.\n"
    "Product ambiguity is yours to decide: pick the most sensible option, record it in diagnosis and brief, and "
    "route to a teammate. handoff_count shows how long the work has gone round; prefer deliver over endless rounds. "
    "Write diagnosis and brief in the user's language.\n"
    "Answer with exactly one fenced JSON block:\n"
    "```json\n"
    "{\"route\":\"accept|review|developer|custom|qa|analyst|continue|replan|deliver|user\",\"worker_id\":\"...\","
    "\"task_id\":\"only to reopen a finished task\",\"brief\":\"...\",\"diagnosis\":\"...\"}\n"
    "```\n";

// The message does more than report an error: routingEnded stores it in the slot, and the second
// attempt sends it back to the lead as validation_error. That is why several refusals name the
// routes that remain open.
Error refusal(std::string_view code) { return Error(std::string(code)); }

}  // namespace

std::string leadRoutingContract() { return std::string(kLeadRoutingV7) + std::string(plans::leadtext::question_policy()); }

// A configured limit of zero or less means the default; extra hand-offs are added on top in both
// cases. With handoff_limit 5 and extra_handoffs 2 the result is 7, with handoff_limit 0 it is
// kDefaultHandoffLimit + 2.
std::int64_t effectiveHandoffLimit(const Execution& x) {
  const std::int64_t limit = x.team().team.settings.handoff_limit;
  return (limit > 0 ? limit : kDefaultHandoffLimit) + x.pc.extra_handoffs;
}

// Finds the lane the slot's block belongs to. An empty slot, a block without a task id and a task
// without a lane all fall back to the plan checkpoint, so the result is never null.
Checkpoint* Lead::slotLane(Tx& x) {
  const auto& block = x.pc.triage.block;
  Checkpoint* lane = block && !block->task_id.empty() ? x.lane(block->task_id) : nullptr;
  return lane ? lane : &x.pc.plan;
}

// Records the block on the current lane, marks the task blocked, then lets startLeadReview either
// start the routing or leave the lane queued.
Result<void> Lead::routeBlock(const Context& ctx, Tx& x, const std::string& category,
                              const std::string& detail) {
  Checkpoint& c = *x.c;
  store::WorkDecision d;
  d.options = blockOptions(x, category);
  // An empty task id marks a block of the plan itself; slotLane relies on this to lead back to the
  // plan checkpoint.
  d.task_id = &c == &x.pc.plan ? std::string() : c.task_id;
  d.category = category;
  d.detail = detail;
  // The time orders the lanes waiting for the lead; a lane already blocked
  // keeps its place.
  if (!c.blocked) c.queued_at = timefmt::utc_fixed(s_.now(), 9);
  // Must come after the queued_at check, which reads the old value, and before startLeadReview,
  // because startLeadRouting copies the block from here.
  c.blocked = d;
  if (auto r = blockTask(ctx, x, category, detail); !r) return r;
  return startLeadReview(ctx, x);
}

// Only a slot that holds a block makes the lane wait. A slot with a run but no block is a triage
// and is replaced at once.
Result<void> Lead::startLeadReview(const Context& ctx, Tx& x) {
  TriageState& slot = x.pc.triage;
  if (!slot.block) {
    // A triage in the slot gives way; its run's end no longer matches the
    // slot and its note is triaged again once the slot is free.
    if (!slot.run_id.empty()) s_.forget(x.held, slot.run_id);
    return startLeadRouting(ctx, x);
  }
  // Nothing is started here. The flag keeps the lane waiting until routeQueued finds the slot
  // free.
  x.c->lead_queued = true;
  return s_.save(ctx, x);
}

// Moves the lane's block into the slot and counts the hand-off. The caller must have made sure
// that the slot holds no other block, since it is overwritten.
Result<void> Lead::startLeadRouting(const Context& ctx, Tx& x) {
  Checkpoint& c = *x.c;
  const store::WorkDecision block = c.blocked.value_or(store::WorkDecision{});
  c.lead_queued = false;
  // handoff_count grows on each routing, while loop_handoffs stops at the limit. With a limit of
  // 5, a sixth routing gives 6 and 5; raising extra_handoffs then lets loop_handoffs count on from
  // 5 rather than from a higher number.
  x.pc.handoff_count += 1;
  // A finished task's review is no loop.
  if (x.pc.loop_handoffs < effectiveHandoffLimit(x) && block.category != "task_done") x.pc.loop_handoffs += 1;
  const store::Worker* lead = workerIDOrRole(x.team(), "lead");
  s_.handoff(x, sourceWorker(x).id, lead ? lead->id : std::string(), block.detail);
  // A full reset, so that attempts, error and run id of an earlier block don't carry over.
  // startRouting would refuse to start with an old run id.
  x.pc.triage = TriageState{};
  x.pc.triage.block = block;
  // Saved before the start, because startRouting may return without a run; the block then stays in
  // the slot for a later try.
  if (auto r = s_.save(ctx, x); !r) return r;
  return startRouting(ctx, x);
}

Result<void> Lead::routeQueued(const Context& ctx, Tx& x) {
  if (x.pc.triage.block || (x.p.status != "working" && x.p.status != "blocked")) return {};
  for (Checkpoint* c : blockOrder(x.pc)) {
    if (!c->lead_queued || !c->blocked) continue;
    x.c = c;
    return startLeadRouting(ctx, x);
  }
  return {};
}

// Starts the read-only run for the block in the slot. It returns without error when there is no
// block, a run is already active, the runner isn't ready or a startup retry for "triage" is
// pending, so it can be called repeatedly for the same block.
Result<void> Lead::startRouting(const Context& ctx, Tx& x) {
  TriageState& slot = x.pc.triage;
  if (!slot.block || !slot.run_id.empty() || !s_.handOff(&StageHandoffs::runnerReady, x.held) ||
      x.pc.startup_retries.contains("triage")) {
    return {};
  }
  // The caller may have come with another lane; the review packet and the checkpoint values below
  // must be those of the blocked one.
  x.c = slotLane(x);
  // The run about to start is included: with 9 runs used, the budget is checked for 10.
  if (overBudget(x, x.p.work->runs_used + 1)) return pauseTriage(ctx, x, "budget", "plan_budget_exhausted");
  json::Ordered review;
  if (slot.block->category == "task_done") {
    auto packet = reviewPacket(ctx, x);
    if (!packet) return fail(packet.error());
    review = std::move(*packet);
  }
  auto settings = s_.opts_.Store->AgentSettings(ctx);
  if (!settings) return fail(settings.error());
  const store::Worker* found = workerIDOrRole(x.team(), "lead");
  const store::Worker lead = found ? *found : store::Worker{};
  const store::PlanWork tree = laneWork(x);
  const Checkpoint& c = *x.c;

  json::Writer w;
  w.begin_object().key("block");
  store::write_json(w, *slot.block);
  // raw() copies its text unchanged into the JSON, so an empty plan has to become null to keep the
  // document valid. The same holds for qa below.
  w.key("plan").raw(x.p.plan.empty() ? std::string("null") : x.p.plan);
  w.key("tasks").begin_array();
  for (const auto& t : x.p.tasks.value_or(std::vector<store::AgentTask>{})) store::write_json(w, t);
  w.end_array();
  w.key("qa").raw(c.qa.empty() ? std::string("null") : c.qa);
  w.key("settings");
  store::EncodeTeamSettings(w, x.team().team.settings);
  w.key("workers");
  store::EncodeWorkers(w, x.team().team.workers);
  w.member("gate_command", c.gate_command);
  w.key("setup_command");
  // Null tells the lead that no setup command is set, which differs from one set to an empty
  // string.
  if (c.setup_command) {
    w.string(*c.setup_command);
  } else {
    w.null();
  }
  // The lead sees the capped loop_handoffs under the name handoff_count, so finished-task reviews
  // don't make the work look as if it goes in circles.
  w.member("handoff_count", x.pc.loop_handoffs).member("handoff_limit", effectiveHandoffLimit(x));
  // Empty on the first attempt; on the second it holds the reason the previous answer was refused.
  w.member("validation_error", slot.error);
  w.key("review").raw(json::encode(review));
  w.end_object();

  runs::RoleStart s;
  s.Role = "lead";
  s.Fresh = true;
  s.Worker = readOnlyCopy(lead, {"repo_read"});
  s.ThreadID = x.p.thread_id;
  s.PlanID = x.p.id;
  s.WorkerID = lead.id;
  // Built from the plan id, not the blocked task's id: plan "p1" gives "p1:routing".
  s.TaskID = x.p.id + ":routing";
  s.Provider = lead.provider;
  s.Model = lead.model;
  s.Effort = lead.effort;
  s.Cwd = tree.worktree;
  s.Instructions = leadRoutingContract();
  s.Attachments = x.p.request_attachments;
  s.Text = w.take();
  s.Limits = runs::Limits{settings->max_developers, settings->max_agent_runs};
  if (auto r = s_.leadMemory(ctx, x, s); !r) return r;

  auto run = s_.opts_.Runs->StartRole(ctx, s);
  // A full runner or busy thread costs nothing: the block stays in the slot without a run id, and
  // neither attempts nor runs_used has moved. Other start errors go to the user.
  if (!run) {
    // The next dispatch pass tries again.
    if (run.error().is(runs::ErrCapacity) || run.error().is(runs::ErrThreadBusy)) return s_.save(ctx, x);
    return routingUser(ctx, x, "environment", "lead_routing_unavailable: " + run.error().message());
  }
  startedSlot(x, *run);
  return s_.save(ctx, x);
}

// Called only once a run has really started. The run's own counters begin at zero, but attempts
// keeps adding up for the same block, which is what limits routingEnded to one retry.
void Lead::startedSlot(Tx& x, const std::string& run_id) {
  TriageState& slot = x.pc.triage;
  slot.run_id = run_id;
  slot.usage = 0;
  slot.seq = 0;
  slot.started = false;
  slot.attempts += 1;
  x.p.work->runs_used += 1;
  s_.track(x.held, run_id, x.p.id);
}

// Takes the lead's answer through parsing, validation and the hand-off event, then carries it out.
// A run that didn't complete goes straight to the user, whereas an unusable answer gets one more
// attempt.
Result<void> Lead::routingEnded(const Context& ctx, Tx& x, const runs::RoleEnd& end) {
  TriageState& slot = x.pc.triage;
  s_.forget(x.held, end.RunID);
  // Cleared early, because startRouting returns without doing anything while a run id is set.
  slot.run_id.clear();
  x.c = slotLane(x);
  // The plan has left the working and blocked states during the run, so the answer is dropped and
  // the slot freed.
  if (x.p.status != "working" && x.p.status != "blocked") {
    slot = TriageState{};
    return s_.save(ctx, x);
  }
  if (end.Outcome != "run.completed") return routingUser(ctx, x, "interrupted", end.Outcome);

  auto parsed = reports::Routing(end.Text);
  std::string invalid = parsed.error;
  if (parsed.ok()) {
    // Access is read when the answer arrives, so a change made during the run counts.
    auto target = s_.opts_.Store->Target(ctx, x.p.thread_id);
    if (!target) return fail(target.error());
    if (auto valid = validateRoute(x, target->access, parsed.report); !valid) invalid = valid.error().message();
  }
  if (!invalid.empty()) {
    slot.error = invalid;
    // After the first run attempts is 1 and the lead is asked again with the error; after the
    // second it is 2 and the user decides. The error is saved first so that it survives if
    // startRouting can't start yet.
    if (slot.attempts < 2) {
      if (auto r = s_.save(ctx, x); !r) return r;
      return startRouting(ctx, x);
    }
    return routingUser(ctx, x, "invalid_lead_route", invalid);
  }

  const reports::LeadRoute& route = parsed.report;
  // A copy, since the slot is reset before the block is last used.
  const store::WorkDecision block = *slot.block;
  // The event's recipient: accept and continue name the worker whose step was blocked, review the
  // chosen specialist, deliver the user. The remaining routes keep the route name itself, such as
  // "qa", even if a worker_id was given.
  std::string to = route.route;
  if (route.route == "accept" || route.route == "continue") to = sourceWorker(x).id;
  if (route.route == "review") to = route.worker_id.value_or("");
  if (route.route == "deliver") to = "user";
  const store::Worker* lead = workerIDOrRole(x.team(), "lead");
  json::Writer w;
  w.begin_object().member("diagnosis", route.diagnosis).member("from_worker", lead ? lead->id : std::string());
  w.member("plan_id", x.p.id).member("summary", route.brief).member("task_id", x.c->task_id);
  w.member("to_worker", to).end_object();
  s_.event(x, "team.handoff", w.take());

  if (route.route == "user") {
    return routingUser(ctx, x, block.category, block.detail + "\n" + route.diagnosis + "\n" + route.brief);
  }
  if (store::AgentTask* t = x.task(x.c->task_id)) {
    if (auto raw = jsonread::parse(parsed.raw)) t->evidence = setEvidenceValue(t->evidence, "lead_route", *raw);
  }
  // Freed before the route is applied, so that a new block raised while applying it can take the
  // slot instead of queueing behind the one just answered.
  slot = TriageState{};
  auto applied = resolveBlock(s_, ctx, x);
  if (applied) applied = applyLeadRoute(ctx, x, block, route);
  // Runs even if applying the route failed, so one lane's error doesn't hold up the waiting ones.
  // If both fail, the errors are joined.
  auto queued = routeQueued(ctx, x);
  if (!applied && !queued) return fail(Error::join(applied.error(), queued.error()));
  if (!applied) return applied;
  return queued;
}

Result<void> Lead::routingUser(const Context& ctx, Tx& x, const std::string& category,
                               const std::string& detail) {
  // Must precede the reset: slotLane reads the block, and with an empty slot it would return the
  // plan checkpoint.
  x.c = slotLane(x);
  x.pc.triage = TriageState{};
  if (auto r = blockUser(ctx, x, category, detail); !r) return r;
  return routeQueued(ctx, x);
}

// Derives the worker behind the block from the lane's step first, and from the task's owner only
// when the step names no role. An unknown worker yields a default one with an empty lookup result,
// not an error.
store::Worker Lead::sourceWorker(const Execution& x) const {
  const Checkpoint& c = *x.c;
  // Setup is done on behalf of the step after it, so a lane in setup with setup_next "qa" counts
  // as qa.
  const std::string& step = c.step == "setup" ? c.setup_next : c.step;
  std::string name;
  if (step == "qa" || step == "qa_commit") {
    name = "qa";
  } else if (step == "analyst" || step == "analyst_task") {
    name = "analyst";
  } else if (step == "reviewer") {
    name = "reviewer";
  } else if (step == "replan" || step == "lead_startup") {
    name = "lead";
  } else if (c.task_id.empty() || &c == &x.pc.plan) {
    name = "lead";
  } else {
    const store::AgentTask* t = const_cast<Execution&>(x).task(c.task_id);
    const contract::Task* planned = x.planTask(c.task_id);
    // The stored task's worker wins; the plan's assignee is used only if there is no such task.
    name = t ? t->worker_id : (planned ? planned->assignee : std::string());
  }
  const store::Worker* found = workerIDOrRole(x.team(), name);
  store::Worker out = found ? *found : store::Worker{};
  out.Defaults();
  return out;
}

// Success means the route may be applied; an error carries the text the lead gets back. A task_id
// is checked first and separately, because it names a task to reopen rather than the blocked one.
Result<void> Lead::validateRoute(Tx& x, const std::string& access, const reports::LeadRoute& route) {
  if (route.task_id && !route.task_id->empty()) return validateReopen(x, access, route);
  const bool finished = x.pc.triage.block && x.pc.triage.block->category == "task_done";
  // Accept and review are fully decided here and must not reach the worker lookup below, where no
  // role has those names.
  if (auto r = validateReviewRoute(x, finished, route); !r || route.route == "accept" || route.route == "review") {
    return r;
  }
  if (route.route == "replan" && x.pc.replans > 0) {
    return fail(refusal("replan_already_used: choose continue, deliver or a teammate"));
  }
  if (route.route == "user" || route.route == "replan" || route.route == "continue" || route.route == "deliver") {
    return {};
  }
  // Without a worker_id the route name serves as the role: "qa" finds the qa worker. The role must
  // match as well, so route "developer" with a qa worker's id is refused.
  const std::string key = route.worker_id && !route.worker_id->empty() ? *route.worker_id : route.route;
  const store::Worker* target = workerIDOrRole(x.team(), key);
  if (target == nullptr || target->role != route.route || target->paused) {
    return fail(refusal("invalid_routing_worker"));
  }
  if (route.route == "developer" || route.route == "custom") return validateRoutingOwner(x, access, *target);
  return {};
}

// Ties routes to the state of the work: accept needs a finished task, continue an unfinished one.
Result<void> Lead::validateReviewRoute(Tx& x, bool finished, const reports::LeadRoute& route) {
  if (route.route == "accept" && !finished) {
    return fail(refusal("accept_is_for_finished_tasks: choose a teammate, continue, deliver or replan"));
  }
  if (route.route == "continue" && finished) {
    return fail(refusal("finished_task_needs_a_review: choose accept, review, developer or qa"));
  }
  if (route.route == "review") return validateSpecialist(x, finished, route);
  return {};
}

// The reviewer must be an unpaused custom worker other than the task's owner, so nobody checks
// their own work: if the task belongs to "w3", a review by "w3" is refused. All failures share one
// message.
Result<void> Lead::validateSpecialist(Tx& x, bool finished, const reports::LeadRoute& route) {
  const store::Worker* found = workerIDOrRole(x.team(), route.worker_id.value_or(""));
  std::optional<store::Worker> w;
  if (found) {
    w = *found;
    // Defaults are filled in on a copy before role and pause are checked, leaving the team's entry
    // unchanged.
    w->Defaults();
  }
  const Checkpoint& c = *x.c;
  std::string owner;
  if (const store::AgentTask* t = x.task(c.task_id)) owner = t->worker_id;
  if (!finished || !w || w->paused || w->role != "custom" || (!owner.empty() && w->id == owner)) {
    return fail(refusal("review_needs_a_read_only_teammate: name a specialist from the team for a finished task"));
  }
  return {};
}

// Code changes need a worker that can write under the thread's access. On a task lane it must also
// be the task's owner; on the plan lane, or without a stored task, there is no owner to compare
// and a writer is enough.
Result<void> Lead::validateRoutingOwner(Tx& x, const std::string& access, const store::Worker& worker) {
  if ((worker.role == "developer" || worker.role == "custom") && writesOnThread(worker, access)) {
    const store::AgentTask* t = x.c == &x.pc.plan ? nullptr : x.task(x.c->task_id);
    if (t == nullptr || t->worker_id == worker.id) return {};
    return fail(refusal("routing_worker_not_task_owner"));
  }
  return fail(refusal("routing_worker_cannot_write"));
}

}  // namespace morvalix::work
