// The clean-up of plans and lanes: stray processes stopped, lane and plan
// trees removed, ports given back, and the background group every slow
// clean-up (and any other step the engine leaves to run on) goes to.
//
// The running clean-ups are guarded by the engine's lock; the background
// group has its own. Each clean-up job runs without the lock and takes it
// through the kernel to record its end. Close waits for the group.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/threads/threads.h"
#include "server/internal/work/engine/engine.h"

namespace morvalix::work {

// An ended plan's clean-up as it runs without the lock.
struct CleanupJob {
  std::string id;
  std::string project;
  std::vector<std::string> lanes;
  CleanupScope scope;
  store::PlanWork work;
  bool remove = false;
};

class Cleanup {
 public:
  explicit Cleanup(Service& s) : s_(s) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  // Runs fn on a thread of its own, counted so that Close waits for it.
  void background(std::function<void()> fn);
  // Waits until the background work started so far has ended.
  void WaitBackground();
  // Whether the plan's clean-up runs now.
  bool cleaning(Held&, const std::string& plan_id) const { return cleaning_.contains(plan_id); }
  // Clean-ups running now.
  std::size_t running(Held&) const { return cleaning_.size(); }

  // An ended plan's clean-up, started in the background unless one runs.
  void cleanupPlan(Tx& x);
  // The job of an ended plan, marked running; none while one runs.
  std::optional<CleanupJob> cleanupJob(Tx& x);
  // Runs the clean-ups of ended plans, a few at a time, in one background job.
  void sweepTerminal(Held& held, std::vector<CleanupJob> jobs);
  void killStrays(const Context& ctx, const CleanupScope& scope);
  void removeTrees(const Context& ctx, const std::string& repo, const std::string& project,
                   const std::vector<std::string>& trees);  // without the lock
  void removeDropped(Tx& x, const std::vector<Checkpoint>& lanes);
  Result<void> removeLane(const Context& ctx, Tx& x);

 private:
  void runCleanup(CleanupJob job);  // without the lock
  CleanupScope planScope(Execution& x) const;
  void markCleaned(Held& held, const std::string& plan_id);

  Service& s_;
  std::map<std::string, int> cleaning_;  // plan id -> running clean-up
  threads::ThreadSet background_;
};

}  // namespace morvalix::work
