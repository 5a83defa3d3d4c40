// The staff service: the user's long-lived agents, their routines on
// schedules and the runs those start. This façade owns the options every
// component shares and the operations that create, change, list, move and
// delete agents and routines; the input rules live in rules.h, schedules in
// schedule/, the integrations outputs name in integration/.
//
// Operations run on their callers' threads (HTTP handlers, tool calls)
// concurrently with each other and with the scheduler; run ends arrive on the
// run registry's end handling and time limits fire on the clock's thread.
// The store's transactions and its one-run-per-slot claim keep the records
// consistent; the service's mutex mu_ guards only the time-limit timers
// (limits_, expired_) and the scheduled-posts source, and is never held
// across a call out. cards_ serialises the acceptance of routine cards and is
// held across its store calls, so that one card makes one routine; nothing
// else takes it. The scheduler's loop (Run) is one thread per server. Every
// operation returns the record as read back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/runs/records.h"
#include "server/internal/staff/apitemplate/apitemplate.h"
#include "server/internal/staff/clock.h"
#include "server/internal/staff/errors.h"
#include "server/internal/staff/folder/folder.h"
#include "server/internal/staff/input.h"
#include "server/internal/staff/integration/integration.h"
#include "server/internal/staff/message/message.h"
#include "server/internal/staff/schedule/schedule.h"
#include "server/internal/store/settings_types.h"
#include "server/internal/store/staffstore/store.h"

namespace date {
class time_zone;
}

