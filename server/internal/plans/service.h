// The plan service: carries a plan from the user's request to the moment the
// work engine takes it over. It creates the plan and asks the runner for its
// brief, starts the team lead's read-only exploration, checks the lead's
// answer (with one automatic fix run), and takes the user's answers,
// revisions, lead changes and cancels; recovery fails what a restart or a
// lost runner left hanging.
//
// One mutex, mu_, serialises every operation that loads a plan and writes it
// back, held across store calls, the runner dispatch and the run start; it
// also guards `briefing_`. The Ready and Terminal hooks and the handling of a
// lead run's end run on the service's own executor, so neither the work
// engine nor the run registry ever waits for mu_. Close() drains that
// executor; call it before the stores go away. Called from HTTP handlers, the
// relay's frame processing and the executor at once.
#pragma once

#include <condition_variable>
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
#include "common/contract/brief.h"
#include "common/contract/envelope.h"
#include "common/contract/plan.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/attachments/attachments.h"
#include "server/internal/plans/errors.h"
#include "server/internal/runs/records.h"
#include "server/internal/store/plan_types.h"
#include "server/internal/store/team_types.h"
#include "server/internal/store/thread_types.h"

namespace morvalix::plans {

// ---- what the service consumes ----

// The record stores.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::vector<attachments::Attachment>> Attachments(const Context& ctx,
                                                                  const std::vector<std::string>& ids) = 0;
  virtual Result<store::Thread> CreateAgentThread(const Context& ctx, const store::Thread& thread) = 0;
  virtual Result<void> CreatePlan(const Context& ctx, const store::Plan& plan) = 0;
  virtual Result<void> DeleteEmptyAgentThread(const Context& ctx, const std::string& thread_id) = 0;
  virtual Result<void> DeletePlan(const Context& ctx, const std::string& plan_id) = 0;
  virtual Result<store::Plan> Plan(const Context& ctx, const std::string& plan_id) = 0;
  virtual Result<store::Plan> PlanForWork(const Context& ctx, const std::string& plan_id) = 0;
  virtual Result<std::vector<store::Plan>> PlansIn(const Context& ctx, const std::vector<std::string>& statuses) = 0;
  virtual Result<std::string> ProjectGate(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<std::string> ProjectSetup(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<void> SavePlan(const Context& ctx, const store::Plan& plan,
                                const std::optional<store::PlanRevision>& revision) = 0;
  virtual Result<void> SavePlanLead(const Context& ctx, const store::Plan& plan,
                                    const store::PlanRevision& revision) = 0;
  virtual Result<store::ThreadTarget> Target(const Context& ctx, const std::string& thread_id) = 0;
  virtual Result<store::TeamSnapshot> TeamSnapshot(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<store::TeamTemplate> TeamTemplate(const Context& ctx, const std::string& template_id) = 0;
  virtual Result<std::vector<store::Plan>> ThreadPlans(const Context& ctx, const std::string& thread_id) = 0;
};

// The run registry.
class Runs {
 public:
  virtual ~Runs() = default;
  virtual Result<void> Cancel(const Context& ctx, const std::string& run_id) = 0;
  virtual Result<std::vector<contract::TranscriptMessage>> ChatTranscript(const Context& ctx,
                                                                          const std::string& thread_id) = 0;
  // The new run's id.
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

// What the lead's memory is looked up by.
struct RoleQuery {
  std::string ProjectID;
  std::string PlanID;
  std::string Role;
  std::string Branch;
  std::string TaskText;
  std::string Acceptance;
  std::vector<std::string> Paths;
  std::int64_t Budget = 0;
  bool operator==(const RoleQuery&) const = default;
};

// The memory context builder.
class RoleMemory {
 public:
  virtual ~RoleMemory() = default;
  virtual Result<runs::MemoryContext> RoleContext(const Context& ctx, const RoleQuery& q) = 0;
};

struct Options {
  std::function<bool(const std::string& run_id)> ActiveRun;
  bool Dev = false;
  std::function<void(const std::string& plan_id)> Terminal;  // may be unset
  std::function<void(const std::string& plan_id)> Ready;     // may be unset
  plans::Store* Store = nullptr;
  plans::Runs* Runs = nullptr;
  Dispatcher* Runner = nullptr;
  plans::Publisher* Publisher = nullptr;
  std::function<std::string()> NewID;
  std::function<timefmt::Time()> Now;  // the wall clock when unset
  RoleMemory* Memory = nullptr;        // none: lead runs get no memory
};

// ---- requests ----

struct CreateRequest {
  std::string Request;
  std::string Team;  // "", "project" or "template:<id>"
  std::vector<std::string> Attachments;
  std::string attachmentThread;  // the thread owning the attachments; empty: the plan's own
};

struct SendRequest {
  std::string Request;
  std::string Title;
  std::string Team;
  std::vector<std::string> Attachments;
};

struct Sent {
  store::Thread thread;
  store::Plan plan;
};

// The lead's memory looked up before the start by a caller that must not
// hold its own lock across the query (the work engine): the query answered
// and its answer.
struct LeadMemory {
  RoleQuery query;
  runs::MemoryContext context;
};

struct RevisionOptions {
  bool forWork = false;
  bool CaptureSummary = false;
  std::vector<std::string> UserMessages;
  std::optional<runs::Limits> Limits;
  std::vector<contract::AttachmentRef> Attachments;
  // Used instead of a query of the start's own when it answered the same
  // query; an answer to another query refuses the start as stale.
  std::optional<LeadMemory> Memory;
};

struct Answer {
  std::string ID;
  std::string Answer;
};

struct LeadChange {
  std::string Provider;
  std::string Model;
  std::string Effort;
};

// Longest request or revision note, in code points.
inline constexpr std::size_t kMaxRequest = 8000;

// Runs posted jobs on a few threads of its own, started as the jobs come.
// Close() waits for every job posted so far and refuses later ones; nothing
// is ever detached.
class Executor {
 public:
  explicit Executor(std::size_t threads);
  ~Executor();
  // False once closed: the job is dropped.
  bool Post(std::function<void()> job);
  // Waits until every job posted so far has run.
  void Drain();
  void Close();

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  std::size_t busy_ = 0;
  bool closed_ = false;
  const std::size_t max_;
  std::vector<std::thread> threads_;  // guarded by mu_ until closed_
};

class Service {
 public:
  explicit Service(Options o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Result<std::vector<store::Plan>> List(const Context& ctx, const std::string& thread_id);

  Result<store::Plan> Create(const Context& ctx, const std::string& thread_id, const CreateRequest& req);
  Result<Sent> SendToAgent(const Context& ctx, const std::string& chat_id, const SendRequest& req);
  Result<std::vector<contract::AttachmentRef>> AttachmentRefs(const Context& ctx, const std::string& thread_id,
                                                              const std::vector<std::string>& ids);
  // The runner's brief result; an error leaves the frame unacknowledged.
  Result<void> ApplyBrief(const contract::ServerAgentBriefResult& result);
  void ReceiveBrief(const contract::ServerAgentBriefResult& result);
  Result<store::Plan> EditBrief(const Context& ctx, const std::string& plan_id, std::string_view raw);

  Result<store::Plan> Explore(const Context& ctx, const std::string& plan_id);
  // `memory`: the lead's memory looked up by the engine (RevisionOptions).
  Result<store::Plan> ExploreForWork(const Context& ctx, const std::string& plan_id,
                                     std::optional<LeadMemory> memory = std::nullopt);
  // Hands the end to the executor and returns at once.
  void LeadEnded(const runs::RoleEnd& end);
  bool LeadPending(const Context& ctx, const std::string& plan_id);

  Result<store::Plan> Decisions(const Context& ctx, const std::string& plan_id, const std::vector<Answer>& answers);
  Result<store::Plan> Revise(const Context& ctx, const std::string& plan_id, const std::string& note);
  Result<store::Plan> ReviseForWork(const Context& ctx, const std::string& plan_id, const std::string& note,
                                    RevisionOptions o);
  Result<store::Plan> ReviseAutomatic(const Context& ctx, const std::string& plan_id, const std::string& note,
                                      const RevisionOptions& o);
  Result<store::Plan> Cancel(const Context& ctx, const std::string& plan_id);
  Result<store::Plan> ChangeLead(const Context& ctx, const std::string& plan_id, const LeadChange& change);

  Result<void> Recover(const Context& ctx);
  void RunnerLost();

  // Whether lead runs get memory at all.
  bool HasMemory() const { return opts_.Memory != nullptr; }
  // The lead's memory for a start of the plan as given with these options,
  // looked up without mu_ (it reads only the given record); none without a
  // memory service.
  Result<std::optional<LeadMemory>> PrepareLeadMemory(const Context& ctx, const store::Plan& p,
                                                      const RevisionOptions& o);

  // Waits for the lead ends and hooks under way and refuses later ones.
  void Close();
  // Waits for the lead ends and hooks posted so far (tests).
  void Drain();

  // ---- shared by the operations (exposed for their tests) ----
  Result<void> load(const Context& ctx, const std::string& plan_id, std::initializer_list<std::string_view> allowed,
                    store::Plan& out);
  Result<void> set(const Context& ctx, store::Plan& p, std::string_view status, std::string_view code);
  Result<void> save(const Context& ctx, store::Plan& p, const std::optional<store::PlanRevision>& revision,
                    const std::vector<contract::PlanReason>& reasons);
  void publish(const store::Plan& p, const contract::PlanUpdated& payload);

 private:
  Result<store::TeamSnapshot> teamSnapshot(const Context& ctx, const std::string& project_id,
                                           const std::string& choice);
  struct Transcript {
    std::vector<contract::TranscriptMessage> messages;
    std::string request;
  };
  Result<Transcript> requestTranscript(const Context& ctx, const std::string& source, const std::string& request);
  Result<store::Plan> brief(const Context& ctx, store::Plan& p, const std::vector<contract::TranscriptMessage>& t,
                            const store::Worker& lead);
  Result<void> settleBrief(const Context& ctx, store::Plan& p, std::string_view status, std::string_view code);

  Result<store::Plan> explore(const Context& ctx, const std::string& plan_id, RevisionOptions o);
  Result<store::Plan> follow(const Context& ctx, const std::string& prompt, store::Plan& p, const RevisionOptions& o);
  Result<store::Plan> revisionPlan(const Context& ctx, const std::string& plan_id, const RevisionOptions& o);
  Result<void> startLeadLimited(const Context& ctx, store::Plan& p, const std::string& prompt,
                                const RevisionOptions& o);
  Result<void> leadContext(const Context& ctx, store::Plan& p, runs::RoleStart& start, const RevisionOptions& o);
  void handleLeadEnd(const runs::RoleEnd& end);
  void validate(const Context& ctx, store::Plan& p, const std::string& final_text);
  std::vector<contract::PlanReason> resolveTestProfiles(const Context& ctx, const store::Plan& p,
                                                        contract::Plan& doc);

  Result<void> failAll(const Context& ctx, const std::vector<std::string>& statuses, std::string_view code);
  // Runs a hook on the executor.
  void hook(const std::function<void(const std::string&)>& fn, const std::string& plan_id);

  Options opts_;
  std::mutex mu_;
  std::map<std::string, std::set<std::string>> briefing_;
  Executor exec_;
};

// ---- helpers shared with the tests ----

// The stored team snapshot's JSON read back (workers with their role defaults).
Result<store::TeamSnapshot> decodeSnapshot(std::string_view json_text);
// The first worker whose role is "lead".
std::optional<store::Worker> lead(const store::TeamSnapshot& s);
// Whether the final text's last JSON block is a talk block ({"talk": true}
// without "tasks").
bool Talks(std::string_view text);
// The code a failed lead start leaves on the plan.
std::string errorCode(const Error& err);
// The plan handover the lead reads at the start of each run.
std::string leadHandover(const store::Plan& p, const contract::Brief& brief, const contract::Plan& doc);
// The lead's memory query for a start of the plan with these attachments.
Result<RoleQuery> leadQuery(const store::Plan& p, const std::vector<contract::AttachmentRef>& attachments);
// The attachments of a lead start: the plan's request's, then the options'.
std::vector<contract::AttachmentRef> leadAttachments(const store::Plan& p, const RevisionOptions& o);
// The lead's start record as stored in the plan (field names as keys).
std::string encodeLeadRequest(const runs::RoleStart& s);

}  // namespace morvalix::plans
