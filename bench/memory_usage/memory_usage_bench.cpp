// The save of a finished run's texts with its memory use recorded (Cited,
// then Answer): a 4,000-character answer citing five of the twenty records
// shown to the run, on projects of 10k and 100k memories. The save selects
// its answer evidence ahead on a reader (corpus size, terms, their counts,
// shown forms, used records), then holds the database's single writer for
// one write that checks the corpus token and the shown records and inserts;
// nothing else writes here, so the save's time less the read ahead is how
// long every other write waits behind it: p95 at most 50 ms at 10k and
// 100 ms at 100k, and the 100k p95 at most 3 times the 10k one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/common/memory_project.h"
#include "bench/common/stats.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/memoryusage/memoryusage.h"
#include "server/internal/store/threadstore/store.h"

namespace {

namespace store = morvalix::store;
using morvalix::bench::bench_ctx;
using morvalix::bench::check;
using morvalix::bench::percentile;

constexpr int kShown = 20;

struct Shown {
  std::string id;
  std::int64_t revision = 0;
};

// The hold p95 of each project size, for the ratio main prints.
std::map<int, double> p95_by_size;

// The recorder, with the time of its read ahead, which holds no writer.
class TimedRecorder final : public store::threadstore::AnswerMemory {
 public:
  void BeforeAnswer(const morvalix::Context& ctx, store::db::Tx& reader, const std::string& run_id,
                    const std::string& assistant) override {
    const auto start = std::chrono::steady_clock::now();
    recorder_.BeforeAnswer(ctx, reader, run_id, assistant);
    ahead_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  morvalix::Result<void> RecordAnswer(const morvalix::Context& ctx, store::db::Tx& tx, const std::string& run_id,
                                      const std::string& assistant) override {
    return recorder_.RecordAnswer(ctx, tx, run_id, assistant);
  }
  double ahead_ms = 0;

 private:
  store::memoryusage::Recorder recorder_;
};
constexpr std::size_t kAnswerChars = 4000;

// An answer worded like the benchmark's records, citing M1 to M5, with
// words of their own between them.
std::string answer() {
  std::string out = "Following [M1], [M2] and [M3], the deploy script clears the cache before migration 17; "
                    "dağıtım betiği göç öncesinde önbelleği temizler [M4]. Checked [M5] as well. ";
  for (int i = 0; out.size() < kAnswerChars; ++i) {
    out += "Step " + std::to_string(i) + " verified the rollout of shard" + std::to_string(i % 37) +
           " and the warm cache of region" + std::to_string(i % 11) + ". ";
  }
  out.resize(kAnswerChars);
  return out;
}

// Run `id` of thread t1, ended, given labels M1..M20 for the records `shown`
// (id, revision) and shown them in its memory block. Written by SQL as the
// run's start and acceptance would have written it.
void shown_run(store::db::DB& db, const std::string& id, const std::vector<std::pair<std::string, std::int64_t>>& shown) {
  std::string labels = "{";
  for (int i = 0; i < kShown; ++i) {
    if (i > 0) labels += ",";
    labels += "\"M" + std::to_string(i + 1) + "\":{\"id\":\"" + shown[i].first +
              "\",\"revision\":" + std::to_string(shown[i].second) + "}";
  }
  labels += "}";
  check(db.Write(bench_ctx(),
                 [&](const morvalix::Context& c, store::db::Tx& tx) -> morvalix::Result<void> {
                   auto r = tx.Exec(c,
                                    "INSERT INTO runs(id, thread_id, client_request_id, provider, ended_at) "
                                    "VALUES ($1, 't1', $1, 'claude', now())",
                                    {id});
                   if (!r) return fail(r.error());
                   r = tx.Exec(c,
                               "INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at) "
                               "VALUES ($1 || '-a', 't1', $1, 1, 'run.accepted', json_object('payload', "
                               "json_object('memory', json_object('labels', json($2)))), now())",
                               {id, labels});
                   if (!r) return fail(r.error());
                   for (const auto& [rec, revision] : shown) {
                     r = tx.Exec(c,
                                 "INSERT INTO memory_uses(memory_id, run_id, thread_id, reason, revision, kind) "
                                 "VALUES ($1, $2, 't1', 'context', $3, 'context')",
                                 {rec, id, revision});
                     if (!r) return fail(r.error());
                   }
                   return {};
                 }),
        "shown run");
}

void BM_SaveRunTextWithUsage(benchmark::State& state) {
  const int memories = static_cast<int>(state.range(0));
  auto& p = morvalix::bench::memory_project("memory_usage_bench", memories);
  auto& db = *p.handle;
  if (auto t = db.Exec(bench_ctx(), "INSERT OR IGNORE INTO threads(id, project_id, provider) VALUES ('t1', 'p1', 'claude')");
      !t) {
    throw std::runtime_error("thread: " + t.error().message());
  }
  // Twenty records spread over the project, rules and facts of both languages.
  auto rows = store::db::CollectRows(
      db.Query(bench_ctx(), "SELECT id, revision FROM memories WHERE rowid % $1 = 0 ORDER BY rowid LIMIT $2",
               {memories / kShown, kShown}),
      store::db::RowToStruct<Shown>);
  if (!rows) throw std::runtime_error(rows.error().message());
  std::vector<std::pair<std::string, std::int64_t>> shown;
  for (const auto& r : *rows) shown.emplace_back(r.id, r.revision);
  if (shown.size() != kShown) throw std::runtime_error("too few records");
  TimedRecorder recorder;
  store::threadstore::Store threads(db, &recorder);
  const std::string text = answer();
  std::vector<double> ms, ahead;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string run = "bench-" + std::to_string(memories) + "-" + std::to_string(++n);
    shown_run(db, run, shown);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    check(threads.SaveRunText(bench_ctx(), run, "how do we deploy?", text), "save run text");
    const double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ms.push_back(total - recorder.ahead_ms);
    ahead.push_back(recorder.ahead_ms);
  }
  std::int64_t cited = 0, used = 0;
  check(db.QueryRow(bench_ctx(), "SELECT count(*) FILTER (WHERE via = 'cited'), count(*) FILTER (WHERE via = 'answer') "
                                 "FROM memory_usage_signals")
            .Scan(cited, used),
        "count signals");
  p95_by_size[memories] = percentile(ms, 0.95);
  state.counters["hold_p50_ms"] = percentile(ms, 0.5);
  state.counters["hold_p95_ms"] = percentile(ms, 0.95);
  state.counters["read_ahead_p50_ms"] = percentile(ahead, 0.5);
  state.counters["cited_per_save"] = static_cast<double>(cited) / std::max(n, 1);
  state.counters["answer_per_save"] = static_cast<double>(used) / std::max(n, 1);
}
BENCHMARK(BM_SaveRunTextWithUsage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double small = p95_by_size[10000], large = p95_by_size[100000];
  if (small > 0 && large > 0) {
    std::printf("run-text save with usage, writer hold p95: 10k %.3f ms (at most 50), 100k %.3f ms (at most 100), "
                "ratio %.2f (at most 3)\n",
                small, large, large / small);
  }
  benchmark::Shutdown();
  return 0;
}
