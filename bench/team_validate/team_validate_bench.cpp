// What checking a team suggestion against the repository costs beside its
// schema check: Validate of a maximal answer (3 options of 6 members, each
// profile 40 lines of 8 citations, over 30 files) against Shape alone on the
// same answer, taken in turns. Validate stays within 20 times Shape
// (ratio = Shape time / Validate time >= 0.05).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/common/team_repo.h"
#include "server/internal/teamsuggest/evidence/evidence.h"
#include "server/internal/teamsuggest/validation/validation.h"

namespace {

namespace evidence = morvalix::teamsuggest::evidence;
namespace validation = morvalix::teamsuggest::validation;
namespace timefmt = morvalix::timefmt;
namespace team = morvalix::bench::team;
using Clock = std::chrono::steady_clock;

constexpr int kTurns = 20;
constexpr double kLeastRatio = 0.05;

void BM_ValidateAgainstShape(benchmark::State& state) {
  team::Scratch scratch("team-validate");
  const std::string dir = scratch.str();
  if (!team::docs_repo(dir)) {
    state.SkipWithError("set up the repository");
    return;
  }
  auto pkg = evidence::Collect(morvalix::Context::Background(), dir);
  if (!pkg) {
    state.SkipWithError("collect the evidence");
    return;
  }
  const auto now = timefmt::now();
  const auto input = team::answer_input(*pkg, now);
  const std::string raw = morvalix::json::encode(team::maximal_answer());

  Clock::duration shape_time{}, validate_time{};
  bool failed = false;
  std::size_t kept = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      auto t0 = Clock::now();
      failed |= !validation::Shape(raw);
      auto t1 = Clock::now();
      auto v = validation::Validate(dir, raw, input, now);
      auto t2 = Clock::now();
      failed |= !v;
      if (v) kept = v->options.size();
      shape_time += t1 - t0;
      validate_time += t2 - t1;
    }
  }
  const double shape_ms = std::chrono::duration<double, std::milli>(shape_time).count() / kTurns;
  const double validate_ms = std::chrono::duration<double, std::milli>(validate_time).count() / kTurns;
  state.counters["shape_ms"] = shape_ms;
  state.counters["validate_ms"] = validate_ms;
  state.counters["ratio"] = shape_ms / validate_ms;
  state.counters["answer_bytes"] = static_cast<double>(raw.size());
  state.counters["kept"] = static_cast<double>(kept);
  if (failed || kept != 3) state.SkipWithError("Shape or Validate failed, or an option was dropped");
  if (shape_ms < kLeastRatio * validate_ms) state.SkipWithError("Validate takes more than 20 times Shape");
}
BENCHMARK(BM_ValidateAgainstShape)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
