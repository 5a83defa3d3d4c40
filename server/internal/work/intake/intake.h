// Event intake: runner events and role ends become handlers on the kernel's
// observation queue, run one at a time in arrival order on the queue's own
// thread, so the producers never wait for the engine's lock; each handler
// takes the lock itself through the kernel.
//
// The set of role ends queued but not
// handled yet has endingMu_, never taken with the engine's lock waited on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/internal/work/engine/engine.h"

namespace morvalix::work {

class Intake {
 public:
  // The stages of the step table, in the table's order.
  Intake(Service& s, std::vector<std::unique_ptr<Stage>> stages);
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // The facade's intake, on the kernel's observation queue.
  void ObserveAsync(const contract::Envelope& e);
  void Observe(const contract::Envelope& e);
  void RoleEnded(const runs::RoleEnd& end);
  // Run ids whose end is queued but not handled yet.
  bool ending(const std::string& run_id);

  // The step table: a checkpoint taken back after an interruption, and the
  // end of a role run on it, go to the stage owning its step.
  // resume() first waits out a claim, sends pipeline 1 through its tree's
  // setup and a pipeline-2 lane's conflicted integration to the user;
  // resumeStep() goes on from the step as it stands, after a queued
  // lane's integration; runStep() only hands the step to its stage.
  Result<void> resume(const Context& ctx, Tx& x);
  Result<void> resumeStep(const Context& ctx, Tx& x);
  Result<void> runStep(const Context& ctx, Tx& x);
  // A role run of the plan ended: to the stage whose run it was, else, for
  // a lane's run, to the stage owning the lane's step.
  Result<void> runEnded(const Context& ctx, Tx& x, const runs::RoleEnd& end);
  // The dispatcher's pass over a plan that is not waiting on a claim: to the
  // stage owning the plan's step.
  Result<void> advance(const Context& ctx, Tx& x);
  // Each stage's part of a plan's recovery, of the runner's loss and of a
  // plan's cancel, in the table's order; the first hard failure stops it.
  Result<void> recover(const Context& ctx, Tx& x);
  void runnerLost(const Context& ctx, Tx& x, const std::string& call_id);
  Result<void> cancel(const Context& ctx, Tx& x, std::optional<Error>& kept);

 private:
  // A lane's role run ended (its run id already dropped from the checkpoint).
  Result<void> ended(const Context& ctx, Tx& x, const runs::RoleEnd& end);

  void observeWork(const Context& ctx, Tx& x, const contract::Envelope& e);
  void observeFailure(const Context& ctx, Tx& x, const std::string& payload);
  void permissionResolved(const Context& ctx, Tx& x);
  void usage(const Context& ctx, Tx& x, const std::string& payload);

  Service& s_;
  std::vector<std::unique_ptr<Stage>> stages_;
  std::mutex endingMu_;
  std::set<std::string> ending_;
};

}  // namespace morvalix::work
