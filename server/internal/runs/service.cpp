/*
 * Reserves and releases agent runs in memory and answers what a token opens, whether a thread or
 * project is busy and how much role capacity is in use. reserve checks the gate, the thread and
 * the role limits, then enters the run into active_, tokens_ and, for chat, busy_ under one hold
 * of mu_; unreserve takes the same entries out and fires the run's done signal. Scopes handed out
 * earlier share that signal, so their holders learn of the end. The helpers capacity, threadTaken
 * and checkRoleCapacity expect mu_ to be held, while store and dispatcher calls are made with it
 * released.
 */
#include "server/internal/runs/service.h"

#include <algorithm>

#include "common/contract/commands.h"
#include "server/internal/projects/projects.h"
#include "server/internal/runs/token.h"
#include "server/internal/runs/transcript/transcript.h"

namespace morvalix::runs {

bool DoneSignal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}
void DoneSignal::Wait() const {
  std::unique_lock lock(mu_);
  // The predicate is tested before the first sleep, so a wait begun after fire returns at once and
  // a spurious wakeup goes back to sleep.
  cv_.wait(lock, [&] { return fired_; });
}
bool DoneSignal::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  // Returns the predicate's last value: true when fired, false on timeout. A duration of zero
  // simply polls.
  return cv_.wait_for(lock, d, [&] { return fired_; });
}
std::uint64_t DoneSignal::OnFire(std::function<void()> f) const {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      // The counter is raised before use, so ids start at 1 and 0 stays free to mean that nothing
      // was kept.
      waiters_.emplace_back(++next_, std::move(f));
      return next_;
    }
  }
  // Reached only when the signal has already fired. The lock is released by now, so f may use this
  // signal again without deadlocking.
  f();
  return 0;
}
void DoneSignal::Forget(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  // An id of 0 matches no entry, so the result of OnFire can be passed in unchecked.
  std::erase_if(waiters_, [&](const auto& w) { return w.first == id; });
}
void DoneSignal::fire() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    // Setting the flag and taking the list happen under one lock, so a callback is either in this
    // list or finds fired_ set and runs in OnFire, not both and not neither.
    waiters.swap(waiters_);
  }
  cv_.notify_all();
  for (auto& w : waiters) w.second();
}

namespace {

bool has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Custom roles use up developer slots too, both when running runs are counted and when a new one
// is checked.
bool developer_like(std::string_view role) { return role == "developer" || role == "custom"; }

}  // namespace

void Run::setRole(const RoleStart& r, const store::ThreadTarget& target) {
  request = r;
  access = r.Access;
  // A role start may name its own directory; otherwise the run works in the thread's path.
  cwd = r.Cwd.empty() ? target.path : r.Cwd;
  browserDisabled = false;
  repoRead = false;
  if (r.Worker) {
    static const std::vector<std::string> kNone;
    // A worker without a tools record counts as having an empty list, so it loses the browser and
    // gets no repository reading. With no worker at all both flags keep the false set above, which
    // leaves the browser on.
    const auto& builtin = r.Worker->tools ? r.Worker->tools->builtin : kNone;
    browserDisabled = !has(builtin, "browser");
    repoRead = r.Provider == "codex" && has(builtin, "repo_read");
  }
  model = r.Model;
  role = r.Role;
  planID = r.PlanID;
  workerID = r.WorkerID;
  taskID = r.TaskID;
  fresh = r.Fresh;
}

BrowserActor Scope::BrowserActor() const {
  // The qualified name is needed because the member function BrowserActor hides the type inside
  // Scope.
  runs::BrowserActor a;
  a.Owner = {"thread", ThreadID, "", "", "", "", ""};
  if (!PlanID.empty()) a.Owner = {"lane", ThreadID, PlanID, TaskID, WorkerID, "", ""};
  // Later assignments win: a plan turns the thread owner into a lane, and a terminal replaces
  // either. A terminal scope with PlanID "plan" thus ends up owned by its run, with plan, task and
  // worker empty.
  if (Terminal) a.Owner = {"terminal", ThreadID, "", "", "", RunID, "terminal"};
  a.Ephemeral = Terminal || Role == "flow_user";
  a.ProjectID = ProjectID;
  a.RunID = RunID;
  return a;
}

