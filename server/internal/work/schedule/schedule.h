// The schedule stage: the dispatcher and its passes, the candidates, their
// pick and their waits, the published capacity, a plan's start, admission
// and queue, the automation overrides, the quota and start-up retries, the
// stall watchdog, and a restart's recovery, which hands each plan to every
// stage's Recover in turn.
//
// Its state is guarded by the engine's lock unless a member says otherwise:
// the dispatcher's signals have dmu_, the published snapshot a lock of its
// own, the pass counters and the ready flag are atomics. The dispatcher's
// thread is the kernel's; it runs runDispatcher.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/work/engine/engine.h"

namespace morvalix::work {

// The armed retry of one quota block or start-up retry.
struct QuotaTimer {
  std::unique_ptr<Timer> timer;
  timefmt::Time at;
  std::uint64_t id = 0;
};

class Schedule final : public ScheduleOps {
 public:
  explicit Schedule(Service& s) : s_(s) {}
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  using Gathered = Service::Gathered;
  using Gathering = Service::Gathering;

  // The stage's steps for the intake's step table: a plan's tasks laid out,
  // its admission, the retries armed again at recovery, and the hand-offs
  // the other stages ask.
  std::unique_ptr<Stage> stage();

  // ---- the dispatcher (its thread is the kernel's) ----
  void runDispatcher();
  // A pass that never blocks; any number coalesce into one.
  void Wake() override;
  Result<void> Wake(const Context& ctx, Held& held) override { return dispatch(ctx, held); }
  // A pass for runner usage and run-start events: queued behind the events
  // already waiting, and started at most once per kObservedPassInterval.
  void wakeObserved();
  void RunReleased();
  void RunnerReady();
  void RunnerDisconnected();
  // The timers stopped, under the lock (Close), and the dispatcher told to
  // end, without it.
  void Close(Held& held);
  void StopDispatcher();
  // Dispatch passes begun and stall watchdog passes.
  std::int64_t passes() const { return passes_.load(); }
  std::int64_t watchdogPasses() const { return watchdogPasses_.load(); }

  // ---- the pass (mu_ held) ----
  Result<void> dispatch(const Context& ctx, Held& held);
  Result<Scheduled> scheduled(const Context& ctx, Held& held);
  Result<Gathering> gathering(const Context& ctx);
  std::pair<std::string, bool> candidateState(const Execution& x, const std::string& task_id,
                                              const std::map<std::string, bool>& done) const;
  // A checkpoint's wait set or, for an empty reason, cleared; the caller
  // saves.
  void SetWaiting(Tx& x, Checkpoint& c, const std::string& reason) override;

  bool runnerReady(Held&) const { return runnerReady_; }
  // The work gate's reason; true when the change opened it.
  bool setWorkGate(Held&, std::string reason);

  // ---- capacity ----
  Result<std::shared_ptr<const contract::CapacityUpdated>> Capacity(const Context& ctx);

  // ---- start, queue and automation ----
  Result<store::Plan> Start(const Context& ctx, const std::string& plan_id);
  Result<store::Plan> Dequeue(const Context& ctx, const std::string& plan_id);
  Result<store::Plan> Automation(const Context& ctx, const std::string& plan_id, const store::AutomationPatch& patch);
  void Ready(const std::string& plan_id);
  Result<store::Plan> Revise(const Context& ctx, const std::string& plan_id, const std::string& note);
  Result<store::Plan> Cancel(const Context& ctx, const std::string& plan_id);
  Result<void> admitQueued(const Context& ctx, Held& held, Scheduled& plans);
  Result<void> admit(const Context& ctx, Tx& x);
  bool autoApprove(const Context& ctx, Held& held, const contract::Envelope& e);

  // ---- quota and start-up retries ----
  void rearmRetryTimers(const Tx& x);
  void observeQuota(const contract::Envelope& e);
  bool startupEnded(const runs::RoleEnd& end);
  Result<bool> resumeStartupDecision(const Context& ctx, Tx& x, const std::string& option,
                                     const std::string& answer);

  // ---- the stall watchdog (mu_ held) ----
  Result<void> watchdog(const Context& ctx, Held& held);

