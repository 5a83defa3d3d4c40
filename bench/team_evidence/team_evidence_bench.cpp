// What collecting a repository's evidence costs beside the git it runs:
// Collect on a generated checkout of 50,000 tracked files and 10,000 recent
// commits, against its own three git calls (the tracked files, HEAD, the
// half-year log) made alone through the same guard, taken in turns so that
// a busy moment of the machine falls on both. Collect keeps at least half
// the rate of its git calls (ratio = git time / Collect time >= 0.5): the
// reading, filtering and encoding around git stay small beside it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/team_repo.h"
#include "server/internal/projects/exec.h"
#include "server/internal/projects/gitguard.h"
#include "server/internal/teamsuggest/evidence/evidence.h"

namespace {

namespace projects = morvalix::projects;
namespace evidence = morvalix::teamsuggest::evidence;
namespace team = morvalix::bench::team;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kTurns = 5;
constexpr double kLeastRatio = 0.5;

void BM_CollectAgainstItsGit(benchmark::State& state) {
  team::Scratch top("team-evidence");
  const std::string dir = top.str() + "/repo";
  std::filesystem::create_directories(dir);
  if (!team::generate_large(dir)) {
    state.SkipWithError("generate the repository");
    return;
  }
  const std::vector<std::string> fixed = {"--no-optional-locks", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
  std::vector<projects::GitCall> calls;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"ls-files", "-z", "--cached"},
           {"rev-parse", "HEAD"},
           {"log", "--since=180 days ago", "--format=", "--name-only", "-z", "--no-renames", "--no-ext-diff", "--max-count=10000"}}) {
    projects::GitCall call{dir, fixed, {}, evidence::kGitOutputLimit};
    call.args.insert(call.args.end(), args.begin(), args.end());
    calls.push_back(std::move(call));
  }

  Clock::duration git_time{}, collect_time{};
  bool failed = false;
  std::size_t files = 0, churn = 0, documents = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      auto t0 = Clock::now();
      for (const auto& c : calls) failed |= !projects::RunGuardedGit({}, 30s, c).status;
      auto t1 = Clock::now();
      auto p = evidence::Collect(morvalix::Context::Background(), dir);
      auto t2 = Clock::now();
      failed |= !p;
      if (p) {
        files = p->files.size();
        churn = p->churn.size();
        documents = p->documents.size();
      }
      git_time += t1 - t0;
      collect_time += t2 - t1;
    }
  }
  const double git_ms = std::chrono::duration<double, std::milli>(git_time).count() / kTurns;
  const double collect_ms = std::chrono::duration<double, std::milli>(collect_time).count() / kTurns;
  state.counters["git_ms"] = git_ms;
  state.counters["collect_ms"] = collect_ms;
  state.counters["ratio"] = git_ms / collect_ms;
  state.counters["files"] = static_cast<double>(files);
  state.counters["churn"] = static_cast<double>(churn);
  state.counters["documents"] = static_cast<double>(documents);
  if (failed) state.SkipWithError("a git call or Collect failed");
  if (git_ms < kLeastRatio * collect_ms) state.SkipWithError("Collect runs at less than half the rate of its git calls");
}
BENCHMARK(BM_CollectAgainstItsGit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
