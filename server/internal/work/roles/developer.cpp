// The developer's side of a pipeline-1 task: its run, its report, the checks
// after it (scope, manual profiles, hand-over to the verifier) and the fix
// rounds that send a task back; plus the evidence of what a developer's run
// really executed.
#include <fmt/format.h>

#include "common/contract/brief.h"
#include "common/contract/verify.h"
#include "common/jsonread/parse.h"
#include "common/text/text.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/reports/reports.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/roles/roles.h"
#include "server/internal/work/roles/verifier.h"

namespace morvalix::work {

namespace {

// Commands kept from one run, and the bytes kept of each output.
constexpr std::size_t kRanCommandsKept = 40;
constexpr std::size_t kOutputTail = 1200;

// What a developer of a team without an analyst or without QA is told.
constexpr std::string_view kCriteriaInstruction =
    "When there are no Analyst criteria, derive them from the request and the repository yourself.";
constexpr std::string_view kDirectDelivery = "Deliver directly to integration; no QA is configured.";

// White space runs made single blanks, ends trimmed.
std::string normalised(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char ch : s) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') {
      // A blank is only noted here and written when the next visible character comes, so one at
      // the end is lost; one at the start is not noted because out is still empty. "  a \t b "
      // becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += ch;
  }
  return out;
}

}  // namespace

// A brief that is missing, is not JSON or does not read as a brief gives an empty goal, so callers
// have no error to handle.
std::string goalText(const store::Plan& p) {
  if (p.brief.empty()) return {};
  auto v = jsonread::parse(p.brief);
  if (!v) return {};
  auto b = contract::read_brief(*v);
  return b ? b->goal.text : std::string();
}

// exit_code is written in every case, as null when it is unknown, so a reader can tell "unknown"
// from 0. The other two members appear only when they have something to say.
void write_json(json::Writer& w, const RanCommand& c) {
  w.begin_object().member("command", c.command).key("exit_code");
  if (c.exit_code) {
    w.integer(*c.exit_code);
  } else {
    w.null();
  }
  if (c.approximate_exit_code) w.member("approximate_exit_code", true);
  if (!c.output_tail.empty()) w.member("output_tail", c.output_tail);
  w.end_object();
}

// max limits the bytes taken from text and not the result: the marker adds its own three bytes.
// The cut goes through utf8_tail so that it does not leave half a character at the front.
std::string markedTail(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  return "…" + std::string(contract::utf8_tail(text, max));
}

// Keeps the order of the events and passes over completed tools that cannot be read or were no
// shell command.
std::vector<RanCommand> ranCommands(const std::vector<contract::Envelope>& events) {
  std::vector<RanCommand> out;
  for (const auto& e : events) {
    if (e.type != "tool.completed") continue;
    auto done = contract::read_tool_completed(e.payload);
    if (!done || !done->shell) continue;
    RanCommand c;
    c.command = done->shell->command;
    c.exit_code = done->shell->exit_code;
    // A code that comes with a named source is marked approximate, so that a reader of the
    // evidence can weigh it accordingly.
    c.approximate_exit_code = done->shell->exit_code_source && !done->shell->exit_code_source->empty();
    c.output_tail = markedTail(done->output.value_or(""), kOutputTail);
    out.push_back(std::move(c));
  }
  // Drops from the front so that the latest commands stay: of 45 commands the first 5 go.
  if (out.size() > kRanCommandsKept) out.erase(out.begin(), out.end() - kRanCommandsKept);
  return out;
}

// A claim counts as run when its text, with white space evened out, occurs within a command that
// ended with 0. "make test" is thus found in "cd app && make  test". A command without a known
// exit code does not count.
bool passedRun(const std::string& claim, const std::vector<RanCommand>& ran) {
  const std::string want = normalised(claim);
  return std::ranges::any_of(ran, [&](const RanCommand& c) {
    return c.exit_code == 0 && normalised(c.command).find(want) != std::string::npos;
  });
}

// Returns the commands the report says passed but for which passedRun finds no matching run. An
// empty report, or one without tests_run, gives an empty list.
std::vector<std::string> unverifiedClaims(std::string_view dev_report, const std::vector<RanCommand>& ran) {
  std::vector<std::string> out;
  if (dev_report.empty()) return out;
  // The stored report is the bare JSON, while the parser reads it from a fenced block, so the
  // fence is put back.
  auto report = reports::Developer("```json\n" + std::string(dev_report) + "\n```");
  if (!report.report.tests_run) return out;
  for (const auto& t : *report.report.tests_run) {
    // Only a claimed pass needs proof; entries without a command or with another exit code are
    // left alone.
    if (!t.command || t.exit_code != 0) continue;
    if (!passedRun(*t.command, ran)) out.push_back(*t.command);
  }
  return out;
}