namespace morvalix::staff {

// How many staff runs may be under way at once when Options leave it open.
inline constexpr int kDefaultMaxActive = 2;
// The most next run times one preview lists.
inline constexpr int kMaxPreview = 10;
// Worker copies of a staff run's worker: how many of one agent's runs the
// registry lets be active at once.
inline constexpr std::int64_t kWorkerCopies = 13;
// Retry delays of deferred runs.
inline constexpr std::chrono::seconds kCapacityRetry{300};
inline constexpr std::chrono::seconds kRunnerRetry{60};
inline constexpr std::chrono::seconds kQuotaRetryAfterReset{60};
// How long the end of one run may take to record.
inline constexpr std::chrono::seconds kEndTimeout{30};
// The most bytes of a report file a run keeps.
inline constexpr std::size_t kMaxReportBytes = 262144;
// The task ids of staff role runs: this prefix and the staff run id, or
// "chat" for the agent's chat.
inline constexpr std::string_view kTaskPrefix = "staff:";
inline constexpr std::string_view kChatRun = "chat";
inline constexpr std::string_view kChatTask = "staff:chat";
// The access of every thread a staff agent works in.
inline constexpr std::string_view kThreadAccess = "full";
// The scheduler: a pass every kTickEvery (the first one kTickEvery after
// the start); a slot started more than kOnTime after its offset start goes
// to the missed-run rule; slots older than kMaxSlotAge are never decided.
inline constexpr std::chrono::seconds kTickEvery{30};
inline constexpr std::chrono::seconds kOnTime{120};
inline constexpr std::chrono::hours kMaxSlotAge{7 * 24};
// The actions of a due slot: run it, or record it skipped ("skip", or
// "notify" to show it as new).
inline constexpr std::string_view kActionRun = "run";
// List limits of Inbox, AgentRuns and Notices: 0 or less takes the default, more
// than the most is cut to it.
inline constexpr std::int64_t kDefaultListLimit = 50;
inline constexpr std::int64_t kMaxListLimit = 200;

namespace sst = store::staffstore;

// A routine with its next run time (null while it or its agent is disabled
// or its schedule has no further slot) and its report path in the agent
// folder.
struct RoutineView {
  sst::Routine Routine;
  std::optional<timefmt::Time> NextAt;
  std::string Report;
};

// An agent with the earliest next run time of its routines, and the
// routines in order.
struct AgentView {
  sst::Agent Agent;
  std::optional<timefmt::Time> NextAt;
  std::vector<RoutineView> Routines;
};

// An integration's spec, with its account status when it has an account.
struct IntegrationView {
  integration::Spec Spec;
  std::optional<integration::Status> Status;
};

// The answer to a chat message: the agent's chat thread and the run that
// answers the message.
struct ChatTurn {
  std::string ThreadID;
  std::string RunID;
};

// The card of a routine an agent proposes: the draft normalised (always
// enabled), its report file, where it writes and what the agent chose
// unasked (both left out when empty), and the names of the agent's routines.
struct RoutineProposal {
  RoutineInput Draft;
  std::string Report;
  std::vector<std::string> Writes;
  std::vector<std::string> Suggested;
  std::vector<std::string> Others;
};

void write_json(json::Writer& w, const ChatTurn& t);
void write_json(json::Writer& w, const RoutineInput& in);
void write_json(json::Writer& w, const RoutineProposal& p);

// The record's members inline, then the view's own.
void write_json(json::Writer& w, const RoutineView& v);
void write_json(json::Writer& w, const AgentView& v);
void write_json(json::Writer& w, const IntegrationView& v);

// What the staff service calls on the run registry.
class Runs {
 public:
  virtual ~Runs() = default;
  virtual Result<void> Cancel(const Context& ctx, const std::string& run_id) = 0;
  // The registry's run id; its refusals keep their sentinels (ErrCapacity,
  // ErrThreadBusy, ErrUpdateRequired).
  virtual Result<std::string> StartRole(const Context& ctx, const runs::RoleStart& req) = 0;
};

// The providers' quota windows as last observed (the event store).
class QuotaSource {
 public:
  virtual ~QuotaSource() = default;
  virtual Result<std::vector<store::ProviderQuota>> Quotas(const Context& ctx) = 0;
};

// What a staff run's memory block is looked up by.
struct RoleQuery {
  std::string ProjectID;  // empty: no project's memory
  std::string Role;
  std::string TaskText;
};

// The memory context builder.
class Memory {
 public:
  virtual ~Memory() = default;
  // ctx carries the staff agent (store::WithStaffAgent), which scopes the
  // memory to that agent.
  virtual Result<runs::MemoryContext> RoleContext(const Context& ctx, const RoleQuery& q) = 0;
};

// Whether marketing posts wait to be published (the marketing post store).
class ScheduledPosts {
 public:
  virtual ~ScheduledPosts() = default;
  virtual Result<bool> HasScheduled(const Context& ctx) = 0;
};

// The run registry's approval cards: asks the user on the run's stream and
// blocks until the answer; a refusal or the run's end is its error.
class Actions {
 public:
  virtual ~Actions() = default;
  virtual Result<void> RequestAction(const Context& ctx, const std::string& run_id, const std::string& tool,
                                     const std::string& summary, const json::Ordered& detail) = 0;
};

// The keychain item of an API template's secret.
std::string secretID(const std::string& template_id);

// A routine's latest slot, when due: the action, and the trigger and
// reason its run records.
struct DueSlot {
  timefmt::Time Slot{};
  std::string Action;
  std::string Trigger;
  std::string Reason;
  bool Due = false;
};

// Whether the latest slot at or before now minus the routine's offset is
// due, given the routine's last decided slot and its creation time.
DueSlot Due(timefmt::Time now, timefmt::Time last, const schedule::Schedule& s, std::string_view missed,
            timefmt::Time created, std::chrono::seconds offset);
// 00:00 of now's date in the zone, or in UTC when the zone is empty or unknown.
timefmt::Time dayStart(timefmt::Time now, std::string_view tz);

// A run's agent and routine.
struct Job {
  sst::Agent Agent;
  sst::Routine Routine;
};

struct Options {
  store::staffstore::Store* Store = nullptr;
  // The run registry; missing: no run starts.
  staff::Runs* Runs = nullptr;
  // Missing: a quota refusal never waits for its reset.
  QuotaSource* Quotas = nullptr;
  // Missing: runs go without memory.
  staff::Memory* Memory = nullptr;
  // Missing: the wall clock.
  std::shared_ptr<staff::Clock> Clock;
  std::function<std::string()> NewID;
  // The staff folder: "staff" in the instance's data folder.
  std::string Dir;
  // Concurrent staff runs; 0 or less takes kDefaultMaxActive.
  int MaxActive = 0;
  // The integrations outputs may name; missing: none.
  std::shared_ptr<const integration::Registry> Integrations;
  // The server's zone, in which times without a known zone of their own are
  // told; empty: the system's.
  std::string LocalZone;
  // What a chat message's model, effort and attachments are checked against.
  message::Options Message;
  // Where API template secrets are kept (the staff area's keychain);
  // missing: no template can keep a secret.
  std::shared_ptr<integration::Secrets> Keychain;
  // Approval of API calls other than GET; missing: they are denied.
  staff::Actions* Actions = nullptr;
};

class Service {
 public:
  explicit Service(Options opts);
  // Disarms every time limit still armed.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Options& options() const { return opts_; }

