// Start of morvalix-server up to its "listening" record: cold on an empty
// data folder (what a user waits for when the desktop starts the first time)
// and on a folder whose database is already up to date (every later start).
// Beside them, in the same run, the schema's own SQL applied to an empty
// file in one transaction by plain SQLite with the server's SQL functions
// registered (the files call them): the floor a cold start is measured
// against.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "bench/common/ratio_reporter.h"
#include "common/time/time.h"
#include "server/internal/store/db/sqlfn/sqlite.h"
#include "server/internal/store/db/sqliteschema/migrate.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> server_env(const std::string& dir) {
  return {{"XDG_CONFIG_HOME", dir}, {"MORVALIX_ADDR", "127.0.0.1:0"}, {"MORVALIX_MOBILE_ADDR", "127.0.0.1:0"}};
}

// Polls standard error every millisecond: the test helper's 10 ms steps
// would swamp the start of an up-to-date database.
bool wait_listening(morvalix::testing::Process& p, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (p.stderr_text().find("INFO listening") != std::string::npos) return true;
    if (p.wait(0ms)) return false;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// One start to listening and a clean stop; the time to listening, or a
// negative value when the server did not start.
double start_once(const std::string& dir) {
  const auto t0 = Clock::now();
  morvalix::testing::Process p(MORVALIX_SERVER_BIN, server_env(dir));
  const bool up = wait_listening(p, 30s);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  p.signal(SIGTERM);
  p.wait(10s);
  return up ? took : -1;
}

void BM_ColdStartToListening(benchmark::State& state) {
  for (auto _ : state) {
    morvalix::testing::TempDir dir;
    const double took = start_once(dir.path);
    if (took < 0) {
      state.SkipWithError("server did not start");
      break;
    }
    state.SetIterationTime(took);
  }
}
BENCHMARK(BM_ColdStartToListening)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_UpToDateStartToListening(benchmark::State& state) {
  morvalix::testing::TempDir dir;
  if (start_once(dir.path) < 0) {
    state.SkipWithError("server did not start");
    return;
  }
  for (auto _ : state) {
    const double took = start_once(dir.path);
    if (took < 0) {
      state.SkipWithError("server did not start");
      break;
    }
    state.SetIterationTime(took);
  }
}
BENCHMARK(BM_UpToDateStartToListening)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Every schema file in the order a fresh database receives them: the
// baseline and trigger files, then the numbered migrations.
std::string schema_sql() {
  std::string sql;
  auto files = morvalix::store::db::sqliteschema::Embedded().files;
  for (bool numbered : {false, true}) {
    for (const auto& f : files) {
      if (f.path.starts_with("sqlite/") != numbered || !f.path.ends_with(".sql")) continue;
      sql.append(f.text);
      sql.append("\n;\n");
    }
  }
  return sql;
}

void BM_PlainSchemaApply(benchmark::State& state) {
  const std::string sql = "BEGIN;\n" + schema_sql() + "COMMIT;\n";
  for (auto _ : state) {
    morvalix::testing::TempDir dir;
    const auto t0 = Clock::now();
    sqlite3* db = nullptr;
    sqlite3_open((std::filesystem::path(dir.path) / "db.sqlite").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=1;", nullptr, nullptr,
                 nullptr);
    auto functions = morvalix::store::db::sqlfn::Register(db, [] { return morvalix::timefmt::now(); });
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    sqlite3_close(db);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rc != SQLITE_OK) {
      state.SkipWithError(err ? err : "schema did not apply");
      sqlite3_free(err);
      break;
    }
    state.SetIterationTime(took);
  }
}
BENCHMARK(BM_PlainSchemaApply)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double cold = reporter.ms["BM_ColdStartToListening"];
  const double warm = reporter.ms["BM_UpToDateStartToListening"];
  const double plain = reporter.ms["BM_PlainSchemaApply"];
  std::printf("\ncold start %.1f ms = %.2f x the plain schema apply (%.1f ms); up-to-date start %.1f ms\n", cold,
              plain > 0 ? cold / plain : 0.0, plain, warm);
  benchmark::Shutdown();
  return 0;
}