Result<std::unique_ptr<Service>> Service::New(Options o) {
  if (!o.Publisher) return fail("run registry: missing publisher");
  if (!o.Dispatcher) return fail("run registry: missing dispatcher");
  if (!o.Store) return fail("run registry: missing store");
  if (!o.NewID) return fail("run registry: missing id source");
  return std::make_unique<Service>(std::move(o));
}

Service::Service(Options o) : opts_(std::move(o)) {
  // The clock is the one dependency filled in here; New refuses options that lack a required one.
  if (!opts_.Now) opts_.Now = timefmt::now;
}

std::pair<Scope, bool> Service::RunScope(std::string_view token) const {
  if (token.empty()) return {Scope{}, false};
  // tokens_ is keyed by digest, so the token is hashed before the lookup, and outside the lock.
  const auto digest = TokenDigest(token);
  std::lock_guard lock(mu_);
  auto it = tokens_.find(digest);
  if (it == tokens_.end()) return {Scope{}, false};
  const Run& r = *it->second;
  Scope s;
  s.Provider = r.provider;
  s.Marketing = r.marketing;
  s.Role = r.role;
  s.Cwd = r.cwd;
  s.RepoRead = r.repoRead;
  s.BrowserDisabled = r.browserDisabled;
  s.RunID = r.id;
  s.ProjectID = r.projectID;
  s.MemoryProjectID = r.scope;
  s.ThreadID = r.threadID;
  s.PlanID = r.planID;
  s.TaskID = r.taskID;
  s.WorkerID = r.workerID;
  s.Access = r.access;
  // The other fields are copies that stay as they were at this moment; the signal is shared, so it
  // still fires for a scope taken before the run ended.
  s.Done = r.done;
  return {std::move(s), true};
}

bool Service::ThreadBusy(const std::string& thread_id) const {
  std::lock_guard lock(mu_);
  // busy_ holds chat reservations and moves under way. Role runs appear only in active_, hence the
  // second search.
  if (busy_.contains(thread_id)) return true;
  return std::any_of(active_.begin(), active_.end(), [&](const auto& kv) { return kv.second->threadID == thread_id; });
}

bool Service::ProjectBusy(const std::string& project_id) const {
  std::lock_guard lock(mu_);
  return std::any_of(active_.begin(), active_.end(),
                     [&](const auto& kv) { return kv.second->projectID == project_id; });
}

std::vector<contract::Provider> Service::Providers() const {
  if (!opts_.Providers) return {};
  return opts_.Providers->List();
}

// ---- capacity ----

Capacity Service::capacity() const {
  Capacity c;
  for (const auto& [id, r] : active_) {
    // Chat runs have an empty role and use no role capacity.
    if (r->role.empty()) continue;
    ++c.Total;
    if (developer_like(r->role)) ++c.Developers;
    c.Runs.push_back({r->access, r->id, r->planID, r->workerID, r->taskID, r->role, r->projectID, r->threadID,
                      r->provider, r->model, r->startedAt, r->lastEventAt});
  }
  // active_ is ordered by run id already; keep the order explicit for readers.
  std::sort(c.Runs.begin(), c.Runs.end(), [](const auto& a, const auto& b) { return a.RunID < b.RunID; });
  return c;
}

Capacity Service::Active() const {
  std::lock_guard lock(mu_);
  return capacity();
}

void Service::SetWorkGate(std::string reason) {
  std::lock_guard lock(mu_);
  workBlocked_ = std::move(reason);
}

