// The finish of a plan: final acceptance, the merge check and merge into the
// user's checkout with the one-merge-per-repository turn, the automatic
// merges of pipeline 2 and their back-off, the closing summary and the
// plan-note check after a verified plan.
//
// Its state (the merge turns, the retry timer and its back-off, the closing
// expiry timers) is guarded by the engine's lock: every step here runs under
// it, said by the Tx or Held it takes, except the timer functions and the
// merge's background clean-up, which take it through the kernel. Git never
// runs under the lock; checks and merges run under claims outside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/work/engine/engine.h"

namespace morvalix::work {

class Finish final : public FinishOps {
 public:
  explicit Finish(Service& s) : s_(s) {}
  Finish(const Finish&) = delete;
  Finish& operator=(const Finish&) = delete;

  // The stage's part of the step table: the closing summary's runs and any
  // run of a pipeline-2 plan already over, the merges and closings taken
  // back at recovery, and the hand-offs the other stages ask.
  std::unique_ptr<Stage> stage();
  // The engine closes: no timer of this stage fires from here on.
  void Close(Held& held);
  // Merges or merge checks running now, one per repository at most.
  std::size_t turnsHeld(Held&) const { return merging_.size(); }

  // The facade's merge operations (they take the lock).
  Result<gitops::MergeCheck> MergeCheck(const Context& ctx, const std::string& plan_id);
  Result<MergeResult> Merge(const Context& ctx, const std::string& plan_id);
  // The plan service's hook for a plan it ended, inside the callback gate.
  void terminal(const std::string& plan_id);

  // A merge claim found after a restart: the merge finished or undone.
  Result<void> recoverMerge(const Context& ctx, Tx& x, const ExternalClaim& claim);
  // Automatic merges of pipeline 2.
  Result<void> autoMerge(const Context& ctx, Tx& x);
  Result<void> retryMerges(const Context& ctx, Held& held);
  void scheduleMerges(Held& held);
  // Merges a pending checkout-fix base into the new lane (current), uncommitted.
  Result<void> prepareCheckoutFix(const Context& ctx, Tx& x);
  // When the next automatic merge retry is due, if one is.
  std::optional<timefmt::Time> mergeRetryAt(Held&) const { return mergeRetryAt_; }

  // Final acceptance of a checked plan.
  Result<void> Verified(const Context& ctx, Tx& x) override;

  // Starts the closing summary of a settled pipeline-2 plan when none is
  // current and no work of the plan is still running.
  Result<void> startClosing(const Context& ctx, Tx& x);
  void syncClosing(const Context& ctx, Tx& x);
  bool closingEnded(const Context& ctx, Tx& x, const runs::RoleEnd& end);
  void terminalRoleEnded(const Context& ctx, Tx& x, const std::string& run_id);
  void closeDrained(const Context& ctx, Tx& x, bool active);
  Result<void> recoverClosing(const Context& ctx, Tx& x);
  bool observeClosing(const Context& ctx, Tx& x, const contract::Envelope& e);
  // Whether the closing's expiry timer is armed.
  bool closingTimerArmed(Held&, const std::string& closing_id) const { return closingTimers_.contains(closing_id); }

 private:
  // Merging. checkMerge runs without the lock.
  Result<gitops::MergeCheck> checkMerge(const Context& ctx, const store::Plan& plan, std::string* folder);
  Result<void> waitMergeTurn(const Context& ctx, Tx& x);
  void releaseMergeTurn(Held& held, const std::string& key);
  // One merge attempt; refusals are MergeError, a held turn or claim errClaimBusy.
  Result<void> merge(const Context& ctx, Tx& x);
  // `warnings` start the merge's clean-up list (a merge found after a restart).
  void finishMerge(const Context& ctx, const std::string& folder, Tx& x, std::vector<std::string> warnings = {});
  // Takes the lock.
  void saveMergeWarnings(const std::string& plan_id, const store::WorkMerge& merged,
                         const std::vector<std::string>& warnings);
  Result<void> attemptMerge(const Context& ctx, Tx& x);
  Result<void> waitMerge(const Context& ctx, Tx& x, const store::MergeState& state);
  void backOffMerges(Held& held, bool progress);
  Result<void> mergeConflict(const Context& ctx, Tx& x, const std::vector<std::string>& files);
  // The plan-note check after a verified plan.
  void checkNotesAsync(const Execution& x);

  // The closing summary (expireClosing, the timer's function, takes the lock).
  bool closingPendingWork(const Execution& x) const;
  Result<void> launchClosing(const Context& ctx, Tx& x, const store::Worker& lead);
  Result<void> saveClosing(const Context& ctx, Tx& x);
  Result<void> finishClosing(const Context& ctx, Tx& x, const std::string& text);
  void expireClosing(const std::string& plan_id, const std::string& closing_id);
  // The lead's memory for its closing run; a failure only logs, a lost claim
  // is returned.
  Result<void> closingMemory(const Context& ctx, Tx& x, runs::RoleStart& s);
  // A preparing closing whose run never started ends with the fallback.
  void settleClosing(const Context& ctx, Held& held, const std::string& plan_id, const std::string& closing_id);

  Service& s_;
  std::map<std::string, int> merging_;  // repo key -> a merge or merge check runs
  // Woken when a merge turn is released; waited on with the lock given up.
  std::condition_variable turnCv_;
  // The automatic merge retry: at most one armed timer, its due time and
  // the current back-off delay.
  std::unique_ptr<Timer> mergeTimer_;
  std::optional<timefmt::Time> mergeRetryAt_;
  std::chrono::nanoseconds mergeDelay_{0};
  std::map<std::string, std::unique_ptr<Timer>> closingTimers_;  // closing id -> its expiry
};

}  // namespace morvalix::work
