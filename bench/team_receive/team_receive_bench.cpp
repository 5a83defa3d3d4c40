// What taking a team suggestion's answer costs beside the evidence it is
// checked against: Receive of the maximal answer (3 options of 6 members,
// each profile 40 lines of 8 citations over 30 files) on a running job,
// which collects the evidence afresh, validates the answer and stores the
// ready job, against Collect alone on the same repository, taken in turns.
// Receive keeps at least half the rate of Collect (ratio = Collect time /
// Receive time >= 0.5): validating and storing stay small beside the
// collection they repeat.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/common/staff_db.h"
#include "bench/common/team_repo.h"
#include "common/contract/provider.h"
#include "server/internal/store/team_types.h"
#include "server/internal/teamsuggest/evidence/evidence.h"
#include "server/internal/teamsuggest/service.h"

namespace {

namespace store = morvalix::store;
namespace contract = morvalix::contract;
namespace evidence = morvalix::teamsuggest::evidence;
namespace teamsuggest = morvalix::teamsuggest;
namespace timefmt = morvalix::timefmt;
namespace team = morvalix::bench::team;
using morvalix::Context;
using morvalix::Result;
using Clock = std::chrono::steady_clock;

constexpr int kTurns = 10;
constexpr double kLeastRatio = 0.5;

// The project p1 over the documents, led by a claude worker.
class BenchData final : public teamsuggest::Data {
 public:
  Result<std::vector<store::MemoryCandidate>> MemoryCandidates(const Context&, const std::string&,
                                                              const std::string&) override {
    return std::vector<store::MemoryCandidate>{};
  }
  Result<store::ProjectTeam> ProjectTeam(const Context&, const std::string& id) override {
    auto t = team_;
    t.project_id = id;
    return t;
  }
  Result<std::vector<store::Project>> Projects(const Context&) override { return projects_; }
  Result<std::vector<store::ProviderQuota>> Quotas(const Context&) override { return quotas_; }
  Result<std::vector<store::TeamTemplate>> TeamTemplates(const Context&) override {
    return std::vector<store::TeamTemplate>{};
  }

  std::vector<store::Project> projects_;
  store::ProjectTeam team_;
  std::vector<store::ProviderQuota> quotas_;
};

class BenchRunner final : public teamsuggest::Runner {
 public:
  Result<void> Dispatch(const Context&, const contract::Command&) override { return {}; }
  std::vector<contract::Provider> Providers() const override { return providers_; }
  std::vector<contract::Provider> providers_;
};

void BM_ReceiveAgainstCollect(benchmark::State& state) {
  const Context ctx = Context::Background();
  team::Scratch scratch("team-receive");
  const std::string dir = scratch.str();
  if (!team::docs_repo(dir)) {
    state.SkipWithError("set up the repository");
    return;
  }
  morvalix::bench::StaffDB db("team_receive");

  BenchData data;
  store::Project p;
  p.id = "p1";
  p.name = "bench";
  p.path = dir;
  p.kind = "folder";
  data.projects_ = {p};
  auto current = store::DecodeTeam(team::Json::array({team::detail::worker("lead", "lead")}),
                                   team::Json{{"max_runs_per_plan", 20}});
  BenchRunner runner;
  auto providers = contract::read_providers(team::kProviders);
  if (!current || !providers) {
    state.SkipWithError("build the team and providers");
    return;
  }
  data.team_.team = *current;
  store::ProviderQuota q;
  q.provider = "claude";
  q.windows = {{"5h", 0.1, std::nullopt, std::nullopt}};
  q.observed_at = timefmt::now();
  data.quotas_ = {q};
  runner.providers_ = *providers;

  teamsuggest::Service svc{store::suggestionstore::Store(*db.db), &data, &runner, {}, {}};
  auto pkg = evidence::Collect(ctx, dir);
  if (!pkg) {
    state.SkipWithError("collect the evidence");
    return;
  }
  contract::ServerTeamSuggestionResult answer;
  answer.tseq = 1;
  answer.result = morvalix::json::encode(team::maximal_answer());
  answer.usage = {120000, 30000, 1.5};

  Clock::duration collect_time{}, receive_time{};
  bool failed = false;
  std::size_t kept = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      // A fresh running job each turn: the last one's ready state would be
      // answered again instead.
      failed |= !db.db->Exec(ctx, "UPDATE team_suggestion_jobs SET status = 'failed'", {});
      auto job = svc.Start(ctx, "p1", {true, pkg->fingerprint});
      if (!job || job->Status != "running") {
        failed = true;
        break;
      }
      answer.task_id = job->ID;
      auto t0 = Clock::now();
      auto c = evidence::Collect(ctx, dir);
      auto t1 = Clock::now();
      auto r = svc.Receive(ctx, answer);
      auto t2 = Clock::now();
      failed |= !c || !r;
      auto stored = svc.Store.Job(ctx, job->ID);
      if (!stored || stored->Status != "ready" || !stored->Result) {
        failed = true;
      } else {
        kept = stored->Result->options.size();
      }
      collect_time += t1 - t0;
      receive_time += t2 - t1;
    }
  }
  const double collect_ms = std::chrono::duration<double, std::milli>(collect_time).count() / kTurns;
  const double receive_ms = std::chrono::duration<double, std::milli>(receive_time).count() / kTurns;
  state.counters["collect_ms"] = collect_ms;
  state.counters["receive_ms"] = receive_ms;
  state.counters["ratio"] = collect_ms / receive_ms;
  state.counters["answer_bytes"] = static_cast<double>(answer.result.size());
  state.counters["kept"] = static_cast<double>(kept);
  if (failed || kept != 3) state.SkipWithError("Start, Collect or Receive failed, or an option was dropped");
  if (collect_ms < kLeastRatio * receive_ms) state.SkipWithError("Receive runs at less than half the rate of Collect");
}
BENCHMARK(BM_ReceiveAgainstCollect)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
