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
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/contract/brief.h"
#include "common/contract/frames.h"
#include "common/contract/payloads.h"
#include "common/contract/run_start.h"
#include "common/error/error.h"
#include "common/threads/threads.h"
#include "server/internal/runs/errors.h"
#include "server/internal/runs/options.h"
#include "server/internal/runs/permissions.h"
#include "server/internal/runs/records.h"

namespace morvalix::runs {

// Closed once, when its run leaves the active table.
class DoneSignal {
 public:
  bool Fired() const;
  void Wait() const;
  bool WaitFor(std::chrono::milliseconds d) const;
  // Runs f once when the signal fires, on the firing thread, or at once on
  // the caller's when it already has. Forget(id) takes it back; a callback
  // already running when Forget returns still finishes.
  std::uint64_t OnFire(std::function<void()> f) const;
  void Forget(std::uint64_t id) const;
  void fire();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  mutable std::uint64_t next_ = 0;
  mutable std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters_;
};

// One live run; shared by pointer between the registry's maps.
struct Run {
  bool marketing = false;
  bool recoveryInterrupted = false;
  // Restored without its runtime record, which no longer decodes: the run
  // cannot go on (no token, no memory context), so the resume ends it.
  bool runtimeLost = false;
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

// What a start reports: a run id without error (accepted, or an earlier run of
// the same request); a run id with an error (the run was recorded and has
// already failed; ErrRunnerUnavailable in the chain means the HTTP answer is
// still 202); or no run id and an error (nothing was recorded).
struct StartOutcome {
  std::string RunID;
  Result<void> Err;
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
  // Whether a refused or unreceipted "run.start" should fail its run: only
  // while the run is active and the runner has shown nothing of it yet. A
  // start refused because the runner already runs it leaves the live run be.
  bool StartRefusalFails(const std::string& run_id) const;

  // ---- reservations (the run start paths call these) ----
  Result<std::shared_ptr<Run>> reserve(const StartRequest& req, const store::ThreadTarget& target,
                                       const RoleStart* role);
  void unreserve(const std::shared_ptr<Run>& r);

  // ---- observation and run end (observe.cpp) ----
  // Stores a runner event through the bus; once newly stored, `before` and
  // then the registry's bookkeeping run on the bus's commit path.
  Result<void> ObserveWith(const contract::Envelope& e, const std::function<void(const contract::Envelope&)>& before);
  void Observe(const contract::Envelope& e);
  void RunnerLost();
  void CommandFailed(const std::string& run_id);
  void UnknownRun(const std::string& run_id, const std::string& request_id);
  Result<void> RecoverInactive(const Context& ctx, const std::string& run_id);
  bool IsActive(const std::string& run_id) const;

  // ---- persistence, recovery and resume (recovery.cpp) ----
  Result<void> Recover(const Context& ctx);
  bool AwaitingResume() const;
  // The ids of the restored runs that continue.
  Result<std::vector<std::string>> Resume(const Context& ctx, const std::optional<contract::Resume>& resume);
  // The runs the runner listed at its resume but the server ended (their
  // record was lost): the runner must stop them, or each keeps running
  // beside its thread's next run. Handed out once.
  std::vector<std::string> TakeEndedAtResume();
  Result<void> BackfillTexts(const Context& ctx);
  // Returns once every run of the thread that has ended has its texts saved,
  // or with ctx's error. A run's row closes with its terminal event, before
  // its end sequence saves the texts a capture reads its turns from.
  Result<void> WaitTextsSaved(const Context& ctx, const std::string& thread_id) const;
  void MemoryNotice(const std::string& run_id, const std::string& code);

  // ---- chat run start (start.cpp, prepare.cpp) ----
  StartOutcome Start(const Context& ctx, const StartRequest& req);
  // ---- BEGIN chat-start section (public) ----
  // ---- END chat-start section (public) ----

