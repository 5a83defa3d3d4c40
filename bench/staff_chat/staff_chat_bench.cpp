// How fast a message to a staff agent reaches the runner: POST
// /v1/staff/agents/{id}/chat until its run's "run.started" event, against a
// chat run's POST /v1/runs until its "run.started", both through the same
// real server, runner and claude stand-in in the same run. The staff chat
// adds the agent's folder, its thread, the overview of its routines and runs
// and the message's checks; it should keep at least 0.67 of the chat path's
// rate.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/common/staff_rig.h"

namespace {

void BM_StaffChatStart(benchmark::State& state) {
  morvalix::bench::StaffRig rig;
  double staff = 0, chat = 0;
  int n = 0;
  for (auto _ : state) {
    ++n;
    staff += rig.timed(
        [&] {
          return rig.s.call("POST", "/v1/staff/agents/" + rig.agent + "/chat", R"({"text":"what did you find?"})")
              .status;
        },
        state);
    chat += rig.timed([&] { return rig.chat_run(); }, state);
  }
  state.counters["staff_chat_starts_per_s"] = staff > 0 ? n / staff : 0;
  state.counters["chat_starts_per_s"] = chat > 0 ? n / chat : 0;
  state.counters["staff_chat_to_chat"] = staff > 0 ? chat / staff : 0;
}
BENCHMARK(BM_StaffChatStart)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
