// The team suggestion job: collecting the analysis input of a project
// (repository evidence, memories, current team, role profiles, providers,
// quotas), previewing its cost, handing it to the runner as the one-off task
// "team.suggest", taking the runner's answer, validating it and keeping the
// surviving options; failing jobs that outlive their runner, their server or
// their time.
//
// The service keeps no state in memory: every job lives in the suggestion
// store and every decision re-reads it. State changes are conditional store
// writes (creation once per project and fingerprint, endings only of a job
// still running), so the HTTP handlers, the runner's frame handling, the
// lost-runner callback and the expiry loop share it without a lock. Calls
// block (store, git): run them on the blocking pool.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/contract/brief.h"
#include "common/contract/commands.h"
#include "common/contract/envelope.h"
#include "common/contract/provider.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/store/memory_types.h"
#include "server/internal/store/settings_types.h"
#include "server/internal/store/suggestionstore/store.h"
#include "server/internal/store/team_types.h"
#include "server/internal/teamsuggest/spec/spec.h"

namespace morvalix::teamsuggest {

inline constexpr Sentinel ErrCostConfirmation{"suggestion_cost_confirmation_required"};
inline constexpr const Sentinel& ErrStale = store::suggestionstore::ErrStale;
inline constexpr const Sentinel& ErrSelection = store::suggestionstore::ErrSelection;

// Failure codes of a job.
inline constexpr std::string_view kAnalysisFailed = "suggestion_analysis_failed";
inline constexpr std::string_view kEventFailed = "suggestion_event_failed";
inline constexpr std::string_view kRunnerUnavailable = "runner_unavailable";
inline constexpr std::string_view kInterrupted = "suggestion_interrupted";
inline constexpr std::string_view kTimeout = "suggestion_timeout";
inline constexpr std::string_view kStale = "suggestion_stale";

// The expiry loop's tick and the age at which a running job times out.
inline constexpr auto kTick = std::chrono::seconds(10);
inline constexpr auto kJobLifetime = std::chrono::seconds(360);
// At most this many memories go into an analysis.
inline constexpr std::size_t kMaxMemories = 100;
// A saved template's name, after trimming.
inline constexpr std::size_t kMaxTemplateName = 200;

// The project and memory records the service reads.
class Data {
 public:
  virtual ~Data() = default;
  virtual Result<std::vector<store::MemoryCandidate>> MemoryCandidates(const Context& ctx,
                                                                      const std::string& project_id,
                                                                      const std::string& query) = 0;
  virtual Result<store::ProjectTeam> ProjectTeam(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<std::vector<store::Project>> Projects(const Context& ctx) = 0;
  virtual Result<std::vector<store::ProviderQuota>> Quotas(const Context& ctx) = 0;
  // The team templates; the one marked default is a new folder's team.
  virtual Result<std::vector<store::TeamTemplate>> TeamTemplates(const Context& ctx) = 0;
};

// The runner link.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<void> Dispatch(const Context& ctx, const contract::Command& command) = 0;
  virtual std::vector<contract::Provider> Providers() const = 0;
};

using Providers = std::vector<contract::Provider>;
// Narrows each provider's user MCP servers and skills to those not switched off.
using Catalog = std::function<Result<Providers>(const Context& ctx, Providers providers)>;
// Appends a server event to the event bus.
using Emit = std::function<Result<void>(const contract::Envelope& e)>;

// The request of a job start.
struct StartRequest {
  bool confirm_cost = false;
  std::string fingerprint;
};
Result<StartRequest> DecodeStart(const json::Ordered& v);

// The cost preview of an analysis.
struct Preview {
  spec::Engine engine;
  spec::Cost cost;
  std::string fingerprint;
  bool requires_confirmation = true;
};
void write_json(json::Writer& w, const Preview& p);

// The review of a suggestion. Summary of the evidence the shown job was
// built from.
struct Inspection {
  std::string head;
  std::int64_t file_count = 0;
  json::Ordered languages;
  json::Ordered manifests;  // paths only
  json::Ordered units;
  json::Ordered commands;
  json::Ordered signals;
  json::Ordered churn;
};

// One difference between the current team and an option: a worker field
// (its JSON key), a new worker ("*") or a dropped one ("remove").
struct Change {
  std::string worker_id;
  std::string field;
  json::Ordered before;  // null where absent
  json::Ordered after;
  bool selected = false;  // the proposed default
};

// A member's proposed profile against the worker's active one.
struct ProfileDiff {
  std::string worker_id;
  std::int64_t current_version = 0;  // 0 without an active profile
  teamprofile::Sections before;
  teamprofile::Sections after;
};

struct OptionView {
  spec::OptionView option;  // the option with its history estimate
  std::vector<Change> changes;
  std::vector<ProfileDiff> profiles;
};

struct View {
  std::optional<teamsuggest::Inspection> inspection;
  std::vector<teamprofile::Profile> current_profiles;
  spec::Job job;  // its keys stand at the top level of the view
  std::vector<OptionView> options;
  bool dismissed = false;
  bool suggestion_available = false;
  std::string current_fingerprint;
};

// What the user picks of an option for one worker.
struct Selection {
  std::string worker_id;
  std::vector<std::string> fields;  // worker field keys, or the single entry "*"
  std::vector<std::string> sections;
  bool remove = false;
};

// The request of an apply or of saving a template.
struct ApplyRequest {
  std::string job_id;
  std::string fingerprint;
  std::string size;
  std::vector<Selection> selections;
  std::string template_name;
};

// Strict readers of the request bodies: unknown members, wrong types and
// lists past their bounds are refused with ErrSelection.
Result<ApplyRequest> DecodeApply(const json::Ordered& v);

void write_json(json::Writer& w, const Inspection& in);
void write_json(json::Writer& w, const Change& c);
void write_json(json::Writer& w, const ProfileDiff& d);
void write_json(json::Writer& w, const OptionView& o);
void write_json(json::Writer& w, const View& v);

// The worker as the review compares it: its JSON without "id" and
// "instructions_version" (empty optional fields are absent).
json::Ordered fields(const store::Worker& w);
// The changes from the current worker to the suggested one: one per key of
// either whose values differ (absent counting as null), keys sorted.
std::vector<Change> workerDiff(const store::Worker& current, const store::Worker& suggested);
OptionView optionView(const spec::Option& option, const store::Team& current,
                      const std::vector<teamprofile::Profile>& profiles);
// The worker a selection makes of the current one (none for a new worker)
// and the suggested one.
Result<store::Worker> selectWorker(const Selection& sel, const store::Worker* current, const store::Worker& suggested);
// The profile a selection makes for a member from the worker's active one.
Result<teamprofile::Profile> selectProfile(const std::string& project_id, const spec::Member& member,
                                           const std::vector<std::string>& sections,
                                           const std::vector<teamprofile::Profile>& current);

struct Service {
  using Clock = std::function<timefmt::Time()>;

