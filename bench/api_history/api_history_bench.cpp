// What recording a batch of request runs costs the history: 200 runs of 200
// tests saved the way a batch saves them (SaveAll in groups of the argument's
// size: 20 when the writer keeps up, 100 when it catches up; each run
// announced in its write) into a migrated database file. After 20 batches
// every test holds its full history, so the later batches also trim.
// Reported: the time per saved run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/internal/apitool/history/history.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/db/sqliteschema/codemig/codemig.h"

namespace {

namespace fs = std::filesystem;
using namespace morvalix;

constexpr int kTests = 200;
const Context kCtx = Context::Background();

// A run as a batch of GETs against a JSON answer records it.
apitool::history::Run run_of(int test, timefmt::Time at) {
  apitool::Result r;
  r.id = "api/requests.http#" + std::to_string(test);
  r.env = "dev";
  r.state = "pass";
  r.method = "GET";
  r.url = "http://127.0.0.1:40000/orders/" + std::to_string(test);
  r.status = 200;
  r.ms = 1;
  r.headers = {{"Content-Type", "application/json"}, {"Content-Length", "23"}};
  r.body = R"({"id":7,"name":"order"})";
  r.size = static_cast<std::int64_t>(r.body.size());
  r.expects = {{"status == 200", true, "200", "200"}};
  apitool::Summary s;
  s.id = r.id;
  s.file = "api/requests.http";
  s.index = test;
  s.title = "order " + std::to_string(test);
  s.method = "GET";
  s.url = "{{base}}/orders/" + std::to_string(test);
  s.expects = 1;
  auto run = apitool::history::NewRun(
      r, {.project_id = "p1", .request = s, .initiator = {"user", ""}, .started_at = at, .secrets = {}});
  if (!run) throw std::runtime_error(run.error().message());
  return std::move(*run);
}


void BM_SaveBatch(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("api_history_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  store::db::Config cfg;
  cfg.DatabasePath = (dir / "db.sqlite").string();
  cfg.CodeMigrations = store::db::sqliteschema::codemig::Routines();
  auto db = store::db::DB::Open(kCtx, cfg);
  if (!db) throw std::runtime_error(db.error().message());
  if (auto r = (*db)->Exec(kCtx, "INSERT INTO projects(id, name) VALUES ('p1', 'one')"); !r) {
    throw std::runtime_error(r.error().message());
  }
  apitool::history::Store store(**db, apitool::history::Announcement);
  std::int64_t saved = 0;
  std::chrono::steady_clock::duration spent{};
  timefmt::Time at = timefmt::now();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<apitool::history::Run> runs;
    runs.reserve(kTests);
    for (int i = 0; i < kTests; ++i) runs.push_back(run_of(i, at += std::chrono::microseconds(300)));
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const auto group_size = static_cast<std::size_t>(state.range(0));
    for (std::size_t i = 0; i < runs.size(); i += group_size) {
      std::vector<apitool::history::Run> group(runs.begin() + i, runs.begin() + std::min(runs.size(), i + group_size));
      if (auto r = store.SaveAll(kCtx, group); !r) {
        state.SkipWithError(r.error().message().c_str());
        break;
      }
      saved += static_cast<std::int64_t>(group.size());
    }
    spent += std::chrono::steady_clock::now() - t0;
  }
  state.counters["us_per_run"] = std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(saved);
  (*db)->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_SaveBatch)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
