// Read throughput of the pool with 1 and 8 concurrent readers, against one
// plain SQLite connection shared under a mutex (the single-connection
// baseline), on the same file in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <random>

#include "server/internal/store/db/sqlite/pool.h"

namespace {

namespace sql = morvalix::store::db::sqlite;
namespace fs = std::filesystem;

constexpr int kRows = 20000;
// Has to match the literal 200 in kQuery: it keeps the random start low enough that the whole id
// range exists.
constexpr int kRange = 200;
// BETWEEN includes both ends, so a start of 500 reads ids 500 to 700, 201 rows. Both uses of $1
// are one parameter, bound once.
const char* kQuery = "SELECT count(*), sum(length(v)) FROM t WHERE id BETWEEN $1 AND $1 + 200";

struct Shared {
  fs::path dir;
  std::unique_ptr<sql::Pool> pool;
  sqlite3* single = nullptr;
  std::mutex single_mu;

  Shared() {
    dir = fs::temp_directory_path() / ("store_pool_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string path = (dir / "db.sqlite").string();
    morvalix::Context ctx;
    auto p = sql::Pool::Open(ctx, path);
    if (!p) throw std::runtime_error(p.error().message());
    pool = std::move(*p);
    auto w = pool->Write(ctx, [&ctx](sql::Tx& tx) -> morvalix::Result<void> {
      if (auto r = tx.Exec(ctx, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL)"); !r)
        return morvalix::fail(r.error());
      for (int i = 0; i < kRows; ++i) {
        // Values run from 32 to 95 characters: row 70 gets 32 + 6 = 38 of the letter 's'.
        auto r = tx.Exec(ctx, "INSERT INTO t(id, v) VALUES ($1, $2)",
                         {i, std::string(32 + i % 64, static_cast<char>('a' + i % 26))});
        if (!r) return morvalix::fail(r.error());
      }
      return {};
    });
    if (!w) throw std::runtime_error(w.error().message());
    // NOMUTEX leaves the connection without a lock of its own, so every use of it has to hold
    // single_mu.
    sqlite3_open_v2(path.c_str(), &single, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  }
  ~Shared() {
    sqlite3_close_v2(single);
    pool.reset();
    fs::remove_all(dir);
  }
};

Shared& shared() {
  // Initialisation of a local static runs once even when eight threads arrive together; the others
  // wait for it.
  static Shared s;
  return s;
}

void BM_PoolRead(benchmark::State& state) {
  auto& s = shared();
  // Seeding by thread index gives each thread its own sequence, and the same one in both
  // benchmarks.
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()));
  morvalix::Context ctx;
  for (auto _ : state) {
    std::int64_t count = 0, bytes = 0;
    // The start is at most 19,799, whose range ends at 19,999, the last id.
    auto r = s.pool->QueryRow(ctx, kQuery, {static_cast<int>(rng() % (kRows - kRange))}).Scan(count, bytes);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time counts the waiting for a lock or connection, which CPU time would miss.
BENCHMARK(BM_PoolRead)->Threads(1)->Threads(8)->UseRealTime();

void BM_SingleConnectionRead(benchmark::State& state) {
  auto& s = shared();
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()));
  sqlite3_stmt* stmt = nullptr;
  {
    std::lock_guard lock(s.single_mu);
    sqlite3_prepare_v2(s.single, kQuery, -1, &stmt, nullptr);
  }
  for (auto _ : state) {
    // Held from bind to reset, since the column is read from the statement's current row.
    std::lock_guard lock(s.single_mu);
    sqlite3_bind_int(stmt, 1, static_cast<int>(rng() % (kRows - kRange)));
    if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("step failed");
    benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 1));
    // A stepped statement refuses new bindings until it is reset.
    sqlite3_reset(stmt);
  }
  {
    std::lock_guard lock(s.single_mu);
    sqlite3_finalize(stmt);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleConnectionRead)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