// While the task is in its QA phase, a message in the QA report comes first; without one the
// developer's report of the same task supplies it. The result is empty if neither has one or no
// checkpoint is current.
std::string taskCommitMessage(const Execution& x) {
  if (x.c == nullptr) return {};
  if (x.c->qa_phase == "task") {
    if (auto m = evidenceText(x.c->qa, "commit_message"); !m.empty()) return m;
  }
  for (const auto& t : x.p.tasks.value_or(std::vector<store::AgentTask>{})) {
    if (t.task_id == x.c->task_id) return evidenceText(t.dev_report, "commit_message");
  }
  return {};
}

// Builds the developer's packet from the plan, the lane's feedback and any QA report, then starts
// the run. Success does not mean that a run has started: the method also returns early when the
// lane must wait or its setup has to run first. fix and a retried report come back here.
Result<void> Roles::develop(const Context& ctx, Tx& x) {
  Checkpoint& c = *x.c;
  c.step = "developer";
  const contract::Task* planned = x.planTask(c.task_id);
  // The task must exist both as a stored row and in the plan, since the code after this needs the
  // plan's version and the end of the run updates the row.
  if (x.task(c.task_id) == nullptr || planned == nullptr) return s_.lead().Block(ctx, x, "unclear", "unknown_task");
  // Copied, so that the rest of the method does not lean on a pointer into x across the calls that
  // follow.
  const contract::Task task = *planned;
  // Three outcomes: an error is passed on, true ends this call without starting a run, and false
  // lets the developer start now.
  auto waits = s_.handOff(&StageHandoffs::syncLane, ctx, x, task);
  if (!waits) return fail(waits.error());
  if (*waits) return {};
  // A lane that is repairing its setup gets its developer without running
  // the setup that failed; every other pipeline-2 developer starts in a tree
  // whose setup has run (or that has none).
  if (x.p.pipeline == 2 && !c.repair_setup && setupNeeded(x)) return setup(ctx, x);
  const store::Worker* found = workerIDOrRole(x.team(), task.assignee);
  // With no matching worker an empty one stands in: the run still starts, with an empty id, role,
  // provider and model.
  const store::Worker worker = found ? *found : store::Worker{};
  contract::Task scoped = task;
  // The scope worked out here goes into both the packet and the run's WriteScope, so what the
  // developer is told and what the run is given agree.
  scoped.write_scope = gitops::TaskScope(task, found);
  // Pipeline 2 adds the analyst's clarification and the tree's facts; the
  // packet's keys are sorted when the run is dispatched.
  json::Ordered facts = json::Ordered::object();
  if (x.p.pipeline == 2) {
    enrichPacket(x, facts, scoped);
    // The development instance lets a team leave out its analyst or QA; the
    // developer is then told who takes their part.
    if (s_.opts_.Dev && x.team().team.settings.experiment_optional_roles) {
      if (workerIDOrRole(x.team(), "analyst") == nullptr) facts["criteria_instruction"] = std::string(kCriteriaInstruction);
      if (workerIDOrRole(x.team(), "qa") == nullptr) facts["delivery"] = std::string(kDirectDelivery);
    }
  }

  // Members in ascending key order.
  json::Writer w;
  w.begin_object().member("feedback", c.feedback).member("goal", goalText(x.p));
  // The report is JSON text already and is inserted as it stands; written as a string it would be
  // quoted and escaped.
  if (c.qa_phase == "task" && !c.qa.empty()) w.key("qa_report").raw(c.qa);
  w.key("task");
  contract::write(w, scoped);
  if (worker.write_scope && !worker.write_scope->empty()) {
    w.key("worker_write_scope").begin_array();
    for (const auto& s : *worker.write_scope) w.string(s);
    w.end_array();
  }
  w.end_object();
  std::string text = w.take();
  // The packet is parsed again only when there is something to add, so a pipeline-1 packet goes
  // out exactly as written above.
  if (!facts.empty()) {
    auto packet = jsonread::parse(text);
    if (!packet) return fail(packet.error());
    // Assignment by key means that a fact replaces a packet member of the same name.
    for (auto& [k, v] : facts.items()) (*packet)[k] = v;
    text = json::encode(*packet);
  }

  runs::RoleStart s;
  s.Worker = worker;
  s.WriteScope = scoped.write_scope;
  s.ThreadID = x.p.thread_id;
  s.PlanID = x.p.id;
  s.WorkerID = worker.id;
  s.TaskID = x.p.id + ":" + task.id;
  s.Role = worker.role;
  s.Instructions = std::string(x.p.pipeline == 2 ? kDeveloperContractV5 : kDeveloperContractV3);
  s.Provider = worker.provider;
  s.Model = worker.model;
  s.Effort = worker.effort;
  s.Text = std::move(text);
  // The lane's own tree comes first, then the plan's tree; the directory is empty when there is
  // neither.
  s.Cwd = !c.worktree.empty() ? c.worktree : (x.p.work ? x.p.work->worktree : std::string());
  s.Access = "worker";
  s.Fresh = false;
  return Start(ctx, x, std::move(s));
}

