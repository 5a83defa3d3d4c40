// The event path's throughput: envelopes per second through the bus's Append
// (group commit into the real event store on a migrated SQLite file, then
// fan-out) with 1, 8 and 64 producers and 0 and 100 subscribers, with the
// p50 and p99 latency from the producer's call to a subscriber's receipt.
// Beside it, in the same run, raw SQLite inserts of the same rows (one
// prepared statement, one transaction per 256 rows) into the same schema.
// The goal: with 100 subscribers at least half the raw rate. The raw and
// store rows with one event per transaction show the floor a lone producer
// meets, whose appends can never share a transaction.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "server/internal/replay/buffer.h"
#include "bench/common/raw_rows.h"
#include "server/internal/store/db/sqlfn/sqlite.h"
#include "server/internal/store/db/sqliteschema/codemig/codemig.h"
#include "server/internal/store/eventstore/store.h"

namespace {

namespace fs = std::filesystem;
using namespace morvalix;
using Clock = std::chrono::steady_clock;

constexpr int kEventsPerRound = 20000;
constexpr int kRawBatch = 256;

// One transaction per row costs far more than a row in a batch: the
// single-row rounds (and those of a lone producer, whose appends commit one
// by one) are kept short so the whole run stays within minutes.
int rows_per_round(int batch) { return batch == 1 ? kEventsPerRound / 10 : kEventsPerRound; }
const Context kCtx = Context::Background();

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One streamed delta; the event id carries the time of the producer's call
// so a subscriber can measure the latency without decoding the payload.
contract::Envelope envelope(const std::string& id) {
  contract::Envelope e;
  e.event_id = id;
  e.type = "message.delta";
  e.occurred_at = "2026-12-17T06:00:00.123456Z";
  e.payload = R"({"message_id":"m1","part_id":"p1","text":"some streamed text of a reply, about sixty bytes"})";
  return e;
}

std::int64_t sent_at(const std::string& id) {
  auto from = id.find(':') + 1;
  std::int64_t v = 0;
  std::from_chars(id.data() + from, id.data() + id.size(), v);
  return v;
}

fs::path temp_dir(const std::string& name) {
  auto d = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::unique_ptr<store::db::DB> migrated(const fs::path& dir) {
  store::db::Config cfg;
  cfg.DatabasePath = (dir / "db.sqlite").string();
  cfg.CodeMigrations = store::db::sqliteschema::codemig::Routines();
  auto db = store::db::DB::Open(kCtx, cfg);
  if (!db) throw std::runtime_error(db.error().message());
  return std::move(*db);
}

double percentile(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;  // microseconds
}

// A consumer as the event stream is one: reads its queue, and when dropped
// for falling behind subscribes again from the last cursor it saw.
struct Subscriber {
  std::thread thread;
  std::vector<std::int64_t> latencies;
  int drops = 0;
};

void BM_BusAppend(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const int subscribers = static_cast<int>(state.range(1));
  auto dir = temp_dir("event_bus_bench");
  auto db = migrated(dir);
  store::eventstore::Store store(*db);
  replay::StoreLog log(store);
  replay::Buffer bus(log);

  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Subscriber>> subs;
  for (int s = 0; s < subscribers; ++s) {
    auto sub = std::make_unique<Subscriber>();
    auto* me = sub.get();
    auto first = bus.Subscribe(kCtx, store.CurrentCursor(kCtx).value_or(0));
    if (!first) throw std::runtime_error(first.error().message());
    me->thread = std::thread([&bus, &stop, me, s0 = std::move(*first)]() mutable {
      replay::Subscription sub = std::move(s0);
      std::int64_t last = 0;
      while (!stop.load()) {
        contract::Envelope e;
        auto st = sub.Events->Receive(e, {}, Clock::now() + std::chrono::milliseconds(50));
        if (st == replay::EventQueue::Status::event) {
          me->latencies.push_back(now_ns() - sent_at(e.event_id));
          last = e.server_cursor;
        } else if (st == replay::EventQueue::Status::closed) {
          ++me->drops;
          sub.Close();
          auto again = bus.Subscribe(kCtx, last);
          if (!again) return;
          sub = std::move(*again);
          auto backlog = sub.Backlog.All(kCtx);
          if (!backlog) return;
          if (!backlog->empty()) last = backlog->back().server_cursor;
        }
      }
    });
    subs.push_back(std::move(sub));
  }

  std::int64_t n = 0;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::vector<std::thread> ts;
    const int each = rows_per_round(producers) / producers;
    for (int p = 0; p < producers; ++p) {
      ts.emplace_back([&, p, base = n] {
        for (int i = 0; i < each; ++i) {
          // Led by the time of the call: like the raw rows' ids, the ids of
          // one commit land at one place of the unique index whatever the
          // number of producers, so both sides insert the same kind of rows.
          auto id = "bench:" + std::to_string(now_ns()) + ":" + std::to_string(base) + ":" + std::to_string(p) + ":" +
                    std::to_string(i);
          if (!bus.Append(envelope(id))) ++failures;
        }
      });
    }
    for (auto& t : ts) t.join();
    n += static_cast<std::int64_t>(each) * producers;
  }
  stop = true;
  std::vector<std::int64_t> all;
  int drops = 0;
  for (auto& s : subs) {
    s->thread.join();
    all.insert(all.end(), s->latencies.begin(), s->latencies.end());
    drops += s->drops;
  }
  if (failures) state.SkipWithError("append failed");
  state.SetItemsProcessed(n);
  if (!all.empty()) {
    state.counters["p50_us"] = percentile(all, 0.50);
    state.counters["p99_us"] = percentile(all, 0.99);
  }
  state.counters["drops"] = drops;
  state.counters["per_batch"] = static_cast<double>(n) / static_cast<double>(std::max<std::uint64_t>(bus.commits(), 1));
  subs.clear();
  db->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_BusAppend)
    ->ArgNames({"producers", "subscribers"})
    ->ArgsProduct({{1, 8, 64}, {0, 100}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The store's own batch append without the bus, in batches of the given
// size: what the bus costs on top of the store.
void BM_StoreBatch(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const int rows = rows_per_round(batch);
  auto dir = temp_dir("event_bus_store_bench");
  auto db = migrated(dir);
  store::eventstore::Store store(*db);
  std::int64_t n = 0;
  for (auto _ : state) {
    for (int done = 0; done < rows; done += batch) {
      std::vector<store::eventbatch::Request> reqs;
      for (int i = 0; i < batch && done + i < rows; ++i) {
        reqs.push_back({envelope("bench:" + std::to_string(n++) + ":0"), false});
      }
      const auto ctx = state.range(1) ? kCtx.with_timeout(std::chrono::seconds(5)) : kCtx;
      if (!store.AppendEvents(ctx, reqs)) state.SkipWithError("append failed");
    }
  }
  state.SetItemsProcessed(n);
  db->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_StoreBatch)->ArgNames({"batch", "deadline"})->ArgsProduct({{1, 8, 64, 256}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ---- raw inserts of the same rows ----


// `spread` > 0 gives the rows ids that interleave that many ascending
// sequences (as events of many runs do, "run:seq"): the unique index then
// takes each transaction's rows at that many places, which costs pages.
void BM_RawInsert(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const int spread = static_cast<int>(state.range(1));
  const int rows = rows_per_round(batch);
  auto dir = temp_dir("event_bus_raw_bench");
  migrated(dir)->Close();
  sqlite3* db = nullptr;
  sqlite3_open((dir / "db.sqlite").c_str(), &db);
  // The schema's triggers call the server's SQL functions.
  auto functions = store::db::sqlfn::Register(db, [] { return timefmt::now(); });
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=1;", nullptr, nullptr,
               nullptr);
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
    const std::int64_t base = n;
    for (int done = 0; done < rows; done += batch) {
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      for (int i = 0; i < batch && done + i < rows; ++i) {
        const int k = done + i;
        auto e = envelope(spread > 0 ? "bench:" + std::to_string(base) + ":" + std::to_string(k % spread) + ":" +
                                           std::to_string(k / spread)
                                     : "bench:" + std::to_string(n) + ":0");
        ++n;
        if (!bench::insert_row(db, st, e, state)) break;
      }
      if (!bench::commit(db, state)) break;
    }
  }
  state.SetItemsProcessed(n);
  sqlite3_finalize(st);
  sqlite3_close(db);
  fs::remove_all(dir);
}
// The reference is the batch of 256 with ascending ids; the single-row
// transaction is the floor of what one producer, whose appends cannot be
// batched, can reach.
BENCHMARK(BM_RawInsert)
    ->ArgNames({"batch", "spread"})
    ->Args({1, 0})
    ->Args({kRawBatch, 0})
    ->Args({kRawBatch, 64})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Keeps each benchmark's rate so the bus can be printed beside the raw rate.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      Row row;
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) row.rate = it->second;
      if (auto it = r.counters.find("p50_us"); it != r.counters.end()) row.p50 = it->second;
      if (auto it = r.counters.find("p99_us"); it != r.counters.end()) row.p99 = it->second;
      if (auto it = r.counters.find("per_batch"); it != r.counters.end()) row.per_batch = it->second;
      rows[r.benchmark_name()] = row;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  struct Row {
    double rate = 0, p50 = 0, p99 = 0, per_batch = 0;
  };
  std::map<std::string, Row> rows;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double raw = 0;
  double raw_single = 0;
  double raw_spread = 0;
  for (const auto& [name, row] : reporter.rows) {
    if (name.starts_with("BM_RawInsert/batch:" + std::to_string(kRawBatch) + "/spread:0/")) raw = row.rate;
    if (name.starts_with("BM_RawInsert/batch:" + std::to_string(kRawBatch) + "/spread:64/")) raw_spread = row.rate;
    if (name.starts_with("BM_RawInsert/batch:1/")) raw_single = row.rate;
  }
  auto of_raw = [&](double v) { return raw > 0 ? v / raw : 0.0; };
  std::printf("\nraw batched inserts: %.0f rows/s; ids of 64 interleaved sequences: %.0f rows/s (%.2f); one row per "
              "transaction: %.0f rows/s (%.2f)\n",
              raw, raw_spread, of_raw(raw_spread), raw_single, of_raw(raw_single));
  for (const auto& [name, row] : reporter.rows) {
    if (!name.starts_with("BM_BusAppend") && !name.starts_with("BM_StoreBatch")) continue;
    if (name.starts_with("BM_StoreBatch")) {
      std::printf("%-52s %9.0f events/s  %5.2f of raw\n", name.c_str(), row.rate, of_raw(row.rate));
      continue;
    }
    std::printf("%-52s %9.0f events/s  %5.2f of raw  p50 %8.1f us  p99 %9.1f us  %5.1f per commit\n", name.c_str(),
                row.rate, of_raw(row.rate), row.p50, row.p99, row.per_batch);
  }
  benchmark::Shutdown();
  return 0;
}
