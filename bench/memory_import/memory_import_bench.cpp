// Importing a memory archive (memorytransfer::Import) of 2k and of 20k
// records into a project that already holds 10k. The import is one write
// transaction on the single writer, and every record is checked against the
// stored ones (deleted, known, duplicate): if that check scanned the stored
// records, ten times the records would cost far more than ten times the
// time. The program prints the 20k import's time as a multiple of the 2k
// one; it should stay at or below 12.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/common/memory_project.h"
#include "bench/common/ratio_reporter.h"
#include "server/internal/memorytransfer/memorytransfer.h"

namespace {

namespace fs = std::filesystem;
namespace mt = morvalix::memorytransfer;
namespace db = morvalix::store::db;
using morvalix::bench::bench_ctx;
using morvalix::bench::check;

constexpr int kStored = 10000;

// n records of archive project "A" (mapped to p1): facts the user verified
// and automatic decisions, whose texts share words with the stored ones so
// that the duplicate rules have candidates to weigh.
mt::Request archive(int n) {
  mt::Request req;
  req.archive.schema_version = mt::Value::Number("1");
  req.archive.projects.push_back({"A", "archived"});
  req.projects["A"] = "p1";
  for (int i = 0; i < n; ++i) {
    const bool decision = i % 2 == 1;
    mt::Row row;
    row["id"] = mt::Value::String("import-" + std::to_string(n) + "-" + std::to_string(i));
    row["scope"] = mt::Value::String("project");
    row["project_id"] = mt::Value::String("A");
    row["kind"] = mt::Value::String(decision ? "decision" : "fact");
    row["status"] = mt::Value::String(decision ? "auto" : "verified");
    row["origin"] = mt::Value::String(decision ? "auto" : "user");
    row["text"] = mt::Value::String("Imported note " + std::to_string(i) + ": service " + std::to_string(i % 311) +
                                    " clears the deploy cache after release " + std::to_string(i / 7));
    row["created_at"] = mt::Value::String("2026-01-01T00:00:00.000000Z");
    req.archive.records.push_back(std::move(row));
  }
  return req;
}

// A fresh copy of the 10k-record project for every import.
struct Target {
  fs::path file;
  std::unique_ptr<db::DB> handle;
  ~Target() {
    if (handle) handle->Close();
    std::error_code ec;
    for (const char* s : {"", "-wal", "-shm"}) fs::remove(file.string() + s, ec);
  }
};

std::unique_ptr<Target> fresh_target(morvalix::bench::MemoryProject& base, int round) {
  auto t = std::make_unique<Target>();
  t->file = base.dir / ("target-" + std::to_string(round) + ".sqlite");
  if (auto r = base.handle->Exec(bench_ctx(), "VACUUM INTO $1", {t->file.string()}); !r) {
    throw std::runtime_error("copy: " + r.error().message());
  }
  db::Config cfg;
  cfg.DatabasePath = t->file.string();
  auto h = db::DB::Open(bench_ctx(), cfg);
  if (!h) throw std::runtime_error("open: " + h.error().message());
  t->handle = std::move(*h);
  return t;
}

void run_import(benchmark::State& state, int n) {
  auto& base = morvalix::bench::memory_project("memory_import_bench", kStored);
  const mt::Request req = archive(n);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto target = fresh_target(base, ++round);
    state.ResumeTiming();
    auto r = mt::Import(bench_ctx(), *target->handle, req);
    if (!r) throw std::runtime_error(r.error().message());
    if (r->imported + r->skipped != n) throw std::runtime_error("records lost");
    state.counters["imported"] = static_cast<double>(r->imported);
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
}
void BM_Import2k(benchmark::State& state) { run_import(state, 2000); }
void BM_Import20k(benchmark::State& state) { run_import(state, 20000); }
BENCHMARK(BM_Import2k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Import20k)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double small = reporter.ms["BM_Import2k"];
  const double large = reporter.ms["BM_Import20k"];
  if (small > 0) std::printf("20k import / 2k import: %.2fx (limit 12x)\n", large / small);
  return 0;
}
