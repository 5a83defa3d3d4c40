// One memory link walk step, and a whole depth-3 walk, on one project of 10k
// memories and 60k links (real SQLite, fixed layout), with 100k and then 1M
// context uses behind them: a step's p95 should stay within 20 ms at 100k
// uses, and the 1M figure within twice the 100k one.
//
// The rows are written with SQL: no route makes a million uses.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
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
#include "server/internal/store/db/db.h"
#include "server/internal/store/db/sqliteschema/codemig/codemig.h"
#include "server/internal/store/memorygraph/memorygraph.h"

namespace {

using namespace morvalix;
namespace db = store::db;
namespace graph = store::memorygraph;
using Clock = std::chrono::steady_clock;

// The seed SQL spells out 10000 itself, so this constant and those statements must change
// together; roots() takes its ids modulo this value and would otherwise name memories that were
// not seeded.
constexpr int kMemories = 10000;
constexpr int kRoots = 200;

const Context& ctx() {
  // Built once and shared by seeding and walks alike, so the two hours cover the whole program and
  // are not renewed for each call.
  static const Context c = Context::Background().with_timeout(std::chrono::hours(2));
  return c;
}

using bench::check;
using bench::ms_since;

// Six links a memory: four to other memories, one to a path of its area, and
// one to a plan for every tenth memory (another memory otherwise). Uses go to
// memories in a fixed scatter, over four roles and the chat.
struct Installation {
  std::filesystem::path dir;
  std::unique_ptr<db::DB> handle;
  // How many use rows are already stored, which is also the number the next run id starts from.
  std::int64_t uses = 0;

