// The run registry: the one in-memory table of the agent runs alive in this
// process, chat and role. It gives each run an id and a token (known only by
// its SHA-256 digest), answers what a token may do (Scope), keeps the thread
// and capacity reservations, and forwards commands for active runs to the
// runner relay.
//
// One mutex guards every table, the work gate, `ending` and the run fields
// several tasks share (marketing, lastSeq, lastEventAt, started). It is held
// only for in-memory work: never across a store call, a dispatch, an event
// append, a callback or a wait. Called from HTTP handlers, the MCP endpoint,
// the relay's frame processor and background tasks at once.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/contract/brief.h"
#include "common/error/error.h"
#include "server/internal/runs/errors.h"
#include "server/internal/runs/options.h"
#include "server/internal/runs/records.h"

namespace morvalix::runs {

// Closed once, when its run leaves the active table.
class DoneSignal {
 public:
  bool Fired() const;
  void Wait() const;
  bool WaitFor(std::chrono::milliseconds d) const;
  void fire();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// One live run; shared by pointer between the registry's maps.
struct Run {
  bool marketing = false;
  bool recoveryInterrupted = false;
  std::optional<RoleStart> request;
  bool started = false;
  Failure failure;
  std::string cwd;
  bool repoRead = false;
  bool browserDisabled = false;
  std::string model;
  timefmt::Time startedAt{};
  timefmt::Time lastEventAt{};
  std::string id;
  std::string threadID;
  std::string projectID;
  std::string provider;
  std::uint64_t lastSeq = 0;
  std::string token;
  std::string tokenDigest;
  std::string scope;
  std::string access;
  std::shared_ptr<DoneSignal> done;
  std::string role, planID, workerID, taskID;
  bool fresh = false;
  MemoryContext memory;

  void setRole(const RoleStart& r, const store::ThreadTarget& target);
};

struct BrowserOwner {
  std::string Kind;  // "thread", "lane" or "terminal"
  std::string ThreadID;
  std::string PlanID;
  std::string TaskID;
  std::string WorkerID;
  std::string RunID;
  std::string Label;
  bool operator==(const BrowserOwner&) const = default;
};
struct BrowserActor {
  bool Ephemeral = false;
  std::string ProjectID;
  std::string RunID;
  BrowserOwner Owner;
};

// What a run token authorises: a snapshot of the run, whose Done follows the run.
struct Scope {
  std::string Provider;
  bool Marketing = false;
  bool Terminal = false;
  std::string Role;
  std::string Cwd;
  bool RepoRead = false;
  bool BrowserDisabled = false;
  std::string RunID;
  std::string ProjectID;
  std::string MemoryProjectID;
  std::string ThreadID;
  std::string PlanID;
  std::string TaskID;
  std::string WorkerID;
  std::string Access;
  std::shared_ptr<const DoneSignal> Done;

  runs::BrowserActor BrowserActor() const;
};

struct ActiveRole {
  std::string Access, RunID, PlanID, WorkerID, TaskID, Role, ProjectID, ThreadID, Provider, Model;
  timefmt::Time StartedAt{};
  timefmt::Time LastEventAt{};
};
struct Capacity {
  std::int64_t Developers = 0;
  std::int64_t Total = 0;
  std::vector<ActiveRole> Runs;  // by run id
};

class Service {
 public:
  // Fails when a required member (Publisher, Dispatcher, Store, NewID) is missing.
  static Result<std::unique_ptr<Service>> New(Options o);

  // ---- queries ----
  // The run a token belongs to; an empty scope and false when none.
  std::pair<Scope, bool> RunScope(std::string_view token) const;
  bool ThreadBusy(const std::string& thread_id) const;
  bool ProjectBusy(const std::string& project_id) const;
  std::vector<contract::Provider> Providers() const;

  // ---- capacity ----
  Capacity Active() const;
  // Empty reason opens the gate; anything else refuses new runs with ErrUpdateRequired.
  void SetWorkGate(std::string reason);
  // Runs, ends under way, restored runs and pending server permission
  // requests: anything above zero keeps an update waiting.
  std::int64_t UpdateActivity() const;
  void endUpdateActivity();
  // Moves a thread to another project while no run can start on it.
  Result<void> Move(const Context& ctx, const std::string& thread_id, const std::string& project_id);

  // ---- commands ----
  Result<void> Cancel(const Context& ctx, const std::string& run_id);
  Result<void> forward(const Context& ctx, const std::string& run_id, std::string_view command_json);

  // ---- transcripts ----
  Result<std::vector<contract::TranscriptMessage>> ChatTranscript(const Context& ctx, const std::string& thread_id);

  // ---- runner events ----
  // Bookkeeping of a runner event of an active run: its sequence, its time,
  // and whether the run has shown that it started.
  void noteEvent(const contract::Envelope& e);
  // Whether a refused or unreceipted "run.start" should fail its run: only
  // while the run is active and the runner has shown nothing of it yet. A
  // start refused because the runner already runs it leaves the live run be.
  bool StartRefusalFails(const std::string& run_id) const;

  // ---- reservations (the run start paths call these) ----
  Result<std::shared_ptr<Run>> reserve(const StartRequest& req, const store::ThreadTarget& target,
                                       const RoleStart* role);
  void unreserve(const std::shared_ptr<Run>& r);

  explicit Service(Options o);

 private:
  Result<void> checkRoleCapacity(const RoleStart* role) const;  // mu held
  bool threadTaken(const std::string& thread_id, const RoleStart* role) const;  // mu held
  Capacity capacity() const;  // mu held

  std::int64_t ending_ = 0;
  std::string workBlocked_;
  Options opts_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Run>> active_;
  std::map<std::string, std::string> busy_;
  std::map<std::string, std::shared_ptr<Run>> tokens_;
  std::map<std::string, std::shared_ptr<Run>> recovering_;
  std::map<std::string, std::string> browserPending_;  // request id -> run id, asked by the server itself
  std::map<std::string, std::set<std::string>> browserOrigins_;
};

}  // namespace morvalix::runs