  // Agents. Check answers the input normalised, its outputs checked and
  // completed and, when it has none, the first avatar free in the project.
  Result<AgentInput> Check(const Context& ctx, const std::string& project_id, AgentInput in);
  // Stores the agent in the project with its routines in one write: on any
  // failure nothing is stored and the error is ErrInvalid with the cause.
  Result<sst::Agent> Create(const Context& ctx, const std::string& project_id, AgentInput in);
  // Stores the agent's own fields; its project and routines stay, and so
  // does its avatar when the input's is empty.
  Result<sst::Agent> Update(const Context& ctx, const std::string& id, AgentInput in);
  // An empty project lists every project's agents, in creation order.
  Result<std::vector<AgentView>> Agents(const Context& ctx, const std::string& project_id);
  Result<void> SetEnabled(const Context& ctx, const std::string& id, bool enabled);
  Result<void> Delete(const Context& ctx, const std::string& id);
  // Moves the agent and its threads; an empty project is the drafts
  // project. A missing or removed project is ErrInvalid "unknown project".
  Result<void> SetProject(const Context& ctx, const std::string& id, const std::string& project_id);

  // Runs.
  Result<std::vector<sst::InboxRun>> Inbox(const Context& ctx, const std::string& project_id, std::int64_t limit);
  Result<std::vector<sst::Run>> AgentRuns(const Context& ctx, const std::string& agent_id, std::int64_t limit);
  Result<void> Seen(const Context& ctx, const std::vector<std::string>& ids);
  // The notices of a project's agents (every agent's for an empty id),
  // newest first, with the list limits of Inbox.
  Result<std::vector<sst::Notice>> Notices(const Context& ctx, const std::string& project_id, std::int64_t limit);
  Result<void> SeeNotices(const Context& ctx, const std::vector<std::string>& ids);
  // The agent's folder and its visible files; the folder is not made.
  Result<folder::Folder> Files(const Context& ctx, const std::string& agent_id);
  // A file of the agent's folder by kind (text, or a workbook's preview),
  // and an image of it, open; a name that is not served is ErrNotFound.
  Result<folder::Content> File(const Context& ctx, const std::string& agent_id, const std::string& name);
  Result<folder::Image> Image(const Context& ctx, const std::string& agent_id, const std::string& name);

  // Routines. A new routine goes last; an update keeps agent and position.
  Result<sst::Routine> CreateRoutine(const Context& ctx, const std::string& agent_id, RoutineInput in);
  Result<sst::Routine> UpdateRoutine(const Context& ctx, const std::string& id, RoutineInput in);
  // The input normalised and checked against the agent's other routines
  // (routine_id empty for a new one).
  Result<RoutineInput> CheckRoutine(const Context& ctx, const std::string& agent_id, const std::string& routine_id,
                                    RoutineInput in);
  Result<void> SetRoutineEnabled(const Context& ctx, const std::string& id, bool enabled);
  // An agent keeps at least one routine.
  Result<void> DeleteRoutine(const Context& ctx, const std::string& id);

  // Runs. RunRoutine claims the routine's current second as a manual slot
  // and starts it, whatever the routine's or agent's switch says; ErrBusy
  // while the routine has an open run or the slot is taken. RunNow runs the
  // agent's first routine. `before`, when given, gets the new run's id just
  // before the claim, so what a caller ties to the run exists before the
  // claim's change is told; its failure leaves the run unclaimed.
  using BeforeClaim = std::function<Result<void>(const std::string& run_id)>;
  Result<sst::Run> RunRoutine(const Context& ctx, const std::string& routine_id, const BeforeClaim& before = {});
  Result<sst::Run> RunNow(const Context& ctx, const std::string& agent_id, const BeforeClaim& before = {});
  // A running run is cancelled through the registry (its end then records
  // it); a claimed or deferred one is skipped as "stopped"; others stay.
  Result<void> StopRun(const Context& ctx, const std::string& id);
  // The run's kept report ("" when none).
  Result<std::string> Report(const Context& ctx, const std::string& run_id);
  // The role-end handler: true when the ended run was a staff run, whose
  // report is then kept and outcome recorded; false lets the next handler
  // have it.
  bool Ended(const runs::RoleEnd& end);
  // The scheduler's loop: marks the runs a restart cut off, then passes
  // every kTickEvery on the service's clock until ctx ends.
  void Run(const Context& ctx);
  // One pass: every enabled routine of every enabled agent, then the due
  // deferred runs; nothing while staff is paused.
  Result<void> Tick(const Context& ctx);
  // Whether the desktop must keep the server running: posts are scheduled,
  // or staff is not paused and some enabled routine of an enabled agent has
  // a schedule.
  Result<bool> KeepsRunning(const Context& ctx);
  void SetScheduledPosts(std::shared_ptr<ScheduledPosts> posts);
  Result<bool> Paused(const Context& ctx);
  Result<void> SetPaused(const Context& ctx, bool paused);

