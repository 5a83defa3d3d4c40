// Characters per second that "text" types into a booted, attached device
// (4,096 characters a request), against the same XTest key events sent by
// a bare xcb client to the same display with one round trip per character,
// in the same run. The helper should type at least half as fast.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/simdevices/simdevices.h"
#include "tessdrive/testing/piped_child.h"

namespace {

using morvalix::tessdrive::testing::PipedChild;
using namespace std::chrono_literals;
namespace simdevices = morvalix::simdevices;
using nlohmann::json;

constexpr const char* kUdid = "6C1D2A3B-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr std::size_t kCharacters = 4096;

struct Device {
  std::filesystem::path data;
  PipedChild* helper = nullptr;
  int display = -1;
  bool ready = false;
  int next_id = 10;
};
Device device;

json call(PipedChild& helper, int id, const std::string& method, const json& params) {
  json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  if (!helper.write(req.dump() + "\n")) return {};
  while (auto line = helper.read_line(70s)) {
    json msg = json::parse(*line, nullptr, false);
    if (msg.is_object() && msg.value("id", -1) == id) return msg;
  }
  return {};
}

// Lower-case letters: one key each, no shift, as the helper types them.
std::string letters() {
  std::string s;
  for (std::size_t i = 0; i < kCharacters; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

void BM_HelperText(benchmark::State& state) {
  if (!device.ready) {
    state.SkipWithError("the device did not boot and attach");
    return;
  }
  const json params = {{"udid", kUdid}, {"text", letters()}};
  for (auto _ : state) {
    if (!call(*device.helper, ++device.next_id, "text", params).contains("result")) {
      state.SkipWithError("text failed");
      return;
    }
  }
  state.counters["chars_per_s"] = benchmark::Counter(static_cast<double>(kCharacters) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HelperText)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_BareXTest(benchmark::State& state) {
  if (!device.ready) {
    state.SkipWithError("the device did not boot and attach");
    return;
  }
  const std::string name = ":" + std::to_string(device.display);
  xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    state.SkipWithError("cannot connect");
    xcb_disconnect(c);
    return;
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < kCharacters; ++i) {
      // a..z: KEY_A and the others under the evdev keymap, as the helper sends them.
      static constexpr std::uint8_t kKeys[26] = {38, 56, 54, 40, 26, 41, 42, 43, 31, 44, 45, 46, 58,
                                                 57, 32, 33, 24, 27, 39, 28, 30, 55, 25, 53, 29, 52};
      const std::uint8_t key = kKeys[i % 26];
      xcb_test_fake_input(c, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      xcb_test_fake_input(c, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
  }
  state.counters["chars_per_s"] = benchmark::Counter(static_cast<double>(kCharacters) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
  xcb_disconnect(c);
}
BENCHMARK(BM_BareXTest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

class Rates : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      auto it = r.counters.find("chars_per_s");
      if (it == r.counters.end()) continue;
      if (r.benchmark_name().rfind("BM_HelperText", 0) == 0) helper = it->second.value;
      if (r.benchmark_name().rfind("BM_BareXTest", 0) == 0) bare = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double helper = 0, bare = 0;
};

bool set_up(PipedChild& helper) {
  if (!helper.started()) return false;
  if (call(helper, 1, "boot", {{"udid", kUdid}})["result"].value("state", "") != "booted") return false;
  if (!call(helper, 2, "attach", {{"udid", kUdid}})["result"].value("attached", false)) return false;
  const auto record = simdevices::read_state(device.data, kUdid);
  device.display = record.display;
  ::setenv("XAUTHORITY", (simdevices::device_dir(device.data, kUdid) / "cookie").c_str(), 1);
  return record.display >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  char home[] = "/tmp/morvalix-text-bench-XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;
  ::setenv("XDG_CONFIG_HOME", home, 1);
  ::unsetenv("MORVALIX_INSTANCE");
  device.data = std::filesystem::path(home) / "morvalix";
  std::filesystem::create_directories(simdevices::folder(device.data));
  std::ofstream(simdevices::folder(device.data) / "devices.json")
      << R"({"devices":[{"udid":")" << kUdid << R"(","name":"Bench","width":390,"height":844,"scale":1}]})";
  int status = 0;
  {
    PipedChild helper(TESSDRIVE_PATH);
    device.helper = &helper;
    device.ready = set_up(helper);
    benchmark::Initialize(&argc, argv);
    Rates reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.helper > 0 && reporter.bare > 0) {
      std::printf("\ntext: %.0f characters per second against %.0f from a bare XTest client: %.2f x; target at "
                  "least 0.5 x\n",
                  reporter.helper, reporter.bare, reporter.helper / reporter.bare);
    } else {
      status = 1;
    }
    benchmark::Shutdown();
    call(helper, 3, "shutdown", {{"udid", kUdid}});
    helper.close_input();
    (void)helper.wait(20s);
  }
  std::filesystem::remove_all(home);
  return status;
}
