// Verification steps: what a verifier result means where the lane or plan
// stands (setup, a task's own test, the gate, the baseline or the final run
// of every profile), one automatic re-run of a failed check, the evidence
// written to the task, and the profile walk shared by baseline and final.
#include <algorithm>

#include "common/jsonread/parse.h"
#include "common/text/text.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/roles/roles.h"
#include "server/internal/work/roles/verifier.h"

namespace morvalix::work {

std::string encodeResult(const VerifyResult& r) {
  json::Writer w;
  contract::write(w, r);
  return w.take();
}

// Text that does not parse and JSON that does not read as a result both give an empty optional.
// The callers here treat such an entry like an absent one: baselineOutcome returns an empty string
// and verifyProfiles sends the check again.
std::optional<VerifyResult> decodeResult(std::string_view text) {
  auto v = jsonread::parse(text);
  if (!v) return std::nullopt;
  auto r = contract::read_server_verify_result(*v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// An empty string covers a plan without a work record, a profile with no baseline and an entry
// that does not decode. taskVerified excuses a failure on the exact word "failed", so in these
// three cases the failure counts against the task.
std::string baselineOutcome(const Execution& x, const std::string& profile) {
  if (!x.p.work) return {};
  auto it = x.p.work->baselines.find(profile);
  if (it == x.p.work->baselines.end()) return {};
  auto r = decodeResult(it->second);
  return r ? r->outcome : std::string();
}

std::vector<std::string> profiles(const Execution& x) {
  std::vector<std::string> out;
  for (const auto& t : x.plan.tasks) {
    // A task without a test profile has nothing to run; an empty command
    // would only come back as a refused check.
    std::string p(text::trim_space(t.test_profile));
    if (!p.empty()) out.push_back(std::move(p));
  }
  if (!x.pc.plan.gate_command.empty()) out.push_back(x.pc.plan.gate_command);
  return out;
}

namespace {

// Null when the checkpoint names no task or names one the plan no longer has. verified then skips
// the task evidence, while taskVerified blocks with unknown_task.
store::AgentTask* laneTaskRecord(Execution& x) {
  if (x.c->task_id.empty() || x.planTask(x.c->task_id) == nullptr) return nullptr;
  return x.task(x.c->task_id);
}

json::Ordered screenshotsOf(std::string_view evidence) {
  auto v = jsonread::parse(evidence.empty() ? std::string_view("{}") : evidence);
  if (v && v->is_object()) {
    if (auto it = v->find("screenshots"); it != v->end() && it->is_array()) return *it;
  }
  return json::Ordered::array();
}

json::Ordered attachmentJSON(const contract::AttachmentRef& a) {
  json::Writer w;
  contract::write(w, a);
  auto v = jsonread::parse(w.take());
  return v ? std::move(*v) : json::Ordered();
}

}  // namespace

// The stored first failure becomes the result's first attempt; a pass on
// the re-run is flaky.
void recordRetry(Execution& x, VerifyResult& result) {
  Checkpoint& c = *x.c;
  // The stored attempt is moved out and the field reset, because its presence is what verified
  // reads as "already run again". The next check of this checkpoint so gets a re-run of its own.
  if (c.verify_retry) {
    result.first_attempt = std::make_shared<const VerifyResult>(std::move(*c.verify_retry));
    c.verify_retry.reset();
    if (result.outcome == "passed") result.outcome_detail = "flaky";
  }
  verifyEvidence(x, result);
}

void verifyEvidence(Execution& x, const VerifyResult& result) {
  store::AgentTask* t = laneTaskRecord(x);
  if (t == nullptr) return;
  json::Ordered shots = screenshotsOf(t->evidence);
  for (const auto& s : result.screenshots) shots.push_back(attachmentJSON(s));
  if (result.first_attempt) {
    for (const auto& s : result.first_attempt->screenshots) shots.push_back(attachmentJSON(s));
  }
  t->evidence = setEvidenceValue(t->evidence, "screenshots", shots);
  if (!result.outcome_detail.empty()) t->evidence = setEvidence(t->evidence, "outcome_detail", result.outcome_detail);
}

Result<void> Roles::verified(const Context& ctx, Tx& x, VerifyResult result) {
  Checkpoint& c = *x.c;
  // Only the outcome "failed" is run again, and until then nothing but verify_retry keeps it. A
  // failure with "boom" and then a pass come out as passed and flaky, with "boom" in
  // first_attempt; a second failure goes on below as failed.
  if (result.outcome == "failed" && !c.verify_retry) {
    c.verify_retry = result;
    return verifier_->sendVerify(ctx, x, c.profile);
  }
  recordRetry(x, result);
  // Setup and integration results leave before the recording below, whose last branch would
  // otherwise enter them as the task's own tests.
  if (c.step == "setup") return setupVerified(ctx, x, result);
  if (c.integration == "verifying") return s_.handOff(&StageHandoffs::integrationVerified, ctx, x, result);

  const bool profileWalk = c.step == "baseline" || c.step == "followup_baseline" || c.step == "final";
  store::AgentTask* t = laneTaskRecord(x);
  if (c.step == "gate") {
    c.gate = result;
    if (t) {
      t->evidence = setEvidence(t->evidence, "gate", result.outcome);
      t->evidence = setEvidence(t->evidence, "detail", evidenceText(t->evidence, "detail") + "\n" + result.output_tail);
    }
  } else if (c.step == "final") {
    c.final[c.profile] = result;
    json::Writer w;
    w.begin_object().key("tests").begin_object();
    for (const auto& [profile, r] : c.final) {
      w.key(profile);
      contract::write(w, r);
    }
    w.end_object().end_object();
    x.p.work->final_acceptance = w.take();
  } else if (profileWalk) {
    x.p.work->baselines[c.profile] = encodeResult(result);
    // taskVerified does not excuse the gate by its baseline, so a gate that does not pass before
    // any change would stop tasks for a state they did not cause.
    if (c.profile == c.gate_command && result.outcome != "passed") {
      return s_.lead().Block(ctx, x, "environment", "project check fails before any change: " + result.output_tail);
    }
  } else {
    c.verification = result;
    if (t) {
      t->evidence = setEvidence(t->evidence, "tests", result.outcome);
      std::string detail = evidenceText(t->evidence, "detail");
      if (!detail.empty()) detail += "\n";
      t->evidence = setEvidence(t->evidence, "detail", detail + result.output_tail);
    }
  }
  // An outcome such as "timeout" or "error" does not tell whether the code is good, so it blocks.
  // It is already recorded above, but verifyProfiles accepts just passed and failed, so the walk
  // runs that profile again when it is resumed.
  if (result.outcome != "passed" && result.outcome != "failed") {
    return s_.lead().Block(ctx, x, "environment", result.outcome + ": " + result.output_tail);
  }
  if (profileWalk) return verifyProfiles(ctx, x);
  return taskVerified(ctx, x, result);
}

Result<void> Roles::taskVerified(const Context& ctx, Tx& x, const VerifyResult& result) {
  Checkpoint& c = *x.c;
  store::AgentTask* t = laneTaskRecord(x);
  if (t == nullptr) return s_.lead().Block(ctx, x, "unclear", "unknown_task");
  if (result.outcome == "failed") {
    if (c.step == "gate") return fix(ctx, x, "gate_failed: " + result.output_tail);
    if (baselineOutcome(x, c.profile) != "failed") return fix(ctx, x, "test_failed: " + result.output_tail);
    // It failed before any change too: not this task's doing.
    t->evidence = setEvidence(t->evidence, "tests", "baseline_failing");
  }
  if (c.step == "gate" || c.gate_command.empty()) return commitReview(ctx, x);
  // The gate is never excused by the baseline.
  c.step = "gate";
  // The step is already "gate" here, so the answer to this job is recorded and judged as the
  // gate's and not as the task's test.
  return verifier_->sendVerify(ctx, x, c.gate_command);
}

// Each call starts at the first profile, skips those with a passed or failed result, sends one
// check and returns; verified calls it again with the next result. The stored results are the
// walk's only position, so a shared profile runs once and a resumed walk goes on where it stopped.
Result<void> Roles::verifyProfiles(const Context& ctx, Tx& x) {
  Checkpoint& c = *x.c;
  const bool final = c.step == "final";
  for (const auto& profile : profiles(x)) {
    if (profile.starts_with("manual:") && profile != c.gate_command) continue;
    std::optional<VerifyResult> have;
    if (final) {
      if (auto it = c.final.find(profile); it != c.final.end()) have = it->second;
    } else if (x.p.work) {
      if (auto it = x.p.work->baselines.find(profile); it != x.p.work->baselines.end()) have = decodeResult(it->second);
    }
    if (have && (have->outcome == "passed" || have->outcome == "failed")) {
      // A resumed baseline walk can meet a gate failure stored earlier, and blocks on it again. In
      // the final walk a failure is passed over, so the remaining profiles still run before the
      // finish step judges them.
      if (!final && profile == c.gate_command && have->outcome == "failed") {
        c.profile = profile;
        return s_.lead().Block(ctx, x, "environment", "project check fails before any change: " + have->output_tail);
      }
      continue;
    }
    return verifier_->sendVerify(ctx, x, profile);
  }
  if (final) return s_.finish().Verified(ctx, x);
  return baselineReady(ctx, x);
}

// The dispatcher's start of the final walk, once nothing else is pending.
Result<void> Roles::finalVerification(const Context& ctx, Tx& x) {
  // The walk reads its step and final results through this pointer, so it must name the plan's own
  // checkpoint and not a lane's.
  x.c = &x.pc.plan;
  return verifyProfiles(ctx, x);
}

void recordMissingTests(Execution& x) {
  if (!text::trim_space(x.pc.plan.gate_command).empty()) return;
  const QACheck missing{std::nullopt, "", "not_run", "no_automated_tests"};
  for (const auto& t : x.plan.tasks) {
    if (!text::trim_space(t.test_profile).empty()) continue;
    // The entry names no task, so it is equal for all of them: two tasks without a profile leave
    // one entry, and a repeated call adds nothing.
    if (std::ranges::find(x.pc.untested, missing) == x.pc.untested.end()) x.pc.untested.push_back(missing);
  }
}

}  // namespace morvalix::work