std::int64_t Service::UpdateActivity() const {
  std::lock_guard lock(mu_);
  // A restored run sits in both tables until the runner's resume settles it:
  // count it once, or the desktop would see a busy service pair twice over.
  const auto recovering_only = std::count_if(recovering_.begin(), recovering_.end(),
                                             [&](const auto& kv) { return !active_.contains(kv.first); });
  // Example: two active runs, one of them also in recovering_, one run only in recovering_, one
  // end under way and no pending request give 2 + 1 + 1 + 0 = 4.
  return static_cast<std::int64_t>(active_.size()) + ending_ + static_cast<std::int64_t>(recovering_only) +
         static_cast<std::int64_t>(browserPending_.size());
}

void Service::endUpdateActivity() {
  std::lock_guard lock(mu_);
  if (ending_ > 0) --ending_;
}

bool Service::threadTaken(const std::string& thread_id, const RoleStart* role) const {
  if (busy_.contains(thread_id)) return true;
  for (const auto& [id, r] : active_) {
    if (r->threadID != thread_id) continue;
    // A null role stands for a chat start or a move, which needs the thread free of runs. Role
    // runs may share a thread unless worker and task both match: with w1 on T running, w1 on U
    // passes and a second w1 on T does not.
    if (!role || r->role.empty()) return true;
    if (r->workerID == role->WorkerID && r->taskID == role->TaskID) return true;
  }
  return false;
}

Result<void> Service::checkRoleCapacity(const RoleStart* role) const {
  if (!role) return {};
  if (role->Role != "consult" && role->Worker && (role->Worker->role == "custom" || role->Worker->role == "qa")) {
    // Missing copies, 0 and 1 all give a limit of one; 3 allows three runs of this worker within
    // the plan.
    const std::int64_t limit = role->Worker->copies && *role->Worker->copies > 1 ? *role->Worker->copies : 1;
    const auto n = std::count_if(active_.begin(), active_.end(), [&](const auto& kv) {
      return kv.second->planID == role->PlanID && kv.second->workerID == role->WorkerID;
    });
    if (n >= limit) return fail(ErrCapacity);
  }
  if (role->Role == "consult") {
    const auto n =
        std::count_if(active_.begin(), active_.end(), [](const auto& kv) { return kv.second->role == "consult"; });
    // Consults have a fixed ceiling of two across the registry and return before the request's own
    // limits are read.
    if (n >= 2) return fail(ErrCapacity);
    return {};
  }
  if (role->Limits) {
    const auto c = capacity();
    // The new run is not in the count yet, so equality already refuses: a Total of 3 admits the
    // third run and turns away the fourth.
    if (c.Total >= role->Limits->Total) return fail(ErrCapacity);
    if (developer_like(role->Role) && c.Developers >= role->Limits->Developers) return fail(ErrCapacity);
  }
  return {};
}

Result<std::shared_ptr<Run>> Service::reserve(const StartRequest& req, const store::ThreadTarget& target,
                                              const RoleStart* role) {
  // The token comes from the kernel's random source outside the lock; an
  // unused one is simply dropped.
  auto token = NewToken();
  if (!token) return fail(token.error());
  // Checks and inserts share this one lock, so two starts cannot both pass for the same slot, and
  // a refusal returns before any table is touched.
  std::lock_guard lock(mu_);
  if (!workBlocked_.empty()) return fail(ErrUpdateRequired);
  if (threadTaken(req.ThreadID, role)) return fail(ErrThreadBusy);
  if (auto ok = checkRoleCapacity(role); !ok) return fail(ok.error());

  auto r = std::make_shared<Run>();
  r->id = opts_.NewID();
  r->threadID = req.ThreadID;
  r->projectID = target.project_id;
  r->provider = req.Provider;
  r->token = std::move(*token);
  r->tokenDigest = TokenDigest(r->token);
  // A staff thread of the drafts project has no project memory to use.
  r->scope = target.staff && target.kind == "drafts" ? "" : target.project_id;
  r->access = target.access;
  r->done = std::make_shared<DoneSignal>();
  if (role) {
    // Must follow the assignment of the thread's access above, which the role's own access
    // replaces.
    r->setRole(*role, target);
    r->startedAt = opts_.Now();
  } else {
    busy_[r->threadID] = r->id;
  }
  active_[r->id] = r;
  tokens_[r->tokenDigest] = r;
  return r;
}

