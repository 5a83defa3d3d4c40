// message.delta events per second through the Codex adapter: the stand-in
// app server (tests/support/standin/codex) writes 10,000 deltas in one turn,
// and the adapter maps and emits them into the runner's outbox, which a
// drain task empties as the link would. Beside it, in the same run, the echo
// provider's delta rate over as many runs, as the floor of the emitter and
// outbox road; the Codex rate should stay at least half of it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "apps/runner/src/providers/codex/codex.h"
#include "apps/runner/src/runlog/runlog.h"
#include "bench/common/adapter_drain.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace {

namespace rt = morvalix::runner;
namespace drain = morvalix::bench::drain;

constexpr int kDeltas = 10000;

void BM_DeltaRate(benchmark::State& state) {
  rt::runlog::set_sink([](std::string_view) {});
  morvalix::testing::TempDir dir;
  ::setenv("MORVALIX_STANDIN_DIR", dir.path.c_str(), 1);
  nlohmann::json steps = nlohmann::json::array();
  steps.push_back({{"notify", "item/started"}, {"params", {{"item", {{"type", "agentMessage"}, {"id", "i1"}}}}}});
  for (int i = 0; i < kDeltas; ++i) {
    steps.push_back({{"notify", "item/agentMessage/delta"}, {"params", {{"itemId", "i1"}, {"delta", "word "}}}});
  }
  steps.push_back({{"complete", "completed"}});
  std::filesystem::create_directories(dir.path + "/codex");
  std::ofstream(dir.path + "/codex/turn.json") << steps.dump();
  const std::string program = std::string(MORVALIX_SOURCE_DIR) + "/tests/support/standin/codex";

  rt::providers::codex::CodexAdapter codex(program, dir.path);
  drain::compare_with_echo(state, codex, "codex", dir.path, kDeltas);
  rt::runlog::set_sink({});
}
BENCHMARK(BM_DeltaRate)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
