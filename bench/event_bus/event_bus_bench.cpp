// The event path's throughput: envelopes per second through the bus's Append
// (group commit into the real event store on a migrated SQLite file, then
// fan-out) with 1, 8 and 64 producers and 0 and 100 subscribers. Subscribers
// read as the event stream does: no thread each, polled on the network's
// stream loop when the bus wakes them, encoding each event once between them
// and framing it for their own client. Two latencies: `append` from the
// producer's call to its return (queueing, the commit, fan-out), and
// `delivery` from the producer's call to a subscriber's poll finding the
// event. The bus delivers only what is stored, so a delivery includes the
// commit that stored the event, and under many producers the commits queued
// before it. `loop` is the loop threads' CPU time per appended event: what
// serving a hundred subscribers costs the network. Beside it, in the same
// run, raw SQLite inserts of the same rows (one prepared statement, one
// transaction per 256 rows) into the same schema. The raw and store rows
// with one event per transaction show the floor a lone producer meets, whose
// appends can never share a transaction.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "bench/common/raw_rows.h"
#include "bench/common/zipf_memories.h"
#include "server/internal/replay/buffer.h"
#include "server/internal/sse/writer.h"
#include "server/internal/store/db/sqlfn/sqlite.h"
#include "server/internal/store/db/sqliteschema/codemig/codemig.h"
#include "server/internal/store/eventstore/store.h"
#include "server/internal/store/memorylinks/refresh/refresh.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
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

// A consumer as the event stream is one: it holds no thread, its waker posts
// it to its strand on the loop, and each poll takes at most as many events as
// a stream writes at once. Dropped for falling behind, it does what a
// reconnecting client makes the server do: a handler thread of its own
// subscribes again from the last cursor seen and sends that backlog, then the
// live part goes back to the loop. Backlog envelopes carry no latency: only
// live ones are timed.
class Subscriber : public std::enable_shared_from_this<Subscriber> {
 public:
  Subscriber(asio::io_context& io, replay::Buffer& bus, replay::Subscription first)
      : strand_(asio::make_strand(io)), bus_(bus), sub_(std::move(first)) {}

  void start() { arm(); }
  // Runs on the strand, so no poll of this subscriber runs with it.
  void stop() {
    stopped_ = true;
    end_live();
  }
  // Waits for a resubscription that is under way.
  void join() {
    std::lock_guard lock(handler_mu_);
    if (handler_.joinable()) handler_.join();
  }
  const asio::strand<asio::io_context::executor_type>& strand() const { return strand_; }

  std::vector<std::int64_t> latencies;
  int drops = 0;
  bool failed = false;

 private:
  // As many events as one stream poll takes before it writes, and the
  // bytes of backlog frames it gathers for one write.
  static constexpr int kEventsPerPoll = 64;
  static constexpr std::size_t kBacklogWriteBytes = 64 << 10;

