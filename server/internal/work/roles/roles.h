// The roles stage: every role run on a plan's tasks (its start, dispatch,
// memory and evidence), the developer, reviewer, QA and its delivery, the
// analyst and the specialist, the checks and verifier jobs, the tree's setup
// and baseline, the fixed contracts, the delivery's scan for credentials
// (the finish's gate, asked through the kernel) and the permission answers
// given on the runs' behalf.
//
// Its state is guarded by the engine's lock. The other stages reach it
// through the kernel: a role run started (Start), a check run of a command
// on the current tree (Verify), its steps in the step table (runStep) and
// the hand-offs its row answers (Service::handOff).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/internal/work/engine/engine.h"

namespace morvalix::work {

class Roles final : public RolesOps {
 public:
  explicit Roles(Service& s);
  ~Roles();
  Roles(const Roles&) = delete;
  Roles& operator=(const Roles&) = delete;

  // The stage's steps for the intake's step table: the role runs' steps and
  // their checks, the recovery of their runs, the runner's loss of a check
  // run, the cancel of every call, and the hand-offs the other stages ask.
  std::unique_ptr<Stage> stage();

  // ---- what the other stages ask of the roles ----
  // A role run of the current checkpoint: its tree proved, the budget
  // checked, the lane marked busy and the run asked of the registry.
  Result<void> Start(const Context& ctx, Tx& x, runs::RoleStart start) override;
  // A check run of the command on the current checkpoint's tree.
  Result<void> Verify(const Context& ctx, Tx& x, const std::string& command) override;

  // ---- the verifier jobs ----
  // The engine closes: no time-out fires from here on.
  void Close(Held& held);
  void ReceiveVerify(const contract::ServerVerifyResult& result);
  Result<void> ApplyVerify(const contract::ServerVerifyResult& result);
  // The running verifier job of a repository, or empty; takes the lock.
  std::string verifyingJob(const std::string& repo_key);
  void verifyRunnerLost(Held& held);

  // ---- permission answers ----
  // "<run>\n<request>" of the permission requests already answered.
  std::map<std::string, bool>& approvals(Held&) { return approved_; }

  // ---- role runs (mu_ held unless said otherwise) ----
  void roleEnded(const runs::RoleEnd& end);  // takes mu_

  // ---- the roles' steps ----
  Result<void> develop(const Context& ctx, Tx& x);
  Result<void> check(const Context& ctx, Tx& x);
  // A pipeline-2 lane past its checks: to QA when the team has one, else to
  // the lead's review on a tree whose setup has run, after a changed
  // manifest or lock file cleared it.
  Result<void> delivered(const Context& ctx, Tx& x);
  Result<void> fix(const Context& ctx, Tx& x, const std::string& feedback);
  Result<void> commitReview(const Context& ctx, Tx& x);
  Result<void> review(const Context& ctx, Tx& x);
  Result<void> prepareRetry(const Context& ctx, Tx& x);
  Result<void> qa(const Context& ctx, Tx& x);
  Result<void> commitQA(const Context& ctx, Tx& x);
  Result<void> keepIntegrationQA(const Context& ctx, Tx& x);
  Result<void> reopenFinalTask(const Context& ctx, Tx& x, const reports::QARoute& route);
  Result<void> deliverDone(const Context& ctx, Tx& x);
  Result<void> analyze(const Context& ctx, Tx& x);
  Result<void> specialistReview(const Context& ctx, Tx& x, const std::string& brief, const store::Worker& teammate);

  // ---- setup, baseline and the final check ----
  Result<void> setup(const Context& ctx, Tx& x);
  Result<void> recheckSetupInputs(const Context& ctx, Tx& x);
  Result<void> runPlanSetup(const Context& ctx, Tx& x);
  Result<void> finalVerification(const Context& ctx, Tx& x);

 private:
  friend class Verifier;

  // Role runs (mu_ held).
  Result<void> dispatchRole(const Context& ctx, Tx& x, runs::RoleStart start);
  Result<void> roleEnvironment(const Context& ctx, Tx& x, runs::RoleStart& start);
  // A cancelled plan's role runs and verify jobs stopped.
  Result<void> cancelCalls(const Context& ctx, Tx& x);

  // Role evidence.
  ExecutionPtr roleEvidence(const runs::RoleEnd& end);  // takes mu_ to load only
  Result<RoleCheck> scopeEvidence(const Context& ctx, Tx& x);
  Result<store::WorkCommit> commitTask(const Context& ctx, Tx& x);

  // Developer and reviewer.
  Result<void> developerEnded(const Context& ctx, Tx& x, const runs::RoleEnd& end);
  // Pipeline 2's: a report that does not read gets one more run, a blocked
  // one blocks, the rest goes to the lane's checks.
  Result<void> developerV2Ended(const Context& ctx, Tx& x, const runs::RoleEnd& end);
  Result<void> reviewEnded(const Context& ctx, Tx& x, const std::string& answer);
  Result<void> unverified(const Context& ctx, Tx& x, const std::string& detail);
  void retryEvidence(Tx& x, const std::string& old_gate, bool changed);

  // QA (the diff is taken outside mu_).
  Result<json::Ordered> qaPacket(const Context& ctx, Tx& x);
  Result<void> qaEnded(const Context& ctx, Tx& x, const runs::RoleEnd& end);
  Result<void> retryQA(const Context& ctx, Tx& x, const std::string& code, const std::string& detail);
  void recordQA(Tx& x, const std::string& run_id, const std::string& verdict_json);
  Result<void> qaFailed(const Context& ctx, Tx& x, const reports::QAVerdict& v);
  // QA's delivery (git runs outside mu_ under claims). After a passing
  // verdict: QA's files committed as the pseudo-task "QA", a task lane
  // committed and queued for integration, a plan checked and verified.
  Result<void> qaPassed(const Context& ctx, Tx& x);
  // Commits QA's uncommitted files on the plan tree and adds the commit to
  // the plan's commits; nothing to commit is no error.
  Result<void> commitQAChanges(const Context& ctx, Tx& x);
  // Resolves the screenshots the verdict cites and keeps them as task evidence.
  void qaScreenshots(const Context& ctx, Tx& x, reports::QAVerdict& v);
  Result<void> finishWithoutQA(const Context& ctx, Tx& x);

  // The analyst and the specialist review.
  Result<void> analystEnded(const Context& ctx, Tx& x, const runs::RoleEnd& end);
  Result<void> specialistEnded(const Context& ctx, Tx& x, const runs::RoleEnd& end);

  // Verification steps, setup and baseline.
  Result<void> verified(const Context& ctx, Tx& x, VerifyResult result);
  Result<void> taskVerified(const Context& ctx, Tx& x, const VerifyResult& result);
  Result<void> verifyProfiles(const Context& ctx, Tx& x);
  Result<void> setupVerified(const Context& ctx, Tx& x, const VerifyResult& result);
  Result<void> afterSetup(const Context& ctx, Tx& x);
  Result<void> verifyBaseline(const Context& ctx, Tx& x);
  Result<void> baselineReady(const Context& ctx, Tx& x);

  Service& s_;
  std::map<std::string, bool> approved_;  // "<run>\n<request>" of answered permission requests
  std::unique_ptr<Verifier> verifier_;
};

}  // namespace morvalix::work
