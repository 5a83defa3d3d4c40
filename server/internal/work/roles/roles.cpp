// Role runs: the road every agent working on a plan's task shares. Out, a
// role start is checked (work tree, budget), its lane marked busy and its
// run asked of the registry; back, a role end is queued on the observation
// queue and routed, under mu_, to the step that owns the lane. The steps
// of role runs and their checks are this stage's in the step table.
#include <algorithm>

#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "server/internal/plans/planspec/planspec.h"
#include "server/internal/runs/errors.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/projectstore/store.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/roles/roles.h"
#include "server/internal/work/roles/verifier.h"

namespace morvalix::work {

// ---- the stage's own state ----

Roles::Roles(Service& s) : s_(s), verifier_(std::make_unique<Verifier>(s, *this)) {}
// The destructor is defined here because deleting through unique_ptr<Verifier> needs the complete
// type, which verifier.h brings in.
Roles::~Roles() = default;

void Roles::Close(Held& held) { verifier_->Close(held); }
void Roles::ReceiveVerify(const contract::ServerVerifyResult& result) { verifier_->ReceiveVerify(result); }
Result<void> Roles::ApplyVerify(const contract::ServerVerifyResult& result) { return verifier_->ApplyVerify(result); }

// dispatchRole appends this to the instructions of each run it dispatches, whatever the role. The
// leading newline keeps it off the last line of the role's own text.
const std::string_view kQuestionPolicy =
"\n"
    "Question policy during work (fixed, takes precedence over other role instructions):\n"
    "- Lead, developer, QA, Analyst and custom roles ask the user no product questions once work has started; the brief and the plan already hold the user's answers.\n"
    "- Unexpected ambiguity goes to the Lead through ask_teammate or by routing the block to the Lead, never to the user, even when the user wrote the task.\n"
    "- The Lead picks the most sensible option, records important choices in the plan or the delivery notes and continues; a Lead consultation must decide and answer, not ask the user.\n"
    "- The only exceptions: missing credentials, passwords, account details or keys the team cannot produce, and irreversible actions outside the project folder. Then ask one simple question in the user's language. Never request secrets in a plan or a report.\n"
    "- Login, permission and budget keep their own flows; technical and environment failures go to the Lead like any other block of work.\n"
    "- Honour the access, scope and handoff limits; they are never a reason to ask the user.\n"
    "- Record the choices made on the user's behalf in the delivery summary or the notes.\n"
    "Do not invent choices.";

namespace {

// The task status a starting run gives its lane's task.
std::string statusOfStep(std::string_view step) {
  // Start passes the result to the kernel's transition, so the checkpoint's step must be set
  // before Start is called. A lane at "qa_commit" shows as "reviewing", one at "commit" as
  // "checking".
  if (step == "qa" || step == "reviewer" || step == "qa_commit" || step == "specialist_review") return "reviewing";
  if (step == "checks" || step == "verify" || step == "gate" || step == "commit") return "checking";
  // Steps not named above end here, so "developer", "analyst" and a newly added step all count as
  // developing.
  return "developing";
}

}  // namespace

// Puts the checkpoint's own tree over the plan's. Tree, git directory and branch move together, so
// git is never pointed at one tree with another's branch. A checkpoint without a tree of its own
// leaves the plan's values in place.
store::PlanWork treeWork(store::PlanWork work, const Checkpoint& c) {
  if (!c.worktree.empty()) {
    work.worktree = c.worktree;
    work.git_dir = c.git_dir;
    work.branch = c.branch;
  }
  return work;
}

store::PlanWork laneWork(const Execution& x) {
  store::PlanWork work = x.p.work ? *x.p.work : store::PlanWork{};
  // The plan checkpoint is recognised by its address, not by its id, so x.c must point into x.pc
  // for this test to hold.
  if (x.c == nullptr || x.c == &x.pc.plan) return work;
  return treeWork(std::move(work), *x.c);
}

// The caller passes the count the plan would reach, not the count so far. With a maximum of 20 and
// 5 extra runs, the 25th run passes (25 > 25 is false) and the 26th is refused.
bool overBudget(const Execution& x, std::int64_t runs) {
  const auto& settings = x.team().team.settings;
  if (runs > settings.max_runs_per_plan + x.pc.extra_runs) return true;
  const std::int64_t tokens = x.p.work ? x.p.work->tokens_used : 0;
  // Without a token budget only the run count limits the plan. With one, a plan exactly at its
  // limit may still start a run, since the comparison is strict and the tokens of the coming run
  // are not known yet.
  return settings.token_budget_per_plan && tokens > *settings.token_budget_per_plan + x.pc.extra_tokens;
}

// The current checkpoint x.c must be chosen by the caller. A missing tree or a spent budget blocks
// the lane and returns what Block returns, so the caller gets an error only if blocking itself
// fails. Nothing on the lane is reset until both checks have passed.
Result<void> Roles::Start(const Context& ctx, Tx& x, runs::RoleStart start) {
  // Resolving HEAD proves that the lane's tree exists and git can read a commit in it. Only
  // success matters; the hash is not kept.
  if (auto head = gitops::WorkGit(ctx, laneWork(x), {"rev-parse", "HEAD"}); !head) {
    return s_.lead().Block(ctx, x, "environment", head.error().message());
  }
  const std::int64_t used = x.p.work ? x.p.work->runs_used : 0;
  // The run about to start is counted here, but runs_used is raised only in dispatchRole once the
  // registry has accepted it.
  if (overBudget(x, used + 1)) return s_.lead().Block(ctx, x, "budget", "plan_budget_exhausted");
  auto settings = s_.opts_.Store->AgentSettings(ctx);
  if (!settings) return fail(settings.error());
  start.Limits = runs::Limits{settings->max_developers, settings->max_agent_runs};
  Checkpoint& c = *x.c;
  // The waiting mark lives in two places, the checkpoint and the task's evidence. Both are
  // cleared, or the task would still show as waiting while its run works.
  s_.schedule().SetWaiting(x, c, "");
  if (auto* t = x.task(c.task_id)) t->evidence = setEvidence(t->evidence, "waiting", "");
  // These values belong to one run. They are reset before the new run exists, so nothing of the
  // lane's last run is carried into it.
  c.usage = 0;
  c.seq = 0;
  c.started = false;
  if (auto r = s_.transition(ctx, x, statusOfStep(c.step)); !r) return r;
  return dispatchRole(ctx, x, std::move(start));
}

// Completes the start in a fixed order: policy, port, packet, notes, memory, then the registry.
// The start is taken by value, so these additions do not reach the caller's copy.
Result<void> Roles::dispatchRole(const Context& ctx, Tx& x, runs::RoleStart start) {
  start.Instructions += kQuestionPolicy;
  if (auto r = roleEnvironment(ctx, x, start); !r) return r;
  // Pipeline 2 sends its text as a JSON object, and an empty text counts as {}. The packet is
  // rebuilt with the environment under its own key, replacing a key of that name already there.
  // Pipeline 1 text goes out as it came.
  if (x.p.pipeline == 2) {
    auto packet = jsonread::parse(start.Text.empty() ? "{}" : start.Text);
    if (!packet || !packet->is_object()) return fail(Error("role packet is not an object"));
    json::Value sorted = json::Value::object();
    for (auto& [k, v] : packet->items()) sorted[k] = v;
    if (!start.Env.empty()) sorted["environment"] = start.Env;
    start.Text = json::encode(sorted);
    // The save comes before the registry is asked, so a port just given to the checkpoint is on
    // record before an agent is told of it.
    if (auto r = s_.save(ctx, x); !r) return r;
  }
  // Notes are gathered before the start but handed to deliverNotes only at the end, with the run's
  // id. A start that is refused therefore never marks them as delivered from here.
  auto notes = s_.handOff(&StageHandoffs::roleNotes, ctx, x, start);
  if (!notes) return fail(notes.error());
  if (auto r = s_.roleMemory(ctx, x, start); !r) return r;
  Checkpoint& c = *x.c;
  const std::string task_id = c.task_id;
  auto run = s_.opts_.Runs->StartRole(ctx, start);
  if (!run) {
    // A busy thread or a full registry is a passing state, so the lane waits instead of blocking.
    // Other start errors need the lead and block it as an environment problem.
    if (run.error().is(runs::ErrThreadBusy)) return markWaiting(s_, ctx, x, task_id, "thread");
    if (run.error().is(runs::ErrCapacity)) return markWaiting(s_, ctx, x, task_id, "capacity");
    return s_.lead().Block(ctx, x, "environment", run.error().message());
  }
  // Only an accepted run uses up budget; waiting and refused starts leave the count alone. The
  // plan must have its work record by this point.
  x.p.work->runs_used += 1;
  // This id is how the end of the run finds its lane again, so it is set before the save.
  c.run_id = *run;
  s_.track(x.held, *run, x.p.id);
  if (auto r = s_.save(ctx, x); !r) return r;
  return s_.handOff(&StageHandoffs::deliverNotes, ctx, x, *notes, *run);
}

// Gives a run that may start servers its own port and environment. Other roles, and all of
// pipeline 1, return at once with start.Env untouched.
Result<void> Roles::roleEnvironment(const Context& ctx, Tx& x, runs::RoleStart& start) {
  if (x.p.pipeline != 2 || (start.Role != "developer" && start.Role != "custom" && start.Role != "qa")) return {};
  Checkpoint* cp = x.c;
  // Integration and final QA use the plan checkpoint's port and tree even when a lane is current,
  // so the port is read from and written to that checkpoint.
  if (start.Role == "qa" && (x.c->qa_phase == "integration" || x.c->qa_phase == "final")) cp = &x.pc.plan;
  const bool on_plan = cp == &x.pc.plan;
  CleanupScope scope;
  scope.root = s_.opts_.WorktreesDir;
  scope.plan_id = x.p.id;
  // Only the plan checkpoint falls back to the plan's work tree. A lane without a tree adds none
  // to the scope, so the plan's tree is not named on its behalf.
  const std::string tree = !cp->worktree.empty() ? cp->worktree : (on_plan && x.p.work ? x.p.work->worktree : "");
  if (!tree.empty()) scope.trees.push_back(tree);
  if (cp->port != 0) scope.ports.push_back(cp->port);
  // Plan "p1" with task "t2" gives "p1:t2:", and an empty task id gives "p1::", so lanes of one
  // plan have separate keys.
  const std::string key = x.p.id + ":" + cp->task_id + ":";
  // The port held before is offered as the preferred one; 0 means the checkpoint has none yet.
  const std::int64_t preferred = cp->port;
  std::int64_t port = 0;
  // The claim sits on the checkpoint that keeps the port; lane records and
  // the plan checkpoint keep their addresses across the claim's refresh.
  Checkpoint* held = x.c;
  x.c = cp;
  auto claimed = x.outside(ctx, ExternalClaim{.kind = "ports"}, [&]() -> Result<void> {
    auto got = s_.handOff(&StageHandoffs::allocatePort, ctx, key, preferred, scope);
    if (!got) return fail(got.error());
    port = *got;
    return {};
  });
  // The caller's checkpoint is put back before the claim's result is looked at, so a failed claim
  // also returns with the right lane current.
  x.c = held;
  if (!claimed) return claimed;
  // The port is written only after the claim has succeeded; until then it stays in a local
  // variable and the checkpoint keeps its old one.
  cp->port = port;
  start.Env = environment::Env(x.p.id, on_plan ? std::string() : cp->task_id, port);
  return {};
}

// Limits and Env are left unset, because Start fills in the first and dispatchRole the second. The
// role's packet or prompt in Text is the caller's to add.
runs::RoleStart freshStart(const Execution& x, const store::Worker& worker, std::string role,
                           std::string_view instructions) {
  runs::RoleStart s;
  s.Role = std::move(role);
  s.Instructions = std::string(instructions);
  s.Fresh = true;
  s.Worker = worker;
  s.ThreadID = x.p.thread_id;
  s.PlanID = x.p.id;
  s.WorkerID = worker.id;
  s.Provider = worker.provider;
  s.Model = worker.model;
  s.Effort = worker.effort;
  return s;
}

// ---- role policies at the start of a plan ----

namespace {

// The team the snapshot was made from as it stands now: its template's (the
// snapshot's own workers when the template is gone) or the project's.
Result<std::vector<store::Worker>> currentWorkers(const Context& ctx, Store& records,
                                                  const store::TeamSnapshot& team) {
  // A template source with no id, or an empty one, is treated like a project team and read from
  // the project below.
  if (team.source == "template" && team.source_template_id && !team.source_template_id->empty()) {
    auto t = records.TeamTemplate(ctx, *team.source_template_id);
    if (t) return std::move(t->team.workers);
    // A deleted template leaves the plan with the team it was made with.
    if (t.error().is(store::ErrTemplateNotFound)) return team.team.workers;
    return fail(t.error());
  }
  auto project = records.ProjectTeam(ctx, team.project_id);
  if (!project) return fail(project.error());
  return std::move(project->team.workers);
}

}  // namespace

// Once work has begun the assignments must hold for two teams: the current one and the one frozen
// in the snapshot. A worker paused today fails the first check, one paused in the snapshot the
// second, and the reasons of both are reported together.
Result<void> checkRoles(const Context& ctx, Store& records, Execution& x, const store::ThreadTarget& target) {
  auto workers = currentWorkers(ctx, records, x.team());
  if (!workers) return fail(workers.error());
  auto reasons = plans::planspec::Assignments(x.plan.tasks, *workers, target.access);
  if (x.p.work) {
    auto frozen = plans::planspec::Assignments(x.plan.tasks, x.team().team.workers, target.access);
    reasons.insert(reasons.end(), std::make_move_iterator(frozen.begin()), std::make_move_iterator(frozen.end()));
  }
  if (auto err = plans::planspec::assignment_error(std::move(reasons))) return fail(*err);
  // Policies are frozen only while the plan has no work record; later the snapshot stays as it is.
  // The change is made on x.p in memory, and saving it is left to the caller.
  if (!x.p.work) freezeRolePolicies(x.p, *workers);
  return {};
}

// Copies only policy fields from the current team into the snapshot. Anything else, such as a
// worker's model or effort, stays as it was when the snapshot was made.
void freezeRolePolicies(store::Plan& p, const std::vector<store::Worker>& current) {
  auto snapshot = plans::decodeSnapshot(p.team_snapshot);
  if (snapshot) {
    for (store::Worker& frozen : snapshot->team.workers) {
      const store::Worker* now = nullptr;
      for (const auto& w : current) {
        // Both id and role must match. A worker who was removed or given another role since then
        // keeps the policy of the snapshot. Should two entries match, the last one wins.
        if (w.id == frozen.id && w.role == frozen.role) now = &w;
      }
      if (now == nullptr) continue;
      store::Worker policy = *now;
      // Defaults are filled in on a copy, so unset policy fields get their values without changing
      // the caller's list.
      policy.Defaults();
      frozen.permission = policy.permission;
      frozen.tools = policy.tools;
      frozen.copies = policy.copies;
      frozen.paused = policy.paused;
      frozen.write_scope = policy.write_scope;
      if (p.pipeline == 2) frozen.handoff_to = policy.handoff_to;
    }
    // The hash is taken after the policies have changed; otherwise it would still describe the
    // team before the freeze.
    snapshot->hash = store::projectstore::TeamHash(snapshot->team);
    p.team_snapshot = store::to_json(*snapshot);
  }
  // checkRoles comes here only after the assignments gave no reasons, so reasons from an earlier
  // check are cleared.
  p.validation = R"({"reasons":[]})";
}

// True when a plan is invalid for role reasons alone, which a change to the team can cure without
// a new plan. A plan that still needs decisions does not qualify.
bool roleInvalid(const Execution& x) {
  if (x.p.plan.empty() || !x.plan.decisions_needed.empty() || x.p.status != "invalid") return false;
  auto validation = jsonread::parse(x.p.validation.empty() ? "null" : x.p.validation);
  if (!validation || !validation->is_object()) return false;
  auto reasons = validation->find("reasons");
  // The test for an empty list is needed because all_of is true on one, and a plan without reasons
  // would pass as role-invalid.
  if (reasons == validation->end() || !reasons->is_array() || reasons->empty()) return false;
  // One other reason is enough for false: "role_paused" with "role_cannot_write" gives true,
  // "role_paused" with any other code gives false. An entry without a string code also gives
  // false.
  return std::ranges::all_of(*reasons, [](const json::Ordered& r) {
    if (!r.is_object()) return false;
    auto code = r.find("code");
    return code != r.end() && code->is_string() &&
           (code->get<std::string>() == "role_cannot_write" || code->get<std::string>() == "role_paused");
  });
}

// Evidence is gathered first, then the lock is held while the plan is loaded afresh and the end
// routed. Each path past the closed check wakes the scheduler, even after an error, since the
// ended run may have freed a place for a waiting lane.
void Roles::roleEnded(const runs::RoleEnd& end) {
  // This must come before hold(), because roleEvidence takes mu_ itself.
  ExecutionPtr pre = roleEvidence(end);
  Locked held = s_.hold();
  if (s_.closed_) return;
  // The time-out starts after the lock is held, so waiting for the lock does not use it up.
  const Context ctx = Context::Background().with_timeout(kOperationTimeout);
  for (auto it = approved_.begin(); it != approved_.end();) {
    // The newline in the prefix ends the run id, so the end of run "r1" does not drop the answers
    // kept for "r12".
    it = it->first.starts_with(end.RunID + "\n") ? approved_.erase(it) : std::next(it);
  }
  if (s_.handOff(&StageHandoffs::consultRunEnded, ctx, held, end)) {
    (void)s_.schedule().Wake(ctx, held);
    return;
  }
  auto loaded = s_.load(ctx, end.PlanID);
  if (!loaded) {
    log::error("role end", {{"plan", end.PlanID}, {"run", end.RunID}, {"err", loaded.error()}});
    (void)s_.schedule().Wake(ctx, held);
    return;
  }
  Tx x(held, **loaded);
  // The evidence was taken without the lock, so it is used only if the lane still has this run at
  // the same seq and step and the plan the same status. selectCall stands before the comparisons
  // because they read the checkpoint it selects. If anything moved, the end goes on without the
  // early evidence.
  if (pre && pre->roleCheck && x.selectCall(end.RunID) && x.c->seq == pre->c->seq && x.c->step == pre->c->step &&
      x.p.status == pre->p.status) {
    x.roleCheck = pre->roleCheck;
  }
  // selectCall may have moved x.c, so it returns to the plan checkpoint and endedRun starts from
  // the same place with or without evidence.
  x.c = &x.pc.plan;
  // A lost claim said so when it was lost.
  if (auto r = s_.endedRun(ctx, x, end); !r && !x.stale) {
    log::error("role end", {{"plan", end.PlanID}, {"run", end.RunID}, {"err", r.error()}});
  }
  (void)s_.schedule().Wake(ctx, held);
}

// ---- the steps of role runs and checks ----

namespace {

bool hasQAWorker(const store::TeamSnapshot& team) {
  return std::ranges::any_of(team.team.workers, [](const store::Worker& w) { return w.id == "qa" || w.role == "qa"; });
}

}  // namespace

// Builds this stage's rows for the step table. A row holds the step, its pipelines and its start,
// then optionally a handler for the run's end and one for the dispatcher's pass. "reviewer" and
// "final" appear twice because each pipeline handles them differently.
std::unique_ptr<Stage> Roles::stage() {
  using S = Service;
  std::vector<StageStep> steps{
      {"gate", kBothPipelines,
       [](S& s, const Context& ctx, Tx& x) -> Result<void> {
         if (auto r = s.transition(ctx, x, "checking"); !r) return r;
         return s.roles_->Verify(ctx, x, x.c->gate_command);
       }},
      {"verify", kBothPipelines,
       [](S& s, const Context& ctx, Tx& x) -> Result<void> {
         const contract::Task* task = x.planTask(x.c->task_id);
         // A task that left the plan has no command to check.
         if (task == nullptr) return s.lead().Block(ctx, x, "unclear", "unknown_task");
         // The status changes before the check is asked for, so the task already shows as checking
         // while the command runs.
         if (auto r = s.transition(ctx, x, "checking"); !r) return r;
         return s.roles_->Verify(ctx, x, task->test_profile);
       }},
      // The dispatcher's pass starts the plan's final check once no call
      // runs and no note waits for the lead's triage.
      {"final", kPipeline1, [](S& s, const Context& ctx, Tx& x) { return s.roles_->verifyProfiles(ctx, x); }, nullptr,
       [](S& s, const Context& ctx, Tx& x) -> Result<void> {
         const bool triaging = x.p.messages && std::ranges::any_of(*x.p.messages, [](const store::PlanMessage& m) {
                                 return m.status == store::kMessageTriaging;
                               });
         if (!hasCalls(x) && x.p.status == "working" && !triaging) {
           // The pass can arrive with any checkpoint current, while the final check belongs to the
           // plan.
           x.c = &x.pc.plan;
           return s.roles_->finalVerification(ctx, x);
         }
         return {};
       }},
      {"baseline", kPipeline1, [](S& s, const Context& ctx, Tx& x) { return s.roles_->verifyBaseline(ctx, x); }},
      {"followup_baseline", kPipeline1,
       [](S& s, const Context& ctx, Tx& x) { return s.roles_->verifyBaseline(ctx, x); }},
      {"developer", kBothPipelines, [](S& s, const Context& ctx, Tx& x) { return s.roles_->develop(ctx, x); }},
      {"checks", kBothPipelines, [](S& s, const Context& ctx, Tx& x) { return s.roles_->check(ctx, x); }},
      {"reviewer", kPipeline1, [](S& s, const Context& ctx, Tx& x) { return s.roles_->review(ctx, x); },
       [](S& s, const Context& ctx, Tx& x, const runs::RoleEnd& end) {
         return s.roles_->reviewEnded(ctx, x, end.Text);
       }},
      {"reviewer", kPipeline2, [](S& s, const Context& ctx, Tx& x) { return s.roles_->review(ctx, x); }},
      {"commit", kBothPipelines, [](S& s, const Context& ctx, Tx& x) { return s.roles_->commitReview(ctx, x); }},
      {"setup", kPipeline2, [](S& s, const Context& ctx, Tx& x) { return s.roles_->setup(ctx, x); }},
      {"qa", kPipeline2, [](S& s, const Context& ctx, Tx& x) { return s.roles_->qa(ctx, x); },
       [](S& s, const Context& ctx, Tx& x, const runs::RoleEnd& end) { return s.roles_->qaEnded(ctx, x, end); }},
      {"final", kPipeline2,
       [](S& s, const Context& ctx, Tx& x) -> Result<void> {
         // All three conditions are needed to finish without QA. A team that merely lacks a QA
         // worker still goes through qa() below.
         if (s.opts_.Dev && x.team().team.settings.experiment_optional_roles && !hasQAWorker(x.team())) {
           return s.roles_->finishWithoutQA(ctx, x);
         }
         Checkpoint& c = *x.c;
         // The final check becomes an ordinary "qa" step, so its end reaches qaEnded through the
         // "qa" row. The phase "final" also makes roleEnvironment use the plan's port. Attempts
         // and routing start afresh, so earlier QA rounds do not count against it.
         c.step = "qa";
         c.qa_phase = "final";
         c.attempts = 0;
         c.qa_routed = false;
         return s.roles_->qa(ctx, x);
       }},
      {"qa_commit", kPipeline2, [](S& s, const Context& ctx, Tx& x) { return s.roles_->qaPassed(ctx, x); }},
      {"analyst", kPipeline2, [](S& s, const Context& ctx, Tx& x) { return s.roles_->analyze(ctx, x); },
       [](S& s, const Context& ctx, Tx& x, const runs::RoleEnd& end) { return s.roles_->analystEnded(ctx, x, end); }},
      {"analyst_task", kPipeline2, [](S& s, const Context& ctx, Tx& x) { return s.roles_->analyze(ctx, x); },
       [](S& s, const Context& ctx, Tx& x, const runs::RoleEnd& end) { return s.roles_->analystEnded(ctx, x, end); }},
      // A specialist's review is not taken back after an interruption: its
      // lane blocks as one at an unknown step.
      {"specialist_review", kPipeline2, nullptr,
       [](S& s, const Context& ctx, Tx& x, const runs::RoleEnd& end) {
         return s.roles_->specialistEnded(ctx, x, end);
       }},
  };
  // Any other run on a lane is its developer's.
  StageOthers others;
  // This also serves the "developer" row, which names no end handler of its own.
  others.ended = [](S& s, const Context& ctx, Tx& x, const runs::RoleEnd& end) {
    if (x.p.pipeline == 2) return s.roles_->developerV2Ended(ctx, x, end);
    return s.roles_->developerEnded(ctx, x, end);
  };
  // After a restart each role run the registry still runs is tracked again;
  // any other call no start-up retry follows is interrupted.
  others.recover = [](S& s, const Context& ctx, Tx& x) -> Result<void> {
    if (!x.p.work || planEnded(x.p.status)) return {};
    // Task ids ("" for the plan): a lane's interruption may save and reorder
    // nothing, but the checkpoint list is read afresh for each.
    std::vector<std::string> lost;
    // The first pass only sorts the checkpoints and the second interrupts them, so the list is not
    // changed while it is being walked.
    for (Checkpoint* c : checkpoints(x.pc)) {
      const std::string id = c == &x.pc.plan ? std::string() : c->task_id;
      if (!c->run_id.empty() && s.resumedRun(c->run_id)) {
        s.track(x.held, c->run_id, x.p.id);
        continue;
      }
      // With neither a run nor a check the lane was idle and has nothing to interrupt. A lane with
      // only a check run falls through to the lost list, since only role runs can be resumed here.
      if (c->run_id.empty() && c->verify_id.empty()) continue;
      if (!c->run_id.empty() && startupFollows(x.pc, c->run_id)) continue;
      lost.push_back(id);
    }
    for (const auto& id : lost) {
      // The lane is looked up again by id because an earlier interruption may have changed the
      // checkpoints; one that is gone is passed over.
      Checkpoint* c = id.empty() ? &x.pc.plan : x.lane(id);
      if (c == nullptr) continue;
      x.c = c;
      if (auto r = interruptCheckpoint(s, ctx, x); !r) return r;
    }
    x.c = &x.pc.plan;
    return {};
  };
  // A check run the runner took with it blocks its lane as interrupted.
  others.runnerLost = [](S& s, const Context& ctx, Tx& x, const std::string& call_id) {
    const auto all = checkpoints(x.pc);
    auto verifying = std::ranges::find_if(all, [&](const Checkpoint* c) { return c->verify_id == call_id; });
    if (verifying == all.end()) return;
    x.c = *verifying;
    // With both ids empty the lane no longer claims a call, so recover passes it over after a
    // later restart.
    x.c->run_id.clear();
    x.c->verify_id.clear();
    s.schedule().SetWaiting(x, *x.c, "");
    if (store::AgentTask* t = x.task(x.c->task_id)) t->evidence = setEvidence(t->evidence, "waiting", "");
    if (auto r = s.lead().Block(ctx, x, "interrupted", std::string(runs::kRunnerDisconnected)); !r) {
      log::error("interrupt verification", {{"plan", x.p.id}, {"err", r.error()}});
    }
  };
  // Every checkpoint's run and check run is stopped; one that cannot be
  // does not keep the others running.
  others.cancel = [](S& s, const Context& ctx, Tx& x, std::optional<Error>& kept) -> Result<void> {
    for (Checkpoint* c : checkpoints(x.pc)) {
      x.c = c;
      // Failures are joined into kept and the function itself returns success, so the caller must
      // read kept to learn that a call could not be stopped.
      if (auto r = s.roles_->cancelCalls(ctx, x); !r) kept = kept ? Error::join(*kept, r.error()) : r.error();
    }
    return {};
  };
  // The hand-offs capture nothing and reach this stage through s.roles_ when called, so the table
  // holds no pointer to it.
  StageHandoffs h;
  h.commitQA = [](S& s, const Context& ctx, Tx& x) { return s.roles_->commitQA(ctx, x); };
  h.deliverDone = [](S& s, const Context& ctx, Tx& x) { return s.roles_->deliverDone(ctx, x); };
  h.reopenFinalTask = [](S& s, const Context& ctx, Tx& x, const reports::QARoute& route) {
    return s.roles_->reopenFinalTask(ctx, x, route);
  };
  h.specialistReview = [](S& s, const Context& ctx, Tx& x, const std::string& brief, const store::Worker& teammate) {
    return s.roles_->specialistReview(ctx, x, brief, teammate);
  };
  h.prepareRetry = [](S& s, const Context& ctx, Tx& x) { return s.roles_->prepareRetry(ctx, x); };
  h.setup = [](S& s, const Context& ctx, Tx& x) { return s.roles_->setup(ctx, x); };
  h.runPlanSetup = [](S& s, const Context& ctx, Tx& x) { return s.roles_->runPlanSetup(ctx, x); };
  h.fix = [](S& s, const Context& ctx, Tx& x, const std::string& feedback) { return s.roles_->fix(ctx, x, feedback); };
  h.keepIntegrationQA = [](S& s, const Context& ctx, Tx& x) { return s.roles_->keepIntegrationQA(ctx, x); };
  // roleEnded takes mu_ itself, so this hand-off is called without the lock. The two below take
  // Held instead and need it already held.
  h.roleEnded = [](S& s, const runs::RoleEnd& end) { s.roles_->roleEnded(end); };
  h.verifyRunnerLost = [](S& s, Held& held) { s.roles_->verifyRunnerLost(held); };
  // This hands out the live map, not a copy: answers added by the caller are the ones roleEnded
  // later drops. The reference may be used only while the lock is held.
  h.approvals = [](S& s, Held& held) -> std::map<std::string, bool>& { return s.roles_->approvals(held); };
  return std::make_unique<Stage>(s_, std::move(steps), others, h);
}

}  // namespace morvalix::work
