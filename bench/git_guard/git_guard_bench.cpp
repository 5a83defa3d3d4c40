// What the git guard costs: every git call in a user's checkout first lists
// the repository's configuration, so it starts two processes where a plain
// call starts one. 1,000 guarded "rev-parse HEAD" against 1,000 plain ones
// in the same repository, taken in turns of 100 so that a busy moment of
// the machine falls on both; the guarded calls may take at most 2.2 times
// as long.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "server/internal/projects/exec.h"
#include "server/internal/projects/gitguard.h"

namespace {

namespace projects = morvalix::projects;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kCalls = 1000;
constexpr int kTurn = 100;
constexpr double kMostRatio = 2.2;

std::vector<std::string> plain_environment() {
  std::vector<std::string> env;
  for (auto& e : projects::current_environment()) {
    if (!e.starts_with("GIT_")) env.push_back(std::move(e));
  }
  return env;
}

bool git(const std::string& dir, std::vector<std::string> args) {
  projects::ExecRequest req{"git", {"-C", dir}, plain_environment()};
  req.args.insert(req.args.end(), args.begin(), args.end());
  return projects::run_program({}, 30s, req).status.has_value();
}

void BM_GuardedRevParse(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "git-guard-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  if (!git(dir, {"init", "-q"}) ||
      !git(dir, {"-c", "user.name=B", "-c", "user.email=b@e", "commit", "-q", "--allow-empty", "-m", "one"})) {
    state.SkipWithError("set up the repository");
    return;
  }
  const projects::ExecRequest plain{"git", {"-C", dir, "rev-parse", "HEAD"}, plain_environment()};
  const projects::GitCall guarded{dir, {"rev-parse", "HEAD"}, {}};
  Clock::duration plain_time{}, guarded_time{};
  bool failed = false;
  for (auto _ : state) {
    for (int done = 0; done < kCalls; done += kTurn) {
      auto t0 = Clock::now();
      for (int i = 0; i < kTurn; ++i) failed |= !projects::run_program({}, 30s, plain).status;
      auto t1 = Clock::now();
      for (int i = 0; i < kTurn; ++i) failed |= !projects::RunGuardedGit({}, 30s, guarded).status;
      auto t2 = Clock::now();
      plain_time += t1 - t0;
      guarded_time += t2 - t1;
    }
  }
  std::filesystem::remove_all(dir);
  const double plain_ms = std::chrono::duration<double, std::milli>(plain_time).count();
  const double guarded_ms = std::chrono::duration<double, std::milli>(guarded_time).count();
  state.counters["plain_ms"] = plain_ms;
  state.counters["guarded_ms"] = guarded_ms;
  state.counters["ratio"] = guarded_ms / plain_ms;
  if (failed) state.SkipWithError("a git call failed");
  if (guarded_ms > kMostRatio * plain_ms) state.SkipWithError("the guard costs more than 2.2 times a plain call");
}
BENCHMARK(BM_GuardedRevParse)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