  void arm() {
    sub_.Events->SetWaker([weak = weak_from_this()] {
      if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->poll(); });
    });
    asio::post(strand_, [self = shared_from_this()] { self->poll(); });
  }
  void end_live() {
    if (!sub_.Events) return;
    sub_.Events->SetWaker({});
    if (sub_.Close) std::exchange(sub_.Close, nullptr)();
  }
  // On the strand: what the stream's poll does. A full poll is written before
  // the next, and the write lets the loop run others meanwhile: here the
  // next poll goes to the back of the loop's queue.
  void poll() {
    if (stopped_ || !sub_.Events) return;
    frames_.clear();
    for (int i = 0; i < kEventsPerPoll; ++i) {
      std::shared_ptr<const replay::SharedEvent> e;
      switch (sub_.Events->Poll(e)) {
        case replay::EventQueue::Status::event: {
          latencies.push_back(now_ns() - sent_at(e->envelope().event_id));
          last_ = e->envelope().server_cursor;
          const auto& data = e->server_json();
          if (data) sse::AppendFrame(frames_, last_, "stream", *data);
          continue;
        }
        case replay::EventQueue::Status::timeout:
          return;
        case replay::EventQueue::Status::closed:
        case replay::EventQueue::Status::stopped:
          reconnect();
          return;
      }
    }
    asio::post(strand_, [self = shared_from_this()] { self->poll(); });
  }
  void reconnect() {
    ++drops;
    end_live();
    sub_ = {};
    std::lock_guard lock(handler_mu_);
    if (handler_.joinable()) handler_.join();
    handler_ = std::thread([self = shared_from_this(), after = last_] {
      pthread_setname_np(pthread_self(), "bench-handler");
      auto again = self->bus_.Subscribe(kCtx, after);
      if (!again) {
        self->failed = true;
        return;
      }
      std::int64_t last = after;
      std::string frames;
      while (!again->Backlog.done()) {
        auto page = again->Backlog.Next(kCtx);
        if (!page) {
          self->failed = true;
          return;
        }
        for (const auto& e : *page) {
          auto data = contract::encode_envelope(e, contract::Side::server);
          if (data) sse::AppendFrame(frames, e.server_cursor, "stream", *data);
          last = e.server_cursor;
          // Written out at the size the stream writes its backlog in.
          if (frames.size() >= kBacklogWriteBytes) frames.clear();
        }
        frames.clear();
      }
      // As the stream does once its last page is written: the page's share
      // of the backlog budget goes back, or the subscribers dropped one
      // after the other would keep the whole budget and leave the next
      // ones waiting for it.
      again->Backlog.Release();
      asio::post(self->strand_, [self, last, sub = std::make_shared<replay::Subscription>(std::move(*again))] {
        if (self->stopped_) return;
        self->last_ = last;
        self->sub_ = std::move(*sub);
        self->arm();
      });
    });
  }

  asio::strand<asio::io_context::executor_type> strand_;
  replay::Buffer& bus_;
  replay::Subscription sub_;  // on the strand
  std::int64_t last_ = 0;     // on the strand
  bool stopped_ = false;      // on the strand
  std::string frames_;
  std::mutex handler_mu_;
  std::thread handler_;
};

// One round of appends: `producers` threads share rows_per_round(producers)
// envelopes, each keeping the latency of its calls. Returns the count.
// With `cpu_ns`, the producers' CPU time is added to it.
std::int64_t append_round(replay::Buffer& bus, int producers, std::int64_t base,
                          std::vector<std::vector<std::int64_t>>& latencies, std::atomic<int>& failures,
                          std::atomic<std::int64_t>* cpu_ns = nullptr) {
  std::vector<std::thread> ts;
  const int each = rows_per_round(producers) / producers;
  for (int p = 0; p < producers; ++p) {
    ts.emplace_back([&, p] {
      pthread_setname_np(pthread_self(), "bench-producer");
      auto& mine = latencies[static_cast<std::size_t>(p)];
      for (int i = 0; i < each; ++i) {
        // Led by the time of the call: like the raw rows' ids, the ids of
        // one commit land at one place of the unique index whatever the
        // number of producers, so both sides insert the same kind of rows.
        const std::int64_t called = now_ns();
        auto id = "bench:" + std::to_string(called) + ":" + std::to_string(base) + ":" + std::to_string(p) + ":" +
                  std::to_string(i);
        if (auto r = bus.Append(envelope(id)); !r) {
          if (failures++ == 0) std::fprintf(stderr, "append: %s\n", r.error().message().c_str());
        }
        mine.push_back(now_ns() - called);
      }
      if (cpu_ns) {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        *cpu_ns += static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
      }
    });
  }
  for (auto& t : ts) t.join();
  return static_cast<std::int64_t>(each) * producers;
}

// The server feeds its event streams on a loop of this many threads, apart
// from the loop that serves requests.
constexpr int kLoopThreads = 1;

