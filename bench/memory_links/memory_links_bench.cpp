// The memory links' refresh on one project of Zipf sentences (real SQLite,
// fixed seed): a capture batch of 55 new memories refreshed at 10k and at
// 100k memories (p50/p95 per batch; the 100k time should stay within 12
// times the 10k time, with p95 at most 250 ms at 10k), and a whole-project
// rebuild at 10k (at most 60 s).
//
// The projects are imported in bulk and their queue cleared, so the batches
// find candidates among every memory but repair no earlier links: what grows
// with the project is the candidate search, which this measures.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/check.h"
#include "bench/common/stats.h"
#include "bench/common/zipf_memories.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/db/sqliteschema/codemig/codemig.h"
#include "server/internal/store/memorylinks/refresh/refresh.h"

namespace {

using namespace morvalix;
namespace db = store::db;
namespace refresh = store::memorylinks::refresh;
using Clock = std::chrono::steady_clock;

constexpr int kCaptureBatch = 55;

const Context& ctx() {
  static const Context c = Context::Background().with_timeout(std::chrono::hours(2));
  return c;
}

using bench::check;
using bench::ms_since;

struct Project {
  std::filesystem::path dir;
  std::unique_ptr<db::DB> handle;
  bench::ZipfMemories memories;

  ~Project() {
    if (handle) handle->Close();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// A project of `memories` imported memories, its link queue emptied unless
// `keep_queue`.
Project& project(int memories, bool keep_queue = false) {
  static std::map<std::pair<int, bool>, std::unique_ptr<Project>> made;
  auto& p = made[{memories, keep_queue}];
  if (p) return *p;
  p = std::make_unique<Project>();
  p->dir = std::filesystem::temp_directory_path() /
           ("memory_links_bench_" + std::to_string(::getpid()) + "_" + std::to_string(memories) +
            (keep_queue ? "q" : ""));
  std::filesystem::create_directories(p->dir);
  db::Config cfg;
  cfg.DatabasePath = (p->dir / "db.sqlite").string();
  cfg.CodeMigrations = db::sqliteschema::codemig::Routines();
  auto h = db::DB::Open(ctx(), cfg);
  if (!h) throw std::runtime_error("open: " + h.error().message());
  p->handle = std::move(*h);
  bench::ZipfMemories::add_project(ctx(), *p->handle);
  p->memories.import(ctx(), *p->handle, memories, keep_queue);
  return *p;
}

void BM_CaptureBatch(benchmark::State& state) {
  auto& p = project(static_cast<int>(state.range(0)));
  std::vector<double> ms;
  std::int64_t related = 0;
  for (auto _ : state) {
    state.PauseTiming();
    check(p.handle->Write(ctx(), [&](const Context& c, db::Tx& tx) { return p.memories.add(c, tx, kCaptureBatch, false); }),
          "capture");
    state.ResumeTiming();
    const auto start = Clock::now();
    check(refresh::Refresh(ctx(), *p.handle), "refresh");
    ms.push_back(ms_since(start));
  }
  auto n = p.handle->QueryRow(ctx(), "SELECT count(*) FROM memory_links WHERE relation = 'related_to'").Scan(related);
  if (!n) state.SkipWithError(n.error().message().c_str());
  state.counters["p50_ms"] = bench::percentile(ms, 0.5);
  state.counters["p95_ms"] = bench::percentile(ms, 0.95);
  state.counters["related_links"] = static_cast<double>(related);
}
BENCHMARK(BM_CaptureBatch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Rebuild(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto& p = project(static_cast<int>(state.range(0)), true);
    // What a start after an unfinished refresh finds: the scope marked.
    auto mark = p.handle->Exec(ctx(), "INSERT INTO memory_link_changes(scope_key) VALUES ('p1') ON CONFLICT DO NOTHING");
    if (!mark) state.SkipWithError(mark.error().message().c_str());
    state.ResumeTiming();
    check(refresh::Rebuild(ctx(), *p.handle), "rebuild");
  }
}
BENCHMARK(BM_Rebuild)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (auto it = r.counters.find("p50_ms"); it != r.counters.end()) p50[r.benchmark_name()] = it->second;
      if (auto it = r.counters.find("p95_ms"); it != r.counters.end()) p95[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> p50, p95;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto find = [](const std::map<std::string, double>& m, const std::string& prefix) {
    for (const auto& [name, v] : m) {
      if (name.starts_with(prefix)) return v;
    }
    return 0.0;
  };
  const double small50 = find(reporter.p50, "BM_CaptureBatch/10000"), large50 = find(reporter.p50, "BM_CaptureBatch/100000");
  const double small95 = find(reporter.p95, "BM_CaptureBatch/10000"), large95 = find(reporter.p95, "BM_CaptureBatch/100000");
  if (small50 > 0 && large50 > 0) {
    std::printf("\ncapture batch of %d: 100k/10k p50 %.2f, p95 %.2f (p95 %.1f ms at 10k, %.1f ms at 100k)\n",
                kCaptureBatch, large50 / small50, large95 / small95, small95, large95);
  }
  benchmark::Shutdown();
  return 0;
}
