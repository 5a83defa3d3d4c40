// What the review of a team suggestion costs beside the evidence it
// collects: View of a project whose ready job holds the maximal answer (3
// options of 6 members, each profile 40 lines of 8 citations), on the
// evidence benchmark's checkout of 50,000 files and 10,000 commits with the
// cited documents committed on top, against Collect alone on the same
// repository, taken in turns. View keeps at least two thirds of the rate of
// Collect (ratio = Collect time / View time >= 0.67): reading the job,
// comparing its options with the team and the history estimates stay small
// beside the collection.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/common/team_repo.h"
#include "bench/common/team_service.h"
#include "server/internal/teamsuggest/evidence/evidence.h"

namespace {

namespace evidence = morvalix::teamsuggest::evidence;
namespace team = morvalix::bench::team;
using morvalix::Context;
using Clock = std::chrono::steady_clock;

constexpr int kTurns = 5;
constexpr double kLeastRatio = 0.67;

void BM_ViewAgainstCollect(benchmark::State& state) {
  const Context ctx = Context::Background();
  team::Scratch scratch("team-view");
  const std::string dir = scratch.str() + "/repo";
  std::filesystem::create_directories(dir);
  if (!team::generate_large(dir) || !team::add_docs(dir)) {
    state.SkipWithError("set up the repository");
    return;
  }
  team::Suggestions ts("team_view", dir);
  auto pkg = evidence::Collect(ctx, dir);
  auto job = pkg ? ts.running(ctx, pkg->fingerprint) : decltype(ts.running(ctx, ""))();
  if (!pkg || !job || !ts.svc->Receive(ctx, team::Suggestions::answer(job->ID))) {
    state.SkipWithError("make the ready job");
    return;
  }

  Clock::duration collect_time{}, view_time{};
  bool failed = false;
  std::size_t options = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      auto t0 = Clock::now();
      auto c = evidence::Collect(ctx, dir);
      auto t1 = Clock::now();
      auto v = ts.svc->View(ctx, "p1");
      auto t2 = Clock::now();
      failed |= !c || !v || v->job.Status != "ready";
      if (v) options = v->options.size();
      collect_time += t1 - t0;
      view_time += t2 - t1;
    }
  }
  const double collect_ms = std::chrono::duration<double, std::milli>(collect_time).count() / kTurns;
  const double view_ms = std::chrono::duration<double, std::milli>(view_time).count() / kTurns;
  state.counters["collect_ms"] = collect_ms;
  state.counters["view_ms"] = view_ms;
  state.counters["ratio"] = collect_ms / view_ms;
  state.counters["options"] = static_cast<double>(options);
  if (failed || options != 3) state.SkipWithError("Collect or View failed, or the ready job lost an option");
  if (collect_ms < kLeastRatio * view_ms) state.SkipWithError("View runs at less than two thirds of the rate of Collect");
}
BENCHMARK(BM_ViewAgainstCollect)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
