// The candidate read of agent context (MemoryCandidates) and its variant
// with plan notes (MemoryKnowledge) on a project of 10k and of 100k
// memories: English and Turkish texts, 20 rules, a three-word query. Each
// case reports p50 and p95 over its repetitions; the 100k time should stay
// within 15 times the 10k time (the read carries at most 1000 unbound
// records whatever the project's size).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/internal/store/db/db.h"
#include "server/internal/store/memorystore/store.h"

namespace {

namespace fs = std::filesystem;
namespace db = morvalix::store::db;
using morvalix::Context;

constexpr int kRules = 20;
constexpr const char* kQuery = "deploy cache migration";

const Context& ctx() {
  static const Context c = Context::Background().with_timeout(std::chrono::minutes(30));
  return c;
}

void check(const morvalix::Result<void>& r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
}

struct Project {
  fs::path dir;
  std::unique_ptr<db::DB> handle;
  std::unique_ptr<morvalix::store::memorystore::Store> store;
};

// One migrated database per size, filled once.
Project& project(int memories) {
  static std::map<int, std::unique_ptr<Project>> made;
  auto& p = made[memories];
  if (p) return *p;
  p = std::make_unique<Project>();
  p->dir = fs::temp_directory_path() /
           ("memory_candidates_bench_" + std::to_string(::getpid()) + "_" + std::to_string(memories));
  fs::create_directories(p->dir);
  db::Config cfg;
  cfg.DatabasePath = (p->dir / "db.sqlite").string();
  auto h = db::DB::Open(ctx(), cfg);
  if (!h) throw std::runtime_error("open: " + h.error().message());
  p->handle = std::move(*h);
  check(p->handle->Write(ctx(),
                         [memories](const Context& c, db::Tx& tx) -> morvalix::Result<void> {
                           auto r = tx.Exec(c, "INSERT INTO projects(id, name) VALUES ('p1', 'bench')");
                           if (!r) return morvalix::fail(r.error());
                           // Bulk import: applying keeps revisions and change events out.
                           r = tx.Exec(c, "UPDATE write_context SET applying=1");
                           if (!r) return morvalix::fail(r.error());
                           r = tx.Exec(
                               c,
                               "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<$1) "
                               "INSERT INTO memories(scope, project_id, kind, text, status, origin) "
                               "SELECT 'project', 'p1', CASE WHEN i <= $2 THEN 'rule' ELSE 'fact' END, "
                               "CASE WHEN i % 2 = 0 "
                               "THEN printf('Fact %d: the deploy script clears the cache before migration %d', i, i % 89) "
                               "ELSE printf('Bilgi %d: dağıtım betiği göç %d öncesinde önbelleği temizler', i, i % 97) END, "
                               "'verified', 'user' FROM k",
                               {memories, kRules});
                           if (!r) return morvalix::fail(r.error());
                           r = tx.Exec(c, "UPDATE write_context SET applying=0");
                           if (!r) return morvalix::fail(r.error());
                           return {};
                         }),
        "fill");
  p->store = std::make_unique<morvalix::store::memorystore::Store>(*p->handle);
  return *p;
}

double percentile(const std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s[static_cast<std::size_t>(q * static_cast<double>(s.size() - 1))];
}

template <class Read>
void measure(benchmark::State& state, Read read) {
  auto& p = project(static_cast<int>(state.range(0)));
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
  measure(state, [](Project& p) {
    auto r = p.store->MemoryCandidates(ctx(), "p1", kQuery);
    if (!r) throw std::runtime_error(r.error().message());
    benchmark::DoNotOptimize(r->size());
  });
}
BENCHMARK(BM_MemoryCandidates)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_MemoryKnowledge(benchmark::State& state) {
  measure(state, [](Project& p) {
    auto r = p.store->MemoryKnowledge(ctx(), "p1", "", kQuery);
    if (!r) throw std::runtime_error(r.error().message());
    benchmark::DoNotOptimize(r->first.size());
  });
}
BENCHMARK(BM_MemoryKnowledge)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