// `n` subscribers from the store's current cursor, served by the loop
// threads, until stop(): what they measured stays readable after it.
class Fleet {
 public:
  Fleet(replay::Buffer& bus, store::eventstore::Store& store, int n) : io_(kLoopThreads), work_(asio::make_work_guard(io_)) {
    for (int s = 0; s < n; ++s) {
      auto first = bus.Subscribe(kCtx, store.CurrentCursor(kCtx).value_or(0));
      if (!first) throw std::runtime_error(first.error().message());
      subs_.push_back(std::make_shared<Subscriber>(io_, bus, std::move(*first)));
      subs_.back()->start();
    }
    for (int i = 0; i < kLoopThreads; ++i) {
      loop_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "bench-loop");
        io_.run();
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        loop_cpu_ns += static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
      });
    }
  }
  ~Fleet() { stop(); }

  void stop() {
    if (loop_.empty()) return;
    for (auto& s : subs_) {
      std::promise<void> done;
      asio::post(s->strand(), [&] {
        s->stop();
        done.set_value();
      });
      done.get_future().wait();
      s->join();
    }
    work_.reset();
    io_.stop();
    for (auto& t : loop_) t.join();
    loop_.clear();
    for (auto& s : subs_) {
      latencies.insert(latencies.end(), s->latencies.begin(), s->latencies.end());
      drops += s->drops;
      failed = failed || s->failed;
    }
    subs_.clear();
  }

  // What the loop threads spent on the subscribers.
  std::atomic<std::int64_t> loop_cpu_ns{0};
  std::vector<std::int64_t> latencies;
  int drops = 0;
  bool failed = false;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::shared_ptr<Subscriber>> subs_;
  std::vector<std::thread> loop_;
};

