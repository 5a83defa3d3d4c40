// Allocate of a lane's port block when the allocator is empty against when
// 3900 of the 4000 blocks are held by other lanes: the scan passes held blocks
// without probing them, so the second should cost little more than the first
// (one probe of ten loopback sockets either way).
#include <benchmark/benchmark.h>

#include <string>

#include "server/internal/work/environment/environment.h"

namespace {

using namespace morvalix::work::environment;

void allocate(benchmark::State& state) {
  const auto held = static_cast<std::int64_t>(state.range(0));
  Ports ports;
  for (std::int64_t i = 0; i < held; ++i) {
    if (!ports.Reserve("other" + std::to_string(i) + ":", kFirstBase + i * kBlockSize)) {
      state.SkipWithError("reserve");
      return;
    }
  }
  for (auto _ : state) {
    auto base = ports.Allocate("plan:T1:", 0);
    if (!base) {
      state.SkipWithError("allocate");
      return;
    }
    benchmark::DoNotOptimize(*base);
    ports.Release("plan:");
  }
}
BENCHMARK(allocate)->Arg(0)->Arg(3900);

}  // namespace

BENCHMARK_MAIN();
