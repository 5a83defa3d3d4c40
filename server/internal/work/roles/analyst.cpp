// The two read-only helpers of pipeline 2: the analyst, who clarifies new or
// changed tasks (or one task the lead asks about) before development, and
// the specialist, who reviews one finished task's diff for the lead. Under
// mu_; the specialist's diff is taken outside it under a "review_diff" claim.
#include <openssl/sha.h>

#include "common/text/text.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/reports/reports.h"
#include "server/internal/work/roles/verifier.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/roles/roles.h"

namespace morvalix::work {

namespace {

// The most of a diff a specialist is sent; a longer one keeps its end.
constexpr std::size_t kSpecialistDiffBytes = 60000;

// The analyst's record of one task as the checkpoint keeps it.
std::string analystTaskJSON(const reports::AnalystTask& t) {
  json::Writer w;
  // A list the analyst left out is written as an empty array, so the stored record has the same
  // members for each task.
  const auto strings = [&](std::string_view key, const std::optional<std::vector<std::string>>& xs) {
    w.key(key).begin_array();
    for (const auto& s : xs.value_or(std::vector<std::string>{})) w.string(s);
    w.end_array();
  };
  w.begin_object().member("task_id", t.task_id);
  strings("acceptance", t.acceptance);
  strings("edge_cases", t.edge_cases);
  w.key("patterns").begin_array();
  for (const auto& p : t.patterns.value_or(std::vector<reports::Pattern>{})) {
    w.begin_object().member("path", p.path).member("note", p.note).end_object();
  }
  w.end_array();
  w.member("notes", t.notes).end_object();
  return w.take();
}

// A read-only copy of a worker with only the given built-in tools; MCP
// servers and skills stay unrestricted.
store::Worker readOnly(store::Worker w, std::vector<std::string> builtin) {
  w.permission = "read_only";
  // The whole tools value is replaced, so the worker's own tool settings do not carry over. The
  // worker was passed by value, which leaves the team snapshot unchanged.
  w.tools = store::Tools{.builtin = std::move(builtin)};
  return w;
}

}  // namespace

// The SHA-256 of the task's JSON form, in lower-case hex. analyze compares it with the stored
// value to find new or changed tasks, so a change in what contract::write emits makes tasks count
// as changed.
std::string taskFingerprint(const contract::Task& task) {
  json::Writer w;
  contract::write(w, task);
  const std::string& bytes = w.str();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return text::lower_hex(digest, sizeof digest);
}

std::string specialistDiff(std::string_view diff) { return markedTail(diff, kSpecialistDiffBytes); }

// ---- analyst ----

Result<void> Roles::analyze(const Context& ctx, Tx& x) {
  // Chooses the tasks to clarify, then starts one analyst run for all of them. With nothing to
  // ask, the plan moves straight on to the "tasks" step.
  Checkpoint& c = *x.c;
  const store::TeamSnapshot& team = x.team();
  const store::Worker* analyst = workerIDOrRole(team, "analyst");
  // The stage is skipped only when all four conditions hold. Otherwise a team without an analyst
  // still gets a run, with a default worker made read-only further down.
  if (s_.opts_.Dev && x.p.pipeline == 2 && team.team.settings.experiment_optional_roles && analyst == nullptr) {
    c.step = "tasks";
    return s_.save(ctx, x);
  }
  AnalysisState& analysis = x.pc.analysis;
  // Rebuilt on each call, because analystEnded passes this list to the parser as the ids the
  // answer must cover.
  analysis.pending.clear();
  std::vector<contract::Task> selected;
  for (const auto& task : x.plan.tasks) {
    bool pick = false;
    // A task the lead asks about is taken even if its fingerprint is unchanged; in the other case
    // just tasks with a missing or different fingerprint are.
    if (c.step == "analyst_task") {
      pick = task.id == c.task_id;
    } else {
      auto stored = analysis.fingerprints.find(task.id);
      pick = stored == analysis.fingerprints.end() || stored->second != taskFingerprint(task);
    }
    if (!pick) continue;
    analysis.pending.push_back(task.id);
    selected.push_back(task);
  }
  if (selected.empty()) {
    c.step = "tasks";
    return s_.save(ctx, x);
  }
  const store::Worker worker = readOnly(analyst ? *analyst : store::Worker{}, {"repo_read", "web_fetch"});
  // The flag keeps a second call, such as the retry from analystEnded, from routing again. It is
  // set only after routing succeeded with a true answer; a false one ends this call without
  // starting a run.
  if (c.step == "analyst" && !c.analyst_routed) {
    auto routed =
        plannedRoute(s_, ctx, x, "Clarify acceptance and existing patterns", workerIDOrRole(team, "lead"), analyst);
    if (!routed) return fail(routed.error());
    if (!*routed) return {};
    c.analyst_routed = true;
  }

  json::Writer w;
  // On a retry, validation_error carries the parser's complaint about the previous answer, so the
  // analyst can correct it.
  w.begin_object().member("goal", goalText(x.p)).key("tasks").begin_array();
  for (const auto& task : selected) contract::write(w, task);
  w.end_array().member("validation_error", c.feedback).end_object();

  runs::RoleStart s = freshStart(x, worker, "analyst", kAnalystContractV1);
  // Built from the plan's id and not a task's, since one run may cover several tasks.
  s.TaskID = x.p.id + ":analyst";
  s.Text = w.take();
  s.Cwd = x.p.work ? x.p.work->worktree : std::string();
  return Start(ctx, x, std::move(s));
}

Result<void> Roles::analystEnded(const Context& ctx, Tx& x, const runs::RoleEnd& end) {
  Checkpoint& c = *x.c;
  AnalysisState& analysis = x.pc.analysis;
  // The worktree is the root under which pattern paths are checked, and the pending ids are the
  // tasks expected in the answer.
  auto parsed = reports::Analyst(end.Text, x.p.work ? x.p.work->worktree : std::string(), analysis.pending);
  if (!parsed.ok()) {
    c.feedback = "invalid_analyst_output: " + parsed.error;
    // With attempts at 0, the first unreadable answer raises it to 1 and asks again; the second
    // blocks the plan. No fingerprint has been stored by then, so the retry selects the same
    // tasks.
    if (c.attempts > 0) return s_.lead().Block(ctx, x, "invalid_analyst_output", c.feedback);
    c.attempts += 1;
    return analyze(ctx, x);
  }
  for (const auto& t : parsed.report.tasks) analysis.tasks[t.task_id] = analystTaskJSON(t);
  for (const auto& task : x.plan.tasks) {
    if (analysis.tasks.contains(task.id)) analysis.fingerprints[task.id] = taskFingerprint(task);
  }
  analysis.run_id = end.RunID;
  analysis.at = timeText(s_.now());
  analysis.pending.clear();

  const store::TeamSnapshot& team = x.team();
  const store::Worker* analyst = workerIDOrRole(team, "analyst");
  // A single-task question returns to the fix that prompted it and keeps the feedback, which is
  // handed on. The full analysis instead clears feedback and attempts before the next step.
  if (c.step == "analyst_task") {
    const contract::Task* planned = x.planTask(c.task_id);
    const store::Worker* assignee = workerIDOrRole(team, planned ? planned->assignee : std::string());
    auto routed = plannedRoute(s_, ctx, x, "Analyst clarification", analyst, assignee);
    if (!routed) return fail(routed.error());
    if (!*routed) return {};
    return fixRouted(s_, ctx, x, c.feedback);
  }
  c.step = "tasks";
  c.feedback.clear();
  c.attempts = 0;
  auto routed = plannedRoute(s_, ctx, x, "Acceptance criteria and repository patterns ready", analyst,
                                workerIDOrRole(team, "lead"));
  if (!routed) return fail(routed.error());
  if (!*routed) return {};
  return s_.save(ctx, x);
}

// ---- specialist review ----

Result<void> Roles::specialistReview(const Context& ctx, Tx& x, const std::string& brief,
                                     const store::Worker& teammate) {
  // Work and base are copied up front, as the function given to outside runs without the lock and
  // should not read shared plan state.
  const store::PlanWork work = laneWork(x);
  const std::string base = x.c->base;
  std::string diff;
  auto claimed = x.outside(ctx, ExternalClaim{.kind = "review_diff"}, [&]() -> Result<void> {
    // Staging comes first so that new files are in the index: git diff against a commit leaves out
    // untracked files.
    if (auto r = gitops::WorkGit(ctx, work, {"add", "--all", "--", "."}); !r) return fail(r.error());
    auto out = gitops::WorkGit(ctx, work, {"diff", "--no-ext-diff", base, "--"});
    if (!out) return fail(out.error());
    diff = std::move(*out);
    return {};
  });
  if (!claimed) {
    // A stale transaction returns its error as it is; only a failure on a current one blocks the
    // task as an environment problem.
    if (x.stale) return claimed;
    return s_.lead().Block(ctx, x, "environment", claimed.error().message());
  }
  Checkpoint& c = *x.c;
  const contract::Task* planned = x.planTask(c.task_id);
  // The task must be known both to the plan and to the transaction; otherwise an empty one is
  // sent, and the run's TaskID ends in ":review:" with no id.
  const contract::Task task = planned != nullptr && x.task(c.task_id) != nullptr ? *planned : contract::Task{};
  const store::Worker worker = readOnly(teammate, {"repo_read"});
  c.step = "specialist_review";

  // Members in ascending key order.
  json::Writer w;
  w.begin_object().member("brief", brief).member("diff", specialistDiff(diff)).member("goal", goalText(x.p));
  w.key("task");
  contract::write(w, task);
  w.end_object();

  runs::RoleStart s = freshStart(x, worker, "reviewer", kSpecialistContractV1);
  s.TaskID = x.p.id + ":review:" + task.id;
  s.Text = w.take();
  s.Cwd = laneWork(x).worktree;
  return Start(ctx, x, std::move(s));
}

// The old review is cleared before the outcome is examined, so a failed or unreadable run cannot
// leave an earlier review for the lead. In each case the step becomes "checks" and the lead's
// review follows.
Result<void> Roles::specialistEnded(const Context& ctx, Tx& x, const runs::RoleEnd& end) {
  Checkpoint& c = *x.c;
  c.specialist_review.clear();
  if (end.Outcome == "run.completed") {
    // An unreadable answer is dropped: the lead reviews without it.
    if (auto parsed = reports::Specialist(end.Text); parsed.ok()) c.specialist_review = parsed.raw;
  }
  c.step = "checks";
  return s_.handOff(&StageHandoffs::leadReview, ctx, x);
}

}  // namespace morvalix::work
