// The consolidation claim (Claim: the busy, idle and due checks and the
// bounded input, all built inside the one write) on a project of 10k and of
// 100k memories with subjects. The claim holds the database's single writer
// for its whole run, so its time is the writer hold; each case reports p50
// and p95. The candidate order puts records with a conflict peer first, and
// the claim must find them without comparing every record with every other
// one: the 100k claim should stay within 15 times the 10k one.
// A claim on an idle project that every record was covered for and that
// did not change since holds the writer for reading a few rows: p95 at most
// 5 ms at 100k, and the 100k p95 at most 2 times the 10k one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/memory_project.h"
#include "bench/common/stats.h"
#include "server/internal/store/consolidation/internal.h"
#include "server/internal/store/consolidation/store.h"

namespace {

using morvalix::bench::bench_ctx;
using morvalix::bench::percentile;
namespace sc = morvalix::store::consolidation;

morvalix::bench::MemoryProject& project(int memories) {
  auto& p = morvalix::bench::memory_project("memory_consolidation_bench", memories);
  static std::map<int, bool> ready;
  if (!ready[memories]) {
    ready[memories] = true;
    // Automatic records with subjects, as capture and the key backfill
    // leave them: each subject word is shared by about 20 records, whatever
    // the project's size, the way topics grow with a project.
    morvalix::bench::check(
        p.handle->Write(bench_ctx(),
                        [memories](const morvalix::Context& c, morvalix::store::db::Tx& tx) -> morvalix::Result<void> {
                          auto r = tx.Exec(c, "UPDATE write_context SET applying=1");
                          if (!r) return morvalix::fail(r.error());
                          r = tx.Exec(c,
                                      "UPDATE memories SET status = 'auto', origin = 'auto', "
                                      "subject = 'k' || char(97 + (rowid % $1) % 26) || char(97 + (rowid % $1) / 26 % 26) "
                                      "|| char(97 + (rowid % $1) / 676 % 26)",
                                      {memories / 20});
                          if (!r) return morvalix::fail(r.error());
                          r = tx.Exec(c, "UPDATE write_context SET applying=0");
                          if (!r) return morvalix::fail(r.error());
                          return {};
                        }),
        "subjects");
  }
  return p;
}

std::map<std::int64_t, double> p50_ms, p95_ms, idle_p95_ms;

void exec(morvalix::bench::MemoryProject& p, const std::string& q) {
  auto r = p.handle->Exec(bench_ctx(), q);
  if (!r) throw std::runtime_error(r.error().message());
}

void BM_Claim(benchmark::State& state) {
  auto& p = project(static_cast<int>(state.range(0)));
  sc::Store store(*p.handle);
  std::vector<double> ms;
  std::size_t records = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto job = store.Claim(bench_ctx(), {"consolidate-bench", "p1", morvalix::timefmt::now(), std::chrono::seconds(0)});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!job) throw std::runtime_error(job.error().message());
    if (!*job) throw std::runtime_error("no job claimed");
    records = (*job)->Input.records.size();
    state.PauseTiming();
    // The slot and the project's state go again, so every claim builds a new input.
    for (const char* q : {"DELETE FROM memory_consolidation_job", "DELETE FROM memory_consolidation_state"}) {
      auto r = p.handle->Exec(bench_ctx(), q);
      if (!r) throw std::runtime_error(r.error().message());
    }
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["records"] = static_cast<double>(records);
  p95_ms[state.range(0)] = percentile(ms, 0.95);
  p50_ms[state.range(0)] = percentile(ms, 0.5);
}
BENCHMARK(BM_Claim)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(10);

// The claims of the timer's ticks on a project consolidated yesterday whose
// records were all covered since and did not change: not due. The first
// claim after the covering finds every record seen (reported on its own);
// the ones after it are the steady ticks.
void BM_ClaimNotDue(benchmark::State& state) {
  auto& p = project(static_cast<int>(state.range(0)));
  sc::Store store(*p.handle);
  exec(p, "DELETE FROM memory_consolidation_job");
  exec(p, "DELETE FROM memory_consolidation_state");
  exec(p, "DELETE FROM memory_consolidation_seen");
  exec(p, "INSERT INTO memory_consolidation_seen(memory_id, signature) SELECT m.id, " +
              std::string(sc::detail::kFingerprint) + " FROM memories m WHERE m.project_id = 'p1'");
  exec(p, "INSERT INTO memory_consolidation_state(project_id, day, watermark) "
          "SELECT 'p1', '2000-01-01', coalesce((SELECT version FROM memory_consolidation_dirty "
          "WHERE project_id = 'p1'), 0)");
  auto tick = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto job = store.Claim(bench_ctx(), {"consolidate-bench", "p1", morvalix::timefmt::now(), std::chrono::seconds(0)});
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!job) throw std::runtime_error(job.error().message());
    if (*job) throw std::runtime_error("an unchanged, covered project was due");
    return ms;
  };
  const double first = tick();
  std::vector<double> ms;
  for (auto _ : state) ms.push_back(tick());
  state.counters["first_ms"] = first;
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  idle_p95_ms[state.range(0)] = percentile(ms, 0.95);
  exec(p, "DELETE FROM memory_consolidation_state");
  exec(p, "DELETE FROM memory_consolidation_seen");
}
BENCHMARK(BM_ClaimNotDue)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (p50_ms[10000] > 0 && p50_ms[100000] > 0) {
    std::printf("consolidation claim: 10k p50 %.2f ms (writer hold p95 %.2f ms), 100k p50 %.2f ms, ratio %.2f "
                "(at most 15)\n",
                p50_ms[10000], p95_ms[10000], p50_ms[100000], p50_ms[100000] / p50_ms[10000]);
  }
  if (idle_p95_ms[10000] > 0 && idle_p95_ms[100000] > 0) {
    std::printf("not-due claim, writer hold p95: 10k %.3f ms, 100k %.3f ms (at most 5), ratio %.2f (at most 2)\n",
                idle_p95_ms[10000], idle_p95_ms[100000], idle_p95_ms[100000] / idle_p95_ms[10000]);
  }
  benchmark::Shutdown();
  return 0;
}
