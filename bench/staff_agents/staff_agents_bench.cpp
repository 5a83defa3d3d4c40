// The staff list the user interface reads on every staff screen:
// `GET /v1/staff/agents` over 200 agents with 12 routines each, through the
// staff routes, the service's next-run times and the JSON reply, against the
// staff store's Agents and Routines reads alone on the same migrated
// database in the same run. The ratio of the rates is printed at the end;
// the route should keep at least half the rate of the reads it is built on.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <stdexcept>

#include "bench/common/ratio_reporter.h"
#include "bench/common/staff_db.h"
#include "server/internal/httpapi/staffapi/staffapi.h"
#include "server/internal/staff/integration/app/app.h"
#include "server/internal/staff/service.h"
#include "server/internal/store/staffstore/store.h"
#include "tests/support/recording_writer.h"

namespace {

using namespace morvalix;
namespace sst = store::staffstore;

// Fleet's constructor creates exactly these numbers, and BM_StoreReads fails unless it reads them
// back: 200 agents and 200 x 12 = 2400 routines.
constexpr int kAgents = 200;
constexpr int kRoutinesPerAgent = 12;
const Context kCtx = Context::Background();
const char* kZones[] = {"Europe/Berlin", "America/New_York", "Asia/Tokyo", "UTC"};

// Turns a failed result into an exception, so a failed create stops the setup instead of leaving a
// smaller fleet to be measured.
template <class R>
void check(const R& r) {
  if (!r) throw std::runtime_error(r.error().message());
}

// Member order matters: base owns the database that db points to, staff is built on it, and
// service gets a plain pointer to staff. Members are destroyed in reverse order, so each one goes
// before what it was built on.
struct Fleet {
  bench::StaffDB base{"staff_agents_bench"};
  store::db::DB* db = base.db.get();
  std::unique_ptr<sst::Store> staff;
  std::unique_ptr<staff::Service> service;
  http::Mux mux;

  Fleet() {
    staff = std::make_unique<sst::Store>(*db);
    int n = 0;
    auto next_id = [&n] { return "id-" + std::to_string(++n); };
    auto registry = std::make_shared<const staff::integration::Registry>(
        std::vector<std::shared_ptr<staff::integration::Integration>>{std::make_shared<staff::integration::app::Channel>(
            std::make_shared<staff::integration::app::StoreNotices>(*staff), next_id)});
    service = std::make_unique<staff::Service>(
        staff::Options{.Store = staff.get(), .NewID = next_id, .Integrations = registry});
    for (int a = 0; a < kAgents; ++a) {
      staff::AgentInput in;
      in.Name = "Agent " + std::to_string(a);
      in.Provider = "claude";
      in.Enabled = true;
      for (int i = 0; i < kRoutinesPerAgent; ++i) {
        // Odd routines run every 15 minutes and even ones daily at 09:30, six of each per agent.
        // The zone index shifts with the agent: agent 1, routine 2 gives (1 + 2) % 4 = 3, which is
        // UTC.
        staff::RoutineInput r{.Name = "Routine " + std::to_string(i), .Enabled = true};
        r.Schedule = sst::Schedule{.Kind = i % 2 ? "interval" : "daily", .Every = i % 2 ? 15 : 0,
                                   .At = i % 2 ? "" : "09:30", .TZ = kZones[(a + i) % std::size(kZones)]};
        in.Routines.push_back(std::move(r));
      }
      // Copied from routine 0, so it is the daily schedule; this has to come before the input is
      // moved into Create.
      in.Schedule = in.Routines.front().Schedule;
      check(service->Create(kCtx, "p1", std::move(in)));
    }
    httpapi::staffapi::Routes(mux, std::make_shared<httpapi::staffapi::ServiceOf<staff::Service>>(*service));
  }
};

// Built on the first call and then shared, so both benchmarks read the same database. They call
// this ahead of their timed loops, which keeps the setup out of the measured time.
Fleet& fleet() {
  static Fleet f;
  return f;
}

void BM_AgentsRoute(benchmark::State& state) {
  auto& f = fleet();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new writer for each request keeps the body, and so reply_bytes, to a single reply.
    testing::RecordingWriter w;
    auto r = testing::make_request("GET", "/v1/staff/agents?project_id=p1");
    f.mux.serve(w, r);
    if (w.status != 200) {
      state.SkipWithError(w.body.c_str());
      return;
    }
    bytes = w.body.size();
    benchmark::DoNotOptimize(w.body);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AgentsRoute)->Unit(benchmark::kMillisecond);

void BM_StoreReads(benchmark::State& state) {
  auto& f = fleet();
  for (auto _ : state) {
    auto agents = f.staff->Agents(kCtx, "p1");
    auto routines = f.staff->Routines(kCtx, "");
    // An incomplete read would make the store look faster than it is, so a wrong count ends the
    // benchmark with an error.
    if (!agents || !routines || agents->size() != kAgents ||
        routines->size() != static_cast<std::size_t>(kAgents * kRoutinesPerAgent)) {
      state.SkipWithError("the fleet did not read back whole");
      return;
    }
    benchmark::DoNotOptimize(agents);
    benchmark::DoNotOptimize(routines);
  }
}
BENCHMARK(BM_StoreReads)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double route = reporter.ms["BM_AgentsRoute"];
  const double reads = reporter.ms["BM_StoreReads"];
  // Without a positive time for both benchmarks there is no ratio to print, and the check also
  // rules out a division by zero.
  if (route > 0 && reads > 0) {
    // Rates are the inverse of times, so route rate over reads rate is reads / route: 3 ms of
    // reads against a 4 ms route gives 0.750.
    std::printf("GET /v1/staff/agents over %d agents x %d routines: %.3f ms, store reads %.3f ms, "
                "rate ratio (route/reads): %.3f\n",
                kAgents, kRoutinesPerAgent, route, reads, reads / route);
  }
  benchmark::Shutdown();
  return 0;
}