// Even an unusable report goes on to the checks, with the problem noted in the evidence, because
// the tree may hold work all the same. Only a developer who reports a block for a reason other
// than the environment stops the task here.
Result<void> Roles::developerEnded(const Context& ctx, Tx& x, const runs::RoleEnd& end) {
  Checkpoint& c = *x.c;
  store::AgentTask* t = x.task(c.task_id);
  if (t == nullptr) return s_.lead().Block(ctx, x, "unclear", "unknown_task");
  auto report = reports::Developer(end.Text);
  // An unusable report empties the field, so that the report of an earlier round is not taken for
  // this one's.
  t->dev_report = report.ok() ? report.raw : std::string();
  t->evidence = setEvidence(t->evidence, "dev_run_id", end.RunID);
  // Detail and gate belong to the round before and are cleared ahead of the checks. setEvidence
  // hands back the new text, so each result has to be assigned.
  t->evidence = setEvidence(t->evidence, "detail", "");
  t->evidence = setEvidence(t->evidence, "gate", "");
  c.gate.reset();
  if (!report.ok()) {
    t->evidence = setEvidence(t->evidence, "detail", "invalid_dev_report: " + report.error);
  } else if (report.report.status == "blocked") {
    // A block without a reason counts as "unclear" and therefore goes to the lead.
    const std::string reason = report.report.blocked_reason.value_or("unclear");
    const std::string detail = report.report.blocked_detail.value_or("");
    if (reason != "environment") return s_.lead().Block(ctx, x, reason, detail);
    t->evidence = setEvidence(t->evidence, "detail", "developer_environment: " + detail);
  }
  c.step = "checks";
  return check(ctx, x);
}

// Unlike developerEnded, this asks again when the report cannot be read, and it sends every
// reported block to the lead, the environment included.
Result<void> Roles::developerV2Ended(const Context& ctx, Tx& x, const runs::RoleEnd& end) {
  Checkpoint& c = *x.c;
  store::AgentTask* t = x.task(c.task_id);
  if (t == nullptr) return s_.lead().Block(ctx, x, "unclear", "unknown_task");
  auto report = reports::Developer(end.Text);
  if (!report.ok()) {
    c.feedback = "invalid_dev_report: " + report.error;
    // The first unreadable report finds attempts at 0, raises it to 1 and starts the developer
    // again with the error as feedback. A second in a row finds 1 and blocks; a readable report
    // sets the count back to 0.
    if (c.attempts > 0) return s_.lead().Block(ctx, x, "unclear", c.feedback);
    c.attempts += 1;
    return develop(ctx, x);
  }
  c.attempts = 0;
  // Stored before the status is looked at, so the report of a blocked developer is kept too.
  t->dev_report = report.raw;
  t->evidence = setEvidence(t->evidence, "dev_run_id", end.RunID);
  if (report.report.status == "blocked") {
    return s_.lead().Block(ctx, x, report.report.blocked_reason.value_or("unclear"),
                           report.report.blocked_detail.value_or(""));
  }
  // Reached only with a readable report that is not blocked. Until then the flag stays, so that
  // another call of develop still skips the setup that failed.
  c.repair_setup = false;
  return check(ctx, x);
}

