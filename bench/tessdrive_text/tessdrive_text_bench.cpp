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
#include <string>

#include <nlohmann/json.hpp>

#include "bench/common/tessdrive_device.h"
#include "tessdrive/testing/piped_child.h"

namespace {

using morvalix::bench::tessdrive_call;
using morvalix::tessdrive::testing::PipedChild;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kUdid = morvalix::bench::kTessdriveUdid;
constexpr std::size_t kCharacters = 4096;

// State that main and set_up fill in before the benchmarks run, and that both benchmarks read. The
// helper pointer refers to a local of main's inner block, so it must not be used after that block
// ends.
struct Device {
  std::filesystem::path data;
  PipedChild* helper = nullptr;
  int display = -1;
  bool ready = false;
  // Incremented before use, so the first text request carries id 11, and the count runs on when
  // the library calls the benchmark again with more iterations.
  int next_id = 10;
};
Device device;

// Lower-case letters: one key each, no shift, as the helper types them.
std::string letters() {
  std::string s;
  // 4,096 is 157 full alphabets and 14 letters, so the text ends in "n"; the bare client steps
  // through its keys by the same i % 26 and types the same sequence.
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
    if (!tessdrive_call(*device.helper, ++device.next_id, "text", params).contains("result")) {
      state.SkipWithError("text failed");
      return;
    }
  }
  // kIsRate divides the total by the elapsed time, which UseRealTime makes wall time: 10
  // iterations in 2 s give 40,960 / 2 = 20,480. CPU time of this process would leave out the
  // helper's own work.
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
  // xcb_connect returns an object even when it fails, so the error is asked for separately and the
  // object is still released.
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
      // Waiting for this reply flushes both key events and holds the loop until the server has
      // handled them: the one round trip per character. The reply is the caller's to free.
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
      // A prefix test, since the library appends settings such as the minimum time to the name.
      if (r.benchmark_name().rfind("BM_HelperText", 0) == 0) helper = it->second.value;
      if (r.benchmark_name().rfind("BM_BareXTest", 0) == 0) bare = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Zero means no rate was reported, as when a benchmark was skipped or filtered out.
  double helper = 0, bare = 0;
};

// Needs device.data set beforehand; a negative display number counts as failure.
bool set_up(PipedChild& helper) {
  if (!morvalix::bench::boot_and_attach(helper)) return false;
  device.display = morvalix::bench::device_display(device.data);
  return device.display >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto home = morvalix::bench::tessdrive_home("/tmp/morvalix-text-bench-XXXXXX", 390, 844, 1);
  if (home.empty()) return 1;
  device.data = home / "morvalix";
  int status = 0;
  {
    PipedChild helper(TESSDRIVE_PATH);
    device.helper = &helper;
    // A failed set-up does not end the run here: both benchmarks skip with a message, the rates
    // stay zero and the exit status becomes 1.
    device.ready = set_up(helper);
    benchmark::Initialize(&argc, argv);
    Rates reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Only a missing rate fails the run; 9,000 against 12,000 prints 0.75 x, and a ratio under the
    // target still exits with 0.
    if (reporter.helper > 0 && reporter.bare > 0) {
      std::printf("\ntext: %.0f characters per second against %.0f from a bare XTest client: %.2f x; target at "
                  "least 0.5 x\n",
                  reporter.helper, reporter.bare, reporter.helper / reporter.bare);
    } else {
      status = 1;
    }
    benchmark::Shutdown();
    // Comes before the block ends, so the child object is gone by the time its home folder is
    // removed.
    morvalix::bench::shut_down(helper, 3);
  }
  std::filesystem::remove_all(home);
  return status;
}