  // Starts a claimed run (the scheduler's and the manual path).
  Result<void> start(const Context& ctx, timefmt::Time now, const Job& job, const sst::Run& run);

  // The agent and routine of a run; a run without routine is ErrNotFound.
  Result<Job> jobOf(const Context& ctx, const sst::Run& run);
  // The staff run id ("" in the chat) and the agent of a tool call's run
  // scope; errNotStaff for a run that is not a staff run.
  Result<std::pair<std::string, sst::Agent>> agentOf(const Context& ctx, std::string_view task_id,
                                                     const std::string& worker_id);
  integration::Target target(const std::string& run_id, const sst::Output& output, const sst::Agent& agent) const;
  // The agent's own folder under Dir.
  std::string agentDir(const std::string& agent_id) const;

  // Chat. Chat checks the message's text (before the agent is read), then
  // starts a run of the agent in its chat thread with the chat's
  // instructions and an overview of its routines and runs; ErrBusy while
  // the thread has a run or the registry has no room. A message naming
  // another provider than the agent's is message::ErrModelInvalid.
  Result<ChatTurn> Chat(const Context& ctx, const std::string& agent_id, const message::Message& m);
  // The agent's chat thread, made on first use.
  Result<std::string> ChatThread(const Context& ctx, const std::string& agent_id);
  // The backend of propose_routine: only the agent's chat (task id
  // "staff:chat" with the agent as worker) may propose, else errNotStaff.
  Result<RoutineProposal> ProposeRoutine(const Context& ctx, std::string_view raw, std::string_view task_id,
                                         const std::string& worker_id);
  // The card of a raw draft: read strictly, enabled, checked as a new
  // routine of the agent.
  Result<RoutineProposal> PrepareRoutine(const Context& ctx, const std::string& agent_id, std::string_view raw);
  // Adds the routine of an accepted card once: the same card answers the
  // routine it made while that exists. A card id outside validCardID is
  // ErrInvalid "unknown card".
  Result<sst::Routine> AddFromCard(const Context& ctx, const std::string& agent_id, const std::string& call_id,
                                   RoutineInput in);

  // Every registered integration in order, with its account status.
  Result<std::vector<IntegrationView>> Integrations(const Context& ctx);
  // The account operations of a registered integration that has an account;
  // any other id is ErrNotFound. Connect's refusals are ErrInvalid over the
  // integration's own error.
  Result<integration::Status> Connect(const Context& ctx, const std::string& id,
                                      const std::map<std::string, std::string>& fields);
  Result<integration::Status> CheckIntegration(const Context& ctx, const std::string& id);
  Result<void> Disconnect(const Context& ctx, const std::string& id);
  // The backend of send_message: the message goes to every channel output
  // of the calling run's agent (only those of that name, ignoring case,
  // when a channel is named), one after the other. Answers the names it
  // went to, and the failures in parentheses when only some failed; none
  // sent is the failures joined, or "channel_unknown: ..." when no output
  // matched. errNotStaff for a run that is not a staff agent's.
  Result<std::string> SendMessage(const Context& ctx, std::string_view task_id, const std::string& worker_id,
                                  const std::string& channel, const std::string& title, const std::string& text);

  // The backend of append_row: the row goes to the calling run's agent's
  // first dataset output of that name (ignoring case), in the agent folder,
  // which is made when missing. Answers where it went; no such output is
  // "dataset_unknown: ...". errNotStaff for a run that is not a staff agent's.
  Result<std::string> AppendRow(const Context& ctx, std::string_view task_id, const std::string& worker_id,
                                const std::string& dataset, const std::vector<std::string>& columns,
                                const std::vector<json::Ordered>& values);