  // ---- permissions (permissions.cpp) ----
  // ---- BEGIN permissions section (public) ----
  // The user's answer to a permission request: requests the server asked
  // itself ("browser:" ids) are answered here, every other one is forwarded
  // to the runner as "permission.respond".
  Result<void> Respond(const Context& ctx, const std::string& run_id, const std::string& request_id,
                       const std::string& decision);
  // The same with approval values, which only server requests take.
  Result<void> RespondWithValues(const Context& ctx, const std::string& run_id, const std::string& request_id,
                                 const Response& resp);
  // An MCP tool's request for the user's consent, asked on the run's event
  // stream; blocks until the user answers, the run ends or ctx ends. A refusal
  // is ErrActionDenied.
  Result<void> RequestAction(const Context& ctx, const std::string& run_id, const std::string& tool,
                             const std::string& summary, const json::Ordered& detail);
  Result<Values> RequestActionWithValues(const Context& ctx, const std::string& run_id, const Action& action);
  // Consent to open a page origin; an origin allowed for all later requests
  // of the thread passes without asking unless AlwaysAsk is set.
  Result<void> RequestBrowser(const Context& ctx, const std::string& run_id, const BrowserPermission& p);
  // ---- END permissions section (public) ----

  // ---- role runs (role.cpp) ----
  StartOutcome StartRole(const Context& ctx, RoleStart req);
  // ---- BEGIN role section (public) ----
  // ---- END role section (public) ----

  explicit Service(Options o);

  // ---- shared by the start, end and permission paths ----
  // Ends a run from the server side (no-op unless `r` is the active record).
  void finish(const std::shared_ptr<Run>& r, std::string_view type, std::string_view payload_json);
  // A server-made event of the run; errors are logged, never returned.
  void publish(const std::shared_ptr<Run>& r, std::string_view type, std::string_view payload_json);
  Result<void> saveRuntime(const Context& ctx, const std::shared_ptr<Run>& r);
  // Records the run: `record` (its row, runtime record and what goes with
  // them) and its "run.accepted" commit together, so no run is ever on
  // record without its acceptance. On an error nothing was recorded.
  Result<void> accept(const std::shared_ptr<Run>& r, std::string_view payload_json,
                      const std::function<Result<void>(const Context&)>& record);
  // Gives up a reserved run that was never recorded, with the browser
  // session its preparation may have opened.
  void abandon(const std::shared_ptr<Run>& r);
  // Local-files-only role runs: the server answers the agent's request itself.
  void localPermission(const std::shared_ptr<Run>& r, const contract::Envelope& e);
  // The thread check shared by chat ("chat") and role ("agent") starts.
  Result<store::ThreadTarget> target(const Context& ctx, const std::string& thread_id, std::string_view kind);
  Result<store::ThreadTarget> draftTarget(store::ThreadTarget t, const std::string& thread_id);
  struct Selections {
    std::vector<std::string> mcp;
    std::vector<std::string> skills;
  };
  Result<Selections> userSelections(const Context& ctx, const std::string& provider);
  Result<std::vector<store::Attachment>> attachments(const Context& ctx, const StartRequest& req);
  std::vector<std::string> attachmentKinds(const std::string& provider) const;
  Result<MemoryContext> memory(const Context& ctx, const StartRequest& req, const store::ThreadTarget& target,
                               const std::vector<store::Attachment>& files);
  Result<void> marketing(const Context& ctx, const std::shared_ptr<Run>& r, contract::RunStart& cmd);
  Result<std::vector<store::Attachment>> roleAttachments(const Context& ctx, const RoleStart& req);
  void attachRole(const std::vector<store::Attachment>& files, contract::RunStart& cmd, contract::RunAccepted& accepted);
  Result<void> roleHistory(const Context& ctx, const std::vector<store::Attachment>& files, RoleStart& req,
                           const store::ThreadTarget& target);

 private:
  // ---- BEGIN observe/recovery section (private) ----
 public:
  // Waits for the background work of ended runs (end sequences, browser
  // clean-up, memory checks) before the registry goes away.
  ~Service();
  // Waits until the background work started so far has finished.
  void Drain();

 private:
  // The registry's bookkeeping of a stored runner event; the run it ended, if any.
  std::shared_ptr<Run> applyEvent(const contract::Envelope& e);
  void observeStartup(Run& r, std::string_view type, std::string_view payload);  // mu held
  // mu held: takes an ended run out of every table and fires its done signal.
  void leave(const std::shared_ptr<Run>& r);
  void rememberSession(const std::shared_ptr<Run>& r, std::string_view payload);
  void endRun(const std::shared_ptr<Run>& r, const std::string& outcome);
  void ended(const std::shared_ptr<Run>& r, const std::string& outcome);
  // The end sequence of a run of the thread is past its text save.
  void savedTexts(const std::string& thread_id);
  void cleanupBrowser(const std::string& run_id, const std::string& outcome);
  Result<std::shared_ptr<Run>> restoreRun(const store::OpenRun& open);
  Result<void> interruptRecovery(const Context& ctx, const std::shared_ptr<Run>& r);
  // Saves a run's texts; `full` receives the full assistant text even when the save fails.
  Result<void> saveText(const Context& ctx, const std::string& run_id, std::string& full);
  void checkMemorySave(const std::shared_ptr<Run>& r);
  ProviderObserver* providerObserver() const;
  // Runs fn on a thread of its own, joined by Drain and the destructor.
  void spawn(std::function<void()> fn);