  explicit Installation(std::int64_t name) {
    // The process id keeps parallel runs apart and the use count keeps this run's databases apart,
    // as both 100k and 1M can be open at once.
    dir = std::filesystem::temp_directory_path() /
          ("memory_graph_bench_" + std::to_string(::getpid()) + "_" + std::to_string(name));
    std::filesystem::create_directories(dir);
    db::Config cfg;
    cfg.DatabasePath = (dir / "db.sqlite").string();
    cfg.CodeMigrations = db::sqliteschema::codemig::Routines();
    auto h = db::DB::Open(ctx(), cfg);
    if (!h) throw std::runtime_error("open: " + h.error().message());
    handle = std::move(*h);
    check(handle->Write(ctx(),
                        [](const Context& c, db::Tx& tx) -> Result<void> {
                          // Order matters: plans are selected from the threads just inserted (th07
                          // gives pl07), and links refer to memories and plans seeded before them.
                          // The link statements add up to 60k: 4 x 10000 plus 9000 memory links (j
                          // = 5 is left out for every tenth memory), 10000 path links and 1000
                          // plan links. Memory 1 with j = 1 links to (7919 + 104729) % 10000,
                          // m02648. Memory 2345 applies to src/a145/f0345.ts, a path it shares
                          // with four others, and memory 230 is decided in pl23, as are 19 others.
                          const char* statements[] = {
                              "INSERT INTO projects(id, name) VALUES ('p1', 'bench')",
                              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 50) "
                              "INSERT INTO threads(id, project_id, provider) "
                              "SELECT printf('th%02d', i), 'p1', 'claude' FROM n",
                              "INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot) "
                              "SELECT 'pl' || substr(id, 3), id, 'p1', 'verified', '{}' FROM threads",
                              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 250) "
                              "INSERT INTO plan_notes(plan_id, project_id, task_id, branch, base_branch, title, summary, "
                              "review, commit_sha, merged_at_commit) "
                              "SELECT printf('pl%02d', i % 50), 'p1', 't' || i, 'b', 'main', 'title', 'summary', 'r', "
                              "printf('%040x', i), CASE WHEN i % 2 = 0 THEN printf('m%039x', i) END FROM n",
                              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 10000) "
                              "INSERT INTO memories(id, scope, project_id, kind, text, status) "
                              "SELECT printf('m%05d', i), 'project', 'p1', 'fact', 'memory number ' || i, 'verified' "
                              "FROM n",
                              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 10000), "
                              "k(j) AS (VALUES (1), (2), (3), (4), (5)) "
                              "INSERT OR IGNORE INTO memory_links(from_memory, to_type, to_ref, relation, origin, weight) "
                              "SELECT printf('m%05d', i), 'memory', printf('m%05d', (i * 7919 + j * 104729) % 10000), "
                              "'related_to', 'auto', 0.5 FROM n, k WHERE j < 5 OR i % 10 <> 0",
                              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 10000) "
                              "INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin) "
                              "SELECT printf('m%05d', i), 'path', printf('src/a%03d/f%04d.ts', i % 200, i % 2000), "
                              "'applies_to', 'model' FROM n",
                              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 10 FROM n WHERE i + 10 < 10000) "
                              "INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin) "
                              "SELECT printf('m%05d', i), 'plan', printf('pl%02d', (i / 10) % 50), 'decided_in', 'system' "
                              "FROM n",
                          };
                          for (const char* s : statements) {
                            // The first failing statement ends the seed and its error leaves
                            // through the write's result, so no later statement runs on missing
                            // rows.
                            if (auto r = tx.Exec(c, s); !r) return fail(r.error());
                          }
                          return {};
                        }),
          "seed");
  }
  ~Installation() {
    // The database is closed before its directory is deleted, and the error_code overload keeps a
    // failed removal from throwing out of a destructor.
    if (handle) handle->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Context uses up to `total`.
  void grow_uses(std::int64_t total) {
    // Adds the uses numbered from the current count to total - 1. The total must be larger than
    // that count, because the recursive query emits its first row before it tests the limit. The
    // multiplier shares no factor with 10000, so every run of 10000 uses reaches each memory once:
    // 10 uses a memory at 100k, 100 at 1M. Use 2 goes to m06542 as 'qa'; since the multiplier
    // leaves 1 when divided by 5, the uses of one memory all carry the same role.
    check(handle->Write(ctx(),
                        [&](const Context& c, db::Tx& tx) -> Result<void> {
                          auto r = tx.Exec(c,
                                           "WITH RECURSIVE n(i) AS (SELECT $1 UNION ALL SELECT i + 1 FROM n "
                                           "WHERE i + 1 < $2) "
                                           "INSERT INTO memory_uses(memory_id, run_id, thread_id, role, reason, revision, "
                                           "kind) SELECT printf('m%05d', (i * 48271) % 10000), 'run' || i, 'th00', "
                                           "CASE i % 5 WHEN 0 THEN NULL WHEN 1 THEN 'developer' WHEN 2 THEN 'qa' "
                                           "WHEN 3 THEN 'lead' ELSE 'reviewer' END, 'context', 1, 'context' FROM n",
                                           {uses, total});
                          if (!r) return fail(r.error());
                          return {};
                        }),
          "uses");
    uses = total;
  }
};

// One installation per use count, so that the benchmarks' order does not
// matter.
Installation& installation(std::int64_t uses) {
  // Lives until the program exits, so the step and the depth-3 walk with the same use count share
  // one database and the seeding is paid once. Callers fetch it before their timing loop, which
  // keeps the seeding out of the figures.
  static std::map<std::int64_t, std::unique_ptr<Installation>> made;
  auto& inst = made[uses];
  if (!inst) {
    inst = std::make_unique<Installation>(uses);
    inst->grow_uses(uses);
  }
  return *inst;
}

std::vector<std::string> roots() {
  std::vector<std::string> out;
  // The product wraps in 32-bit unsigned arithmetic, which gives scattered roots that are the same
  // in every run: i = 1 gives m05761 and i = 2 gives m04226.
  for (int i = 0; i < kRoots; ++i) out.push_back(fmt::format("memory:m{:05d}", (i * 2654435761u) % kMemories));
  return out;
}

