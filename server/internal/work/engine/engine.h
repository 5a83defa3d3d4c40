// The work engine: carries every approved plan through its task graph. A plan
// in work is never kept in memory between operations; each operation loads it
// into an Execution, changes it, saves it whole with its checkpoint and then
// publishes its events.
//
// Layout. This folder holds the kernel: the facade below, load, save and the
// events, the lock and its Tx, the claims and the callback gate. Each stage
// of a plan's work has a folder beside it (intake, schedule, lanes, roles,
// lead, finish). The stages' components own their state behind a header of
// their folder (finish/finish.h, intake/intake.h, roles/roles.h,
// lead/lead.h, lanes/lanes.h, schedule/schedule.h). A stage asks another
// through the operations (engine/ops.h), the kernel's own primitives (load,
// save, events, transitions, claims, the table of calls in flight, the
// observation queue, the background group, the project memory lookups of
// memory.cpp) and the helpers of engine/internal.h built on them, reads and
// changes of the plan as loaded that no stage owns (the hand-offs between
// workers among them, handoffs.cpp). The kernel builds the step table the
// intake holds, which sends each resumption, role end, dispatcher pass,
// recovery, runner loss, cancel, runner event and a run's drain to the stage
// that owns it; a stage hands a lane on to another's step through it too
// (runStep), and asks another stage's work done inside its own operation of
// it by name (handOff: the hand-offs each stage's row answers, one owner
// each). No other way is left: what a stage's folder defines of the service
// is the facade's operations and the locked reads tests make.
//
// Locks and threads. One mutex, mu_, serialises all work on plans: HTTP
// handlers, dispatch passes, timer callbacks and observation handlers take it
// before they load a plan. It is not re-entrant; functions that run under it
// call each other directly, and say so by taking a Tx (the plan they work on
// and the proof of the hold) or, without a plan, a Held. When the plan
// service's own lock is needed too, mu_ is taken first. Long steps run outside
// mu_ under an external claim (Tx::outside), which releases and re-takes it;
// so do the memory queries of role starts (Tx::unlocked), which take a few
// hundred milliseconds on a large project. Both reload the plan before they
// return. The service owns two threads,
// both joined by Close(): the dispatcher (a pass per coalesced wake, the
// stall watchdog per tick) and the observation queue's worker (runner events,
// role ends and runner link notices, one at a time, in arrival order), so the
// producers never wait for mu_. The queue, the wake flag and the published
// capacity snapshot have locks or atomics of their own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/context/context.h"
#include "common/contract/envelope.h"
#include "common/contract/payloads.h"
#include "common/contract/plan.h"
#include "common/contract/verify.h"
#include "common/error/error.h"
#include "common/threads/threads.h"
#include "common/time/time.h"
#include "server/internal/plans/errors.h"
#include "server/internal/plans/service.h"
#include "server/internal/runs/records.h"
#include "server/internal/runs/service.h"
#include "server/internal/store/plan_note_types.h"
#include "server/internal/store/plan_thread_types.h"
#include "server/internal/store/plan_types.h"
#include "server/internal/store/settings_types.h"
#include "server/internal/store/team_types.h"
#include "server/internal/store/thread_types.h"
#include "server/internal/work/engine/checkpoint.h"
#include "server/internal/work/engine/clock.h"
#include "server/internal/work/engine/ops.h"
#include "server/internal/work/environment/environment.h"
#include "server/internal/work/errors.h"
#include "server/internal/work/gitops/gitops.h"
#include "server/internal/work/reports/qa.h"
#include "server/internal/work/reports/reports.h"

