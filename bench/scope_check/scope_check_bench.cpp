// The write-scope check that every developer end runs on agent-chosen file
// names against lead-written patterns. Patterns with many stars must stay
// linear; each case below should take well under 1 ms:
// - "*_*_*_*_*.py" against a 254-byte name of underscores that misses the
//   extension (every star split is a near miss);
// - "*a*a*a*a*a*b" against 80 'a's (no "b" anywhere);
// - "**/**/**/**/**/*.py" against a path of 40 elements that misses.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "server/internal/work/gitops/gitops.h"

namespace {

namespace gitops = morvalix::work::gitops;

void BM_ScopeUnderscores(benchmark::State& state) {
  const std::vector<std::string> scope = {"*_*_*_*_*.py"};
  const std::string name = std::string(251, '_') + ".pz";  // 254 bytes
  for (auto _ : state) benchmark::DoNotOptimize(gitops::Allowed(scope, name));
}
BENCHMARK(BM_ScopeUnderscores)->Unit(benchmark::kMicrosecond);

void BM_ScopeLetters(benchmark::State& state) {
  const std::vector<std::string> scope = {"*a*a*a*a*a*b"};
  const std::string name(80, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(gitops::Allowed(scope, name));
}
BENCHMARK(BM_ScopeLetters)->Unit(benchmark::kMicrosecond);

void BM_ScopeDoubleStars(benchmark::State& state) {
  const std::vector<std::string> scope = {"**/**/**/**/**/*.py"};
  std::string path;
  for (int i = 0; i < 40; ++i) path += "d" + std::to_string(i) + "/";
  path += "x.go";
  for (auto _ : state) benchmark::DoNotOptimize(gitops::Allowed(scope, path));
}
BENCHMARK(BM_ScopeDoubleStars)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
