// The candidate read of agent context (MemoryCandidates) and its variant
// with plan notes (MemoryKnowledge) on a project of 10k and of 100k
// memories: English and Turkish texts, 20 rules, a three-word query. Each
// case reports p50 and p95 over its repetitions; the 100k time should stay
// within 15 times the 10k time (the read carries at most 1000 unbound
// records whatever the project's size).
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "bench/common/memory_project.h"
#include "bench/common/stats.h"

namespace {

using morvalix::bench::bench_ctx;
using morvalix::bench::kMemoryQuery;
using morvalix::bench::MemoryProject;
using morvalix::bench::percentile;

template <class Read>
void measure(benchmark::State& state, Read read) {
  auto& p = morvalix::bench::memory_project("memory_bench", static_cast<int>(state.range(0)));
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    read(p);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["memories"] = static_cast<double>(state.range(0));
}

void BM_MemoryCandidates(benchmark::State& state) {
  measure(state, [](MemoryProject& p) {
    auto r = p.store->MemoryCandidates(bench_ctx(), "p1", kMemoryQuery);
    if (!r) throw std::runtime_error(r.error().message());
    benchmark::DoNotOptimize(r->size());
  });
}
BENCHMARK(BM_MemoryCandidates)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_MemoryKnowledge(benchmark::State& state) {
  measure(state, [](MemoryProject& p) {
    auto r = p.store->MemoryKnowledge(bench_ctx(), "p1", "", kMemoryQuery);
    if (!r) throw std::runtime_error(r.error().message());
    benchmark::DoNotOptimize(r->first.size());
  });
}
BENCHMARK(BM_MemoryKnowledge)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