void Service::unreserve(const std::shared_ptr<Run>& r) {
  std::lock_guard lock(mu_);
  // Each table is compared with this run before erasing, so a repeated or late call cannot remove
  // an entry that now belongs to another run.
  if (auto it = active_.find(r->id); it != active_.end() && it->second == r) {
    r->done->fire();
    active_.erase(it);
  }
  if (auto it = tokens_.find(r->tokenDigest); it != tokens_.end() && it->second == r) tokens_.erase(it);
  if (auto it = busy_.find(r->threadID); it != busy_.end() && it->second == r->id) busy_.erase(it);
}

Result<void> Service::Move(const Context& ctx, const std::string& thread_id, const std::string& project_id) {
  {
    std::lock_guard lock(mu_);
    if (threadTaken(thread_id, nullptr)) return fail(ErrThreadBusy);
    busy_[thread_id] = "";  // no run may start while the store moves it
  }
  // The lock is free during the store call; the empty entry in busy_ is what keeps the thread
  // closed meanwhile.
  auto r = opts_.Store->MoveThread(ctx, thread_id, project_id,
                                   [](const std::string& path) { return projects::Missing(path); });
  {
    std::lock_guard lock(mu_);
    // Runs after a failed move as well, otherwise the thread would stay busy. The empty value
    // marks the entry as the move's own rather than a chat run's id.
    if (auto it = busy_.find(thread_id); it != busy_.end() && it->second.empty()) busy_.erase(it);
  }
  return r;
}

// ---- commands ----

Result<void> Service::forward(const Context& ctx, const std::string& run_id, std::string_view command_json) {
  {
    std::lock_guard lock(mu_);
    if (!active_.contains(run_id)) return fail(ErrRunNotActive);
  }
  auto r = opts_.Dispatcher->Dispatch(ctx, command_json);
  if (!r) {
    const Error& cause = r.error();
    // Puts the general text before the cause, as in "runner unavailable: no runner connected", and
    // lets callers match ErrRunnerUnavailable.
    return fail(cause.with_message(std::string(ErrRunnerUnavailable.text) + ": " + cause.message())
                    .also(ErrRunnerUnavailable));
  }
  return {};
}

Result<void> Service::Cancel(const Context& ctx, const std::string& run_id) {
  auto text = contract::encode_command(contract::RunCancel{"", run_id});
  if (!text) return fail(text.error().wrap("cancel run"));
  // Success means the command was dispatched; the run stays in the tables until its end is handled
  // elsewhere.
  return forward(ctx, run_id, *text);
}

// ---- transcripts ----

Result<std::vector<contract::TranscriptMessage>> Service::ChatTranscript(const Context& ctx,
                                                                         const std::string& thread_id) {
  auto runs = opts_.Store->CarriedRuns(ctx, thread_id, "", "", false, nullptr);
  if (!runs) return fail(runs.error());
  std::vector<contract::TranscriptMessage> all;
  for (const auto& r : runs->runs) {
    auto m = transcript::Chat(r);
    all.insert(all.end(), m.begin(), m.end());
  }
  // The limit covers the joined messages of the runs, not each run, so a long recent run can push
  // out older ones.
  return transcript::Budget(std::move(all), transcript::kChatLimit);
}

// ---- runner events ----

bool Service::StartRefusalFails(const std::string& run_id) const {
  std::lock_guard lock(mu_);
  auto it = active_.find(run_id);
  if (it == active_.end()) return false;
  const auto& r = *it->second;
  // reserve leaves lastEventAt at its default, so the default value means that no event of the run
  // has been seen.
  return !r.started && r.lastEventAt == timefmt::Time{};
}

}  // namespace morvalix::runs
