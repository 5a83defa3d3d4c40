// One scheduler pass with nothing due: `Tick` over 200 enabled agents with
// 12 routines each (daily and every-15 mixed, every latest slot already
// decided), against the 2,400 `LastSlot` reads that pass makes, alone, on the
// same migrated database in the same run. The pass reads each routine's
// last slot with one query; the ratio of the rates is printed at the end and
// should stay at least 0.67.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <stdexcept>

#include "bench/common/ratio_reporter.h"
#include "bench/common/staff_db.h"
#include "server/internal/staff/integration/app/app.h"
#include "server/internal/staff/service.h"
#include "server/internal/store/staffstore/store.h"

namespace {

using namespace morvalix;
namespace sst = store::staffstore;

constexpr int kAgents = 200;
constexpr int kRoutinesPerAgent = 12;
const Context kCtx = Context::Background();
const char* kZones[] = {"Europe/Berlin", "America/New_York", "Asia/Tokyo", "UTC"};

template <class R>
void check(const R& r) {
  if (!r) throw std::runtime_error(r.error().message());
}

struct Fleet {
  bench::StaffDB base{"staff_tick_bench"};
  std::unique_ptr<sst::Store> staff;
  std::shared_ptr<staff::TestClock> clock;
  std::unique_ptr<staff::Service> service;
  std::vector<std::string> routines;

  Fleet() {
    staff = std::make_unique<sst::Store>(*base.db);
    clock = std::make_shared<staff::TestClock>(timefmt::now());
    int n = 0;
    auto next_id = [&n] { return "id-" + std::to_string(++n); };
    service = std::make_unique<staff::Service>(staff::Options{.Store = staff.get(), .Clock = clock, .NewID = next_id});
    for (int a = 0; a < kAgents; ++a) {
      staff::AgentInput in;
      in.Name = "Agent " + std::to_string(a);
      in.Provider = "claude";
      in.Enabled = true;
      for (int i = 0; i < kRoutinesPerAgent; ++i) {
        staff::RoutineInput r{.Name = "Routine " + std::to_string(i), .Enabled = true};
        r.Schedule = sst::Schedule{.Kind = i % 2 ? "interval" : "daily", .Every = i % 2 ? 15 : 0,
                                   .At = i % 2 ? "" : "09:30", .TZ = kZones[(a + i) % std::size(kZones)]};
        in.Routines.push_back(std::move(r));
      }
      in.Schedule = in.Routines.front().Schedule;
      check(service->Create(kCtx, "p1", std::move(in)));
    }
    // Every routine has decided a slot later than any the pass looks at.
    auto all = staff->Routines(kCtx, "");
    check(all);
    for (const auto& r : *all) {
      routines.push_back(r.ID);
      sst::Run run{.ID = "run-" + r.ID, .AgentID = r.AgentID, .RoutineID = r.ID,
                   .Slot = clock->Now() + std::chrono::hours(24 * 365), .Trigger = "schedule", .Status = "done"};
      auto claimed = staff->Claim(kCtx, run);
      check(claimed);
    }
  }
};

Fleet& fleet() {
  static Fleet f;
  return f;
}

void BM_Tick(benchmark::State& state) {
  auto& f = fleet();
  for (auto _ : state) {
    if (auto r = f.service->Tick(kCtx); !r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_Tick)->Unit(benchmark::kMillisecond);

void BM_LastSlots(benchmark::State& state) {
  auto& f = fleet();
  for (auto _ : state) {
    for (const auto& id : f.routines) {
      auto last = f.staff->LastSlot(kCtx, id);
      if (!last) {
        state.SkipWithError(last.error().message().c_str());
        return;
      }
      benchmark::DoNotOptimize(last);
    }
  }
}
BENCHMARK(BM_LastSlots)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double tick = reporter.ms["BM_Tick"];
  const double reads = reporter.ms["BM_LastSlots"];
  if (tick > 0 && reads > 0) {
    std::printf("Tick over %d agents x %d routines: %.3f ms, %zu LastSlot reads %.3f ms, "
                "rate ratio (tick/reads): %.3f\n",
                kAgents, kRoutinesPerAgent, tick, fleet().routines.size(), reads, reads / tick);
  }
  benchmark::Shutdown();
  return 0;
}
