// Cold start of morvalix-server on an empty data folder, up to its
// "listening" record: what a user waits for when the desktop starts.
#include <benchmark/benchmark.h>
#include <signal.h>

#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

void BM_ColdStartToListening(benchmark::State& state) {
  for (auto _ : state) {
    morvalix::testing::TempDir dir;
    auto t0 = std::chrono::steady_clock::now();
    morvalix::testing::Process p(MORVALIX_SERVER_BIN, {{"XDG_CONFIG_HOME", dir.path},
                                                       {"MORVALIX_ADDR", "127.0.0.1:0"},
                                                       {"MORVALIX_MOBILE_ADDR", "127.0.0.1:0"}});
    if (!p.wait_for_stderr("INFO listening", 30s)) {
      state.SkipWithError("server did not start");
      break;
    }
    auto elapsed = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    p.signal(SIGTERM);
    p.wait(10s);
  }
}
BENCHMARK(BM_ColdStartToListening)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
