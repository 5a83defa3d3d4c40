// How fast a message to the Agent builder reaches the runner: POST
// /v1/projects/{project}/staff/builder until its run's "run.started" event,
// against a chat run's POST /v1/runs until its "run.started", both through
// the same real server, runner and claude stand-in in the same run. The
// builder's context lists every integration, template, plugin, project and
// agent; with 50 templates and 20 agents it should keep at least 0.6 of the
// chat path's rate.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "bench/common/staff_rig.h"

namespace {

void BM_StaffBuilderStart(benchmark::State& state) {
  using nlohmann::json;
  morvalix::bench::StaffRig rig;
  for (int i = 0; i < 50; ++i) {
    rig.s.call("POST", "/v1/projects/" + rig.project + "/staff/templates",
               json{{"name", "t" + std::to_string(i)},
                    {"description", "Template number " + std::to_string(i)},
                    {"method", "GET"},
                    {"url", "http://127.0.0.1:9/t" + std::to_string(i)},
                    {"params", {{{"name", "q"}, {"type", "string"}, {"required", true}}}}}
                   .dump());
  }
  // The rig's Scout plus 19 more.
  for (int i = 0; i < 19; ++i) {
    rig.s.call("POST", "/v1/projects/" + rig.project + "/staff",
               json{{"name", "Agent " + std::to_string(i)},
                    {"provider", "claude"},
                    {"schedule", {{"kind", "interval"}, {"every", 60}, {"tz", "UTC"}}}}
                   .dump());
  }
  const std::string body = R"({"text":"Watch shoe prices daily","provider":"claude","tz":"Europe/Berlin"})";
  double builder = 0, chat = 0;
  int n = 0;
  for (auto _ : state) {
    ++n;
    builder += rig.timed(
        [&] { return rig.s.call("POST", "/v1/projects/" + rig.project + "/staff/builder", body).status; }, state);
    chat += rig.timed([&] { return rig.chat_run(); }, state);
  }
  state.counters["builder_starts_per_s"] = builder > 0 ? n / builder : 0;
  state.counters["chat_starts_per_s"] = chat > 0 ? n / chat : 0;
  state.counters["builder_to_chat"] = builder > 0 ? chat / builder : 0;
}
BENCHMARK(BM_StaffBuilderStart)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
