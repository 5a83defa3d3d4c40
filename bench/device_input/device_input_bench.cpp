// Touch moves through the real server's `POST /v1/devices/{udid}/input`, in
// batches of 64, against the same touch lines exchanged one at a time with a
// `tessdrive` of the benchmark's own, attached to the same booted device; and
// the server's own cost of a POST that does no device work (an empty batch,
// refused before the device is taken). The three alternate so that all see
// the same machine load. Bound: an event through the server costs at most
// twice the bare exchange plus 1/64 of the no-op POST ("within_bound").
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/common/poster.h"
#include "bench/common/tessdrive_device.h"
#include "common/simframe/port.h"
#include "common/simframe/surface.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace bench = morvalix::bench;
namespace simframe = morvalix::simframe;

constexpr int kBatch = 64;

// One stroke: down, 62 moves, up, across the screen's upper half.
std::vector<json> stroke(int round) {
  std::vector<json> events;
  for (int i = 0; i < kBatch; ++i) {
    const char* phase = i == 0 ? "down" : i == kBatch - 1 ? "up" : "move";
    events.push_back({{"type", "touch"}, {"phase", phase}, {"x", 10 + i * 5}, {"y", 10 + round % 200}});
  }
  return events;
}

// Takes the server's helper's frames so that its share never backs up.
struct View {
  explicit View(std::string n) : name(std::move(n)) { ok = simframe::sim_checkin(name.c_str(), &port) == 0; }
  void drain(pid_t from) {
    thread = std::thread([this, from] {
      while (!stop) {
        simframe::sim_frame f;
        simframe::kern_return_t status = 0;
        (void)simframe::sim_receive(port, from, &f, &status);
      }
    });
  }
  ~View() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (port != 0) simframe::sim_destroy_port(port);
  }
  std::string name;
  std::uint32_t port = 0;
  bool ok = false;
  std::atomic<bool> stop{false};
  std::thread thread;
};

void BM_DeviceInput(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  morvalix::testing::TempDir dir;
  const std::filesystem::path runtime = dir.path + "/runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const std::filesystem::path data = dir.path + "/morvalix";
  std::filesystem::create_directories(morvalix::simdevices::folder(data));
  std::ofstream(morvalix::simdevices::folder(data) / "devices.json")
      << R"({"devices":[{"udid":")" << bench::kTessdriveUdid
      << R"(","name":"Bench","width":1179,"height":2556,"scale":3}]})";
  // The benchmark's own helper and view see the server's instance and folder.
  ::setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::unsetenv("MORVALIX_INSTANCE");

  auto server = morvalix::testing::start_server(
      MORVALIX_SERVER_BIN, dir,
      {{"XDG_RUNTIME_DIR", runtime.string()}, {"MORVALIX_TESSDRIVE", morvalix::testing::programs::tessdrive()}});
  const std::string base = "/v1/devices/" + std::string(bench::kTessdriveUdid);
  if (server.call("POST", base + "/boot").status != 200) {
    state.SkipWithError("boot failed");
    return;
  }
  View view("morvalix.bench-input");
  auto attached = server.call("POST", base + "/attach", json{{"service_name", view.name}}.dump());
  if (!view.ok || attached.status != 200) {
    state.SkipWithError(("attach failed: " + attached.body).c_str());
    server.call("POST", base + "/shutdown");
    return;
  }
  view.drain(json::parse(attached.body)["helper_pid"].get<pid_t>());

  morvalix::tessdrive::testing::PipedChild helper(morvalix::testing::programs::tessdrive());
  const json udid = {{"udid", bench::kTessdriveUdid}};
  if (!helper.started() || !bench::tessdrive_call(helper, 1, "attach", udid)["result"].value("attached", false)) {
    state.SkipWithError("the benchmark's helper did not attach");
    server.call("POST", base + "/shutdown");
    return;
  }

  bench::Poster input("http://" + server.addr + base + "/input", server.token, "application/json");
  Clock::duration served{}, bare{}, noop{};
  std::int64_t events = 0, failed = 0;
  int id = 10;
  int round = 0;
  for (auto _ : state) {
    const auto lines = stroke(round++);
    const std::string batch = json{{"events", lines}}.dump();
    auto t0 = Clock::now();
    failed += input.post(batch) == 200 ? 0 : 1;
    auto t1 = Clock::now();
    for (const auto& e : lines) {
      json params = {{"udid", bench::kTessdriveUdid}, {"phase", e["phase"]}, {"x", e["x"]}, {"y", e["y"]}};
      if (!bench::tessdrive_call(helper, id++, "touch", params).contains("result")) ++failed;
    }
    auto t2 = Clock::now();
    failed += input.post(R"({"events":[]})") == 400 ? 0 : 1;
    auto t3 = Clock::now();
    served += t1 - t0;
    bare += t2 - t1;
    noop += t3 - t2;
    events += kBatch;
  }
  const auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  const double rounds = static_cast<double>(events) / kBatch;
  const double served_event = us(served) / static_cast<double>(events);
  const double bare_event = us(bare) / static_cast<double>(events);
  const double noop_post = us(noop) / rounds;
  const double bound = 2 * bare_event + noop_post / kBatch;
  state.counters["served_us_per_event"] = served_event;
  state.counters["bare_us_per_event"] = bare_event;
  state.counters["noop_post_us"] = noop_post;
  state.counters["bound_us_per_event"] = bound;
  state.counters["within_bound"] = served_event <= bound ? 1 : 0;
  state.counters["failed"] = static_cast<double>(failed);

  helper.close_input();
  (void)helper.wait(std::chrono::seconds(10));
  server.call("POST", base + "/shutdown");
  if (failed > 0) state.SkipWithError("some exchanges failed");
}
BENCHMARK(BM_DeviceInput)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