  // API templates of a project, by name. Create and Update validate the
  // input (ErrInvalid over the template's own error), keep a given secret
  // in the keychain before the row and store the row; a template without
  // a secret header has no secret. Delete removes the keychain item first.
  Result<std::vector<sst::APITemplate>> Templates(const Context& ctx, const std::string& project_id);
  Result<sst::APITemplate> CreateTemplate(const Context& ctx, const std::string& project_id, apitemplate::Input in);
  Result<sst::APITemplate> UpdateTemplate(const Context& ctx, const std::string& id, apitemplate::Input in);
  Result<void> DeleteTemplate(const Context& ctx, const std::string& id);
  // The backend of api_call: a template of the calling agent's project that
  // the agent lists, GET sent at once and any other method after the user
  // allows it on the run's card. errNotStaff outside staff runs.
  Result<apitemplate::Response> APICall(const Context& ctx, std::string_view task_id, const std::string& worker_id,
                                        const std::string& run_id, const std::string& name,
                                        const json::Ordered& params);
  // The user's test: sent once, whatever the method.
  Result<apitemplate::Response> TestTemplate(const Context& ctx, const std::string& id, const json::Ordered& params);

  // An agent's outputs: an absent list becomes "App" on "app" when that is
  // registered; every output names a registered integration, has a unique
  // name (ignoring case) and settings its integration accepts.
  Result<std::vector<sst::Output>> checkOutputs(const std::optional<std::vector<sst::Output>>& outputs) const;

  // The schedule's next run times from now, each slot plus the routine's
  // start offset (none for an empty id): count of them (1 to kMaxPreview),
  // fewer when the schedule ends. An invalid schedule is ErrInvalid over
  // the schedule's own error.
  Result<std::vector<timefmt::Time>> PreviewSchedule(const std::string& routine_id, int count,
                                                     const schedule::Schedule& s) const;

 private:
  // The role start of a job's run (run id "chat": the chat's, without a
  // routine message or memory); makes the agent folder.
  Result<runs::RoleStart> request(const Context& ctx, timefmt::Time now, const Job& job, const sst::Run& run);
  // The agent's stored chat thread, or a new "full" agent thread titled
  // with its name and stored as its chat thread.
  Result<std::string> chatThread(const Context& ctx, const sst::Agent& agent);
  // The run's thread: its own, or a new "full" agent thread stored on it.
  Result<std::string> thread(const Context& ctx, const Job& job, const sst::Run& run);
  runs::MemoryContext memory(const Context& ctx, const sst::Agent& agent, const std::string& task);
  // Arms the registry run's time limit; release disarms it and answers
  // whether it had fired.
  void limit(const std::string& run_id, std::chrono::nanoseconds d);
  bool release(const std::string& run_id);
  void keepReport(const Context& ctx, const sst::Run& run);
  // `last` is the routine's last decided slot, as the pass read it.
  Result<void> tickRoutine(const Context& ctx, timefmt::Time now, const sst::ScheduledRoutine& routine,
                           timefmt::Time last);
  // Claims the due slot as a run (skipped when its rule or a hold says so)
  // and starts it.
  Result<void> decide(const Context& ctx, timefmt::Time now, const Job& job, const DueSlot& d);
  // Why a due run is held back: "overlap", "daily_limit", or "".
  Result<std::string> held(const Context& ctx, timefmt::Time now, const Job& job);
  Result<void> retryDeferred(const Context& ctx, timefmt::Time now);
  std::shared_ptr<ScheduledPosts> scheduledPosts();
  Result<void> record(const Context& ctx, const sst::Run& run, const runs::RoleEnd& end, bool expired);
  // The reset of the run's provider's fullest quota window, when later than now.
  std::optional<timefmt::Time> reset(const Context& ctx, const runs::RoleEnd& end);

  Result<sst::APITemplate> saveTemplate(const Context& ctx, sst::APITemplate t, apitemplate::Input in, bool created);
  apitemplate::SecretGetter secretOf(const std::string& template_id) const;

  Result<void> checkSettings(integration::Integration& i, const std::map<std::string, std::string>& settings) const;
  // The registered integration of the id that has an account, else ErrNotFound.
  Result<integration::Connector*> connector(const std::string& id) const;
  // Normalised input checked against the agent's routines, which it answers.
  Result<std::vector<sst::Routine>> checkRoutine(const Context& ctx, const std::string& agent_id,
                                                 const std::string& routine_id, RoutineInput& in);
  // Normalises the input and checks its outputs (no avatar choice).
  Result<void> normalizeAgent(AgentInput& in) const;
  sst::Store& store() const { return *opts_.Store; }

  Options opts_;
  const date::time_zone* local_ = nullptr;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Timer>> limits_;
  std::map<std::string, bool> expired_;
  std::shared_ptr<ScheduledPosts> posts_;
  std::mutex cards_;
};

// The failure reason of a refused role start: "thread_busy",
// "update_required" or "start_failed".
std::string failureCode(const Error& err);

}  // namespace morvalix::staff