  // ---- recovery ----
  Result<void> Recover(const Context& ctx);
  Result<void> restartPlan(const Context& ctx, Tx& x);
  // The runner is gone for good (on the observation queue).
  void runnerLost();

 private:
  void dispatchPass();
  void observedDue();
  void armTick();  // dmu_ held
  void watchdog();

  // Start, admission and queue (mu_ held).
  Result<store::Plan> start(const Context& ctx, Tx& x);
  struct AdmissionUsage {
    std::set<std::string> projects;
    std::set<std::string> repos;
    std::int64_t workspaces = 0;
  };
  AdmissionUsage admissionUsage(Scheduled& plans) const;
  bool holdsWorkspace(const Execution& x) const;
  std::vector<Checkpoint> prepareTasks(Tx& x);
  Result<void> dequeue(const Context& ctx, Tx& x);

  // Quota retries (mu_ held): the reset time of each provider's fullest
  // window, and the automatic retry of quota blocks a minute after it.
  Result<void> recoverQuotaRetries(const Context& ctx, Tx& x);
  void retryQuota(const std::string& plan_id, const std::string& task_id, std::uint64_t id);

  // Automation (mu_ held).
  Result<store::Plan> relayPlan(const Context& ctx, Tx& x);
  Result<void> relayWaiting(const Context& ctx, Held& held);
  Result<void> resumeAutoRelay(const Context& ctx, Held& held);

  // Dispatch stages (mu_ held).
  Result<Scheduled> dispatchTasks(const Context& ctx, Held& held, Scheduled plans);
  Result<void> advancePlans(const Context& ctx, Held& held, Scheduled& plans);
  Result<void> dispatchCandidate(const Context& ctx, Held& held, const Candidate& cand);
  Candidate taskCandidate(const ScheduledPlan& sp, const store::AgentTask& task) const;

  // Scheduling (mu_ held).
  Gathered candidates(const Context& ctx, Held& held, Scheduled& plans);
  std::set<std::string> quotaProviders(Scheduled& plans) const;
  bool candidateStillReady(const Execution& x, const std::string& task_id) const;
  Result<void> waitCandidates(const Context& ctx, Held& held, const std::vector<Candidate>& ready,
                              const std::vector<Candidate>& picked, std::vector<Candidate> active,
                              std::int64_t free_developers, std::int64_t free_total);
  std::pair<std::string, bool> candidateWait(const Execution& x, const std::map<std::string, bool>& done,
                                             const std::set<std::string>& blocked, const Candidate& c) const;
  void planCandidates(const Context& ctx, Held& held, ScheduledPlan& sp, const std::set<std::string>& blocked,
                      Gathered& out);

  // Capacity builders (mu_ held).
  Result<void> emitCapacityFrom(const Context& ctx, Held& held, Scheduled* plans);
  Result<contract::CapacityUpdated> capacityFrom(const Context& ctx, Held& held, Scheduled* plans);
  Result<std::vector<contract::CapacityRole>> capacityActive(const Context& ctx, Held& held, Scheduled& plans,
                                                             const runs::Capacity& running);
  contract::CapacityRole capacityRole(const Execution& x, const runs::ActiveRole& run) const;
  std::vector<contract::CapacityRole> capacityServerWork(Execution& x) const;
  std::vector<contract::CapacityWait> capacityWaits(Execution& x, Scheduled& plans) const;
  contract::CapacityWait capacityPlanWait(const Execution& x, Scheduled& plans) const;
  contract::CapacityWait capacityWait(const Execution& x, const std::string& task_id, const std::string& reason) const;
  std::string capacityWaitDetail(const Execution& x, const std::string& reason, Scheduled& plans,
                                 const Candidate& c) const;
  std::string dependencyDetail(const Execution& x, const std::string& task_id) const;
  std::string capacityConflictDetail(const std::string& reason, Scheduled& plans, const Candidate& c) const;
  Result<void> accountResets(const Context& ctx, Held& held, contract::CapacityUpdated& snap);

