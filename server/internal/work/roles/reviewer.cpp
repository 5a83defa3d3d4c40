// The reviewer's side of a pipeline-1 task: the commit of a verified lane,
// the review run over its commits and diff, the verdict that sends the task
// to integration or back to its developer, and the retry after a block that
// refreshes the project commands a lane froze.
#include <fmt/format.h>

#include "common/contract/verify.h"
#include "common/jsonread/parse.h"
#include "common/text/text.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/reports/reports.h"
#include "server/internal/work/roles/verifier.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/roles/roles.h"

namespace morvalix::work {

namespace {

// A stored baseline result, trimmed; the empty result when there is none.
std::string baselineJSON(const store::Plan& p, const std::string& key) {
  if (p.work) {
    auto it = p.work->baselines.find(key);
    if (it != p.work->baselines.end() && !text::trim_space(it->second).empty()) {
      return std::string(text::trim_space(it->second));
    }
  }
  // The result is spliced into the packet as raw JSON, so a missing baseline must still be a valid
  // object: {"outcome":""}.
  json::Writer w;
  w.begin_object().member("outcome", "").end_object();
  return w.take();
}

std::string reviewerID(const Execution& x) {
  const store::Worker* r = workerIDOrRole(x.team(), "reviewer");
  return r ? r->id : std::string();
}

}  // namespace

// Commits a verified lane and starts its review. The checkpoint is saved before and after the
// commit, with steps "commit" and "reviewer", so a resumed lane can tell which side of the commit
// it is on.
Result<void> Roles::commitReview(const Context& ctx, Tx& x) {
  Checkpoint* lane = x.c;
  auto checked = scopeEvidence(ctx, x);
  if (!checked) {
    // A stale execution returns the error as it is; recording a block would write to a plan it no
    // longer holds.
    if (x.stale) return fail(checked.error());
    return s_.lead().Block(ctx, x, "environment", checked.error().message());
  }
  store::AgentTask* t = x.task(lane->task_id);
  if (t == nullptr) return s_.lead().Block(ctx, x, "unclear", "unknown_task");
  if (checked->evidence.scope != "ok") {
    // Recorded on a refusal, so the task shows which scope result sent it back to its developer.
    t->evidence = setEvidence(t->evidence, "scope", checked->evidence.scope);
    return fix(ctx, x, checked->evidence.scope + ": " + checked->evidence.detail);
  }
  // Kept on the lane because the review packet is built later, in a call that has no access to
  // this check.
  lane->tests_changed = checked->tests;
  lane->step = "commit";
  if (auto r = s_.save(ctx, x); !r) return r;
  auto commit = commitTask(ctx, x);
  if (!commit) {
    if (x.stale) return fail(commit.error());
    return s_.lead().Block(ctx, x, "environment", commit.error().message());
  }
  // Looked up again since the commit ran outside the lock; the earlier pointer may no longer be
  // good.
  t = x.task(lane->task_id);
  if (t == nullptr) return s_.lead().Block(ctx, x, "unclear", "unknown_task");
  t->commits.push_back(commit->sha);
  t->evidence = setEvidence(t->evidence, "commit", commit->sha);
  lane->step = "reviewer";
  // The sha is stored before the review starts, so a review that fails to start does not lose the
  // commit.
  if (auto r = s_.save(ctx, x); !r) return r;
  s_.handoff(x, "verifier", reviewerID(x), "Review task commits and test evidence");
  return review(ctx, x);
}

// Takes both diffs under one claim, then builds the packet and starts a fresh reviewer run in the
// lane's worktree.
Result<void> Roles::review(const Context& ctx, Tx& x) {
  Checkpoint* lane = x.c;
  for (const auto& [id, other] : x.pc.lanes) {
    // One review runs at a time per plan: if another lane is at "reviewer" with a run id, this
    // lane is marked as waiting for the worker. A lane at that step without a run does not count.
    if (&other != lane && other.step == "reviewer" && !other.run_id.empty()) {
      const std::string task_id = lane->task_id;
      auto r = markWaiting(s_, ctx, x, task_id, "worker");
      // Puts x.c back on this lane for the caller, whatever markWaiting left there.
      x.c = lane;
      return r;
    }
  }
  lane->step = "reviewer";
  std::vector<std::string> shas;
  if (const auto* t = x.task(lane->task_id)) shas = t->commits;
  // Commits, work record and base are copied here, as the lambda runs outside the lock.
  const store::PlanWork work = laneWork(x);
  const std::string base = lane->base;
  std::string diff, task_diff;
  auto claimed = x.outside(ctx, ExternalClaim{.kind = "review_diff"}, [&]() -> Result<void> {
    // Two views of the same work: "diff" shows the recorded commits one by one with their
    // messages, "task_diff" the net change from the lane's base to HEAD. A line added and later
    // removed appears in the first alone.
    std::vector<std::string> show = {"show", "--format=fuller", "--no-ext-diff"};
    show.insert(show.end(), shas.begin(), shas.end());
    // The closing "--" makes git read the arguments before it as revisions, not as paths.
    show.push_back("--");
    auto shown = gitops::WorkGit(ctx, work, show);
    if (!shown) return fail(shown.error());
    diff = std::move(*shown);
    auto changed = gitops::WorkGit(ctx, work, {"diff", "--no-ext-diff", base, "HEAD", "--"});
    if (!changed) return fail(changed.error());
    task_diff = std::move(*changed);
    return {};
  });
  if (!claimed) {
    if (x.stale) return claimed;
    return s_.lead().Block(ctx, x, "environment", claimed.error().message());
  }
  // Lane, task and plan entry are read afresh after the time outside the lock.
  lane = x.c;
  store::AgentTask* t = x.task(lane->task_id);
  const contract::Task* planned = x.planTask(lane->task_id);
  contract::Task task = planned && t ? *planned : contract::Task{};
  const store::Worker* assignee = workerIDOrRole(x.team(), task.assignee);
  // Replaces the planned scope with the one resolved for the assignee, so the reviewer judges by
  // the scope the git checks use.
  task.write_scope = gitops::TaskScope(task, assignee);

  // Members in ascending key order.
  json::Writer w;
  w.begin_object().key("acceptance").begin_array();
  for (const auto& a : task.acceptance) w.string(a);
  w.end_array();
  // Baselines are looked up by command text: this one under the task's test profile, gate_baseline
  // below under the lane's gate command.
  w.key("baseline").raw(baselineJSON(x.p, task.test_profile));
  w.member("diff", diff);
  w.key("gate");
  if (lane->gate) {
    contract::write(w, *lane->gate);
  } else {
    // A gate that has not run is written as null, which differs from a gate with an empty result;
    // verification below is treated likewise.
    w.null();
  }
  w.key("gate_baseline").raw(baselineJSON(x.p, lane->gate_command));
  w.member("gate_command", lane->gate_command);
  w.member("gate_status", t ? evidenceText(t->evidence, "gate") : std::string());
  w.member("goal", goalText(x.p));
  w.key("task");
  contract::write(w, task);
  w.member("task_diff", task_diff);
  w.key("tests_changed").begin_array();
  for (const auto& s : lane->tests_changed) w.string(s);
  w.end_array();
  w.key("verification");
  if (lane->verification) {
    contract::write(w, *lane->verification);
  } else {
    w.null();
  }
  w.end_object();

  const store::Worker* found = workerIDOrRole(x.team(), "reviewer");
  const store::Worker reviewer = found ? *found : store::Worker{};
  lane->step = "reviewer";
  runs::RoleStart s = freshStart(x, reviewer, "reviewer", kReviewerContractV4);
  s.TaskID = x.p.id + ":" + task.id;
  s.Text = w.take();
  s.Cwd = laneWork(x).worktree;
  return Start(ctx, x, std::move(s));
}

Result<void> Roles::reviewEnded(const Context& ctx, Tx& x, const std::string& answer) {
  Checkpoint* lane = x.c;
  store::AgentTask* t = x.task(lane->task_id);
  if (t == nullptr) return s_.lead().Block(ctx, x, "unclear", "unknown_task");
  auto parsed = reports::Reviewer(answer);
  // The raw answer is stored before the check, so an unreadable review can still be looked up on
  // the task.
  t->review = parsed.raw;
  if (!parsed.ok()) return unverified(ctx, x, "invalid_review: " + parsed.error);
  const reports::Review& r = parsed.report;
  t->evidence = setEvidence(t->evidence, "review", r.verdict);
  const auto blockers = r.Blockers();
  // Blocking findings are needed to send the task back. A "changes_requested" verdict without them
  // falls through to integration, just as an approval does.
  if (r.verdict == "changes_requested" && !blockers.empty()) return fix(ctx, x, reports::findings_json(blockers));
  if (r.verdict == "unverified") return unverified(ctx, x, "acceptance_unverified");
  lane->integration = "queued";
  lane->queued_at = timeText(s_.now());
  t->evidence = setEvidence(t->evidence, "integration_step", "base");
  // Clears what an earlier integration attempt may have left, so this one starts from "base" with
  // no moved-base mark.
  t->evidence = setEvidence(t->evidence, "base_moved", "");
  if (auto s = s_.transition(ctx, x, "integrating"); !s) return s;
  return s_.lanes().Integrate(ctx, x);
}

// Shared end for an unreadable review and for one that could not confirm the acceptance: the task
// becomes "unverified" first, then the lead gets the block with the detail.
Result<void> Roles::unverified(const Context& ctx, Tx& x, const std::string& detail) {
  if (store::AgentTask* t = x.task(x.c->task_id)) {
    t->evidence = setEvidence(t->evidence, "review", "unverified");
  }
  if (auto r = s_.transition(ctx, x, "unverified"); !r) return r;
  return s_.lead().Block(ctx, x, "test_failure", detail);
}

Result<void> Roles::prepareRetry(const Context& ctx, Tx& x) {
  // The commands are read into a scratch checkpoint, so the lane's old values remain for the
  // comparisons below and stay untouched if reading fails.
  Checkpoint current;
  if (auto r = s_.readCommands(ctx, x, current); !r) return r;
  Checkpoint& c = *x.c;
  const std::string setup = current.setup_command.value_or("");
  // A lane whose setup command was never set counts as changed, even when the command now read is
  // empty.
  const bool changed = current.gate_command != c.gate_command || !c.setup_command || *c.setup_command != setup;
  // Plan and lane are compared separately, since each has its own tree and setup_ok. Both tests
  // must precede the assignments below, which would make the values equal.
  if (!x.pc.plan.setup_command || *x.pc.plan.setup_command != setup) {
    if (x.p.work) x.p.work->setup_ok = false;
  }
  if (!c.setup_command || *c.setup_command != setup) c.setup_ok = false;
  const std::string old_gate = c.gate_command;
  x.pc.plan.gate_command = current.gate_command;
  x.pc.plan.setup_command = setup;
  c.gate_command = current.gate_command;
  c.setup_command = setup;
  if (x.p.pipeline == 2) {
    c.attempts = 0;
    // A pending QA commit rests on a verdict reached with the old commands, so QA runs again;
    // clearing qa_routed lets the new delivery be handed to the lead.
    if (changed && c.step == "qa_commit") {
      c.step = "qa";
      c.qa_routed = false;
    }
  }
  // Runs after the new gate command is stored, as it files the reset baseline under
  // c.gate_command; the old one is passed in.
  retryEvidence(x, old_gate, changed);
  if (changed) {
    std::string who = "verifier";
    if (x.p.pipeline == 2) {
      const store::Worker* qa = workerIDOrRole(x.team(), "qa");
      who = qa ? qa->id : std::string();
    }
    s_.handoff(x, who, who,
               fmt::format("Project commands refreshed on retry: gate {} → {}; setup {}", text::quote(old_gate),
                           text::quote(current.gate_command), text::quote(setup)));
  }
  return {};
}

// Drops results that no longer hold for the retried step and, if the commands changed, sends a
// lane that was past verification back to it.
void Roles::retryEvidence(Tx& x, const std::string& old_gate, bool changed) {
  Checkpoint& c = *x.c;
  // A lane in setup is judged by the step it will continue with, not by "setup" itself.
  const std::string step = c.step == "setup" ? c.setup_next : c.step;
  if (step == "final") c.final.clear();
  // The baseline is also reset with unchanged commands when the old gate equals the lane's
  // profile: with both "make test", the retry measures that command again.
  if ((step == "baseline" || step == "followup_baseline") &&
      (changed || (!old_gate.empty() && old_gate == c.profile))) {
    if (x.p.work) {
      x.p.work->setup_ok = false;
      json::Writer w;
      w.begin_object().member("outcome", "").end_object();
      x.p.work->baselines[c.gate_command] = w.take();
    }
  }
  if (!changed) return;
  c.verify_retry.reset();
  c.gate.reset();
  store::AgentTask* t = x.task(c.task_id);
  if (t == nullptr) return;
  t->evidence = setEvidence(t->evidence, "gate", "");
  t->evidence = setEvidence(t->evidence, "gate_baseline", "");
  // These steps build on a verification done with the old commands, so the lane must pass "verify"
  // again.
  if (step == "gate" || step == "commit" || step == "reviewer") {
    // During setup the next step is redirected and not the current one, so setup still finishes
    // before verification.
    if (c.step == "setup") {
      c.setup_next = "verify";
    } else {
      c.step = "verify";
    }
  }
}

}  // namespace morvalix::work