void BM_WalkStep(benchmark::State& state) {
  auto& inst = installation(state.range(0));
  const auto list = roots();
  std::vector<double> ms;
  std::size_t edges = 0, i = 0;
  for (auto _ : state) {
    // A frontier of a single root, taken from the list in turn and starting over at its end.
    const std::vector<std::string> frontier{list[i++ % list.size()]};
    check(inst.handle->Snapshot(ctx(),
                                [&](db::Querier& q) -> Result<void> {
                                  // The clock starts inside the snapshot, so the percentiles cover
                                  // the edge read alone; the time column of the benchmark library
                                  // also includes opening and ending the snapshot.
                                  const auto start = Clock::now();
                                  auto got = graph::FrontierEdges(ctx(), q, "*", frontier);
                                  ms.push_back(ms_since(start));
                                  if (!got) return fail(got.error());
                                  edges += got->size();
                                  return {};
                                }),
          "step");
  }
  state.counters["p50_ms"] = bench::percentile(ms, 0.5);
  state.counters["p95_ms"] = bench::percentile(ms, 0.95);
  // Mean number of edges a step returned, a check that both use counts walk the same links.
  state.counters["edges"] = static_cast<double>(edges) / static_cast<double>(ms.size());
}
// 2000 steps, so each of the 200 roots is read ten times per use count.
BENCHMARK(BM_WalkStep)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(10 * kRoots);

void BM_Walk3(benchmark::State& state) {
  auto& inst = installation(state.range(0));
  const auto list = roots();
  std::vector<double> ms;
  std::size_t nodes = 0, i = 0;
  for (auto _ : state) {
    const std::string root = list[i++ % list.size()];
    check(inst.handle->Snapshot(ctx(),
                                [&](db::Querier& q) -> Result<void> {
                                  const auto start = Clock::now();
                                  // The same roots as the step case, followed to depth 3 within
                                  // one snapshot; with 50 iterations only the first 50 of the list
                                  // are used.
                                  auto got = graph::Walk(ctx(), q, "*", root, 3);
                                  ms.push_back(ms_since(start));
                                  if (!got) return fail(got.error());
                                  nodes += got->Nodes.size();
                                  return {};
                                }),
          "walk");
  }
  state.counters["p50_ms"] = bench::percentile(ms, 0.5);
  state.counters["p95_ms"] = bench::percentile(ms, 0.95);
  state.counters["nodes"] = static_cast<double>(nodes) / static_cast<double>(ms.size());
}
BENCHMARK(BM_Walk3)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(50);

// Prints the usual console table and also keeps each run's p95 by name, so that main can compare
// the use counts after all cases have finished.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // The key must match the counter name the cases set; a run without that counter leaves no
      // entry, and main then finds nothing for it.
      if (auto it = r.counters.find("p95_ms"); it != r.counters.end()) p95[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> p95;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Matches by prefix because the library appends the fixed iteration count to the name.
  // "BM_WalkStep/100000" also begins the 1M name, but the map is sorted and '/' comes before '0',
  // so with both cases run the 100k entry is met first.
  auto find = [&](const std::string& prefix) {
    for (const auto& [name, v] : reporter.p95) {
      if (name.starts_with(prefix)) return v;
    }
    // Zero stands for a case that did not run, for example one left out by a filter.
    return 0.0;
  };
  const double step_small = find("BM_WalkStep/100000"), step_large = find("BM_WalkStep/1000000");
  const double walk_small = find("BM_Walk3/100000"), walk_large = find("BM_Walk3/1000000");
  // Both figures are needed for the ratio, and the test also keeps the division away from zero.
  // The bounds are only printed for the reader: the exit code does not depend on them.
  if (step_small > 0 && step_large > 0) {
    std::printf("\nwalk step p95: %.2f ms at 100k uses (bound 20), %.2f ms at 1M; 1M/100k %.2f (bound 2)\n",
                step_small, step_large, step_large / step_small);
  }
  if (walk_small > 0 && walk_large > 0) {
    std::printf("depth-3 walk p95: %.2f ms at 100k uses, %.2f ms at 1M; 1M/100k %.2f\n", walk_small, walk_large,
                walk_large / walk_small);
  }
  benchmark::Shutdown();
  return 0;
}