void BM_BusAppend(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const int subscribers = static_cast<int>(state.range(1));
  auto dir = temp_dir("event_bus_bench");
  auto db = migrated(dir);
  store::eventstore::Store store(*db);
  replay::StoreLog log(store);
  replay::Buffer bus(log);
  Fleet fleet(bus, store, subscribers);

  std::int64_t n = 0;
  std::atomic<int> failures{0};
  std::vector<std::vector<std::int64_t>> append_latencies(static_cast<std::size_t>(producers));
  for (auto _ : state) n += append_round(bus, producers, n, append_latencies, failures);
  fleet.stop();
  auto& all = fleet.latencies;
  std::vector<std::int64_t> appends;
  for (auto& a : append_latencies) appends.insert(appends.end(), a.begin(), a.end());
  if (failures) state.SkipWithError("append failed");
  if (fleet.failed) state.SkipWithError("resubscribe failed");
  state.SetItemsProcessed(n);
  state.counters["append_p50_us"] = percentile(appends, 0.50);
  state.counters["append_p99_us"] = percentile(appends, 0.99);
  if (!all.empty()) {
    state.counters["p50_us"] = percentile(all, 0.50);
    state.counters["p99_us"] = percentile(all, 0.99);
  }
  state.counters["drops"] = fleet.drops;
  if (n > 0) {
    state.counters["loop_ns_per_event"] = static_cast<double>(fleet.loop_cpu_ns.load()) / static_cast<double>(n);
  }
  state.counters["per_batch"] = static_cast<double>(n) / static_cast<double>(std::max<std::uint64_t>(bus.commits(), 1));
  db->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_BusAppend)
    ->ArgNames({"producers", "subscribers"})
    ->ArgsProduct({{1, 8, 64}, {0, 100}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The bus beside the memory links: a project of 10k memories whose link
// worker (the server's own) refreshes a capture batch of 55 memories written
// through the change path every second, against the same run without the
// batches. Link work runs after the bus has published a change, so the
// appends should meet only the writes themselves.
constexpr int kLinkMemories = 10000;
constexpr int kCaptureBatch = 55;
constexpr int kLinkProducers = 8;

void BM_BusAppendBesideLinks(benchmark::State& state) {
  const bool batches = state.range(0) != 0;
  auto dir = temp_dir("event_bus_links_bench");
  auto db = migrated(dir);
  bench::ZipfMemories memories;
  bench::ZipfMemories::add_project(kCtx, *db);
  memories.import(kCtx, *db, kLinkMemories, false);
  store::eventstore::Store store(*db);
  replay::StoreLog log(store);
  replay::Buffer bus(log);
  db->SetMemoryWriter(std::shared_ptr<store::db::MemoryWriter>(&bus, [](store::db::MemoryWriter*) {}));
  db->SetLinkWorker(std::make_shared<store::memorylinks::refresh::Worker>(*db, false));

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::atomic<int> failures{0};
  std::thread capture;
  if (batches) {
    capture = std::thread([&] {
      pthread_setname_np(pthread_self(), "bench-capture");
      while (!stop) {
        const auto next = Clock::now() + std::chrono::seconds(1);
        auto r = db->ChangeRecords(kCtx, [&](const Context& c, store::db::Tx& tx) {
          return memories.add(c, tx, kCaptureBatch, false);
        });
        if (!r) {
          ++failures;
          std::fprintf(stderr, "capture batch: %s\n", r.error().message().c_str());
        }
        ++written;
        while (!stop && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  std::int64_t n = 0;
  std::vector<std::vector<std::int64_t>> append_latencies(kLinkProducers);
  for (auto _ : state) n += append_round(bus, kLinkProducers, n, append_latencies, failures);
  stop = true;
  if (capture.joinable()) capture.join();
  std::int64_t pending = 0;
  if (!db->QueryRow(kCtx, "SELECT count(*) FROM memory_link_pending").Scan(pending)) ++failures;
  db->SetMemoryWriter(nullptr);
  db->Close();
  std::vector<std::int64_t> appends;
  for (auto& a : append_latencies) appends.insert(appends.end(), a.begin(), a.end());
  if (failures) state.SkipWithError("append or capture failed");
  state.SetItemsProcessed(n);
  state.counters["append_p50_us"] = percentile(appends, 0.50);
  state.counters["append_p99_us"] = percentile(appends, 0.99);
  state.counters["batches"] = written.load();
  state.counters["left_queued"] = static_cast<double>(pending);
  fs::remove_all(dir);
}
BENCHMARK(BM_BusAppendBesideLinks)->ArgName("batches")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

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

// The bound of one producer beside a hundred subscribers, on one bus over
// one database: rounds without and with the subscribers alternate, each
// pair's ratio taken from rounds a moment apart, so a machine whose load
// drifts meets both sides alike. The median pair counts.
constexpr int kPairs = 11;
constexpr int kPairEvents = 3000;
constexpr int kPairSubscribers = 100;
constexpr double kLeastShare = 0.9;
constexpr double kMostDeliveryP99Us = 2000;

struct PairFigures {
  std::vector<double> shares;        // rate with the subscribers / without, per pair
  std::vector<double> delivery_p99;  // microseconds, per round with them
  std::vector<double> delivery_p50;
  // The producer's CPU time per event (microseconds), per round.
  std::vector<double> cpu_none, cpu_with;
  bool failed = false;
};

PairFigures fan_out_pairs() {
  PairFigures out;
  auto dir = temp_dir("event_bus_pairs_bench");
  auto db = migrated(dir);
  store::eventstore::Store store(*db);
  replay::StoreLog log(store);
  replay::Buffer bus(log);
  std::atomic<int> failures{0};
  std::int64_t base = 0;
  // Events per second of one round, with `subscribers` reading.
  auto round = [&](int subscribers) {
    std::optional<Fleet> fleet;
    if (subscribers > 0) fleet.emplace(bus, store, subscribers);
    std::vector<std::vector<std::int64_t>> lat(1);
    const auto t0 = Clock::now();
    std::int64_t n = 0;
    std::atomic<std::int64_t> cpu{0};
    while (n < kPairEvents) n += append_round(bus, 1, base + n, lat, failures, &cpu);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    base += n;
    (subscribers > 0 ? out.cpu_with : out.cpu_none).push_back(static_cast<double>(cpu.load()) / 1000.0 / static_cast<double>(n));
    if (fleet) {
      fleet->stop();
      out.failed = out.failed || fleet->failed;
      out.delivery_p99.push_back(percentile(fleet->latencies, 0.99));
      out.delivery_p50.push_back(percentile(fleet->latencies, 0.50));
    }
    return static_cast<double>(n) / s;
  };
  round(0);  // warms the database's pages and the allocator
  out.cpu_none.clear();
  for (int p = 0; p < kPairs; ++p) {
    double none = 0, with = 0;
    if (p % 2 == 0) {
      none = round(0);
      with = round(kPairSubscribers);
    } else {
      with = round(kPairSubscribers);
      none = round(0);
    }
    out.shares.push_back(with / none);
  }
  out.failed = out.failed || failures.load() > 0;
  db->Close();
  fs::remove_all(dir);
  return out;
}

std::string fmt_range(double lo, double hi) {
  char buf[64];
  std::snprintf(buf, sizeof buf, hi >= 100 ? "%.0f..%.0f" : "%.2f..%.2f", lo, hi);
  return buf;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
      if (auto it = r.counters.find("append_p50_us"); it != r.counters.end()) row.append_p50 = it->second;
      if (auto it = r.counters.find("append_p99_us"); it != r.counters.end()) row.append_p99 = it->second;
      if (auto it = r.counters.find("drops"); it != r.counters.end()) row.drops = it->second;
      if (auto it = r.counters.find("loop_ns_per_event"); it != r.counters.end()) row.loop_ns = it->second;
      rows[r.benchmark_name()] = row;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  struct Row {
    double rate = 0, p50 = 0, p99 = 0, per_batch = 0, append_p50 = 0, append_p99 = 0, drops = 0, loop_ns = 0;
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
    if (!name.starts_with("BM_BusAppend/") && !name.starts_with("BM_StoreBatch")) continue;
    if (name.starts_with("BM_StoreBatch")) {
      std::printf("%-52s %9.0f events/s  %5.2f of raw\n", name.c_str(), row.rate, of_raw(row.rate));
      continue;
    }
    std::printf("%-52s %9.0f events/s  %5.2f of raw  append p50 %7.1f us p99 %8.1f us  delivery p50 %7.1f us p99 "
                "%8.1f us  %5.1f per commit  %4.0f drops  loop %6.0f ns/event\n",
                name.c_str(), row.rate, of_raw(row.rate), row.append_p50, row.append_p99, row.p50, row.p99,
                row.per_batch, row.drops, row.loop_ns);
  }
  const auto beside = [&](int batches) -> const RatioReporter::Row* {
    for (const auto& [name, row] : reporter.rows) {
      if (name.starts_with("BM_BusAppendBesideLinks/batches:" + std::to_string(batches) + "/")) return &row;
    }
    return nullptr;
  };
  if (auto* without = beside(0), *with = beside(1); without && with && without->append_p99 > 0) {
    std::printf("beside link batches: append p99 %.1f us against %.1f us without (%.2f), p50 %.1f us against %.1f us\n",
                with->append_p99, without->append_p99, with->append_p99 / without->append_p99, with->append_p50,
                without->append_p50);
  }
  // What fan-out to a hundred subscribers costs a producer, as a share of
  // its rate without any.
  for (int producers : {1, 8, 64}) {
    auto rate = [&](int subscribers) {
      const auto prefix = "BM_BusAppend/producers:" + std::to_string(producers) +
                          "/subscribers:" + std::to_string(subscribers) + "/";
      for (const auto& [name, row] : reporter.rows) {
        if (name.starts_with(prefix)) return row.rate;
      }
      return 0.0;
    };
    if (rate(0) > 0 && rate(100) > 0) {
      std::printf("%2d producers: 100 subscribers %.2f of none\n", producers, rate(100) / rate(0));
    }
  }
  const PairFigures pairs = fan_out_pairs();
  const double share = median(pairs.shares);
  const double p99 = median(pairs.delivery_p99);
  auto spread = [](const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return lo == v.end() ? std::string("-") : fmt_range(*lo, *hi);
  };
  const bool met = !pairs.failed && share >= kLeastShare && p99 < kMostDeliveryP99Us;
  std::printf("bound: 1 producer, %d subscribers >= %.2f of none and delivery p99 < %.0f us; %d alternated pairs: "
              "median %.2f of none (%s), delivery p99 median %.0f us (%s), p50 median %.0f us (%s)%s -> %s\n",
              kPairSubscribers, kLeastShare, kMostDeliveryP99Us, kPairs, share, spread(pairs.shares).c_str(), p99,
              spread(pairs.delivery_p99).c_str(), median(pairs.delivery_p50), spread(pairs.delivery_p50).c_str(),
              pairs.failed ? ", a round failed" : "", met ? "met" : "FAILED");
  // Whether the subscribers cost the producer work of its own, or only
  // the machine's CPU beside it.
  std::printf("producer CPU per event: %.1f us without (%s), %.1f us with them (%s)\n", median(pairs.cpu_none),
              spread(pairs.cpu_none).c_str(), median(pairs.cpu_with), spread(pairs.cpu_with).c_str());
  benchmark::Shutdown();
  return met ? 0 : 1;
}
