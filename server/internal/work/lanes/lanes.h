// The lanes stage: the project folder's preparation, the plan's and the
// lanes' trees, the lanes' integration into the plan branch and their
// catching up with it, follow-ups, reopened tasks and replans, the ports
// lent to lanes, the clean-up of plans and lanes (stray processes stopped, lane and
// plan trees removed, ports given back), the collection of trees nobody
// needs. Its slow clean-ups run on the kernel's background group, which
// Close waits for.
//
// The running clean-ups are guarded by the engine's lock; the port
// allocator locks itself and the preparation slots have prepMu_. Each
// clean-up job runs without the lock and takes it through the kernel to
// record its end.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/internal/work/engine/engine.h"
#include "server/internal/work/environment/environment.h"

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

class Lanes final : public LanesOps {
 public:
  explicit Lanes(Service& s) : s_(s) {}
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // The stage's steps for the intake's step table: a lane being adopted,
  // the dispatcher's pass over a plan whose lanes run, the ports taken
  // again at recovery (a cut-off tree creation is the schedule's row, which
  // asks Create of the lanes), and the hand-offs the other stages ask.
  std::unique_ptr<Stage> stage();

  // The ports lent to lanes; the allocator locks itself.
  environment::Ports& ports() { return ports_; }
  // Work of this stage still going: folders being prepared, clean-ups running.
  std::size_t busy(Held& held);

  // Whether the plan's clean-up runs now.
  bool cleaning(Held&, const std::string& plan_id) const { return cleaning_.contains(plan_id); }

  // The project folder made ready for the plan's tree under a "prepare"
  // claim; one Prepare per folder at a time (prepareSource, without the lock).
  Result<void> prepareProject(const Context& ctx, Tx& x, const std::string& folder);
  Result<gitops::Prepared> prepareSource(const Context& ctx, const std::string& folder, const std::string& message);

  // The port block of the key: the one it holds, else `preferred` when it
  // is free (the scope's stray processes stopped first when the host still
  // uses it), else the first free one. Without the lock.
  Result<std::int64_t> allocatePort(const Context& ctx, const std::string& key, std::int64_t preferred,
                                    const CleanupScope& scope);
  // After a restart: the ports the plan's checkpoints hold are taken again.
  Result<void> restorePorts(Tx& x);

  // An ended plan's clean-up, started in the background unless one runs.
  void cleanupPlan(Tx& x);
  void removeDropped(Tx& x, const std::vector<Checkpoint>& lanes);
  Result<void> removeLane(const Context& ctx, Tx& x);

  // The trees of a plan in work (mu_ held; released only under claims and
  // while a failed creation is undone): the plan tree made at admission, a
  // task's lane (Create, after the plan tree's setup when it needs one; for
  // no task, the plan tree), and the move of a plan whose tasks are all
  // finished to its final check.
  Result<void> createPlanTree(const Context& ctx, Tx& x);
  Result<void> Create(const Context& ctx, Tx& x, const std::string& task_id) override;
  Result<void> finishTasks(const Context& ctx, Tx& x);

  // Lane integration into the plan branch: a lane whose re-test runs goes
  // on, else the first queued lane is merged, its git outside the lock under
  // an "integrate" claim.
  Result<void> Integrate(const Context& ctx, Tx& x) override;
  Result<void> integrationVerified(const Context& ctx, Tx& x, const VerifyResult& result);
  // The plan head after the lane's merge and its subject, when the merge
  // read them already (outside the lock).
  struct MergedHead {
    std::string head;
    std::string subject;
  };
  Result<void> integrated(const Context& ctx, Tx& x, const std::string& word,
                          const std::optional<MergedHead>& known = std::nullopt);
  Result<void> prepareIntegrationFix(const Context& ctx, Tx& x);
  Result<void> rollbackIntegration(const Context& ctx, Tx& x);

  // Before each developer run of a pipeline-2 lane: true while a dependency
  // is unfinished; otherwise the plan branch merged in (outside the lock,
  // under a "sync" claim) when it moved. And a lane a follow-up took over,
  // moved to its new task.
  Result<bool> syncLane(const Context& ctx, Tx& x, const contract::Task& task);
  Result<void> adoptLane(const Context& ctx, Tx& x);

