// Append throughput of the event store (AppendEvents, batches of 256, one
// savepoint per event) against raw SQLite inserts of the same rows (one
// prepared statement, one transaction per 256 rows) into the same migrated
// schema, with the same indexes and triggers, in the same run. The ratio of
// the two rates is what the store's layer costs; it is printed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "bench/common/raw_rows.h"
#include "server/internal/store/db/sqlfn/sqlite.h"
#include "server/internal/store/db/sqliteschema/codemig/codemig.h"
#include "server/internal/store/eventstore/store.h"

namespace {

namespace fs = std::filesystem;
using namespace morvalix;

constexpr int kBatch = 256;
const Context kCtx = Context::Background();

// The stored form of one envelope, as the store writes it.
contract::Envelope envelope(std::int64_t n) {
  contract::Envelope e;
  e.event_id = "bench:" + std::to_string(n);
  e.type = "message.delta";
  e.occurred_at = "2026-12-17T06:00:00.123456Z";
  e.payload = R"({"message_id":"m1","delta":"some streamed text of a reply, about sixty bytes long"})";
  return e;
}

fs::path temp_dir(const char* name) {
  auto d = fs::temp_directory_path() / (std::string(name) + "_" + std::to_string(::getpid()));
  fs::create_directories(d);
  return d;
}

// A freshly migrated database file in its own folder.
std::unique_ptr<store::db::DB> migrated(const fs::path& dir) {
  store::db::Config cfg;
  cfg.DatabasePath = (dir / "db.sqlite").string();
  cfg.CodeMigrations = store::db::sqliteschema::codemig::Routines();
  auto db = store::db::DB::Open(kCtx, cfg);
  if (!db) throw std::runtime_error(db.error().message());
  return std::move(*db);
}

void BM_AppendEvents(benchmark::State& state) {
  auto dir = temp_dir("eventstore_append_bench");
  auto db = migrated(dir);
  store::eventstore::Store store(*db);
  std::int64_t n = 0;
  for (auto _ : state) {
    std::vector<store::eventbatch::Request> reqs;
    reqs.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) reqs.push_back({envelope(n++), true});
    auto r = store.AppendEvents(kCtx, reqs);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(n);
  db->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_AppendEvents)->Unit(benchmark::kMillisecond);

void BM_RawInsert(benchmark::State& state) {
  auto dir = temp_dir("eventstore_raw_bench");
  migrated(dir)->Close();
  sqlite3* db = nullptr;
  sqlite3_open((dir / "db.sqlite").c_str(), &db);
  // The schema's triggers and generated columns call the server's SQL functions.
  auto functions = store::db::sqlfn::Register(db, [] { return timefmt::now(); });
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=1;", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at) "
                         "VALUES (?1, NULL, NULL, ?2, ?3, ?4, ?5) RETURNING cursor",
                         -1, &st, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < kBatch; ++i) {
      if (!bench::insert_row(db, st, envelope(n++), state)) break;
    }
    if (!bench::commit(db, state)) break;
  }
  state.SetItemsProcessed(n);
  sqlite3_finalize(st);
  sqlite3_close(db);
  fs::remove_all(dir);
}
BENCHMARK(BM_RawInsert)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's rate so the ratio can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) rates[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double store = 0, raw = 0;
  for (const auto& [name, rate] : reporter.rates) {
    if (name.starts_with("BM_AppendEvents")) store = rate;
    if (name.starts_with("BM_RawInsert")) raw = rate;
  }
  if (store > 0 && raw > 0) {
    std::printf("eventstore append: %.0f events/s, raw inserts: %.0f rows/s, ratio (store/raw): %.2f\n", store, raw,
                store / raw);
  }
  benchmark::Shutdown();
  return 0;
}
