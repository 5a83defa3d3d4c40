// Lane integration into the plan branch: finished lanes are merged one at a
// time in queue order; a lane cut from the plan head fast-forwards, any
// other gets a merge commit that pipeline 1 tests again on the plan tree
// (profile, then gate) before the lane counts as integrated. A failed
// re-test resets the plan branch to where it was, so no later lane builds on
// an unverified merge.
#include <fmt/format.h>

#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/commitmsg/message.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/lanes/lanes.h"
#include "server/internal/work/reports/reports.h"
#include "server/internal/work/engine/engine.h"

namespace morvalix::work {

namespace {

store::PlanWork planTree(const Execution& x) { return x.p.work ? *x.p.work : store::PlanWork{}; }

std::vector<std::string> mergeCommand(std::initializer_list<std::string> args) {
  auto out = gitops::merge_args();
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

void setTaskEvidence(Execution& x, std::string_view key, std::string_view value) {
  if (store::AgentTask* t = x.task(x.c->task_id)) t->evidence = setEvidence(t->evidence, key, value);
}

// Where bringing a lane level with the plan branch stopped: `head` marks a
// plan head that could not be read, which is the plan tree's failure rather
// than the lane's.
struct LevelFailure {
  std::optional<Error> err;
  bool head = false;
};

// Rolls the lane's merge out of the plan branch, merges the plan's head into
// the lane and makes it the lane's base, so the fix round starts from the
// branch the lane will be merged into again.
// `rolled_back` is the result of the roll-back, done first by the caller.
LevelFailure levelLane(const Context& ctx, Tx& x, const Result<void>& rolled_back) {
  if (!rolled_back) return {rolled_back.error()};
  auto head = gitops::WorkGit(ctx, planTree(x), {"rev-parse", "HEAD"});
  if (!head) return {head.error(), true};
  if (auto r = gitops::WorkGit(ctx, laneWork(x), mergeCommand({"merge", "--no-edit", *head})); !r) return {r.error()};
  x.c->base = *head;
  return {};
}

// The git side of one lane's merge into the plan branch, run outside the
// engine's lock under the lane's "integrate" claim. It stops at the first
// failure and says where; a merge that stops is aborted here, before the
// lock is taken back, so a claim lost meanwhile never leaves the plan tree
// mid-merge.
struct LaneMerge {
  enum class Failed { kNone, kCommits, kSetup, kHead, kFastForward, kMerge };
  Failed failed = Failed::kNone;
  std::optional<Error> err;
  std::vector<store::WorkCommit> commits;
  bool setup_changed = false;
  std::string head;
  bool fast_forward = false;
  // The plan head after the merge and its subject, for the integration's
  // note and commit list; none when they could not be read.
  std::optional<Lanes::MergedHead> merged;
  // After a failed merge: the unmerged files, or why they or the abort could not be had.
  std::string unmerged;
  std::optional<Error> listing, abort;
};

struct LaneMergeInput {
  store::PlanWork plan;
  store::PlanWork lane;
  std::string task_id;
  std::string base;
  std::string branch;
  bool own_tree = false;
  bool pipeline2 = false;
  std::string message;
};

Result<std::vector<store::WorkCommit>> listLaneCommits(const Context& ctx, const store::PlanWork& lane,
                                                       const std::string& base, const std::string& task_id) {
  auto listed = gitops::WorkGit(ctx, lane, {"log", "--reverse", "--format=%H %s", base + "..HEAD"});
  if (!listed) return fail(listed.error());
  std::vector<store::WorkCommit> out;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    out.push_back(store::WorkCommit{std::string(line.substr(0, space)), task_id, std::string(line.substr(space + 1))});
  }
  return out;
}

// The plan head and its subject once the lane is in; the integration reads
// them again under the lock when they could not be had here.
void readMerged(const Context& ctx, const store::PlanWork& plan, LaneMerge& m) {
  auto head = gitops::WorkGit(ctx, plan, {"rev-parse", "HEAD"});
  auto subject = gitops::WorkGit(ctx, plan, {"log", "-1", "--format=%s"});
  if (head && subject) m.merged = Lanes::MergedHead{*head, *subject};
}

LaneMerge mergeOutside(const Context& ctx, const LaneMergeInput& in) {
  LaneMerge m;
  auto stop = [&](LaneMerge::Failed where, Error e) {
    m.failed = where;
    m.err = std::move(e);
    return m;
  };
  auto commits = listLaneCommits(ctx, in.lane, in.base, in.task_id);
  if (!commits) return stop(LaneMerge::Failed::kCommits, commits.error());
  m.commits = std::move(*commits);
  if (in.pipeline2) {
    auto changed = setupInputsChanged(ctx, in.lane, in.base);
    if (!changed) return stop(LaneMerge::Failed::kSetup, changed.error());
    m.setup_changed = *changed;
  }
  auto head = gitops::WorkGit(ctx, in.plan, {"rev-parse", "HEAD"});
  if (!head) return stop(LaneMerge::Failed::kHead, head.error());
  m.head = *head;
  if (!in.own_tree) {
    readMerged(ctx, in.plan, m);
    return m;
  }
  if (m.head == in.base) {
    m.fast_forward = true;
    if (auto r = gitops::WorkGit(ctx, in.plan, mergeCommand({"merge", "--ff-only", in.branch})); !r) {
      return stop(LaneMerge::Failed::kFastForward, r.error());
    }
    readMerged(ctx, in.plan, m);
    return m;
  }
  auto merged = gitops::WorkGit(ctx, in.plan, mergeCommand({"merge", "--no-ff", "--no-edit", "-m", in.message, in.branch}));
  if (merged) {
    readMerged(ctx, in.plan, m);
    return m;
  }
  auto unmerged = gitops::WorkGit(ctx, in.plan, {"diff", "--name-only", "--diff-filter=U"});
  auto aborted = gitops::WorkGit(ctx, in.plan, {"merge", "--abort"});
  if (unmerged) m.unmerged = std::move(*unmerged);
  if (!unmerged) m.listing = unmerged.error();
  if (!aborted) m.abort = aborted.error();
  return stop(LaneMerge::Failed::kMerge, merged.error());
}

}  // namespace

Result<void> Lanes::Integrate(const Context& ctx, Tx& x) {
  for (Checkpoint* c : checkpoints(x.pc)) {
    if (c->claim) return {};
  }
  for (auto& [id, lane] : x.pc.lanes) {
    if (lane.integration != "verifying") continue;
    if (!lane.run_id.empty() || !lane.verify_id.empty() || lane.blocked) return {};
    x.c = &lane;
    return s_.resume(ctx, x);
  }
  const bool legacy = std::ranges::any_of(x.pc.lanes, [](const auto& entry) {
    return entry.second.worktree.empty() && entry.second.step != "creating";
  });
  for (Checkpoint* c : checkpoints(x.pc)) {
    if (c->integration != "queued" || c->blocked) continue;
    if (legacy && !c->worktree.empty()) continue;
    x.c = c;
    return mergeLane(ctx, x);
  }
  return {};
}

Result<void> Lanes::mergeLane(const Context& ctx, Tx& x) {
  const contract::Task* task = x.planTask(x.c->task_id);
  const std::string title = task ? task->title : std::string();
  const std::string profile = task ? task->test_profile : std::string();
  LaneMergeInput in{.plan = planTree(x),
                    .lane = laneWork(x),
                    .task_id = x.c->task_id,
                    .base = x.c->base,
                    .branch = x.c->branch,
                    .own_tree = !x.c->worktree.empty(),
                    .pipeline2 = x.p.pipeline == 2,
                    .message = commitmsg::Format(taskCommitMessage(x),
                                                 fmt::format("Integrate {}: {} [plan {}]", x.c->task_id, title, x.p.id),
                                                 x.p.id, x.c->task_id)};
  // On a large repository the merge takes seconds: the other plans' events,
  // passes and notes go on meanwhile, and the result counts only when the
  // lane did not change.
  LaneMerge m;
  if (auto ran = x.outside(ctx, ExternalClaim{.kind = "integrate"}, [&]() -> Result<void> {
        m = mergeOutside(ctx, in);
        return {};
      });
      !ran) {
    return ran;
  }
  Checkpoint* lane = x.c;
  if (m.failed == LaneMerge::Failed::kCommits) return s_.lead().Block(ctx, x, "environment", m.err->message());
  lane->lane_commits = std::move(m.commits);
  if (m.failed == LaneMerge::Failed::kSetup) return s_.lead().Block(ctx, x, "environment", "setup failed: " + m.err->message());
  // The plan tree takes the lane's changes: a changed manifest or lock file
  // means its setup runs again.
  if (m.setup_changed && x.p.work) x.p.work->setup_ok = false;
  if (m.failed == LaneMerge::Failed::kHead) {
    // The claim's release is stored with the error.
    if (auto saved = s_.save(ctx, x); !saved) return fail(Error::join(*m.err, saved.error()));
    return fail(*m.err);
  }
  setTaskEvidence(x, "integration_step", "merge");
  if (store::AgentTask* t = x.task(lane->task_id)) {
    t->evidence = setEvidenceValue(t->evidence, "base_moved", !lane->worktree.empty() && m.head != lane->base ? json::Ordered(true) : json::Ordered());
  }
  if (lane->worktree.empty()) return integrated(ctx, x, "ff", m.merged);
  if (m.failed == LaneMerge::Failed::kFastForward) return s_.lead().Block(ctx, x, "environment", m.err->message());
  if (m.fast_forward) return integrated(ctx, x, "ff", m.merged);
  if (m.failed == LaneMerge::Failed::kMerge) return integrationConflict(ctx, x, *m.err, m.unmerged, m.listing, m.abort);
  if (x.p.pipeline == 2) return integrated(ctx, x, "merged_without_qa", m.merged);
  lane->integration_head = m.head;
  lane->integration = "verifying";
  lane->step = "verify";
  setTaskEvidence(x, "integration_step", "tests");
  if (auto r = s_.transition(ctx, x, "integrating"); !r) return r;
  if (text::trim_space(profile).starts_with("manual:")) return integrationGate(ctx, x);
  return s_.roles().Verify(ctx, x, profile);
}

Result<void> Lanes::integrationConflict(const Context& ctx, Tx& x, const Error& merge_error,
                                        const std::string& unmerged, const std::optional<Error>& listing,
                                        const std::optional<Error>& abort) {
  Checkpoint* lane = x.c;
  setTaskEvidence(x, "integration_step", "");
  setTaskEvidence(x, "base_moved", "");
  if (listing || abort) {
    Error all = merge_error;
    if (listing) all = Error::join(all, *listing);
    if (abort) all = Error::join(all, *abort);
    return s_.lead().Block(ctx, x, "environment", "integration_conflict: " + all.message());
  }
  if (x.p.pipeline == 2) {
    lane->integration = "conflict";
    lane->repair_category = "environment";
  }
  lane->feedback = "integration_conflict: " + unmerged + "\n" + merge_error.message();
  return s_.lead().Block(ctx, x, "environment", lane->feedback);
}

Result<void> Lanes::integrationVerified(const Context& ctx, Tx& x, const VerifyResult& result) {
  if (result.outcome == "passed") {
    if (x.c->step == "gate") return integrated(ctx, x, "merged_retested");
    return integrationGate(ctx, x);
  }
  if (result.outcome == "failed") return integrationFailed(ctx, x, result.output_tail);
  return s_.lead().Block(ctx, x, "environment", result.outcome + ": " + result.output_tail);
}

Result<void> Lanes::integrationGate(const Context& ctx, Tx& x) {
  Checkpoint* lane = x.c;
  setTaskEvidence(x, "integration_step", "gate");
  if (!lane->gate_command.empty()) lane->step = "gate";
  if (auto r = s_.transition(ctx, x, "integrating"); !r) return r;
  if (lane->gate_command.empty()) return integrated(ctx, x, "merged_retested");
  return s_.roles().Verify(ctx, x, lane->gate_command);
}

Result<void> Lanes::integrationFailed(const Context& ctx, Tx& x, const std::string& output_tail) {
  if (x.p.pipeline == 2) {
    if (auto r = prepareIntegrationFix(ctx, x); !r) return s_.lead().Block(ctx, x, "environment", r.error().message());
  } else if (auto level = levelLane(ctx, x, rollbackIntegration(ctx, x)); level.err) {
    if (level.head) return fail(*level.err);
    return s_.lead().Block(ctx, x, "environment", level.err->message());
  }
  return s_.handOff(&StageHandoffs::fix, ctx, x, "integration_failed: " + output_tail);
}

Result<void> Lanes::prepareIntegrationFix(const Context& ctx, Tx& x) {
  if (x.p.pipeline == 2) {
    if (auto r = s_.handOff(&StageHandoffs::keepIntegrationQA, ctx, x); !r) return r;
  }
  if (auto level = levelLane(ctx, x, rollbackIntegration(ctx, x)); level.err) return fail(*level.err);
  return {};
}

Result<void> Lanes::rollbackIntegration(const Context& ctx, Tx& x) {
  Checkpoint* lane = x.c;
  if (auto r = gitops::WorkGit(ctx, planTree(x), {"reset", "--hard", lane->integration_head}); !r) {
    return fail(r.error());
  }
  lane->integration.clear();
  lane->integration_head.clear();
  setTaskEvidence(x, "integration_step", "");
  setTaskEvidence(x, "base_moved", "");
  return s_.save(ctx, x);
}

Result<store::PlanNote> Lanes::integrationNote(const Context& ctx, Tx& x, const std::optional<std::string>& known) {
  auto head = known ? Result<std::string>(*known) : gitops::WorkGit(ctx, planTree(x), {"rev-parse", "HEAD"});
  if (!head) return fail(head.error());
  const store::AgentTask* t = x.task(x.c->task_id);
  const contract::Task* planned = x.planTask(x.c->task_id);
  store::PlanNote note;
  note.task_id = x.c->task_id;
  note.title = planned ? planned->title : std::string();
  note.commit_sha = *head;
  if (t != nullptr && !t->dev_report.empty()) {
    auto dev = reports::Developer("```json\n" + t->dev_report + "\n```");
    if (!dev.raw.empty()) {
      note.summary = dev.report.summary;
      note.changed_files = dev.report.changed_files.value_or(std::vector<std::string>{});
    } else {
      return fail(Error("integration note: developer report: " + dev.error));
    }
  }
  if (x.p.pipeline == 2) {
    if (workerIDOrRole(x.team(), "qa") == nullptr) {
      note.review = "verified_without_qa";
    } else {
      auto line = qaReviewLine(t != nullptr ? t->review : std::string());
      if (!line) return fail(line.error());
      note.review = std::move(*line);
    }
  } else if (t != nullptr && !t->review.empty()) {
    auto review = reports::Reviewer("```json\n" + t->review + "\n```");
    if (review.raw.empty()) return fail(Error("integration note: review: " + review.error));
    note.review = fmt::format("{} · {} findings", review.report.verdict,
                              review.report.findings ? review.report.findings->size() : 0);
  }
  return note;
}

Result<void> Lanes::saveIntegration(const Context& ctx, Tx& x, const store::PlanNote& note) {
  store::AgentTask* t = x.task(note.task_id);
  const std::string before = t ? t->status : std::string();
  if (t) t->status = "done";
  x.p.work->checkpoint = encode(x.pc);
  if (auto r = s_.opts_.Store->SaveIntegratedTask(ctx, x.p, note); !r) {
    if (t) t->status = before;
    return r;
  }
  if (t) s_.taskEvent(x, *t);
  return {};
}

Result<void> Lanes::integrated(const Context& ctx, Tx& x, const std::string& word,
                               const std::optional<MergedHead>& known) {
  auto note = integrationNote(ctx, x, known ? std::optional<std::string>(known->head) : std::nullopt);
  if (!note) return fail(note.error());
  auto& commits = x.p.work->commits;
  const auto before = commits;
  auto add = [&](store::WorkCommit c) {
    if (std::ranges::none_of(commits, [&](const store::WorkCommit& have) { return have.sha == c.sha; })) {
      commits.push_back(std::move(c));
    }
  };
  for (const auto& c : x.c->lane_commits) add(c);
  if (word == "merged_retested" || word == "merged_without_qa") {
    auto subject = known ? Result<std::string>(known->subject) : gitops::WorkGit(ctx, planTree(x), {"log", "-1", "--format=%s"});
    if (!subject) {
      commits = before;
      return fail(subject.error());
    }
    add(store::WorkCommit{note->commit_sha, x.c->task_id, *subject});
  }
  setTaskEvidence(x, "integration", word);
  setTaskEvidence(x, "waiting", "");
  const std::string task_id = x.c->task_id;
  auto node = x.pc.lanes.extract(task_id);
  Checkpoint gone = node ? std::move(node.mapped()) : *x.c;
  x.c = &x.pc.plan;
  if (auto r = saveIntegration(ctx, x, *note); !r) {
    if (node) {
      node.mapped() = std::move(gone);
      x.pc.lanes.insert(std::move(node));
    }
    x.c = x.lane(task_id);
    return r;
  }
  x.c = &gone;
  if (auto r = removeLane(ctx, x); !r) return r;
  x.c = &x.pc.plan;
  const char* checker = x.p.pipeline == 2 ? "qa" : "reviewer";
  std::string from;
  if (const store::Worker* w = workerIDOrRole(x.team(), checker)) {
    from = w->id;
  } else if (x.p.pipeline == 2) {
    if (const auto* planned = x.planTask(task_id)) {
      if (const store::Worker* a = workerIDOrRole(x.team(), planned->assignee)) from = a->id;
    }
  }
  const store::Worker* lead = workerIDOrRole(x.team(), "lead");
  {
    // The hand-off names the finished task.
    Checkpoint named;
    named.task_id = task_id;
    x.c = &named;
    const auto* planned = x.planTask(task_id);
    s_.handoff(x, from, lead ? lead->id : std::string("lead"), (planned ? planned->title : task_id) + ": done");
    x.c = &x.pc.plan;
  }
  if (std::ranges::any_of(x.pc.lanes, [](const auto& e) { return e.second.integration == "queued"; })) s_.schedule().Wake();
  return s_.handOff(&StageHandoffs::routeFinishedNotes, ctx, x);
}

}  // namespace morvalix::work
