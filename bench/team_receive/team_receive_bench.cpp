// What taking a team suggestion's answer costs beside the evidence it is
// checked against: Receive of the maximal answer (3 options of 6 members,
// each profile 40 lines of 8 citations over 30 files) on a running job,
// which collects the evidence afresh, validates the answer and stores the
// ready job, against Collect alone on the same repository (the evidence
// benchmark's 50,000 files and 10,000 commits, with the cited documents
// committed on top), taken in turns.
// Receive keeps at least half the rate of Collect (ratio = Collect time /
// Receive time >= 0.5): validating and storing stay small beside the
// collection they repeat.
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
constexpr double kLeastRatio = 0.5;

void BM_ReceiveAgainstCollect(benchmark::State& state) {
  const Context ctx = Context::Background();
  team::Scratch scratch("team-receive");
  const std::string dir = scratch.str() + "/repo";
  std::filesystem::create_directories(dir);
  if (!team::generate_large(dir) || !team::add_docs(dir)) {
    state.SkipWithError("set up the repository");
    return;
  }
  team::Suggestions ts("team_receive", dir);
  auto pkg = evidence::Collect(ctx, dir);
  if (!pkg) {
    state.SkipWithError("collect the evidence");
    return;
  }
  std::size_t answer_bytes = 0;

  Clock::duration collect_time{}, receive_time{};
  bool failed = false;
  std::size_t kept = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      auto job = ts.running(ctx, pkg->fingerprint);
      if (!job || job->Status != "running") {
        failed = true;
        break;
      }
      const auto answer = team::Suggestions::answer(job->ID);
      answer_bytes = answer.result.size();
      auto t0 = Clock::now();
      auto c = evidence::Collect(ctx, dir);
      auto t1 = Clock::now();
      auto r = ts.svc->Receive(ctx, answer);
      auto t2 = Clock::now();
      failed |= !c || !r;
      auto stored = ts.svc->Store.Job(ctx, job->ID);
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
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
  state.counters["kept"] = static_cast<double>(kept);
  if (failed || kept != 3) state.SkipWithError("Start, Collect or Receive failed, or an option was dropped");
  if (collect_ms < kLeastRatio * receive_ms) state.SkipWithError("Receive runs at less than half the rate of Collect");
}
BENCHMARK(BM_ReceiveAgainstCollect)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
