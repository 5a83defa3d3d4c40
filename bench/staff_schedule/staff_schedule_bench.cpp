// One scheduler pass's schedule work: Prev for 2,400 routines (200 agents
// with 12 routines each, daily and every-15-minute schedules mixed over a
// few zones) against the 2,400 LastSlot reads of the staff store the same
// pass makes, on a migrated database in the same run. The ratio of the two
// pass times is printed at the end; the schedule work should stay well
// below the reads it sits beside (under 0.5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <stdexcept>

#include "bench/common/staff_db.h"
#include "common/ids/ids.h"
#include "server/internal/staff/schedule/schedule.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/db/sqliteschema/codemig/codemig.h"
#include "server/internal/store/staffstore/store.h"

namespace {

using namespace morvalix;
using namespace std::chrono_literals;
namespace sst = store::staffstore;

constexpr int kAgents = 200;
constexpr int kRoutinesPerAgent = 12;
const Context kCtx = Context::Background();
const char* kZones[] = {"Europe/Berlin", "America/New_York", "Asia/Tokyo", "Pacific/Auckland", "UTC"};

timefmt::Time now() {
  auto t = timefmt::parse_rfc3339("2026-10-20T10:17:00Z");
  if (!t) throw std::runtime_error(t.error().message());
  return *t;
}

// Even routines run daily at a spread of times, odd ones every 15 minutes.
sst::Schedule schedule_of(int n) {
  sst::Schedule s;
  s.TZ = kZones[n % std::size(kZones)];
  if (n % 2 == 0) {
    s.Kind = "daily";
    char at[8];
    std::snprintf(at, sizeof at, "%02d:%02d", (n / 2) % 24, (n * 7) % 60);
    s.At = at;
  } else {
    s.Kind = "interval";
    s.Every = 15;
  }
  return s;
}

struct Fleet {
  bench::StaffDB base{"staff_schedule_bench"};
  store::db::DB* db = base.db.get();
  std::vector<sst::Routine> routines;

  Fleet() {
    sst::Store staff(*db);
    const timefmt::Time t = now();
    for (int a = 0; a < kAgents; ++a) {
      sst::Agent agent;
      agent.ID = "agent-" + std::to_string(a);
      agent.ProjectID = "p1";
      agent.Name = "Agent " + std::to_string(a);
      agent.Provider = "claude";
      check(staff.PutAgent(kCtx, agent));
      for (int i = 0; i < kRoutinesPerAgent; ++i) {
        sst::Routine r;
        r.ID = agent.ID + "-routine-" + std::to_string(i);
        r.AgentID = agent.ID;
        r.Name = "Routine " + std::to_string(i);
        r.Schedule = schedule_of(a * kRoutinesPerAgent + i);
        r.Position = i;
        check(staff.PutRoutine(kCtx, r));
        routines.push_back(r);
        // A few past runs each, so every read finds a slot among others.
        for (int k = 1; k <= 3; ++k) {
          sst::Run run;
          run.ID = ids::newID();
          run.AgentID = agent.ID;
          run.RoutineID = r.ID;
          run.Slot = t - k * 24h;
          run.Trigger = std::string(sst::kTriggerSchedule);
          run.Status = std::string(sst::kRunClaimed);
          check(staff.Claim(kCtx, run));
          check(staff.Finish(kCtx, run.ID, std::string(sst::kRunDone), ""));
        }
      }
    }
  }
  template <class R>
  static void check(const R& r) {
    if (!r) throw std::runtime_error(r.error().message());
  }
};

Fleet& fleet() {
  static Fleet f;
  return f;
}

void BM_PrevPass(benchmark::State& state) {
  const auto& routines = fleet().routines;
  const timefmt::Time t = now();
  std::int64_t found = 0;
  for (auto _ : state) {
    for (const auto& r : routines) {
      const auto slot = staff::schedule::Prev(r.Schedule, t);
      found += slot.found ? 1 : 0;
      benchmark::DoNotOptimize(slot);
    }
  }
  if (found != static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(routines.size())) {
    state.SkipWithError("a routine had no previous slot");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * routines.size()));
}
BENCHMARK(BM_PrevPass)->Unit(benchmark::kMillisecond);

void BM_LastSlotPass(benchmark::State& state) {
  auto& f = fleet();
  sst::Store staff(*f.db);
  for (auto _ : state) {
    for (const auto& r : f.routines) {
      auto slot = staff.LastSlot(kCtx, r.ID);
      if (!slot || *slot == timefmt::Time{}) {
        state.SkipWithError(slot ? "a routine had no run" : slot.error().message().c_str());
        return;
      }
      benchmark::DoNotOptimize(slot);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.routines.size()));
}
BENCHMARK(BM_LastSlotPass)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per pass so the ratio can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred) pass[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> pass;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double prev = 0, reads = 0;
  for (const auto& [name, ms] : reporter.pass) {
    if (name.starts_with("BM_PrevPass")) prev = ms;
    if (name.starts_with("BM_LastSlotPass")) reads = ms;
  }
  if (prev > 0 && reads > 0) {
    std::printf("staff pass of %d routines: Prev %.3f ms, LastSlot reads %.3f ms, ratio (Prev/reads): %.3f\n",
                kAgents * kRoutinesPerAgent, prev, reads, prev / reads);
  }
  benchmark::Shutdown();
  return 0;
}
