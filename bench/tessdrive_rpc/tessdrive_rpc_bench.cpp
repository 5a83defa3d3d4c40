// "hello" round trips per second through the helper's pipes with 128
// requests in flight (the helper's own limit), as the server would keep it
// busy; beside it, in the same run, a bare program that reads the same lines,
// parses each with nlohmann and writes a fixed answer of the same length.
// The helper should keep at least half the bare program's rate.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <semaphore>
#include <string>
#include <thread>

#include "bench/common/ratio_reporter.h"
#include "tessdrive/testing/piped_child.h"

namespace {

using morvalix::tessdrive::testing::PipedChild;
using namespace std::chrono_literals;

constexpr int kInFlight = 128;
constexpr int kRoundTrips = 20'000;

// kRoundTrips requests, at most kInFlight unanswered at any time; false when
// an answer did not come.
bool round_trips(PipedChild& child) {
  std::counting_semaphore<kInFlight> credits(kInFlight);
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    for (int i = 0; i < kRoundTrips && !failed; ++i) {
      credits.acquire();
      const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"hello"})" "\n";
      if (!child.write(line)) failed = true;
    }
  });
  for (int answered = 0; answered < kRoundTrips; ++answered) {
    if (!child.read_line(10s)) {
      failed = true;
      credits.release(kInFlight);
      break;
    }
    credits.release();
  }
  writer.join();
  return !failed;
}

void run(benchmark::State& state, PipedChild& child) {
  if (!child.started()) {
    state.SkipWithError("the program did not start");
    return;
  }
  for (auto _ : state) {
    if (!round_trips(child)) {
      state.SkipWithError("an answer did not come");
      return;
    }
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(kRoundTrips) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// The helper's own answer, so the bare program writes as many bytes.
std::string hello_line() {
  PipedChild helper(TESSDRIVE_PATH);
  (void)helper.write(R"({"jsonrpc":"2.0","id":1,"method":"hello"})" "\n");
  return helper.read_line(10s).value_or("{}");
}

void BM_HelperHello(benchmark::State& state) {
  PipedChild helper(TESSDRIVE_PATH);
  run(state, helper);
}
BENCHMARK(BM_HelperHello)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_BareLineEcho(benchmark::State& state) {
  PipedChild echo(TESSDRIVE_LINE_ECHO_PATH, {hello_line()});
  run(state, echo);
}
BENCHMARK(BM_BareLineEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // The helper keeps its virtual devices in the instance's folder: a
  // throwaway one, not the user's.
  char home[] = "/tmp/morvalix-bench-XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;
  ::setenv("XDG_CONFIG_HOME", home, 1);
  benchmark::Initialize(&argc, argv);
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double helper = reporter.ms["BM_HelperHello"];
  const double bare = reporter.ms["BM_BareLineEcho"];
  if (helper > 0 && bare > 0) {
    std::printf("\nhelper %.1f ms, bare line echo %.1f ms for %d hello round trips, %d in flight: %.2f x the bare "
                "rate; target at least 0.5 x\n",
                helper, bare, kRoundTrips, kInFlight, bare / helper);
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(home);
  return 0;
}