// The scope check comes first for both pipelines, and a delivery outside its scope goes straight
// to fix. After that pipeline 2 continues in delivered, while pipeline 1 goes to the lead or the
// verifier, depending on the test profile.
Result<void> Roles::check(const Context& ctx, Tx& x) {
  Checkpoint* lane = x.c;
  lane->step = "checks";
  if (auto r = s_.transition(ctx, x, "checking"); !r) return r;
  auto checked = scopeEvidence(ctx, x);
  if (!checked) {
    // With stale state the error goes back to the caller instead of being recorded as a block.
    if (x.stale) return fail(checked.error());
    return s_.lead().Block(ctx, x, "environment", checked.error().message());
  }
  store::AgentTask* t = x.task(lane->task_id);
  const contract::Task* planned = x.planTask(lane->task_id);
  if (t == nullptr || planned == nullptr) return s_.lead().Block(ctx, x, "unclear", "unknown_task");
  t->evidence = setEvidence(t->evidence, "scope", checked->evidence.scope);
  // Set before the scope verdict is acted on, so the lane has it even when the task is sent back.
  lane->tests_changed = checked->tests;
  if (checked->evidence.scope != "ok") return fix(ctx, x, checked->evidence.scope + ": " + checked->evidence.detail);
  if (x.p.pipeline == 2) return delivered(ctx, x);
  const std::string profile = planned->test_profile;
  // A manual profile cannot be run by the verifier: the task becomes unverified and the lead gets
  // the profile text as the detail of the block.
  if (text::trim_space(profile).starts_with("manual:")) {
    t->evidence = setEvidence(t->evidence, "tests", "manual");
    t->status = "unverified";
    return s_.lead().Block(ctx, x, "test_failure", profile);
  }
  // Set before the run is sent; fix later reads this step to name the verifier as the sender.
  lane->step = "verify";
  s_.handoff(x, planned->assignee, "verifier", profile);
  return verifier_->sendVerify(ctx, x, profile);
}

// Picks the next station of a pipeline-2 delivery: QA when the team has one, otherwise the lead's
// review, with a setup run in between if the tree needs it.
Result<void> Roles::delivered(const Context& ctx, Tx& x) {
  Checkpoint& c = *x.c;
  // A delivery that changed a manifest or lock file has QA and the lead's
  // review run on a tree set up again.
  if (auto r = recheckSetupInputs(ctx, x); !r) {
    if (x.stale) return r;
    return s_.lead().Block(ctx, x, "environment", "setup failed: " + r.error().message());
  }
  const contract::Task* planned = x.planTask(c.task_id);
  if (const store::Worker* q = workerIDOrRole(x.team(), "qa")) {
    s_.handoff(x, planned ? planned->assignee : std::string(), q->id,
               "Test: " + (planned ? planned->title : std::string()));
    // This phase is what makes develop and taskCommitMessage look at the lane's QA report. The
    // attempts start at 0 because the lane has one counter, which developerV2Ended uses as well.
    c.qa_phase = "task";
    c.qa_routed = false;
    c.attempts = 0;
    c.step = "qa";
    return qa(ctx, x);
  }
  if (setupNeeded(x)) {
    // The step is set before the setup starts, so the lane already stands at the review it is to
    // go on to.
    c.step = "lead_review";
    return setup(ctx, x);
  }
  return s_.handOff(&StageHandoffs::leadReview, ctx, x);
}

// Sends a task back to its developer until the team's fix rounds are used up. With fix_rounds at
// 2, rounds 0 and 1 go back and become 1 and 2; the next call finds 2 and blocks with
// review_dispute. In pipeline 2 the limit is checked here, and routeFix takes over from there.
Result<void> Roles::fix(const Context& ctx, Tx& x, const std::string& feedback) {
  Checkpoint& c = *x.c;
  store::AgentTask* t = x.task(c.task_id);
  const contract::Task* planned = x.planTask(c.task_id);
  if (t == nullptr || planned == nullptr) return s_.lead().Block(ctx, x, "unclear", "unknown_task");
  const std::int64_t limit = x.team().team.settings.fix_rounds;
  if (x.p.pipeline == 2) {
    if (t->round >= limit) return s_.lead().Block(ctx, x, "review_dispute", feedback);
    return routeFix(s_, ctx, x, feedback);
  }
  // Stored before the limit is checked, so a blocked lane keeps the last feedback too; develop
  // puts it into the next packet.
  c.feedback = feedback;
  if (t->round >= limit) return s_.lead().Block(ctx, x, "review_dispute", feedback);
  t->round += 1;
  const std::int64_t round = t->round;
  const std::string assignee = planned->assignee;
  if (auto r = s_.transition(ctx, x, "changes_requested"); !r) return r;
  // The step still tells who found the problem, so it has to be read before develop overwrites it.
  // A failed scope check comes in at "checks" and is sent in the server's name.
  std::string sender = "server";
  if (c.step == "reviewer") {
    const store::Worker* reviewer = workerIDOrRole(x.team(), "reviewer");
    sender = reviewer ? reviewer->id : std::string();
  } else if (c.step == "verify" || c.step == "gate") {
    sender = "verifier";
  }
  s_.handoff(x, sender, assignee, fmt::format("Round {}: {}", round, feedback));
  return develop(ctx, x);
}

}  // namespace morvalix::work
