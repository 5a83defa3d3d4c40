// "hello" round trips per second through the helper's pipes with 128
// requests in flight (the helper's own limit), as the server would keep it
// busy; beside it, in the same run, a bare program that reads the same lines,
// parses each with nlohmann and writes a fixed answer of the same length.
// The helper should keep at least half the bare program's rate. Both
// programs stay up for the whole run and take turns, round by round, so a
// slow spell of the machine falls on both; each round's ratio of rates
// gives the median and its spread. The arguments: rounds (9) and round
// trips a round for each program (20,000).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bound.h"
#include "tessdrive/testing/piped_child.h"

namespace {

using morvalix::tessdrive::testing::PipedChild;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kInFlight = 128;

// `count` requests, at most kInFlight unanswered at any time; the seconds
// they took, or a negative number when an answer did not come.
double round_trips(PipedChild& child, int count) {
  std::counting_semaphore<kInFlight> credits(kInFlight);
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  std::thread writer([&] {
    for (int i = 0; i < count && !failed; ++i) {
      credits.acquire();
      const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"hello"})" "\n";
      if (!child.write(line)) failed = true;
    }
  });
  for (int answered = 0; answered < count; ++answered) {
    if (!child.read_line(10s)) {
      failed = true;
      credits.release(kInFlight);
      break;
    }
    credits.release();
  }
  writer.join();
  if (failed) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The helper's own answer, so the bare program writes as many bytes.
std::string hello_line() {
  PipedChild helper(TESSDRIVE_PATH);
  (void)helper.write(R"({"jsonrpc":"2.0","id":1,"method":"hello"})" "\n");
  return helper.read_line(10s).value_or("{}");
}

int run(int rounds, int per_round) {
  PipedChild helper(TESSDRIVE_PATH);
  PipedChild bare(TESSDRIVE_LINE_ECHO_PATH, {hello_line()});
  if (!helper.started() || !bare.started()) {
    std::fprintf(stderr, "a program did not start\n");
    return 1;
  }
  // Both warmed up: their first pages touched, their buffers grown.
  if (round_trips(helper, kInFlight) < 0 || round_trips(bare, kInFlight) < 0) {
    std::fprintf(stderr, "an answer did not come\n");
    return 1;
  }
  std::vector<double> ratios, helper_ms, bare_ms;
  for (int r = 0; r < rounds; ++r) {
    double h = 0, b = 0;
    // The order turns each round, so neither side always runs first.
    if (r % 2 == 0) {
      h = round_trips(helper, per_round);
      b = round_trips(bare, per_round);
    } else {
      b = round_trips(bare, per_round);
      h = round_trips(helper, per_round);
    }
    if (h <= 0 || b <= 0) {
      std::fprintf(stderr, "round %d: an answer did not come\n", r);
      return 1;
    }
    helper_ms.push_back(1e3 * h);
    bare_ms.push_back(1e3 * b);
    // Rates: the helper's over the bare program's.
    ratios.push_back(b / h);
  }
  std::printf("%d hello round trips a round, %d in flight: helper %.1f ms, bare line echo %.1f ms (medians)\n",
              per_round, kInFlight, morvalix::bench::median(helper_ms), morvalix::bench::median(bare_ms));
  return morvalix::bench::Bound{"helper >= 0.5 x the bare line echo's hello round-trip rate", 0.5, false}.report(
      ratios);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const int per_round = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20'000;
  // The helper keeps its virtual devices in the instance's folder: a
  // throwaway one, not the user's.
  char home[] = "/tmp/morvalix-bench-XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;
  ::setenv("XDG_CONFIG_HOME", home, 1);
  const int status = run(rounds, per_round);
  std::filesystem::remove_all(home);
  return status;
}
