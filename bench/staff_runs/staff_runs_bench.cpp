// How fast a staff routine run reaches the runner: POST
// /v1/staff/routines/{id}/run until its "run.started" event, against a chat
// run's POST /v1/runs until its "run.started", both through the same real
// server, runner and claude stand-in in the same run. The staff path adds a
// claim, a folder, a thread and its texts; it should keep at least 0.67 of
// the chat path's rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/common/staff_rig.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The agent's one routine, which the benchmark runs by hand.
std::string first_routine(morvalix::bench::StaffRig& rig) {
  auto list = json::parse(rig.s.call("GET", "/v1/staff/agents?project_id=" + rig.project).body);
  return list.at(0).at("routines").at(0).at("id");
}

void BM_StaffRunStart(benchmark::State& state) {
  morvalix::bench::StaffRig rig;
  const std::string routine = first_routine(rig);
  double staff = 0, chat = 0;
  int n = 0;
  for (auto _ : state) {
    ++n;
    // A manual run takes its second as its slot: the next one waits for a new second.
    std::this_thread::sleep_for(1s);
    staff += rig.timed([&] { return rig.s.call("POST", "/v1/staff/routines/" + routine + "/run").status; }, state);
    chat += rig.timed([&] { return rig.chat_run(); }, state);
  }
  state.counters["staff_starts_per_s"] = staff > 0 ? n / staff : 0;
  state.counters["chat_starts_per_s"] = chat > 0 ? n / chat : 0;
  state.counters["staff_to_chat"] = staff > 0 ? chat / staff : 0;
}
BENCHMARK(BM_StaffRunStart)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
