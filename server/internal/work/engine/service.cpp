// The service object, its clock, its construction and shutdown, the
// execution and the primitives every other part of the engine uses: load,
// save, event, taskEvent, transition, planStatus and handoff; the agent
// settings, the update activity and the work gate.
#include "server/internal/work/engine/engine.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <queue>
#include <set>

#include "common/contract/payloads.h"
#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "common/threads/threads.h"
#include "server/internal/store/errors.h"
#include "server/internal/work/environment/environment.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/settings.h"
#include "server/internal/work/finish/finish.h"
#include "server/internal/work/intake/intake.h"
#include "server/internal/work/lanes/lanes.h"
#include "server/internal/work/lead/lead.h"
#include "server/internal/work/schedule/schedule.h"
#include "server/internal/work/secrets/secrets.h"
#include "server/internal/work/roles/roles.h"

namespace morvalix::work {

// Both claim errors wrap plans::ErrPlanState, so a caller that knows only that error still
// recognises them. The extra mark lets the engine tell a lost claim from a busy one.
Error errClaimLost() { return Error(plans::ErrPlanState).wrap("work claim lost").also(ErrClaimLostMark); }
Error errClaimBusy() { return Error(plans::ErrPlanState).wrap("work claim busy").also(ErrClaimBusyMark); }

// ---- helpers ----

namespace {

// The order in which setEvidenceValue writes the known keys. The size is part of the type: a
// twentieth name needs the number raised, and removing a name without lowering it leaves an empty
// one at the end.
constexpr std::array<std::string_view, 19> kEvidenceKeys{
    "dev_run_id", "lead_route", "qa",    "manual_accepted_by_user", "outcome_detail", "screenshots", "baseline",
    "gate_baseline", "integration", "integration_step", "base_moved", "waiting", "scope", "gate", "tests", "review",
    "commit", "blocked_reason", "detail"};

}  // namespace

// An empty value is passed on as null, which setEvidenceValue takes as removal: setting "waiting"
// to "" on {"waiting":"x"} gives an empty object.
std::string setEvidence(std::string_view evidence_json, std::string_view key, std::string_view value) {
  return setEvidenceValue(evidence_json, key, value.empty() ? json::Ordered() : json::Ordered(std::string(value)));
}

// Changes one key and rewrites the whole object. Evidence that is empty, malformed or not an
// object is replaced by a new object holding just this key, so the call cannot fail.
std::string setEvidenceValue(std::string_view evidence_json, std::string_view key, const json::Ordered& value) {
  json::Ordered v = json::Ordered::object();
  if (!evidence_json.empty()) {
    if (auto parsed = jsonread::parse(evidence_json); parsed && parsed->is_object()) v = std::move(*parsed);
  }
  // Only null and an empty array remove the key. An empty string, an empty object or false given
  // here directly is stored as a value.
  if (value.is_null() || (value.is_array() && value.empty())) {
    v.erase(std::string(key));
  } else {
    v[std::string(key)] = value;
  }
  // Known keys come first in table order, whatever order they were set in. Setting "gate" on
  // {"zeta":1,"qa":"ok"} therefore yields qa, gate, zeta.
  json::Ordered out = json::Ordered::object();
  for (auto k : kEvidenceKeys) {
    if (auto it = v.find(std::string(k)); it != v.end()) out[std::string(k)] = *it;
  }
  // Keys outside the table are kept after the known ones, so a new evidence key is not lost before
  // it gets a place in the table.
  for (auto& [k, val] : v.items()) {
    if (!out.contains(k)) out[k] = val;
  }
  return json::encode(out);
}

// An absent key, a value that is not a string and malformed evidence all read as empty text; a
// caller cannot tell these cases apart.
std::string evidenceText(std::string_view evidence_json, std::string_view key) {
  if (evidence_json.empty()) return {};
  auto v = jsonread::parse(evidence_json);
  if (!v || !v->is_object()) return {};
  auto it = v->find(std::string(key));
  if (it == v->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A snapshot that does not decode gives the same default team as an empty one, with no error
// reported.
store::TeamSnapshot teamOf(std::string_view snapshot_json) {
  if (snapshot_json.empty()) return {};
  auto s = plans::decodeSnapshot(snapshot_json);
  return s ? std::move(*s) : store::TeamSnapshot{};
}

// Unreadable text gives the default time, just as empty text does, so callers need to check only
// for that one value.
timefmt::Time parseTime(std::string_view text) {
  if (text.empty()) return timefmt::Time{};
  auto t = timefmt::parse_rfc3339(text);
  return t ? *t : timefmt::Time{};
}

std::string timeText(timefmt::Time t) { return timefmt::rfc3339_nano(t); }

// ---- wall clock ----

namespace {

// One thread runs the timer functions one after another, so a slow function delays those due after
// it. The heap orders the deadlines and the map holds the functions; an id missing from the map
// marks a stopped timer whose heap entry has still to come up.
class WallTimers final : public Clock {
 public:
  WallTimers() : thread_([this] { loop(); }) {}
  // Functions not yet started are dropped and a running one is waited for. The clock must not be
  // destroyed from inside a timer function, as the thread would then join itself.
  ~WallTimers() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // The deadline is counted on the steady clock, so setting the system time does not move it. A
  // zero or negative delay is due at once but still runs on the timer thread, never inside this
  // call.
  std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) override {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = ++next_;
      due_.emplace(std::chrono::steady_clock::now() + d, id);
      fns_.emplace(id, std::move(fn));
    }
    // The new timer may be due before the one the loop is sleeping for, so the loop has to wake
    // and look at the top again.
    cv_.notify_all();
    return std::make_unique<Handle>(this, id);
  }

  timefmt::Time Now() override { return timefmt::now(); }

 private:
  class Handle final : public Timer {
   public:
    Handle(WallTimers* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    // True means the function will not run. False means it has already been taken for running or
    // was stopped before; Stop does not wait for a function in progress. The handle points back at
    // the clock and must not be used after it is gone.
    bool Stop() override {
      std::lock_guard lock(owner_->mu_);
      return owner_->fns_.erase(id_) > 0;
    }

   private:
    WallTimers* owner_;
    std::uint64_t id_;
  };

  void loop() {
    threads::name_this_thread("work-timers");
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // The top is copied, not popped, because after a wait another timer may have become the
      // earliest, or the clock may be stopping. Each wait therefore goes back to the loop's head
      // and reads everything again.
      auto [at, id] = due_.top();
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      due_.pop();
      auto it = fns_.find(id);
      if (it == fns_.end()) continue;  // stopped
      // The function leaves the map before the lock is released, so from here on Stop returns
      // false.
      auto fn = std::move(it->second);
      fns_.erase(it);
      // AfterFunc and Stop take this same mutex, so a timer function that sets or stops a timer
      // would deadlock if it ran under the lock.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  using Due = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;
  std::mutex mu_;
  std::condition_variable cv_;
  // std::greater puts the earliest deadline on top, where the default order would put the latest.
  // Equal deadlines fall back to the id, so they run in the order they were set.
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  std::map<std::uint64_t, std::function<void()>> fns_;
  std::uint64_t next_ = 0;
  bool stopping_ = false;
  // Declared last so that the mutex, heap and map exist before the thread starts using them.
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Clock> WallClock() { return std::make_unique<WallTimers>(); }

// ---- execution ----

bool Execution::selectCall(const std::string& id) {
  // An idle checkpoint has empty call ids, so an empty id would match it and select the wrong one.
  // When nothing matches, c stays as it was.
  if (id.empty()) return false;
  for (Checkpoint* cp : checkpoints(pc)) {
    if (cp->run_id == id || cp->verify_id == id) {
      c = cp;
      return true;
    }
  }
  return false;
}

Checkpoint* Execution::lane(const std::string& task_id) {
  // A lookup with find, not [], so that asking for a task without a lane does not create one.
  auto it = pc.lanes.find(task_id);
  return it == pc.lanes.end() ? nullptr : &it->second;
}

// The pointer goes into p.tasks and must be looked up again after anything that may replace the
// list.
store::AgentTask* Execution::task(const std::string& task_id) {
  if (!p.tasks) return nullptr;
  for (auto& t : *p.tasks) {
    if (t.task_id == task_id) return &t;
  }
  return nullptr;
}

// Searches the plan document, while task() searches the stored tasks. A task can be in one and not
// the other, so transition and markWaiting check both.
const contract::Task* Execution::planTask(const std::string& task_id) const {
  for (const auto& t : plan.tasks) {
    if (t.id == task_id) return &t;
  }
  return nullptr;
}

// The decoded team is kept with the text it came from and decoded again only when p.team_snapshot
// differs. A reference from an earlier call shows the new team after that, so do not hold it
// across a change of the snapshot.
const store::TeamSnapshot& Execution::team() const {
  if (!team_ || teamText_ != p.team_snapshot) {
    team_ = teamOf(p.team_snapshot);
    teamText_ = p.team_snapshot;
  }
  return *team_;
}

// ---- observation queue ----

ObservationQueue::ObservationQueue() : worker_([this] { run(); }) {}

// A second stop is harmless: after the first join the worker is no longer joinable.
ObservationQueue::~ObservationQueue() { stop(); }

// False means the queue is closed and the handler will not run. The count goes up under the lock,
// before the worker can take the item, so pending() never misses a handler already accepted.
bool ObservationQueue::push(std::function<void()> handler) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    pending_.fetch_add(1);
    items_.push_back(std::move(handler));
  }
  cv_.notify_one();
  return true;
}

// Handlers still waiting are discarded; one already running is finished and waited for, unless
// stop is called from that handler, where a join would wait for itself.
void ObservationQueue::stop() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
  }
  cv_.notify_all();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void ObservationQueue::run() {
  threads::name_this_thread("work-observe");
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    // Closing is checked before the items, so no further handler starts once stop has set the
    // flag.
    if (closed_) return;
    auto handler = std::move(items_.front());
    items_.pop_front();
    // Handlers run unlocked, so they may push more work. The count drops only after the handler
    // returns, so a running handler still counts as pending.
    lock.unlock();
    handler();
    pending_.fetch_sub(1);
    lock.lock();
  }
}

// ---- the step table's ways in ----
// A plan resumed, advanced, recovered, lost by the runner or cancelled, or a
// role run of it ended, goes to the stage owning its step (the intake holds
// the table).
Result<void> Service::resume(const Context& ctx, Tx& x) { return intake_->resume(ctx, x); }
Result<void> Service::resumeStep(const Context& ctx, Tx& x) { return intake_->resumeStep(ctx, x); }
Result<void> Service::runStep(const Context& ctx, Tx& x, std::string_view step) {
  // The intake is given no step of its own, only x, so the step must be on the current checkpoint
  // before the call. It is not saved here.
  x.c->step = step;
  return intake_->runStep(ctx, x);
}
Result<void> Service::endedRun(const Context& ctx, Tx& x, const runs::RoleEnd& end) {
  return intake_->runEnded(ctx, x, end);
}
Result<void> Service::advancePlan(const Context& ctx, Tx& x) { return intake_->advance(ctx, x); }
Result<void> Service::recoverStages(const Context& ctx, Tx& x) { return intake_->recover(ctx, x); }
void Service::stagesRunnerLost(const Context& ctx, Tx& x, const std::string& call_id) {
  intake_->runnerLost(ctx, x, call_id);
}
Result<void> Service::cancelStages(const Context& ctx, Tx& x, std::optional<Error>& kept) {
  return intake_->cancel(ctx, x, kept);
}

// ---- construction and shutdown ----

std::vector<std::unique_ptr<Stage>> Service::stageTable() {
  // No two stages name the same step of a pipeline, so the order counts only
  // for what every stage may take: the finish takes a plan already over
  // before the lead looks for its triage; a recovery restores the lanes'
  // ports and the finish's merges before the calls are taken back, and the
  // schedule's timers last; a cancel stops the lead's runs, then the roles'
  // calls, then cancels the tasks; a runner event is the lead's consult's
  // before the schedule's approvals see it, and a closing run's before the
  // lead looks for its triage run.
  std::vector<std::unique_ptr<Stage>> stages;
  // This runs inside the constructor's initialiser list, while intake_ is being built, so the five
  // stage components must be declared before intake_ in the class.
  stages.push_back(lanes_->stage());
  stages.push_back(finish_->stage());
  stages.push_back(lead_->stage());
  stages.push_back(roles_->stage());
  stages.push_back(schedule_->stage());
  std::vector<std::string> faults;
  handoffs_ = handoffOwners(stages, faults);
  if (!faults.empty()) {
    // A hand-off with two owners or none is a fault of the build, not of
    // any plan: no operation could be trusted to reach the right stage.
    std::string named;
    for (const auto& f : faults) named += (named.empty() ? "" : "; ") + f;
    log::error("step table hand-offs", {{"faults", named}});
    std::abort();
  }
  return stages;
}

// The first pass merges the stages' hand-offs into one table and notes names given twice; the
// second checks the result against itself. A name with three owners is still reported once, and a
// doubled name is never also reported as having no owner.
StageHandoffs handoffOwners(const std::vector<std::unique_ptr<Stage>>& stages, std::vector<std::string>& faults) {
  StageHandoffs table;
  std::set<std::string_view> doubled;
  for (const auto& stage : stages) {
    eachHandoff(table, stage->handoffs(), [&](std::string_view name, auto& into, auto from) {
      if (from == nullptr) return;
      if (into != nullptr) doubled.insert(name);
      into = from;
    });
  }
  // The table is passed as both sides only to visit every name; the third argument is not used.
  eachHandoff(table, table, [&](std::string_view name, auto& into, auto) {
    if (doubled.contains(name)) faults.push_back(std::string(name) + ": two owners");
    if (into == nullptr) faults.push_back(std::string(name) + ": no owner");
  });
  return table;
}

Service::Service(Options o)
    : opts_(std::move(o)),
      schedule_(std::make_unique<Schedule>(*this)),
      lanes_(std::make_unique<Lanes>(*this)),
      roles_(std::make_unique<Roles>(*this)),
      lead_(std::make_unique<Lead>(*this)),
      finish_(std::make_unique<Finish>(*this)),
      intake_(std::make_unique<Intake>(*this, stageTable())) {
  // These defaults are filled in after the stage components have been constructed, so a component
  // must not read or copy such a hook in its own constructor.
  if (!opts_.Prepare) opts_.Prepare = gitops::Prepare;
  if (!opts_.CreateWorktree) opts_.CreateWorktree = gitops::Create;
  if (!opts_.CreateLane) opts_.CreateLane = gitops::CreateLane;
  if (!opts_.CheckMerge) opts_.CheckMerge = gitops::CheckMerge;
  if (!opts_.MergeCheckout) opts_.MergeCheckout = gitops::MergeCheckout;
  if (!opts_.RecoverMerge) opts_.RecoverMerge = gitops::RecoverMerge;
  if (!opts_.KillStrays)
    opts_.KillStrays = [](const Context& ctx, const CleanupScope& scope) {
      return environment::KillStrays(ctx, environment::Scope{scope.root, scope.trees, scope.ports, scope.plan_id});
    };
  // Resolved once, so a data folder reached through a link does not fail
  // every tree's link check.
  if (!opts_.WorktreesDir.empty()) {
    std::error_code ec;
    // weakly_canonical accepts a path whose last parts do not exist yet. If it fails, the folder
    // stays as configured.
    auto resolved = std::filesystem::weakly_canonical(opts_.WorktreesDir, ec);
    if (!ec) opts_.WorktreesDir = resolved.string();
  }
  if (!opts_.Clock) {
    // opts_.Clock is a plain pointer, so the service must own the clock it makes itself. A clock
    // passed in remains the caller's.
    ownClock_ = WallClock();
    opts_.Clock = ownClock_.get();
  }
  // The threads start last because their work reaches the components and options set up above.
  queue_ = std::make_unique<ObservationQueue>();
  dispatcher_ = std::thread([this] { schedule_->runDispatcher(); });
}

Service::~Service() {
  Close();
  // A clean-up that a late hook started after Close still uses the members.
  WaitBackground();
}

void Service::Close() {
  // A second caller returns only after the first has finished closing, so whoever returns from
  // Close finds the threads joined.
  std::call_once(closeOnce_, [this] {
    {
      // The flag and the stages' closing share one hold, so no other holder of the lock sees some
      // stages closed and others open.
      Locked held = hold();
      closed_ = true;
      // No verification result is taken in from here on.
      roles_->Close(held);
      finish_->Close(held);
      schedule_->Close(held);
      lead_->Close(held);
    }
    // Without mu_: a timer function or hook inside may be waiting for it.
    callbacks_->close();
    // The queue first: its handlers may still wake the dispatcher.
    queue_->stop();
    schedule_->StopDispatcher();
    if (dispatcher_.joinable()) dispatcher_.join();
    // Background work is awaited after the queue and dispatcher have ended, since both could have
    // started more of it.
    WaitBackground();
    // A clock of our own goes with its timer thread, after whose end no
    // callback can run.
    ownClock_.reset();
  });
}

LeadOps& Service::lead() { return *lead_; }
RolesOps& Service::roles() { return *roles_; }
LanesOps& Service::lanes() { return *lanes_; }
FinishOps& Service::finish() { return *finish_; }
ScheduleOps& Service::schedule() { return *schedule_; }

timefmt::Time Service::now() { return opts_.Clock->Now(); }
std::string Service::nowText() { return timeText(now()); }

// Takes the lock itself; code already inside a hold asks the schedule with its Held instead.
bool Service::runnerReady() {
  Locked held = hold();
  return schedule_->runnerReady(held);
}

// True while the run registry still lists the run as active. The empty id is refused first, as it
// names no run.
bool Service::resumedRun(const std::string& run_id) {
  if (run_id.empty()) return false;
  const auto active = opts_.Runs->Active();
  return std::ranges::any_of(active.Runs, [&](const runs::ActiveRole& r) { return r.RunID == run_id; });
}

Result<void> Service::readCommands(const Context& ctx, Tx& x, Checkpoint& out) {
  // Everything in out is reset, not just the two commands. On failure it may be partly filled, for
  // instance with the gate command but no setup command, so the result must be checked before out
  // is used.
  out = Checkpoint{};
  auto gate = opts_.Store->ProjectGate(ctx, x.p.project_id);
  if (!gate) return fail(gate.error());
  out.gate_command = *gate;
  auto setup = opts_.Store->ProjectSetup(ctx, x.p.project_id);
  out.setup_command = setup ? *setup : std::string();
  if (!setup) return fail(setup.error());
  return {};
}

// The lock is released again on return, so the answer holds only for that moment and cannot
// protect what the caller does next.
bool Service::lockFree() {
  std::unique_lock lock(mu_, std::try_to_lock);
  return lock.owns_lock();
}

// ---- the plan service's operations ----

Result<std::vector<store::Plan>> Service::List(const Context& ctx, const std::string& thread_id) {
  return opts_.Plans->List(ctx, thread_id);
}
Result<store::Plan> Service::Create(const Context& ctx, const std::string& thread_id,
                                    const plans::CreateRequest& req) {
  return opts_.Plans->Create(ctx, thread_id, req);
}
Result<plans::Sent> Service::SendToAgent(const Context& ctx, const std::string& chat_id,
                                         const plans::SendRequest& req) {
  return opts_.Plans->SendToAgent(ctx, chat_id, req);
}
Result<void> Service::ApplyBrief(const contract::ServerAgentBriefResult& result) {
  return opts_.Plans->ApplyBrief(result);
}
Result<store::Plan> Service::EditBrief(const Context& ctx, const std::string& plan_id, std::string_view raw) {
  return opts_.Plans->EditBrief(ctx, plan_id, raw);
}
Result<store::Plan> Service::Explore(const Context& ctx, const std::string& plan_id) {
  return opts_.Plans->Explore(ctx, plan_id);
}
Result<store::Plan> Service::Decisions(const Context& ctx, const std::string& plan_id,
                                       const std::vector<plans::Answer>& answers) {
  return opts_.Plans->Decisions(ctx, plan_id, answers);
}
// The plan service changes the lead; a plan in work keeps its lanes as they
// are and the next lead run uses the new model.
Result<store::Plan> Service::ChangeLead(const Context& ctx, const std::string& plan_id,
                                        const plans::LeadChange& change) {
  // Unlike the plan calls above, this one holds the engine's lock, so the lead cannot change in
  // the middle of an operation that holds it.
  Locked held = hold();
  return opts_.Plans->ChangeLead(ctx, plan_id, change);
}
void Service::LeadEnded(const runs::RoleEnd& end) { opts_.Plans->LeadEnded(end); }

// ---- load and save ----

Result<ExecutionPtr> Service::load(const Context& ctx, const std::string& plan_id) {
  // Builds the execution from the stored plan, its document and its checkpoint. A failure at any
  // point returns no execution, never a partly loaded one.
  auto p = opts_.Store->PlanForWork(ctx, plan_id);
  if (!p) return fail(p.error());
  auto target = opts_.Store->Target(ctx, p->thread_id);
  if (!target) return fail(target.error());
  if (target->thread_kind != store::kThreadAgent) return fail(store::ErrThreadKind);
  auto x = std::make_unique<Execution>();
  x->p = std::move(*p);
  // c points into the execution itself, so it stays valid only as long as this object lives at the
  // same address; it is handed out through a pointer, not by value.
  x->c = &x->pc.plan;
  if (!x->p.plan.empty()) {
    auto doc = jsonread::parse(x->p.plan);
    if (!doc) return fail(doc.error().wrap("load plan " + plan_id));
    auto decoded = contract::read_plan(*doc);
    if (!decoded) return fail(decoded.error().wrap("load plan " + plan_id));
    x->plan = std::move(*decoded);
  }
  // A plan with no work record yet is returned with a default checkpoint; save creates the record.
  if (!x->p.work) return x;
  auto& work = *x->p.work;
  // The user's decision is stored beside the checkpoint text, so decoding needs both. An empty
  // checkpoint is read as an empty object.
  auto pc = decodeCheckpoint(work.checkpoint.empty() ? "{}" : work.checkpoint, work.decision);
  if (!pc) return fail(pc.error().wrap("load plan " + plan_id));
  x->pc = std::move(*pc);
  x->c = &x->pc.plan;
  // The repository key is resolved only when it is missing and wanted: a claimed plan, one
  // starting its lead or one already ended is returned without running the lookup, whose failure
  // would fail the load.
  if (x->pc.plan.claim || !work.repo_key.empty()) return x;
  if (x->pc.plan.step == "lead_startup") return x;
  const auto& status = x->p.status;
  if (planEnded(status)) return x;
  // The plan's own worktree is asked when it has one, otherwise the project's source folder. The
  // key is set in memory here and reaches the store with the next save.
  auto key = !work.worktree.empty() ? gitops::RepoKey(ctx, work) : gitops::SourceRepoKey(ctx, target->path);
  if (!key) return fail(key.error().wrap("load plan " + plan_id + ": repository key"));
  work.repo_key = std::move(*key);
  return x;
}

namespace {

// What the user sees the plan doing now, or none.
std::optional<store::WorkActivity> activityOf(const Execution& x) {
  const bool live = x.p.status == "working" || x.p.status == "blocked";
  if (!live) return std::nullopt;
  const Checkpoint& plan = x.pc.plan;
  std::optional<store::WorkActivity> a;
  const auto& step = plan.step;
  // A verify job shows as activity only at these four steps of the plan's checkpoint; jobs of the
  // lanes are not looked at.
  if (!plan.verify_id.empty() &&
      (step == "setup" || step == "baseline" || step == "followup_baseline" || step == "final")) {
    a = store::WorkActivity{step, plan.profile, plan.verify_started_at, plan.waiting == "verifier"};
  }
  // A visible stall replaces the job's activity: a working plan at "final" with a verify job shows
  // "stalled" once stall.visible is set.
  if (!x.pc.stall.visible.empty()) {
    a = store::WorkActivity{"stalled", "", timeText(parseTime(x.pc.stall.visible)), false};
  }
  return a;
}

}  // namespace

Result<void> Service::save(const Context& ctx, Tx& x) {
  // A stale execution no longer holds the plan's claim, and writing it would overwrite newer
  // state. The caller should give up this copy, not retry it.
  if (x.stale) return fail(errClaimLost());
  if (!x.p.work) x.p.work = store::PlanWork{};
  auto& work = *x.p.work;
  // The closing state is brought up to date first because the checkpoint is encoded below; a
  // change to x after the encoding would miss this save.
  finish_->syncClosing(ctx, x);
  auto activity = activityOf(x);
  // Compared before the old value is overwritten, so that an update is published below only when
  // the shown activity changes.
  const bool changed = activity != work.activity;
  work.activity = activity;
  x.pc.activity = activity;
  x.pc.merge = work.merge;
  work.checkpoint = encode(x.pc);
  // On failure the changes stay in x but are not stored. No timer is rearmed and no event is sent,
  // so nothing outside acts on unsaved state.
  if (auto r = opts_.Store->SaveWork(ctx, x.p); !r) {
    log::error("save work", {{"plan", x.p.id}, {"err", r.error()}});
    return fail(r.error());
  }
  schedule_->rearmRetryTimers(x);
  if (changed) {
    planUpdated(x);
  }
  return {};
}

// ---- events ----

void Service::event(const Execution& x, std::string_view type, std::string payload) {
  contract::Envelope e;
  e.schema_version = 1;
  e.event_id = "work:" + opts_.NewID();
  e.thread_id = x.p.thread_id;
  e.project_id = x.p.project_id;
  e.occurred_at = contract::server_time(now());
  e.type = std::string(type);
  e.payload = std::move(payload);
  // A failed append is logged and not returned, so a lost event does not fail the operation that
  // sent it.
  if (auto r = opts_.Publisher->Append(e); !r) log::error("work event", {{"plan", x.p.id}, {"err", r.error()}});
}

void Service::planUpdated(const Execution& x) {
  contract::PlanUpdated u;
  u.plan_id = x.p.id;
  u.status = x.p.status;
  u.revision = x.p.revision;
  json::Writer w;
  contract::write(w, u);
  event(x, "plan.updated", w.take());
}

void Service::taskEvent(const Execution& x, const store::AgentTask& task) {
  json::Writer w;
  // The evidence is embedded as JSON, not as a quoted string, so it must already be valid. Empty
  // evidence becomes {} because writing nothing after the key would break the payload.
  w.begin_object().key("evidence").raw(task.evidence.empty() ? std::string_view("{}") : std::string_view(task.evidence));
  w.member("plan_id", x.p.id).member("round", task.round).member("status", task.status);
  w.member("task_id", task.task_id).member("worker_id", task.worker_id).end_object();
  event(x, "task.updated", w.take());
}

void Service::handoff(const Execution& x, const std::string& from, const std::string& to,
                      const std::string& summary) {
  json::Writer w;
  w.begin_object().member("from_worker", from).member("plan_id", x.p.id).member("summary", summary);
  // The task is that of the current checkpoint, so x.c must point at the right lane before the
  // call.
  w.member("task_id", x.c ? x.c->task_id : std::string()).member("to_worker", to).end_object();
  event(x, "team.handoff", w.take());
}

Result<void> Service::transition(const Context& ctx, Tx& x, std::string_view status) {
  // Without a current checkpoint whose task is in both the plan and the stored tasks, this
  // succeeds and does nothing. It does not save either, so changes made to x beforehand still need
  // a save of their own.
  if (x.c == nullptr || x.planTask(x.c->task_id) == nullptr) return {};
  store::AgentTask* t = x.task(x.c->task_id);
  if (t == nullptr) return {};
  t->status = std::string(status);
  if (auto r = save(ctx, x); !r) return r;
  // The task is looked up again because save hands x to other components, and the pointer taken
  // before it is not relied on.
  taskEvent(x, *x.task(x.c->task_id));
  return {};
}

Result<void> Service::planStatus(const Context& ctx, Tx& x, std::string_view status) {
  // The status is kept in both the plan and its work record, and the two must change together
  // before the save.
  x.p.status = std::string(status);
  if (!x.p.work) x.p.work = store::PlanWork{};
  x.p.work->status = std::string(status);
  if (auto r = save(ctx, x); !r) return r;
  planUpdated(x);
  if (x.p.pipeline == 2 && (status == store::kPlanVerified || status == store::kPlanFailed)) lanes_->cleanupPlan(x);
  // A verified pipeline-2 plan goes on to the automatic merge and returns there; in other cases,
  // including a verified plan of another pipeline, closing is started directly.
  if (x.p.pipeline == 2 && status == store::kPlanVerified) return finish_->autoMerge(ctx, x);
  return finish_->startClosing(ctx, x);
}

// ---- the runs and verify jobs in flight ----

void Service::track(Held&, const std::string& id, const std::string& plan_id) { calls_[id] = plan_id; }
// The Held argument is not read; it makes the caller show that it holds the lock guarding calls_.
// Every tracked call must be forgotten when it ends, or UpdateActivity keeps counting it.
void Service::forget(Held&, const std::string& id) { calls_.erase(id); }
std::optional<std::string> Service::pendingPlan(Held&, const std::string& id) const {
  auto it = calls_.find(id);
  if (it == calls_.end()) return std::nullopt;
  return it->second;
}

// ---- what every stage may do to a plan with the kernel and the operations ----

Result<void> markWaiting(Service& s, const Context& ctx, Tx& x, const std::string& task_id, const std::string& reason) {
  // A task may have to wait before it has a lane. This local checkpoint stands in, carrying the
  // task id by which transition finds the task, and is never added to the plan's lanes.
  Checkpoint fresh;
  fresh.task_id = task_id;
  Checkpoint* c = x.lane(task_id);
  if (c == nullptr) c = &fresh;
  x.c = c;
  store::AgentTask* t = x.task(task_id);
  if (t == nullptr || x.planTask(task_id) == nullptr) {
    x.c = &x.pc.plan;
    return {};
  }
  auto wait = x.pc.waits.find(task_id);
  // A task already queued for the same reason, with a start time recorded, is left alone. Asking
  // again with that reason then saves nothing and publishes no event, while a different reason
  // goes through below.
  if (t->status == "queued" && evidenceText(t->evidence, "waiting") == reason && wait != x.pc.waits.end() &&
      !wait->second.since.empty()) {
    x.c = &x.pc.plan;
    return {};
  }
  // The wait and the evidence are set first because transition does the saving.
  s.schedule().SetWaiting(x, *c, reason);
  t->evidence = setEvidence(t->evidence, "waiting", reason);
  auto r = s.transition(ctx, x, "queued");
  // The fresh checkpoint is not the plan's; nothing may point at it later.
  x.c = &x.pc.plan;
  return r;
}

void dispatchError(Service& s, Tx& x, const Error& err) {
  // A plan whose claim is lost is no longer this execution's to block.
  if (x.stale) return;
  log::error("dispatch plan", {{"plan", x.p.id}, {"err", err}});
  // Without a worktree the error is only logged and the plan keeps its state.
  if (!x.p.work || x.p.work->worktree.empty()) return;
  // A new time limit, independent of the failed pass, whose own context may already have run out.
  const Context ctx = Context::Background().with_timeout(kOperationTimeout);
  // The failed pass may have left c on a lane, but the block belongs to the plan.
  x.c = &x.pc.plan;
  if (auto r = s.lead().Block(ctx, x, "environment", err.message()); !r) {
    log::error("block scheduled plan", {{"plan", x.p.id}, {"err", r.error()}});
  }
}

// True means the plan has been blocked and the caller must stop; false means the scan found
// nothing; an error means the block itself failed.
Result<bool> leakedSecrets(Service& s, const Context& ctx, Tx& x) {
  // Copies are taken so that the git command works from these values and not from x while the
  // claim is out.
  const store::PlanWork work = x.p.work ? *x.p.work : store::PlanWork{};
  const std::string base = x.p.base_commit.value_or("");
  std::string diff;
  auto scanned = x.outside(ctx, ExternalClaim{.kind = "secret_scan"}, [&]() -> Result<void> {
    if (base.empty()) return fail("secret scan: the plan has no base commit");
    // Compares the base commit with HEAD, so uncommitted changes are not scanned. --unified=0
    // leaves out unchanged context lines, --no-ext-diff keeps a configured external diff program
    // from changing the format, and the final -- ends the revisions.
    auto d = gitops::WorkGit(ctx, work, {"diff", "--no-ext-diff", "--unified=0", base, "HEAD", "--"});
    if (!d) return fail(d.error());
    diff = std::move(*d);
    return {};
  });
  // A scan that could not run counts as blocked, not as passed, so a missing base commit also
  // stops the delivery.
  if (!scanned) {
    if (auto b = s.lead().Block(ctx, x, "environment", scanned.error().message()); !b) return fail(b.error());
    return true;
  }
  const auto leaks = secrets::Scan(diff);
  if (leaks.empty()) return false;
  std::string detail = "credentials in the delivery: ";
  for (std::size_t i = 0; i < leaks.size(); ++i) {
    if (i > 0) detail += ", ";
    // Only the place and the kind go into the message, as in "a.txt:3 K, b.txt:9 K" for two
    // findings of kind K.
    detail += leaks[i].file + ":" + std::to_string(leaks[i].line) + " " + leaks[i].kind;
  }
  if (auto b = s.lead().Block(ctx, x, "secret_leak", detail); !b) return fail(b.error());
  return true;
}

// ---- agent settings, update activity, work gate ----

Result<store::AgentSettings> Service::AgentSettings(const Context& ctx) { return opts_.Store->AgentSettings(ctx); }

Result<void> Service::PutAgentSettings(const Context& ctx, const store::AgentSettings& s) {
  // Invalid settings are refused before the lock is taken or anything stored. The pass then runs
  // in the same hold as the write, so new limits apply before this returns.
  if (auto ok = CheckAgentSettings(s); !ok) return ok;
  Locked held = hold();
  if (auto r = opts_.Store->PutAgentSettings(ctx, s); !r) return r;
  return schedule_->dispatch(ctx, held);
}

std::int64_t Service::UpdateActivity() {
  Locked held = hold();
  // Sums calls in flight, turns held and busy lanes, then adds the observation handlers: 2 calls,
  // 1 lane and 1 handler give 4. Zero means none of these is in progress.
  const std::size_t busy = calls_.size() + finish_->turnsHeld(held) + lanes_->busy(held);
  return queue_->pending() + static_cast<std::int64_t>(busy);
}

void Service::SetWorkGate(std::string reason) {
  bool opened = false;
  {
    Locked held = hold();
    opened = schedule_->setWorkGate(held, std::move(reason));
  }
  // The wake waits until the hold above has ended, so the dispatcher does not start against a lock
  // still held here.
  if (opened) schedule_->Wake();
}

void Service::RoleEnded(const runs::RoleEnd& end) { intake_->RoleEnded(end); }
void Service::ObserveAsync(const contract::Envelope& e) { intake_->ObserveAsync(e); }
// The runner gone for good, and its quota reports, are the schedule's: its
// retries and readiness wait on them; every other event is the intake's.
void Service::RunnerLostAsync() {
  // The work runs on the observation thread, not the caller's. Once the queue is closed the
  // handler is refused and the event is dropped.
  enqueue([this] { schedule_->runnerLost(); });
}
void Service::Observe(const contract::Envelope& e) {
  if (e.type == "quota.updated") {
    schedule_->observeQuota(e);
    return;
  }
  intake_->Observe(e);
}
bool Service::enqueue(std::function<void()> handler) { return queue_->push(std::move(handler)); }

Result<std::string> Service::AskTeammate(const Context& ctx, const std::string& to, const std::string& question,
                                         const runs::Scope& caller) {
  return lead_->AskTeammate(ctx, to, question, caller);
}

void Service::WaitBackground() { background_.join(); }
void Service::background(std::function<void()> fn) {
  // The stop token is ignored, so background work is not cut short and WaitBackground waits for
  // its natural end.
  background_.start([fn = std::move(fn)](std::stop_token) { fn(); });
}
environment::Ports& Service::ports() { return lanes_->ports(); }

void Service::ReceiveVerify(const contract::ServerVerifyResult& result) { roles_->ReceiveVerify(result); }
Result<void> Service::ApplyVerify(const contract::ServerVerifyResult& result) { return roles_->ApplyVerify(result); }

Result<gitops::MergeCheck> Service::MergeCheck(const Context& ctx, const std::string& plan_id) {
  return finish_->MergeCheck(ctx, plan_id);
}

Result<MergeResult> Service::Merge(const Context& ctx, const std::string& plan_id) {
  return finish_->Merge(ctx, plan_id);
}

// ---- the plan service's hook ----

bool Service::CallbackGate::enter() {
  // Each true result must be matched by one leave(), or close() waits for ever. After false,
  // leave() must not be called.
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++inside_;
  return true;
}

void Service::CallbackGate::leave() {
  std::lock_guard lock(mu_);
  if (--inside_ == 0) cv_.notify_all();
}

void Service::CallbackGate::close() {
  // New entries are refused first, then those inside are waited for. Called from inside a
  // callback, this would wait for itself.
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.wait(lock, [this] { return inside_ == 0; });
}

void Service::Terminal(const std::string& plan_id) {
  // leave() goes through this local copy because, once the last callback is out, Close may finish
  // and the service's own members may be gone.
  auto gate = callbacks_;
  if (!gate->enter()) return;
  finish_->terminal(plan_id);
  gate->leave();
}

}  // namespace morvalix::work