  // Reopening a finished task and replanning during work: the replan waits
  // until the lanes drained, then the plan service revises the plan for work.
  Result<void> reopenTask(const Context& ctx, Tx& x, const reports::LeadRoute& route);
  Result<void> replan(const Context& ctx, Tx& x);
  bool replanDrained(const Execution& x) const;
  Result<void> launchReplan(const Context& ctx, Tx& x);

  // One more task on a verified (or blocked) plan not merged yet (takes the
  // lock, and waits for the plan's clean-up to end).
  Result<store::Plan> Followup(const Context& ctx, const std::string& plan_id, const FollowupRequest& req);

  // Trees left behind: the start-up sweep and collection (CollectAtStartup
  // takes the lock, collectEnded works on plans already loaded under it) and
  // the trees of a project being removed (takes the lock).
  Result<void> CollectAtStartup(const Context& ctx);
  void collectEnded(const Context& ctx, Held& held, std::vector<ExecutionPtr> ended);
  void ForgetProject(const std::string& project_id);

 private:
  // The job of an ended plan, marked running; none while one runs.
  std::optional<CleanupJob> cleanupJob(Tx& x);
  // Runs the clean-ups of ended plans, a few at a time, in one background job.
  void sweepTerminal(Held& held, std::vector<CleanupJob> jobs);
  void runCleanup(CleanupJob job);  // without the lock
  CleanupScope planScope(Execution& x) const;
  void markCleaned(Held& held, const std::string& plan_id);
  void killStrays(const Context& ctx, const CleanupScope& scope);
  void removeTrees(const Context& ctx, const std::string& repo, const std::string& project,
                   const std::vector<std::string>& trees);  // without the lock

  Result<void> createTaskTree(const Context& ctx, Tx& x);
  // True while the plan tree's setup runs first.
  Result<bool> setupPlanTree(const Context& ctx, Tx& x);

  Result<void> mergeLane(const Context& ctx, Tx& x);
  // A merge that stopped, already aborted: the unmerged files, or why they or
  // the abort could not be had.
  Result<void> integrationConflict(const Context& ctx, Tx& x, const Error& merge_error, const std::string& unmerged,
                                   const std::optional<Error>& listing, const std::optional<Error>& abort);
  Result<void> integrationGate(const Context& ctx, Tx& x);
  Result<void> integrationFailed(const Context& ctx, Tx& x, const std::string& output_tail);
  Result<store::PlanNote> integrationNote(const Context& ctx, Tx& x,
                                          const std::optional<std::string>& head = std::nullopt);
  Result<void> saveIntegration(const Context& ctx, Tx& x, const store::PlanNote& note);

  Result<store::Plan> reviseForWork(const Context& ctx, Tx& x);
  // The follow-up's parts (mu_ held): its task, its record in the plan (and
  // the blocked task's lane it adopts, whose commits it keeps), the roll-back
  // of an integration left half done, and its hand-off and dispatch.
  Result<contract::Task> followupTask(const Execution& x, const FollowupRequest& req) const;
  void recordFollowup(Tx& x, const std::string& head, contract::Task& task, Checkpoint commands);
  std::vector<std::string> followupLane(Tx& x, contract::Task& task);
  Result<void> rollbackFollowup(const Context& ctx, Tx& x);
  Result<store::Plan> dispatchFollowup(const Context& ctx, Tx& x, const contract::Task& task);

  // Collection: verdicts under the lock, removal without it.
  struct Garbage {
    std::string project;
    std::string repo;
    std::vector<std::string> trees;
  };
  Garbage treeGarbage(const Context& ctx, Held& held, const std::string& project_id, bool startup);
  void removeGarbage(const Context& ctx, const Garbage& g);
  std::map<std::string, std::vector<std::string>> oldBranches(const std::vector<ExecutionPtr>& ended);
  void collectGarbage(const Context& ctx, Held& held, const std::vector<ExecutionPtr>& ended);

  Service& s_;
  environment::Ports ports_;
  // The preparation slot of each project folder: a folder in the set has a
  // Prepare call running. Guarded by prepMu_, never taken with mu_ waited on.
  std::mutex prepMu_;
  std::condition_variable prepCv_;
  std::set<std::string> preparing_;
  std::map<std::string, int> cleaning_;  // plan id -> running clean-up
};

}  // namespace morvalix::work