namespace morvalix::work {

// A step on a plan was accepted while the plan changed meanwhile, or while
// another long step held the same checkpoint. Both wrap plans::ErrPlanState.
inline constexpr Sentinel ErrClaimLostMark{"work claim lost"};
inline constexpr Sentinel ErrClaimBusyMark{"work claim busy"};
// A consult's memory could not be looked up; the asker gets the error.
inline constexpr Sentinel ErrConsultMemoryMark{"consult memory"};
Error errClaimLost();
Error errClaimBusy();

// ---- what the engine consumes ----

class QuotaStore {
 public:
  virtual ~QuotaStore() = default;
  virtual Result<std::vector<store::ProviderQuota>> Quotas(const Context& ctx) = 0;
};

// The record stores.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<store::AgentSettings> AgentSettings(const Context& ctx) = 0;
  virtual Result<store::Attachment> Attachment(const Context& ctx, const std::string& id) = 0;
  virtual Result<store::PlanMessage> CreatePlanMessage(const Context& ctx, const store::PlanMessage& m) = 0;
  virtual Result<void> PatchAutomation(const Context& ctx, const std::string& plan_id,
                                       const store::AutomationPatch& patch) = 0;
  virtual Result<std::vector<store::Plan>> PendingMerges(const Context& ctx) = 0;
  virtual Result<store::Plan> Plan(const Context& ctx, const std::string& plan_id) = 0;
  virtual Result<store::Plan> PlanForWork(const Context& ctx, const std::string& plan_id) = 0;
  virtual Result<std::vector<store::Plan>> PlansIn(const Context& ctx, const std::vector<std::string>& statuses) = 0;
  virtual Result<std::string> ProjectBaseline(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<std::int64_t> ProjectCheckTimeout(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<std::string> ProjectGate(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<std::int64_t> ProjectPosition(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<std::string> ProjectSetup(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<store::ProjectTeam> ProjectTeam(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<void> PutAgentSettings(const Context& ctx, const store::AgentSettings& s) = 0;
  virtual Result<std::vector<store::PlanMessage>> RoutePlanMessage(const Context& ctx,
                                                                   const std::optional<store::PlanMessage>& created,
                                                                   const store::PlanMessage& source) = 0;
  virtual Result<std::string> RunOutcome(const Context& ctx, const std::string& run_id) = 0;
  virtual Result<void> SaveIntegratedTask(const Context& ctx, store::Plan& plan, const store::PlanNote& note) = 0;
  virtual Result<void> SavePlan(const Context& ctx, const store::Plan& plan,
                                const std::optional<store::PlanRevision>& revision) = 0;
  virtual Result<void> SavePlanMessage(const Context& ctx, const store::PlanMessage& m) = 0;
  virtual Result<void> SaveWork(const Context& ctx, store::Plan& plan) = 0;
  virtual Result<store::ThreadTarget> Target(const Context& ctx, const std::string& thread_id) = 0;
  virtual Result<store::TeamTemplate> TeamTemplate(const Context& ctx, const std::string& template_id) = 0;
};

// The run registry.
class Runs {
 public:
  virtual ~Runs() = default;
  virtual runs::Capacity Active() = 0;
  virtual Result<void> Cancel(const Context& ctx, const std::string& run_id) = 0;
  virtual Result<std::vector<contract::TranscriptMessage>> ChatTranscript(const Context& ctx,
                                                                          const std::string& thread_id) = 0;
  virtual Result<void> RecoverInactive(const Context& ctx, const std::string& run_id) = 0;
  virtual Result<std::string> StartRole(const Context& ctx, const runs::RoleStart& start) = 0;
};

// The runner relay: one command frame (JSON with "kind").
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual Result<void> Dispatch(const Context& ctx, std::string_view frame_json) = 0;
};

// The event bus.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual Result<contract::Envelope> Append(const contract::Envelope& e) = 0;
};

class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual Result<void> Respond(const Context& ctx, const std::string& run_id, const std::string& request_id,
                               const std::string& decision) = 0;
};

class Evidence {
 public:
  virtual ~Evidence() = default;
  virtual Result<std::vector<contract::Envelope>> RunEvents(const Context& ctx, const std::string& run_id) = 0;
};

// The clean-up scope of a plan's stray processes.
struct CleanupScope {
  std::string root;
  std::vector<std::string> trees;
  std::vector<std::int64_t> ports;
  std::string plan_id;  // empty: only the ports' listeners are stopped
};

struct Options {
  std::function<Result<void>(const Context&, const CleanupScope&)> KillStrays;
  std::function<bool()> Available;  // unset: a runner counts as available
  std::function<Result<gitops::Prepared>(const Context&, const std::string& dir, const std::string& message)> Prepare;
  std::function<Result<store::PlanWork>(const Context&, const std::string& worktrees_dir, const std::string& source,
                                        const store::Plan&)>
      CreateWorktree;
  std::function<Result<gitops::LaneTree>(const Context&, const std::string& worktrees_dir, const store::Plan&,
                                         const std::string& task_id)>
      CreateLane;
  std::function<Result<gitops::MergeCheck>(const Context&, const std::string& dir, const store::PlanWork&)> CheckMerge;
  std::function<Result<std::string>(const Context&, const std::string& dir, const std::string& branch,
                                    const std::string& message)>
      MergeCheckout;
  std::function<Result<gitops::RecoveredMerge>(const Context&, const std::string& dir, const std::string& branch)>
      RecoverMerge;
  bool Dev = false;
  std::string Docker;
  runs::BrowserSessions* Browser = nullptr;
  work::Permissions* Permissions = nullptr;
  plans::Service* Plans = nullptr;  // required: the embedded plan service
  work::Store* Store = nullptr;     // required
  work::Runs* Runs = nullptr;       // required
  work::Dispatcher* Runner = nullptr;
  work::Publisher* Publisher = nullptr;  // required
  std::function<std::string()> NewID;    // required
  std::string WorktreesDir;
  std::function<Result<void>(const Context&)> CheckNotes;
  plans::RoleMemory* Memory = nullptr;
  QuotaStore* Quotas = nullptr;
  work::Evidence* Evidence = nullptr;
  work::Clock* Clock = nullptr;  // unset: the wall clock
  // How long an agent's ask_teammate call waits for the consult's answer.
  std::chrono::nanoseconds ConsultWait = std::chrono::seconds(300);
};

// ---- an operation's copy of one plan ----

// The result of checks made on a role's work, kept between the steps of one
// role end.
struct RoleCheck {
  gitops::TaskEvidence evidence;
  std::vector<std::string> tests;
  std::optional<Error> err;
};

// One plan in work as loaded for one operation; never kept between
// operations, never shared between two holders of the lock. `c` points at
// the plan checkpoint or at one lane of `pc`.
struct Execution {
  Execution() = default;
  Execution(const Execution&) = delete;
  Execution& operator=(const Execution&) = delete;

  bool recoveringStall = false;
  std::shared_ptr<RoleCheck> roleCheck;
  bool stale = false;
  store::Plan p;
  PlanCheckpoint pc;
  Checkpoint* c = nullptr;
  contract::Plan plan;

  // The run's or verify job's checkpoint becomes current; false when none has it.
  bool selectCall(const std::string& id);
  // The lane of the task, or null.
  Checkpoint* lane(const std::string& task_id);
  // The task's record in the plan's task list, or null.
  store::AgentTask* task(const std::string& task_id);
  // The task of the decoded plan, or null.
  const contract::Task* planTask(const std::string& task_id) const;
  // The plan step (the plan checkpoint's).
  const std::string& step() const { return pc.plan.step; }
  // The plan's team snapshot, decoded once per snapshot text.
  const store::TeamSnapshot& team() const;
  // The write scope of the whole plan: every task's scope for its worker,
  // in plan order, duplicates kept.
  std::vector<std::string> planScope() const;
  // The current checkpoint's untested QA checks, added to the plan's list
  // once each.
  void recordUntested();

 private:
  mutable std::string teamText_;
  mutable std::optional<store::TeamSnapshot> team_;
};
using ExecutionPtr = std::unique_ptr<Execution>;

// After the user agreed to a budget block: the run budget grows by half
// (at least 10) from what was allowed or used, the token budget by half (at
// least 1); other checkpoints blocked on the budget are unblocked and
// returned, for the caller to set waiting for capacity (with the wait's
// time) and save.
std::vector<Checkpoint*> extendBudget(Execution& x);

// The closing summary's instruction text, and its packet of the plan's facts
// (keys in sorted order) with the task list inside it.
std::string closingContract();
std::string closingPacket(const Execution& x);
std::string closingTasks(const Execution& x);

// ---- scheduling ----

// One task offered to the scheduler.
struct Candidate {
  std::string PlanID;
  std::string TaskID;
  std::string WorkerID;
  std::string RepoKey;
  std::string ProjectID;
  std::int64_t Priority = 0;
  int Class = 1;
  std::int64_t Copies = 1;
  timefmt::Time Since{};
  std::vector<std::string> Scope;
  std::vector<std::string> Resources;
  bool Reviewer = false;
  bool Reviewing = false;
  bool ParallelReview = false;
};

struct ScheduledPlan {
  ExecutionPtr x;
  std::int64_t priority = 0;
};
using Scheduled = std::vector<ScheduledPlan>;

// Scheduling order: lanes before new tasks, then priority, since, plan and task.
int lessCandidate(const Candidate& a, const Candidate& b);
// The candidates to start within the free slots, in scheduling order.
std::vector<Candidate> pick(const std::vector<Candidate>& ready, const std::vector<Candidate>& active,
                            std::int64_t free_developers, std::int64_t free_total);
std::string waitReason(const std::vector<Candidate>& active, std::int64_t free_developers, std::int64_t free_total,
                       const Candidate& c);
std::string conflictReason(const Candidate& c, const Candidate& other);
bool conflicts(const Candidate& a, const Candidate& b);
bool scopesOverlap(const std::vector<std::string>& a, const std::vector<std::string>& b);
std::string prefix(std::string_view pattern);
// The candidate's tags: its resources, then the tags its scope brings.
std::vector<std::string> candidateTags(const Candidate& c);

// The growth of a run's token count from a "usage.updated" payload given the
// tokens already counted, or none when the payload does not decode.
std::optional<std::int64_t> usageDelta(std::string_view payload, std::int64_t used);

// The stall watchdog's readings of a plan: since when its quietest active
// run has sent nothing for the stall time (zero when none has), the runs it
// waits on, and whether anything on record explains why nothing runs.
timefmt::Time quietSince(const runs::Capacity& active, const std::string& plan_id, timefmt::Time now);
std::vector<std::string> callIDs(Execution& x);
bool recordedWait(Execution& x);

// The worker of a team snapshot whose id, or else whose role, equals key.
const store::Worker* workerByIDOrRole(const store::TeamSnapshot& team, const std::string& key);
// The first worker whose id or role equals key, in team order.
const store::Worker* workerIDOrRole(const store::TeamSnapshot& team, const std::string& key);

// A user's note to a plan: "auto", "lead", "reviewer" or a worker's id or
// role; the text; attachment ids of the plan's thread.
struct MessageRequest {
  std::string to;
  std::string text;
  std::vector<std::string> attachments;
};

// The answer to a blocked plan: one of the block's options and, for
// "answer", the user's text.
struct Decision {
  std::string option;
  std::string answer;
};

// One command a developer's run really executed, from its stored events.
struct RanCommand {
  std::string command;
  std::optional<std::int64_t> exit_code;
  bool approximate_exit_code = false;
  std::string output_tail;
};
void write_json(json::Writer& w, const RanCommand& c);
// The shell commands of a run's "tool.completed" events, the last 40 in order.
std::vector<RanCommand> ranCommands(const std::vector<contract::Envelope>& events);
// Whether some command that exited 0 contains the claim (white space runs
// made single blanks on both sides).
bool passedRun(const std::string& claim, const std::vector<RanCommand>& ran);
// The developer's tests_run entries claimed with exit code 0 that no ran
// command proves, in report order.
std::vector<std::string> unverifiedClaims(std::string_view dev_report, const std::vector<RanCommand>& ran);
// What a developer's run shows of its own work; `read` is false when there
// is no evidence source, no run id, or the run's events do not read.
struct DevEvidence {
  bool read = false;
  std::vector<RanCommand> ran;
  std::vector<std::string> unverified;
};
// The commands as a packet's "commands_run" list.
json::Ordered ranJSON(const std::vector<RanCommand>& ran);
// A diff as the lead reviews it: its last 60000 bytes, cut forward to a
// character start, with "…" in front when cut.
std::string reviewDiffTail(std::string_view diff);
// Whether any checkpoint of the plan holds a claim, a role run or a verify job.
bool hasCalls(const Execution& x);
// Whether the worker, with its role's defaults, may write on a thread of this
// access: the lower of its permission and the access is above "ask".
bool writesOnThread(const store::Worker& w, std::string_view access);
// Whether the lead's route may reopen the finished task it names: another
// task than the current lane's, done, routed to a developer (or custom
// worker) who may write on a thread of this access.
Result<void> validateReopen(const Execution& x, const std::string& access, const reports::LeadRoute& route);

// The user's request for more work on a finished (or blocked) plan.
struct FollowupRequest {
  std::string to;
  std::vector<std::string> attachments;
  std::string note;
  std::string assignee;
};
// The longest follow-up note, in code points.
inline constexpr std::size_t kMaxFollowupNote = 4000;

// The commit message of the current lane's task: QA's in its task phase,
// else the developer report's, else empty.
std::string taskCommitMessage(const Execution& x);
// The current lane's work record: the plan's, with the lane's own tree,
// git folder and branch when it has them.
store::PlanWork laneWork(const Execution& x);
// The current workers' permission, tools, copies, pause and write scope (and,
// in pipeline 2, hand-off targets) copied into the plan's team snapshot for
// each worker of the same id and role, its hash renewed and the plan's
// validation cleared.
void freezeRolePolicies(store::Plan& p, const std::vector<store::Worker>& current);

// The fixed instruction texts of the pipeline-1 roles and the question
// policy every role run gets appended.
extern const std::string_view kDeveloperContractV3;
extern const std::string_view kDeveloperContractV5;
extern const std::string_view kReviewerContractV4;
extern const std::string_view kQuestionPolicy;
// The fixed instruction texts of pipeline 2's analyst and specialist reviewer.
extern const std::string_view kAnalystContractV1;
extern const std::string_view kSpecialistContractV1;
// SHA-256 of the task's plan-document JSON, in lowercase hex: any change of
// the task changes it, so the analyst sees the task again.
std::string taskFingerprint(const contract::Task& task);
// The diff a specialist is sent: whole up to 60000 bytes, else "…" and its end.
std::string specialistDiff(std::string_view diff);
// The default hand-off limit when the team sets none.
inline constexpr std::int64_t kDefaultHandoffLimit = 40;
// The hand-off allowance after the user let a "handoff_limit" block go on.
std::int64_t extraHandoffs(std::int64_t limit, std::int64_t extra, std::int64_t loop_handoffs);

// The observation queue: a first-in-first-out list of handlers run one at a
// time, in the order pushed, on the queue's own thread. Producers take only
// the short queue lock. After stop() nothing more runs and pushes are dropped.
class ObservationQueue {
 public:
  ObservationQueue();
  ~ObservationQueue();
  ObservationQueue(const ObservationQueue&) = delete;
  ObservationQueue& operator=(const ObservationQueue&) = delete;
  // False when the queue was stopped and the handler dropped.
  bool push(std::function<void()> handler);
  // Drops what is queued, waits for the running handler and ends the worker.
  // Never from a handler.
  void stop();
  // Handlers queued or running.
  std::int64_t pending() const { return pending_.load(); }

 private:
  void run();
  std::atomic<std::int64_t> pending_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> items_;
  bool closed_ = false;
  std::thread worker_;
};

// The answer of a teammate consult, shared by the asking call and the open
// consult: the consult's end fills it once and never waits, so an answer that
// comes after the asker gave up is dropped here.
class ConsultSlot {
 public:
  // Keeps the first result only.
  void put(std::string answer, std::optional<Error> err);
  // The result, or none when ctx ended first.
  std::optional<Result<std::string>> wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool filled_ = false;
  std::string answer_;
  std::optional<Error> err_;
};

// A read-only question of one run to a teammate, open until its run ends.
// Held in memory only, keyed by the consult run's id.
struct ConsultCall {
  std::string planID;
  std::string parentID;  // the asking run
  std::string question;
  std::string from;  // the asker's worker id
  std::string to;    // the asked worker's id
  std::int64_t usage = 0;
  std::int64_t seq = 0;
  std::shared_ptr<ConsultSlot> answer = std::make_shared<ConsultSlot>();
};

// The fixed instructions of a consult run and of the planning Scout.
extern const std::string_view kConsultContractV2;
extern const std::string_view kScoutContractV2;

// The answer of a merge: the stored plan and the warnings its clean-up left.
struct MergeResult {
  store::Plan plan;
  std::vector<std::string> cleanup;
};

// ---- the engine's lock ----

class Service;
class Locked;
class Finish;
class Intake;
class Verifier;
class Consults;
class Lead;
class Lanes;
class Schedule;
class Roles;

// Proof that the engine's lock is held, passed to every step that needs it.
// Only a Locked, the scope that takes the lock, makes one. The lock is given up for a
// while only by a Tx's outside() and unlocked(), and by the kernel's three
// waits that reload on their own (a plan's clean-up, a merge turn, the
// undoing of a failed tree creation).
class Held {
 public:
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  friend class Locked;
  friend class Tx;
  friend class Service;
  Held(Service& s, std::mutex& mu) : svc_(&s), mu_(&mu) {}

  // The lock given up while fn runs; taken back whatever fn does.
  template <class F>
  decltype(auto) away(F&& fn) {
    struct Relock {
      std::mutex* mu;
      ~Relock() { mu->lock(); }
    };
    mu_->unlock();
    Relock relock{mu_};
    return fn();
  }
  // The lock given up while waiting on cv (woken, or after at most d).
  void wait(std::condition_variable& cv, std::chrono::nanoseconds d) {
    std::unique_lock lock(*mu_, std::adopt_lock);
    cv.wait_for(lock, d);
    lock.release();
  }

  Service* svc_;
  std::mutex* mu_;
};

// The engine's lock, held from construction to destruction. Only the
// service makes one.
class Locked {
 public:
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  Held& held() { return held_; }
  operator Held&() { return held_; }

 private:
  friend class Service;
  Locked(Service& s, std::mutex& mu) : lock_(mu), held_(s, mu) {}
  std::lock_guard<std::mutex> lock_;
  Held held_;
};

// One step's work on a plan under the engine's lock: the plan as loaded for
// the operation and the proof that the lock is held. Its members name the
// execution's own, so a step reads `x.p` or `x.c` whether it got a Tx or the
// execution itself. A step gives the lock up only through outside() or
// unlocked(), and both reload the plan before they return.
class Tx {
 public:
  Tx(Held& held, Execution& x)
      : held(held),
        recoveringStall(x.recoveringStall),
        roleCheck(x.roleCheck),
        stale(x.stale),
        p(x.p),
        pc(x.pc),
        c(x.c),
        plan(x.plan),
        x_(&x) {}
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Held& held;
  bool& recoveringStall;
  std::shared_ptr<RoleCheck>& roleCheck;
  bool& stale;
  store::Plan& p;
  PlanCheckpoint& pc;
  Checkpoint*& c;
  contract::Plan& plan;

  operator Execution&() const { return *x_; }

  bool selectCall(const std::string& id) const { return x_->selectCall(id); }
  Checkpoint* lane(const std::string& task_id) const { return x_->lane(task_id); }
  store::AgentTask* task(const std::string& task_id) const { return x_->task(task_id); }
  const contract::Task* planTask(const std::string& task_id) const { return x_->planTask(task_id); }
  const std::string& step() const { return x_->step(); }
  const store::TeamSnapshot& team() const { return x_->team(); }
  std::vector<std::string> planScope() const { return x_->planScope(); }
  void recordUntested() const { x_->recordUntested(); }

  // Runs step outside the lock while the current checkpoint records the
  // claim; the step's result counts only when the plan did not change
  // meanwhile, else the execution goes stale and the claim is lost.
  Result<void> outside(const Context& ctx, ExternalClaim claim, const std::function<Result<void>()>& step);
  // Runs step with the lock given up and no claim, for plans without a
  // checkpoint to hold one or whose checkpoint a running run keeps changing.
  // The plan is then reloaded: when its status or revision changed or
  // `still` refuses the fresh copy, the execution goes stale and the
  // claim-lost error is returned; otherwise it takes the fresh state and the
  // step's result is returned.
  Result<void> unlocked(const std::function<Result<void>()>& step, const std::function<bool(Execution& fresh)>& still);
 private:
  Execution* x_;
};

// ---- the step table ----

// The pipelines a step belongs to.
enum StepPipelines : unsigned { kPipeline1 = 1, kPipeline2 = 2, kBothPipelines = 3 };

using StepFn = Result<void> (*)(Service&, const Context&, Tx&);
using EndFn = Result<void> (*)(Service&, const Context&, Tx&, const runs::RoleEnd&);
// A run of the stage's own ended: true when it was one and the stage took it.
using TakeFn = bool (*)(Service&, const Context&, Tx&, const runs::RoleEnd&);
// The runner went away while it ran the call of this id on the plan.
using LostFn = void (*)(Service&, const Context&, Tx&, const std::string& call_id);
// A cancel's part: the failure returned stops the cancel; the failures of
// calls that could not be stopped are kept and the cancel goes on.
using CancelFn = Result<void> (*)(Service&, const Context&, Tx&, std::optional<Error>& kept);
// A runner event the stage takes: true when it was the stage's. Before the
// plan is looked up, for calls kept outside the checkpoints (Held), or on
// the plan of the run (Tx).
using EventFn = bool (*)(Service&, const Context&, Held&, const contract::Envelope&);
using PlanEventFn = bool (*)(Service&, const Context&, Tx&, const contract::Envelope&);
// After a role run of the plan ended, whichever stage took it; `active` when
// it was a lane's or the triage's run.
using RanFn = void (*)(Service&, const Context&, Tx&, bool active);

// One checkpoint step a stage owns: the pipelines it is the stage's in, the
// way back into it after an interruption, for a role's step the end of the
// role's run there (none: the stage's other ends take it), and for a plan
// step the dispatcher's pass over the plan standing there.
struct StageStep {
  std::string_view step;
  unsigned pipelines = kBothPipelines;
  StepFn resume = nullptr;
  EndFn ended = nullptr;
  StepFn advance = nullptr;
};

// What a stage takes beside its steps. A run's end goes first to the runs
// of the plan's own (the closing summary's, with the plan checkpoint
// current), then to the runs the stages start off the lanes' steps (a plan
// already over, the lead's triage), and only then to the step table.
struct StageOthers {
  // A role run that ended at a lane step no stage names.
  EndFn ended = nullptr;
  TakeFn planRunEnded = nullptr;
  TakeFn runEnded = nullptr;
  // The dispatcher's pass over a plan at a plan step no stage names.
  StepFn advance = nullptr;
  // After a restart: the stage's part of the plan rebuilt from its
  // checkpoints (ports, merges, timers) and its calls found alive or
  // interrupted. The stages recover in the table's order.
  StepFn recover = nullptr;
  LostFn runnerLost = nullptr;
  CancelFn cancel = nullptr;
  // A runner event goes to the stages in the table's order, before the
  // plan's own calls see it, first as it comes and then on its plan.
  EventFn event = nullptr;
  PlanEventFn planEvent = nullptr;
  RanFn runDone = nullptr;
};

// What a stage does for another inside the caller's own operation, between
// the caller's saves and events, where no checkpoint step can carry it: the
// caller asks the kernel for the entry by its name (Service::handOff) with
// the plan it holds, and the owning stage's handler runs there and then,
// with the caller's arguments, and returns its result. Every entry has one
// owner, the stage whose row sets it (handoffOwners checks it).
struct StageHandoffs {
  // ---- the schedule's ----
  // Whether the runner is ready (the lead's slot and triage start nothing
  // before), the pass for runner usage and run-start events (queued behind
  // the events waiting, at most once per kObservedPassInterval), and the
  // start-up retries' claim on a role end before any plan is loaded and on
  // a user's answer (true when they took it).
  bool (*runnerReady)(Service&, Held&) = nullptr;
  void (*wakeObserved)(Service&) = nullptr;
  bool (*startupEnded)(Service&, const runs::RoleEnd&) = nullptr;
  Result<bool> (*resumeStartupDecision)(Service&, const Context&, Tx&, const std::string& option,
                                        const std::string& answer) = nullptr;

  // ---- the lanes' ----
  // The project folder made ready at a plan's start, the trees of lanes a
  // replan dropped, the sweep and collection after recovery.
  Result<void> (*prepareProject)(Service&, const Context&, Tx&, const std::string& folder) = nullptr;
  void (*removeDropped)(Service&, Tx&, const std::vector<Checkpoint>& lanes) = nullptr;
  void (*collectEnded)(Service&, const Context&, Held&, std::vector<ExecutionPtr> ended) = nullptr;
  // The integration a QA delivery or an integrated lane's checks finish,
  // and a failed one's merge undone for its fix round.
  Result<void> (*integrated)(Service&, const Context&, Tx&, const std::string& word) = nullptr;
  Result<void> (*integrationVerified)(Service&, const Context&, Tx&, const VerifyResult& result) = nullptr;
  StepFn prepareIntegrationFix = nullptr;
  // The plan past its tasks once all are finished, the current lane's tree
  // and record dropped, a pipeline-2 lane caught up with the plan branch
  // before its developer runs (true while a dependency is unfinished), the
  // port block lent to a lane's key (without the lock).
  StepFn finishTasks = nullptr;
  StepFn removeLane = nullptr;
  Result<bool> (*syncLane)(Service&, const Context&, Tx&, const contract::Task& task) = nullptr;
  Result<std::int64_t> (*allocatePort)(Service&, const Context&, const std::string& key, std::int64_t preferred,
                                       const CleanupScope& scope) = nullptr;
  // The reopens and replans the lead asks mid-route: a "replan_wait" row
  // that resumed would change what a plain resume at that step does.
  Result<void> (*reopenTask)(Service&, const Context&, Tx&, const reports::LeadRoute& route) = nullptr;
  StepFn replan = nullptr;
  StepFn launchReplan = nullptr;
  // A plan's clean-up where it ends, started in the background unless one
  // runs, and whether one runs now (a merge waits for it).
  void (*cleanupPlan)(Service&, Tx&) = nullptr;
  bool (*cleaning)(Service&, Held&, const std::string& plan_id) = nullptr;

  // ---- the finish's ----
  // The automatic merges due at each pass and after recovery, and a pending
  // checkout fix merged into a new lane.
  Result<void> (*retryMerges)(Service&, const Context&, Held&) = nullptr;
  StepFn prepareCheckoutFix = nullptr;

  // ---- the lead's ----
  // The lead's review of the current lane's delivery, after a developer's
  // or a specialist's run; the lane stands at "checks" meanwhile, so that an
  // interruption checks it again.
  StepFn leadReview = nullptr;
  // The queued notes a role run takes (their texts join its packet's
  // "user_notes"), and their marking once the run started.
  Result<std::vector<store::PlanMessage>> (*roleNotes)(Service&, const Context&, Tx&, runs::RoleStart&) = nullptr;
  Result<void> (*deliverNotes)(Service&, const Context&, Tx&, const std::vector<store::PlanMessage>& notes,
                               const std::string& run_id) = nullptr;
  // The queued notes of workers left with nothing to do, handed to the
  // planning lead once the tasks are done.
  StepFn routeFinishedNotes = nullptr;
  // A follow-up's note checked as for a working plan, and stored once the
  // follow-up is accepted.
  Result<std::optional<store::PlanMessage>> (*followupMessage)(Service&, const Context&, Tx&, const std::string& to,
                                                               const std::vector<std::string>& attachment_ids,
                                                               const std::string& text) = nullptr;
  Result<void> (*queueFollowupMessage)(Service&, const Context&, Tx&,
                                       const std::optional<store::PlanMessage>& note) = nullptr;
  // The triage runs a pass starts, and one found gone interrupted.
  Result<void> (*dispatchTriages)(Service&, const Context&, Held&, Scheduled& plans) = nullptr;
  StepFn interruptTriage = nullptr;
  // A block's option taken as the user's answer (a quota block's retry).
  Result<void> (*resumeDecision)(Service&, const Context&, Tx&, const std::string& option,
                                 const std::string& answer) = nullptr;
  // A consult run's end, before any plan loads: true when it was one.
  bool (*consultRunEnded)(Service&, const Context&, Held&, const runs::RoleEnd&) = nullptr;

  // ---- the roles' ----
  // What the lead's routes start with an argument or at a step no row
  // takes back: QA's delivery committed, the plan delivered with what is
  // done, a plan-level QA's routed failure reopened, a specialist's review
  // of the lane, a reviewer's retry prepared.
  StepFn commitQA = nullptr;
  StepFn deliverDone = nullptr;
  Result<void> (*reopenFinalTask)(Service&, const Context&, Tx&, const reports::QARoute&) = nullptr;
  Result<void> (*specialistReview)(Service&, const Context&, Tx&, const std::string& brief,
                                   const store::Worker& teammate) = nullptr;
  StepFn prepareRetry = nullptr;
  // The tree's setup, which records the step to go on with itself: the
  // current lane's or the plan tree's.
  StepFn setup = nullptr;
  StepFn runPlanSetup = nullptr;
  // An integration's fix round, and QA kept through its rollback.
  Result<void> (*fix)(Service&, const Context&, Tx&, const std::string& feedback) = nullptr;
  StepFn keepIntegrationQA = nullptr;
  // A role run's end taken off the observation queue (takes the lock).
  void (*roleEnded)(Service&, const runs::RoleEnd&) = nullptr;
  // The verifier's jobs the runner took with it.
  void (*verifyRunnerLost)(Service&, Held&) = nullptr;
  // The permission requests already answered, by "<run>\n<request>".
  std::map<std::string, bool>& (*approvals)(Service&, Held&) = nullptr;
};

// Calls f(name, entry of a, entry of b) for every hand-off.
template <class F>
void eachHandoff(StageHandoffs& a, const StageHandoffs& b, F&& f) {
  f("runnerReady", a.runnerReady, b.runnerReady);
  f("wakeObserved", a.wakeObserved, b.wakeObserved);
  f("startupEnded", a.startupEnded, b.startupEnded);
  f("resumeStartupDecision", a.resumeStartupDecision, b.resumeStartupDecision);
  f("prepareProject", a.prepareProject, b.prepareProject);
  f("removeDropped", a.removeDropped, b.removeDropped);
  f("collectEnded", a.collectEnded, b.collectEnded);
  f("integrated", a.integrated, b.integrated);
  f("integrationVerified", a.integrationVerified, b.integrationVerified);
  f("prepareIntegrationFix", a.prepareIntegrationFix, b.prepareIntegrationFix);
  f("finishTasks", a.finishTasks, b.finishTasks);
  f("removeLane", a.removeLane, b.removeLane);
  f("syncLane", a.syncLane, b.syncLane);
  f("allocatePort", a.allocatePort, b.allocatePort);
  f("reopenTask", a.reopenTask, b.reopenTask);
  f("replan", a.replan, b.replan);
  f("launchReplan", a.launchReplan, b.launchReplan);
  f("cleanupPlan", a.cleanupPlan, b.cleanupPlan);
  f("cleaning", a.cleaning, b.cleaning);
  f("retryMerges", a.retryMerges, b.retryMerges);
  f("prepareCheckoutFix", a.prepareCheckoutFix, b.prepareCheckoutFix);
  f("leadReview", a.leadReview, b.leadReview);
  f("roleNotes", a.roleNotes, b.roleNotes);
  f("deliverNotes", a.deliverNotes, b.deliverNotes);
  f("routeFinishedNotes", a.routeFinishedNotes, b.routeFinishedNotes);
  f("followupMessage", a.followupMessage, b.followupMessage);
  f("queueFollowupMessage", a.queueFollowupMessage, b.queueFollowupMessage);
  f("dispatchTriages", a.dispatchTriages, b.dispatchTriages);
  f("interruptTriage", a.interruptTriage, b.interruptTriage);
  f("resumeDecision", a.resumeDecision, b.resumeDecision);
  f("consultRunEnded", a.consultRunEnded, b.consultRunEnded);
  f("commitQA", a.commitQA, b.commitQA);
  f("deliverDone", a.deliverDone, b.deliverDone);
  f("reopenFinalTask", a.reopenFinalTask, b.reopenFinalTask);
  f("specialistReview", a.specialistReview, b.specialistReview);
  f("prepareRetry", a.prepareRetry, b.prepareRetry);
  f("setup", a.setup, b.setup);
  f("runPlanSetup", a.runPlanSetup, b.runPlanSetup);
  f("fix", a.fix, b.fix);
  f("keepIntegrationQA", a.keepIntegrationQA, b.keepIntegrationQA);
  f("roleEnded", a.roleEnded, b.roleEnded);
  f("verifyRunnerLost", a.verifyRunnerLost, b.verifyRunnerLost);
  f("approvals", a.approvals, b.approvals);
}

// A stage as the step table sees it: the steps it owns, what it takes
// beside them and the hand-offs it answers.
class Stage {
 public:
  Stage(Service& s, std::vector<StageStep> steps, StageOthers others = {}, StageHandoffs handoffs = {})
      : s_(s), steps_(std::move(steps)), others_(others), handoffs_(handoffs) {}
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // Whether the stage takes the plan back at the step.
  bool Resumes(const Execution& x, std::string_view step) const;
  // Goes on from the current checkpoint's step, one Resumes took.
  Result<void> Resume(const Context& ctx, Tx& x);
  // Whether a role run that ended at the step is the stage's to handle, by
  // name or, for EndsOthers, as one at a step no stage names.
  bool Ends(const Execution& x, std::string_view step) const;
  bool EndsOthers() const;
  Result<void> Ended(const Context& ctx, Tx& x, const runs::RoleEnd& end);
  // A run of the stage's own that ended, before the lanes' steps see it:
  // true when the stage took it.
  bool PlanRunEnded(const Context& ctx, Tx& x, const runs::RoleEnd& end);
  bool RunEnded(const Context& ctx, Tx& x, const runs::RoleEnd& end);
  // Whether the stage's pass takes the plan at its plan step, by name or,
  // for AdvancesOthers, at a plan step no stage names.
  bool Advances(const Execution& x, std::string_view step) const;
  bool AdvancesOthers() const;
  Result<void> Advance(const Context& ctx, Tx& x);
  // The stage's part of a plan's recovery, of the runner's loss and of a
  // plan's cancel; nothing for a stage without one.
  Result<void> Recover(const Context& ctx, Tx& x);
  void RunnerLost(const Context& ctx, Tx& x, const std::string& call_id);
  Result<void> Cancel(const Context& ctx, Tx& x, std::optional<Error>& kept);
  // A runner event the stage took (false: not the stage's), and the stage's
  // part after any role run's end of the plan.
  bool Event(const Context& ctx, Held& held, const contract::Envelope& e);
  bool PlanEvent(const Context& ctx, Tx& x, const contract::Envelope& e);
  void RunDone(const Context& ctx, Tx& x, bool active);
  const StageHandoffs& handoffs() const { return handoffs_; }

 private:
  // The stage's entry for the step that has the column, or null.
  const StageStep* find(const Execution& x, std::string_view step, auto StageStep::*column) const;

  Service& s_;
  std::vector<StageStep> steps_;
  StageOthers others_;
  StageHandoffs handoffs_;
};

// The hand-offs of the table's stages, each taken from the one stage that
// sets it; `faults` names every entry two stages set or none does.
StageHandoffs handoffOwners(const std::vector<std::unique_ptr<Stage>>& stages, std::vector<std::string>& faults);

// ---- the service ----

class Service {
 public:
  explicit Service(Options o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Marks the service closed, stops the observation queue and the
  // dispatcher and waits for background work. A second call waits for the
  // first to finish.
  void Close();

  // ---- the plan service's operations, reached through the engine ----
  Result<std::vector<store::Plan>> List(const Context& ctx, const std::string& thread_id);
  Result<store::Plan> Create(const Context& ctx, const std::string& thread_id, const plans::CreateRequest& req);
  Result<plans::Sent> SendToAgent(const Context& ctx, const std::string& chat_id, const plans::SendRequest& req);
  Result<void> ApplyBrief(const contract::ServerAgentBriefResult& result);
  Result<store::Plan> EditBrief(const Context& ctx, const std::string& plan_id, std::string_view raw);
  Result<store::Plan> Explore(const Context& ctx, const std::string& plan_id);
  Result<store::Plan> Decisions(const Context& ctx, const std::string& plan_id,
                                const std::vector<plans::Answer>& answers);
  Result<store::Plan> Revise(const Context& ctx, const std::string& plan_id, const std::string& note);
  Result<store::Plan> Cancel(const Context& ctx, const std::string& plan_id);
  // The plan service's lead change, under the engine's lock so that it
  // never interleaves with a pass or an observation.
  Result<store::Plan> ChangeLead(const Context& ctx, const std::string& plan_id, const plans::LeadChange& change);
  void LeadEnded(const runs::RoleEnd& end);

  // ---- merging into the user's checkout ----
  // Whether the verified plan can be merged now; changes nothing in the
  // checkout. One check or merge per repository at a time.
  Result<gitops::MergeCheck> MergeCheck(const Context& ctx, const std::string& plan_id);
  // Merges the verified plan into the checkout (pipeline 2: the automatic
  // merge, which may leave the plan waiting). Refusals are MergeError.
  Result<MergeResult> Merge(const Context& ctx, const std::string& plan_id);

  // ---- role runs and the user's decisions ----
  // Every ended role run no other service claimed: queued on the
  // observation queue, then offered to the plan service's lead handling.
  void RoleEnded(const runs::RoleEnd& end);
  // The user's answer to a blocked plan; "stop" cancels it.
  Result<store::Plan> Decide(const Context& ctx, const std::string& plan_id, const Decision& d);

  // ---- follow-ups ----
  // One more task on a verified (or blocked) plan not merged yet; the plan
  // works again. Refusals are plans::ErrPlanState and plans::ErrInvalid.
  Result<store::Plan> Followup(const Context& ctx, const std::string& plan_id, const FollowupRequest& req);

  // ---- teammate consults ----
  // The operation behind the agent tool "ask_teammate": a read-only consult
  // run of the lead or the analyst, whose answer this waits for (without
  // mu_) up to the consult wait. Refusals carry the code the agent sees.
  Result<std::string> AskTeammate(const Context& ctx, const std::string& to, const std::string& question,
                                  const runs::Scope& caller);

  // ---- the user's notes ----
  // A note to the lead ("lead", "auto"), the reviewer or one worker of the
  // team: stored, then triaged, held for the worker's next run, or handed
  // to the planning lead. A refused note stores and publishes nothing.
  Result<store::PlanMessage> Message(const Context& ctx, const std::string& plan_id, const MessageRequest& req);

  // ---- agent settings, update activity and the work gate ----
  Result<store::AgentSettings> AgentSettings(const Context& ctx);
  // Checks the ranges (plans::ErrInvalid), stores, and runs one dispatch pass
  // so new limits apply within the call.
  Result<void> PutAgentSettings(const Context& ctx, const store::AgentSettings& s);
  std::int64_t UpdateActivity();
  void SetWorkGate(std::string reason);

  // ---- event intake (producers never wait for the engine's lock) ----
  void ObserveAsync(const contract::Envelope& e);
  void RunnerLostAsync();
  void Observe(const contract::Envelope& e);

  // Verifier results from the runner (the runner link's entries).
  // A result applied on a thread the service drains at Close; never blocks.
  void ReceiveVerify(const contract::ServerVerifyResult& result);
  // A result applied now; an error leaves the runner's frame unacknowledged.
  Result<void> ApplyVerify(const contract::ServerVerifyResult& result);

  // ---- dispatcher signals ----
  // A wake that never blocks; any number coalesce into one pass.
  void RunReleased();
  void RunnerReady();
  void RunnerDisconnected();

  // ---- capacity ----
  // The last published snapshot, shared and never changed afterwards.
  Result<std::shared_ptr<const contract::CapacityUpdated>> Capacity(const Context& ctx);

  // ---- start, queue and automation ----
  // A ready plan: its project prepared, queued, and admitted when there is room.
  Result<store::Plan> Start(const Context& ctx, const std::string& plan_id);
  // A queued plan back to "ready".
  Result<store::Plan> Dequeue(const Context& ctx, const std::string& plan_id);
  // The user's change of the plan's relay and approval overrides.
  Result<store::Plan> Automation(const Context& ctx, const std::string& plan_id, const store::AutomationPatch& patch);
  // The plan service's hook for a plan that became ready or brief_ready.
  void Ready(const std::string& plan_id);
  // The plan service's hook for a plan it saved as "failed" or "cancelled":
  // a pipeline-2 plan gets the engine's end state, its clean-up and its
  // closing. Runs on the caller's thread inside the service's callback gate.
  void Terminal(const std::string& plan_id);

  // ---- trees left behind ----
  // At start-up: the clean-up of ended plans whose clean-up was never
  // recorded, then the collection of trees and old branches nobody needs.
  Result<void> CollectAtStartup(const Context& ctx);
  // Once at start, after the run registry knows which runs survived: lost
  // lead runs queued for a restart, every plan's in-memory state rebuilt
  // from its checkpoint, lost runs and verify jobs interrupted, retries
  // re-armed, ended plans swept. A plan that cannot be recovered is logged
  // and the others still are; the failures are returned together.
  Result<void> Recover(const Context& ctx);
  // A project being removed: the trees of its plans finished for good go.
  void ForgetProject(const std::string& project_id);
  // Waits until the background clean-ups started so far have ended (tests).
  void WaitBackground();
  environment::Ports& ports();

  // ---- what the engine holds, each read under the lock it takes ----
  // What the engine did: dispatch passes begun (those that got past the
  // closed check) and stall watchdog passes.
  std::int64_t passes() const;
  std::int64_t watchdogPasses() const;
  bool runnerReady();
  // Whether a role run's end waits on the observation queue (intake).
  bool endingQueued(const std::string& run_id);
  // When the next automatic merge retry is due, if one is armed, and
  // whether a closing's expiry timer is armed (finish).
  std::optional<timefmt::Time> mergeRetryAt();
  bool closingTimerArmed(const std::string& closing_id);
  // Whether nobody holds the engine's lock right now.
  bool lockFree();
  // The candidates of one pass, gathered as the dispatcher gathers them (and
  // their waits recorded as it records them) but none started: the plans in
  // scheduling order, the providers a quota block holds, the tasks active
  // and ready (schedule).
  struct Gathered {
    std::vector<Candidate> active;
    std::vector<Candidate> ready;
  };
  struct Gathering {
    std::vector<std::string> plans;
    std::set<std::string> quotaProviders;
    Gathered candidates;
  };
  Result<Gathering> gathering(const Context& ctx);

  // ---- reached by the engine's tests, until they go through narrow reads ----
  // The tests' way in: holds the engine's lock while it lives and gives
  // steps their Tx.
  class ForTest;
  // The stages' operations (engine/ops.h): what one stage may ask of another.
  LeadOps& lead();
  RolesOps& roles();
  LanesOps& lanes();
  FinishOps& finish();
  ScheduleOps& schedule();
  Result<ExecutionPtr> load(const Context& ctx, const std::string& plan_id);
  Result<void> save(const Context& ctx, Tx& x);
  Result<void> transition(const Context& ctx, Tx& x, std::string_view status);
  Result<void> planStatus(const Context& ctx, Tx& x, std::string_view status);
  void handoff(const Execution& x, const std::string& from, const std::string& to, const std::string& summary);
  // External claims: a Tx's outside() and unlocked() end here.
  Result<void> recoverExternal(const Context& ctx, Tx& x);
  // Resumption of a checkpoint from the step it reached, through the step
  // table (mu_ held): resume() after the claim, setup and conflict checks.
  Result<void> resume(const Context& ctx, Tx& x);
  Result<void> resumeStep(const Context& ctx, Tx& x);
  // A stage hands the current checkpoint on to another stage's step inside
  // its own operation: the step is set and goes to the stage owning it,
  // with no queued integration taken first (the caller's lane is the one
  // moving on, whatever the plan's queue holds).
  Result<void> runStep(const Context& ctx, Tx& x, std::string_view step);
  // Role runs (mu_ held unless said otherwise).
  // A role run's project memory, its query made from the run's task (or
  // the whole plan) under a "memory" claim on the current checkpoint; a
  // claim lost meanwhile (x stale) means the start is dropped.
  Result<void> roleMemory(const Context& ctx, Tx& x, runs::RoleStart& start);
  // Records a run or verify job a stage started for a plan, so its events
  // find the plan (pendingPlan); forget() drops it once it ended. The
  // kernel keeps the table, which every stage that starts a call writes.
  void track(Held& held, const std::string& id, const std::string& plan_id);
  void forget(Held& held, const std::string& id);
  std::optional<std::string> pendingPlan(Held& held, const std::string& id) const;
 private:
  void event(const Execution& x, std::string_view type, std::string payload);
  // "plan.updated" with the plan's status and revision as they stand.
  void planUpdated(const Execution& x);
  void taskEvent(const Execution& x, const store::AgentTask& task);

  // External claims: a Tx's outside() and unlocked() end here.
  Result<void> finishExternal(Tx& x, const Result<void>& step_result);
  static bool sameCheckpoint(const Checkpoint& a, const Checkpoint& b);
  Result<void> recoverClaim(const Context& ctx, Tx& x, Checkpoint& c);
  // True when a claimed step of the plan runs outside the lock right now:
  // the plan's clean-up then runs once the last such step has ended.
  bool deferCleanup(Held& held, const std::string& plan_id);
  // The caller's execution takes the fresh one's state; lane records the
  // caller holds stay where they are, with the fresh content.
  static void adoptState(Execution& x, Execution& fresh);

  // The undoing of a tree creation that failed, which gives the lock up
  // while it removes the tree.
  Result<void> discardCreation(const Context& ctx, Tx& x, const ExternalClaim& claim, const Error& cause);


  // A role run of the plan ended: to the step table.
  Result<void> endedRun(const Context& ctx, Tx& x, const runs::RoleEnd& end);
  // Each stage's part of a plan's recovery, of the runner's loss and of its
  // cancel, in the table's order.
  Result<void> recoverStages(const Context& ctx, Tx& x);
  void stagesRunnerLost(const Context& ctx, Tx& x, const std::string& call_id);
  Result<void> cancelStages(const Context& ctx, Tx& x, std::optional<Error>& kept);

  // The project memory of a run, for any stage (engine/memory.cpp): it
  // reads the plan as loaded and no stage's state. Only a lost claim is
  // returned: a memory failure is logged and the run starts without memory.
  Result<void> leadMemory(const Context& ctx, Tx& x, runs::RoleStart& start);
  Result<runs::MemoryContext> claimedMemory(const Context& ctx, Tx& x, const plans::RoleQuery& q);
  // A role query answered with the lock given up and no claim (a consult's
  // memory, whose caller's run keeps changing its checkpoint); the lookup
  // is dropped when the fresh plan no longer passes `still`.
  Result<runs::MemoryContext> unclaimedMemory(const Context& ctx, Tx& x, const plans::RoleQuery& q,
                                              const std::function<bool(Execution& fresh)>& still);
  // The lead's memory for a lead run the plan service starts for the engine
  // (auto relay, automatic revisions, replans), looked up with mu_ released
  // and handed over in the options.
  Result<void> leadStartMemory(const Context& ctx, Tx& x, plans::RevisionOptions& o);


  // Pipeline 2 (mu_ held; waitCleanup gives it up while it waits).
  Result<void> waitCleanup(const Context& ctx, Held& held, const std::string& plan_id);



  const Options& options() const { return opts_; }

  friend class Tx;
  // The stages work under the kernel's lock and through its primitives.
  friend class Finish;
  friend class Intake;
  friend class Verifier;
  friend class Consults;
  friend class Lead;
  friend class Lanes;
  friend class Schedule;
  friend class Roles;
  // The engine's lock, held until the Locked goes.
  Locked hold() { return Locked(*this, mu_); }
  Result<void> outside(const Context& ctx, Tx& x, ExternalClaim claim, const std::function<Result<void>()>& step);
  Result<void> unlocked(Tx& x, const std::function<Result<void>()>& step,
                        const std::function<bool(Execution& fresh)>& still);
  // The lock given up on cv while `busy` holds (woken, or after each poll),
  // the plan reloaded after every wait; the lane that was current stays so
  // when it is still there, else the plan's checkpoint.
  Result<void> waitWhile(const Context& ctx, Tx& x, std::condition_variable& cv, std::chrono::nanoseconds poll,
                         const std::function<bool()>& busy);
  // Takes the lock and waits on cv while `busy` holds; false when the
  // service closed or ctx ended first.
  bool lockedWait(const Context& ctx, std::condition_variable& cv, std::chrono::nanoseconds poll,
                  const std::function<bool(Held&)>& busy);

  // The dispatcher's pass over one plan (intake).
  Result<void> advancePlan(const Context& ctx, Tx& x);
  // Runs fn on a thread of the background group, which Close waits for.
  void background(std::function<void()> fn);

  // The steps each stage owns, for the intake's step table, which the
  // kernel builds in the table's order, and the hand-offs they answer.
  std::vector<std::unique_ptr<Stage>> stageTable();
 public:
  // A stage's work done for another inside the caller's operation: the
  // entry's owner runs it now, with these arguments.
  template <class Fn, class... Args>
  decltype(auto) handOff(Fn StageHandoffs::*entry, Args&&... args) {
    return (handoffs_.*entry)(*this, std::forward<Args>(args)...);
  }

 private:
  // Declared before intake_: stageTable() fills it while intake_ is built,
  // and a member initialised after that would reset every entry to null.
  StageHandoffs handoffs_;

  timefmt::Time now();
  std::string nowText();
  // What the record stores and the run registry say, for any stage: the
  // gate and setup commands of the plan's project as a fresh checkpoint's,
  // and whether the registry still runs the run.
  Result<void> readCommands(const Context& ctx, Tx& x, Checkpoint& out);
  bool resumedRun(const std::string& run_id);

  Options opts_;
  std::unique_ptr<Clock> ownClock_;

  // Each stage's state. Locked by mu_ unless a member says otherwise.

  // The dispatcher, its passes and waits, admission, retries and capacity.
  std::unique_ptr<Schedule> schedule_;

  // Trees, lanes, ports, their clean-up and the background group.
  std::unique_ptr<Lanes> lanes_;

  // Role runs, their verifier jobs and the permission answers given.
  std::unique_ptr<Roles> roles_;

  // The lead: blocks, decisions, the lead slot, notes and consults.
  std::unique_ptr<Lead> lead_;

  // Merges and the closing summary.
  std::unique_ptr<Finish> finish_;

  // The step table and the role ends waiting on the observation queue.
  std::unique_ptr<Intake> intake_;
  // Runner events, role ends and runner link notices, handled one at a time
  // on the queue's own thread; Close stops it before the dispatcher, since
  // its handlers may still wake it. Any stage queues a handler behind them
  // (enqueue; false once the queue stopped).
  std::unique_ptr<ObservationQueue> queue_;
  bool enqueue(std::function<void()> handler);

  bool closed_ = false;
  std::mutex mu_;
  // How often outside() or unlocked() gave mu_ up (mu_).
  std::uint64_t unlocks_ = 0;
  // Plan id -> its claimed steps running outside mu_ right now, and the
  // plans whose clean-up waits for them (mu_).
  std::map<std::string, int> claimsRunning_;
  // Run or verify job id -> the plan it belongs to, for every run and job
  // a stage started and has not seen end yet (mu_).
  std::map<std::string, std::string> calls_;
  std::set<std::string> cleanupDeferred_;

  // Timer functions and hooks from other services' threads enter here
  // before they touch the service; Close shuts it and waits for those
  // inside, so none runs past Close. Shared with the callbacks, so a late
  // one finds it shut without reaching a service already gone.
  class CallbackGate {
   public:
    bool enter();
    void leave();
    void close();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::int64_t inside_ = 0;
    bool closed_ = false;
  };
  std::shared_ptr<CallbackGate> callbacks_ = std::make_shared<CallbackGate>();

  std::once_flag closeOnce_;
  std::thread dispatcher_;
  // The background group: slow clean-ups and whatever else a stage leaves
  // to run without the lock. Last, so that its threads are joined before
  // the members they use go.
  threads::ThreadSet background_;
};

// Holds the engine's lock from construction to destruction and hands out a
// step's Tx, for tests that drive one step by hand; a test that can reach
// its case through the public operations goes through them. It is left for:
// - the kernel's own rules, which no operation isolates: load's refusals,
//   a stale save, transitions, claims run through Tx::outside with a cancel
//   inside them (the lost-claim cases), the recovery of a claim found after
//   a restart (engine/service_test);
// - a stage's step given a checkpoint the dispatcher would not hand it as it
//   stands, or at one moment of its own (a role start whose memory answer
//   comes after a cancel, a merge, an integration, an admission, a block,
//   a routing packet, a blocked or drained plan's closing), through the
//   fixtures' onLane and the stages' tests;
// - one watchdog pass run to its end on the test's thread at the time the
//   test set, read before the next tick (schedule/watchdog_test);
// - the step table's rows checked with a Tx of a bare execution
//   (intake/steps_test), and the benchmarks' lock holds.
class Service::ForTest {
 public:
  explicit ForTest(Service& s) : lock_(s, s.mu_) {}
  Held& held() { return lock_.held(); }
  operator Held&() { return lock_.held(); }
  // A step's Tx on x, kept while the ForTest lives.
  Tx& tx(Execution& x) { return *txs_.emplace_back(std::make_unique<Tx>(lock_.held(), x)); }
  // A stage's component, for that stage's own tests (which include its
  // header); the lock is not taken for it. The other stages' tests go
  // through the operations.
  static Schedule& schedule(Service& s) { return *s.schedule_; }
  static Lanes& lanes(Service& s) { return *s.lanes_; }
  static Lead& lead(Service& s) { return *s.lead_; }
  static Roles& roles(Service& s) { return *s.roles_; }
  static Finish& finish(Service& s) { return *s.finish_; }
  static Intake& intake(Service& s) { return *s.intake_; }

 private:
  Locked lock_;
  std::vector<std::unique_ptr<Tx>> txs_;
};

}  // namespace morvalix::work