  // Start-up retries (mu_ held unless said otherwise). The retry key of a
  // run, its checkpoint made current; empty when the plan does not know the run.
  std::string startupKey(Tx& x, const std::string& run_id);
  void selectStartup(Tx& x, const std::string& key);
  Result<void> queueStartup(const Context& ctx, Tx& x, const std::string& key, const runs::RoleEnd& end);
  Result<void> blockStartup(const Context& ctx, Tx& x, const std::string& key);
  Result<void> clearStartup(const Context& ctx, Tx& x, const std::string& key);
  Result<void> retryStartup(const Context& ctx, Tx& x, const std::string& key);
  void syncStartupTimers(const Tx& x);
  Result<void> recoverStartups(const Context& ctx, Tx& x);
  Result<void> restoreStartupRetries(const Context& ctx, Held& held);
  // Whether the run is one the plan waits to see end through the registry.
  bool awaitStartupDisconnect(Tx& x, const std::string& id);
  void startupTimer(const std::string& plan_id, const std::string& key, std::uint64_t id);

  // The stall watchdog (mu_ held).
  struct StalledCall {
    std::string id;
    std::string outcome;
  };
  struct Orphans {
    std::vector<StalledCall> calls;
    bool busy = false;
  };
  Result<void> watchPlan(const Context& ctx, Tx& x);
  Result<Orphans> orphanedCalls(const Context& ctx, Tx& x, const runs::Capacity& active);
  Result<void> recoverStall(const Context& ctx, Tx& x, const std::vector<StalledCall>& calls);
  Result<void> releaseStalledCall(const Context& ctx, Tx& x, const std::string& id, const std::string& outcome,
                                  bool exhausted);
  bool queueStalledStartup(Tx& x, const std::string& id, bool exhausted, timefmt::Time at);

  // Recovery (mu_ held unless said otherwise). Every exploring or
  // validating plan's lost lead run; a plan that fails is logged and the
  // others go on, the failures come back joined.
  Result<void> recoverLeads(const Context& ctx, Held& held);
  Result<void> recoverLead(const Context& ctx, Held& held, const std::string& plan_id);
  Result<void> recoverWork(const Context& ctx, Tx& x);

  Service& s_;

  std::string workBlocked_;
  // (plan id, task id; "" for the plan) -> the armed quota retry.
  std::map<std::pair<std::string, std::string>, QuotaTimer> quotaTimers_;
  std::uint64_t quotaTimerSeq_ = 0;
  // (plan id, retry key) -> the armed start-up retry; derived from the
  // checkpoints after every save like the quota timers.
  std::map<std::pair<std::string, std::string>, QuotaTimer> startupTimers_;
  bool dispatching_ = false;
  bool dispatchAgain_ = false;
  std::string capacitySummary_;
  bool runnerReady_ = false;

  std::atomic<bool> readyPending_{false};
  // Read without the engine's lock. Not std::atomic<std::shared_ptr>:
  // libstdc++ 12 ends its load with a relaxed unlock, so a later store's
  // write is not ordered after the load's read (ThreadSanitizer sees it).
  struct {
    std::shared_ptr<const contract::CapacityUpdated> load() const {
      std::lock_guard lock(mu);
      return snap;
    }
    void store(std::shared_ptr<const contract::CapacityUpdated> next) {
      std::lock_guard lock(mu);
      snap = std::move(next);
    }
    mutable std::mutex mu;
    std::shared_ptr<const contract::CapacityUpdated> snap;
  } capacitySnapshot_;
  std::atomic<std::int64_t> passes_{0};
  std::atomic<std::int64_t> watchdogPasses_{0};

  // The dispatcher's signals, guarded by dmu_.
  std::mutex dmu_;
  std::condition_variable dcv_;
  bool wakePending_ = false;
  bool tickPending_ = false;
  bool dispatchStop_ = false;
  std::unique_ptr<Timer> tick_;
  // The pass runner events asked for (dmu_): whether its handler waits on
  // the observation queue, whether its timer runs, and when the last one
  // was woken.
  bool observedQueued_ = false;
  bool observedArmed_ = false;
  std::unique_ptr<Timer> observedTimer_;
  timefmt::Time observedLast_{};
};

}  // namespace morvalix::work
