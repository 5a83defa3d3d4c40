// The desktop's launch of its pair up to "ready" (login-shell capture,
// server start, proven health, runner start) beside what it cannot avoid:
// the server's own start up to a proven healthy answer, and the login-shell
// capture alone. The launch's own overhead is the first less the other two;
// it should stay under 300 ms. A managed server binds the instance's fixed
// ports: run it where no other morvalix server is up.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <thread>

#include "apps/desktop/src/lifecycle/health/health.h"
#include "apps/desktop/src/lifecycle/process/child.h"
#include "apps/desktop/src/lifecycle/process/environment.h"
#include "apps/desktop/src/lifecycle/supervisor/supervisor.h"
#include "tests/support/programs.h"

namespace {

namespace fs = std::filesystem;
namespace lc = morvalix::desktop::lifecycle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A home and configuration folder of the run's own, with the programs linked
// side by side as an installed desktop has them.
struct Scratch {
  Scratch() {
    root = fs::temp_directory_path() / ("desktop-launch-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    fs::create_directories(root / "home");
    fs::create_symlink(MORVALIX_SERVER_BIN, root / "bin" / "morvalix-server");
    fs::create_symlink(MORVALIX_RUNNER_BIN, root / "bin" / "morvalix-runner");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("MORVALIX_CONNECTION_FILE");
    ::unsetenv("MORVALIX_INSTANCE");
  }
  ~Scratch() { fs::remove_all(root); }
  // A fresh configuration folder per round: every launch is a first one.
  void round() {
    fs::remove_all(root / "config");
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  fs::path root;
};

bool wait_for(const std::function<bool()>& f, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

void BM_LaunchToReady(benchmark::State& state) {
  Scratch s;
  for (auto _ : state) {
    s.round();
    lc::Runtime rt(s.root / "bin");
    const auto t0 = Clock::now();
    rt.start();
    const bool ready = wait_for([&] { return !rt.launching() && rt.status().phase != "starting" &&
                                             rt.status().phase != "environment" && rt.status().phase != "server"; },
                                120s);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ready || rt.status().phase != "ready") {
      state.SkipWithError(("launch ended in " + rt.status().phase + " " + rt.status().error.value_or("")).c_str());
      rt.stop();
      break;
    }
    state.SetIterationTime(took);
    rt.stop();
  }
}
BENCHMARK(BM_LaunchToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ServerStartToHealthy(benchmark::State& state) {
  Scratch s;
  for (auto _ : state) {
    s.round();
    auto env = lc::process::own_environment();
    const auto t0 = Clock::now();
    auto child = lc::process::Child::spawn(MORVALIX_SERVER_BIN, {MORVALIX_SERVER_BIN}, env,
                                           lc::process::Stream::discard, lc::process::Stream::discard);
    if (!child) {
      state.SkipWithError(child.error().message().c_str());
      break;
    }
    const bool healthy = wait_for([] { return lc::health::health().has_value(); }, 120s);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    ::kill(child->pid(), SIGTERM);
    wait_for([&] {
      auto done = child->exited();
      return done && *done;
    }, 10s);
    if (!healthy) {
      state.SkipWithError("the server did not answer");
      break;
    }
    state.SetIterationTime(took);
  }
}
BENCHMARK(BM_ServerStartToHealthy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ShellCapture(benchmark::State& state) {
  Scratch s;
  for (auto _ : state) {
    auto env = lc::process::environment::capture();
    if (!env) {
      state.SkipWithError(env.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(env);
  }
}
BENCHMARK(BM_ShellCapture)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