  threads::ThreadSet tasks_;
  // ---- END observe/recovery section (private) ----
  // ---- BEGIN chat-start section (private) ----
  // What a chat run gathered before its reservation, handed to its preparation.
  struct prepared {
    std::shared_ptr<Run> run;
    StartRequest req;
    store::ThreadTarget target;
    std::vector<store::Attachment> files;
    MemoryContext memory;
    std::vector<std::string> userMCP;
    std::vector<std::string> userSkills;
  };
  // The run-start command and the "run.accepted" payload of a chat run.
  struct Assembled {
    contract::RunStart cmd;
    contract::RunAccepted accepted;
  };
  Result<Assembled> prepare(const Context& ctx, const prepared& p);
  Result<void> markSent(const Context& ctx, const prepared& p);
  Result<void> chatServices(const Context& ctx, const std::shared_ptr<Run>& r, contract::RunStart& cmd);
  // ---- END chat-start section (private) ----
  // ---- BEGIN permissions section (private) ----
  // A request the server asked itself, waiting in browserPending_ for its answer.
  struct BrowserRequest;
  struct Asked {
    std::string decision;
    Values values;
    std::string by;  // "user" or "cancel"
  };
  Result<Asked> askWithValues(const Context& ctx, const std::shared_ptr<Run>& r, PermissionPayload payload);
  Result<void> browserEvent(const std::shared_ptr<Run>& r, const std::string& request_id, std::string_view type,
                            const PermissionPayload& payload);
  static std::string browserRequestID();
  std::shared_ptr<Run> activeRun(const std::string& run_id) const;  // takes mu
  // ---- END permissions section (private) ----
  // ---- BEGIN role section (private) ----
  // Attaches the worker's project profile to the request when it fits its
  // role; the attached profile (with its record for the claim), or none.
  Result<std::optional<RoleProfile>> projectProfile(const Context& ctx, const std::string& project_id,
                                                    RoleStart& req);
  // Worker defaults, the run's access mode and the lead's permission line.
  static void applyProfile(RoleStart& req, const std::string& thread_access);
  // The provider session a role run resumes; empty for fresh runs.
  Result<std::string> roleSession(const Context& ctx, const RoleStart& req);
  static store::Run roleClaim(const Run& r, const RoleStart& req, const std::optional<RoleProfile>& profile);
  Result<void> claimRole(const Context& ctx, const std::shared_ptr<Run>& r, const RoleStart& req,
                         const std::optional<RoleProfile>& profile);
  void roleContext(const Context& ctx, const std::shared_ptr<Run>& r, contract::RunStart& cmd,
                   contract::RunAccepted& accepted, const RoleStart& req);
  StartOutcome dispatchRole(const Context& ctx, const std::shared_ptr<Run>& r, contract::RunStart& cmd,
                            const contract::RunAccepted& accepted, const RoleStart& req,
                            const std::optional<RoleProfile>& profile);
  // ---- END role section (private) ----
  Result<void> checkRoleCapacity(const RoleStart* role) const;  // mu held
  bool threadTaken(const std::string& thread_id, const RoleStart* role) const;  // mu held
  Capacity capacity() const;  // mu held

  std::int64_t ending_ = 0;
  // Ended runs whose end sequence has not saved their texts yet, by thread;
  // textsSaved_ is told of every save.
  std::map<std::string, int> unsaved_;
  mutable std::condition_variable textsSaved_;
  std::string workBlocked_;
  Options opts_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Run>> active_;
  std::map<std::string, std::string> busy_;
  std::map<std::string, std::shared_ptr<Run>> tokens_;
  std::map<std::string, std::shared_ptr<Run>> recovering_;
  std::vector<std::string> endedAtResume_;
  std::map<std::string, std::shared_ptr<BrowserRequest>> browserPending_;  // by request id
  std::map<std::string, std::set<std::string>> browserOrigins_;
};

}  // namespace morvalix::runs
