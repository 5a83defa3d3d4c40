// One capture result stored by the memory store (ApplyMemorySuggestion):
// five new automatic facts and search keys for fifty keyless records, on the
// 10k-memory project of the candidate benchmark. The call is one write
// transaction on the database's single writer, so its time is how long every
// other memory write waits behind it; p95 should stay below 50 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/common/memory_project.h"
#include "bench/common/stats.h"

namespace {

using morvalix::bench::bench_ctx;
namespace store = morvalix::store;

constexpr int kOps = 5;

using morvalix::bench::percentile;

store::MemorySuggestion suggestion(morvalix::bench::MemoryProject& p, int round) {
  store::MemorySuggestion s;
  s.project_id = "p1";
  for (int i = 0; i < kOps; ++i) {
    store::MemoryOp op;
    op.Record.Scope = "project";
    op.Record.ProjectID = "p1";
    op.Record.Kind = "fact";
    op.Record.Text = "Capture round " + std::to_string(round) + " learned that service " + std::to_string(i) +
                     " restarts after each deploy";
    op.Record.Status = "auto";
    op.Record.Origin = "auto";
    op.Record.StatedBy = "user";
    op.Record.Quote = op.Record.Text;
    op.Op = "add";
    s.ops.push_back(std::move(op));
  }
  auto keyless = p.store->MemoryKeyRecords(bench_ctx(), "p1");
  if (!keyless) throw std::runtime_error(keyless.error().message());
  for (const auto& k : *keyless) {
    s.keys.push_back({k.id, k.text,
                      "deploy\ncache\nmigration\ndağıtım\nönbellek\nround " + std::to_string(round),
                      "dağıtım / deploy", static_cast<std::int64_t>(k.revision)});
  }
  return s;
}

void BM_ApplyMemorySuggestion(benchmark::State& state) {
  auto& p = morvalix::bench::memory_project("memory_capture_bench", static_cast<int>(state.range(0)));
  std::vector<double> ms;
  std::size_t keys = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = suggestion(p, ++round);
    keys += s.keys.size();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto n = p.store->ApplyMemorySuggestion(bench_ctx(), std::move(s));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!n) throw std::runtime_error(n.error().message());
    benchmark::DoNotOptimize(*n);
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["key_updates"] = static_cast<double>(keys) / static_cast<double>(std::max(round, 1));
}
BENCHMARK(BM_ApplyMemorySuggestion)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
