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
};

// The event id of a job announcement: the same for the same job, event and
// last step, so a repeated announcement is stored once.
std::string EventID(std::string_view event, const spec::Job& job);

}  // namespace morvalix::teamsuggest