  store::suggestionstore::Store Store;
  teamsuggest::Data* Data = nullptr;
  teamsuggest::Runner* Runner = nullptr;
  teamsuggest::Catalog Catalog;  // may be unset
  teamsuggest::Emit Emit;        // may be unset
  Clock Now = timefmt::now;

  Result<spec::Job> Start(const Context& ctx, const std::string& project_id, const StartRequest& req);
  // An error leaves the runner's frame unacknowledged, so it comes again.
  Result<void> Receive(const Context& ctx, const contract::ServerTeamSuggestionResult& result);
  // Fails every job still running with "suggestion_interrupted".
  Result<void> Recover(const Context& ctx);
  // The expiry loop: every kTick until ctx ends or stop is requested.
  void Run(const Context& ctx, std::stop_token stop = {});
  // One expiry pass.
  void expire(const Context& ctx);
  // The failed job with the dispatch error of its "run.cancel", if any.
  struct Stopped {
    spec::Job job;
    std::optional<Error> dispatch;
  };
  Result<Stopped> Stop(const Context& ctx, const std::string& project_id, const std::string& job_id);
  Result<Preview> Estimate(const Context& ctx, const std::string& project_id);
  Result<Preview> EstimateFolder(const Context& ctx, const std::string& folder);

  // Review.
  Result<teamsuggest::View> View(const Context& ctx, const std::string& project_id);
  Result<spec::Applied> Apply(const Context& ctx, const std::string& project_id, const ApplyRequest& req);
  // The id of the template made from the selection; nothing else changes.
  Result<std::string> SaveTemplate(const Context& ctx, const std::string& project_id, const ApplyRequest& req);
  Result<spec::Applied> Undo(const Context& ctx, const std::string& project_id, const std::string& job_id);
  // Every version of the worker's profile, newest first.
  Result<std::vector<teamprofile::Profile>> History(const Context& ctx, const std::string& project_id,
                                                    const std::string& worker_id);
  Result<void> Dismiss(const Context& ctx, const std::string& project_id, const std::string& fingerprint);
  Result<void> Snooze(const Context& ctx, const std::string& project_id, const std::string& fingerprint);

  // Internal, exposed for tests.
  struct Analysis {
    store::Project project;
    spec::Input input;
    std::string fingerprint;
  };
  Result<Analysis> input(const Context& ctx, const std::string& project_id);
  Result<store::Project> project(const Context& ctx, const std::string& project_id);
  Result<json::Ordered> memories(const Context& ctx, const std::string& project_id,
                                 const std::vector<std::string>& units);
  Result<json::Ordered> providers(const Context& ctx);
  Preview preview(const spec::Engine& engine, const spec::Input& input, const std::string& fingerprint) const;
  Result<void> emit(std::string_view event, const spec::Job& job);
  Result<spec::Job> finish(const Context& ctx, spec::Job job);
  Result<spec::Job> fail(const Context& ctx, std::string_view code, spec::Job job);
  Result<store::suggestionstore::ApplyWrite> prepareApply(const Context& ctx, const std::string& project_id,
                                                          const ApplyRequest& req);
};

// The new team and profiles the selections make of the current team for the
// option, in selection order; ErrSelection for a selection that cannot be
// carried out.
struct Selected {
  store::Team team;
  std::vector<teamprofile::Profile> profiles;
};
Result<Selected> selectChanges(const std::string& project_id, const spec::Option& option, const store::Team& current,
                               const std::vector<teamprofile::Profile>& profiles,
                               const std::vector<Selection>& selections);
// Applies one selection to the team; the member it names, if any.
Result<const spec::Member*> selectMember(const spec::Option& option, const store::Team& current, store::Team& team,
                                         const Selection& sel);

// The event id of a job announcement: the same for the same job, event and
// last step, so a repeated announcement is stored once.
std::string EventID(std::string_view event, const spec::Job& job);

}  // namespace morvalix::teamsuggest
