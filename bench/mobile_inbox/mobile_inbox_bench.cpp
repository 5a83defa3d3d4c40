// What the phone's inbox costs beyond its largest part: GET /m/v1/inbox
// through the feed's handler over a database holding one open run of
// 10,000 events, against reading those events with UnfinishedEvents and
// encoding them alone, over the same database in the same run. The inbox
// adds the cursor, the threads, the open plans and the waiting posts, each
// its own read. Reported: the inbox's rate as a share of the bare read's,
// which should stay at 0.7 or more.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "bench/common/ratio_reporter.h"
#include "common/contract/envelope.h"
#include "common/json/json.h"
#include "server/internal/mobile/feed/feed.h"
#include "server/internal/store/db/sqliteschema/codemig/codemig.h"
#include "server/internal/store/stores/stores.h"
#include "tests/support/recording_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace morvalix;

constexpr int kEvents = 10000;
// Both the rig's set-up and the timed reads run under this one background context.
const Context kCtx = Context::Background();

// Declaration order matters here: members are destroyed in reverse, so inbox goes before
// feed_store, from which it was made, and feed_store before stores.
struct Rig {
  fs::path dir;
  std::unique_ptr<store::stores::Stores> stores;
  std::unique_ptr<mobile::feed::StoresOf> feed_store;
  http::Handler inbox;

  Rig() {
    // The process id keeps two runs at the same time in separate directories; the remove_all
    // clears what an earlier process with the same id may have left.
    dir = fs::temp_directory_path() / ("mobile_inbox_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    store::db::Config cfg;
    cfg.DatabasePath = (dir / "db.sqlite").string();
    cfg.CodeMigrations = store::db::sqliteschema::codemig::Routines();
    auto db = store::db::DB::Open(kCtx, cfg);
    if (!db) throw std::runtime_error(db.error().message());
    stores = std::make_unique<store::stores::Stores>(std::move(*db));
    // The order follows the ids: the thread names project p1 and the run names thread t1, so each
    // row comes after the one it refers to.
    for (const char* sql : {"INSERT INTO projects(id, name) VALUES ('p1', 'Bench')",
                            "INSERT INTO threads(id, project_id, provider) VALUES ('t1', 'p1', 'claude')",
                            "INSERT INTO runs(id, thread_id, client_request_id, provider) VALUES ('r1', 't1', 'c1', "
                            "'claude')"}) {
      if (auto r = stores->DB().Exec(kCtx, sql, {}); !r) throw std::runtime_error(r.error().message());
    }
    std::vector<store::eventbatch::Request> batch;
    for (int i = 0; i < kEvents; ++i) {
      contract::Envelope e;
      e.event_id = "r1:" + std::to_string(i);
      e.seq = static_cast<std::uint64_t>(i);
      e.run_id = "r1";
      e.thread_id = "t1";
      e.project_id = "p1";
      // Only the first event accepts the run and the other 9,999 are deltas. None ends it, which
      // is what keeps all of them in the UnfinishedEvents result checked below.
      e.type = i == 0 ? "run.accepted" : "message.delta";
      e.occurred_at = "2026-12-17T06:00:00.123456Z";
      e.payload = R"({"message_id":"m1","delta":"some streamed text of a reply, about sixty bytes long"})";
      batch.push_back({std::move(e), false});
      // A batch is sent when it reaches kMaxBatch, and the last event sends whatever remains. Were
      // the limit 3,000, the appends would carry 3,000, 3,000, 3,000 and 1,000 events.
      if (batch.size() == store::eventstore::kMaxBatch || i == kEvents - 1) {
        auto r = stores->EventStore().AppendEvents(kCtx, batch);
        if (!r) throw std::runtime_error(r.error().message());
        // Without this the next append would repeat events already stored, and the size would grow
        // past the limit that the equality test looks for.
        batch.clear();
      }
    }
    feed_store = std::make_unique<mobile::feed::StoresOf>(*stores);
    inbox = mobile::feed::New(*feed_store, nullptr);
    auto events = stores->EventStore().UnfinishedEvents(kCtx);
    // A shorter list would make both benchmarks measure less work than kEvents stands for, so
    // set-up fails here instead.
    if (!events || events->size() != static_cast<std::size_t>(kEvents)) {
      throw std::runtime_error("the run's events are not all unfinished");
    }
  }
  // The stores are closed before their files are deleted. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~Rig() {
    stores->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call and shared afterwards, so both benchmarks read the same rows. Each calls
// it before its timing loop, which keeps the 10,000 inserts out of the measurement.
Rig& rig() {
  static Rig r;
  return r;
}

// The handler is called in process with a recording writer, so no socket or HTTP parsing is in the
// figure. Making the request and the writer is part of each timed iteration.
void BM_Inbox(benchmark::State& state) {
  auto& r = rig();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto req = testing::make_request("GET", "/m/v1/inbox");
    testing::RecordingWriter w;
    r.inbox(w, req);
    if (w.status != 200) {
      state.SkipWithError("inbox failed");
      return;
    }
    // Overwritten, not summed: the counter shows the size of one response, whatever the number of
    // iterations.
    bytes = w.body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_UnfinishedEventsAlone(benchmark::State& state) {
  auto& r = rig();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto events = r.stores->EventStore().UnfinishedEvents(kCtx);
    if (!events) {
      state.SkipWithError("read failed");
      return;
    }
    json::Writer w;
    w.begin_array();
    for (const auto& e : *events) {
      // Encoded for the server side into one JSON array, so the baseline pays for serialising
      // every event as well as for reading it.
      if (!contract::write_envelope(w, e, contract::Side::server)) {
        state.SkipWithError("encode failed");
        return;
      }
    }
    w.end_array();
    bytes = w.str().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_UnfinishedEventsAlone)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inbox)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double alone = reporter.ms["BM_UnfinishedEventsAlone"], inbox = reporter.ms["BM_Inbox"];
  // Rate is the inverse of time, so the share is the baseline's time over the inbox's: 70 ms alone
  // against 100 ms for the inbox prints 0.70. The line is left out when either time is not
  // positive, and the ratio does not affect the exit status.
  if (alone > 0 && inbox > 0) std::printf("inbox rate / events-alone rate: %.2f (want >= 0.70)\n", alone / inbox);
  benchmark::Shutdown();
  return 0;
}
