// message.delta events per second through the ACP adapter: the stand-in agent
// (tests/support/standin/acp, as opencode) streams 10,000 message chunks in
// one prompt turn, and the adapter maps and emits them into the runner's
// outbox, which a drain task empties as the link would. Beside it, in the
// same run, the echo provider's delta rate over as many runs, as the floor of
// the emitter and outbox road; the ACP rate should stay at least half of it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "apps/runner/src/providers/acp/acp.h"
#include "apps/runner/src/runlog/runlog.h"
#include "bench/common/adapter_drain.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace {

namespace rt = morvalix::runner;
namespace acp = morvalix::runner::providers::acp;
namespace drain = morvalix::bench::drain;

constexpr int kDeltas = 10000;

void BM_DeltaRate(benchmark::State& state) {
  rt::runlog::set_sink([](std::string_view) {});
  morvalix::testing::TempDir dir;
  ::setenv("MORVALIX_STANDIN_DIR", dir.path.c_str(), 1);
  nlohmann::json steps = nlohmann::json::array();
  for (int i = 0; i < kDeltas; ++i) {
    steps.push_back({{"update",
                      {{"sessionUpdate", "agent_message_chunk"},
                       {"messageId", "a"},
                       {"content", {{"type", "text"}, {"text", "word "}}}}}});
  }
  steps.push_back({{"stop", "end_turn"}});
  std::filesystem::create_directories(dir.path + "/acp");
  std::ofstream(dir.path + "/acp/turn.json") << steps.dump();
  const std::string program = std::string(MORVALIX_SOURCE_DIR) + "/tests/support/standin/acp";

  // What a probe of the stand-in learns; the run needs no model list.
  acp::Probe probe;
  probe.logged_in = true;
  probe.agent.image = true;
  probe.agent.mcp_http = true;
  acp::AcpAdapter adapter(program, dir.path, probe, *acp::find("opencode"));
  drain::compare_with_echo(state, adapter, "acp", dir.path, kDeltas);
  rt::runlog::set_sink({});
}
BENCHMARK(BM_DeltaRate)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
