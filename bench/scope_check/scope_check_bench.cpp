// The write-scope check that every developer end runs on agent-chosen file
// names against lead-written patterns. Patterns with many stars must stay
// linear; each case below should take well under 1 ms:
// - "*_*_*_*_*.py" against names of underscores of 64, 128 and 254 bytes
//   that miss the extension (every star split is a near miss); the time
//   grows with the length, so 254 bytes stays within 2.5 times 128;
// - "*a*a*a*a*a*b" against 80 'a's (no "b" anywhere);
// - "**/**/**/**/**/*.py" against a path of 40 elements that misses;
// - a delivery of 10,000 paths against a scope of 50 patterns with "**",
//   the size of a large generated change.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "server/internal/work/gitops/gitops.h"

namespace {

namespace gitops = morvalix::work::gitops;

void BM_ScopeUnderscores(benchmark::State& state) {
  const std::vector<std::string> scope = {"*_*_*_*_*.py"};
  const std::string name = std::string(static_cast<std::size_t>(state.range(0)) - 3, '_') + ".pz";
  for (auto _ : state) benchmark::DoNotOptimize(gitops::Allowed(scope, name));
}
BENCHMARK(BM_ScopeUnderscores)->Arg(64)->Arg(128)->Arg(254)->Unit(benchmark::kMicrosecond);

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

void BM_ScopeManyPaths(benchmark::State& state) {
  // 50 patterns, each a folder with "**" below it and a file kind; the
  // paths fall under none of them until their last element.
  std::vector<std::string> scope;
  for (int i = 0; i < 50; ++i) scope.push_back("pkg" + std::to_string(i) + "/**/gen/*.ts");
  std::vector<std::string> paths;
  paths.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    paths.push_back("pkg" + std::to_string(i % 60) + "/src/mod" + std::to_string(i % 97) + "/deep/er/gen/file" +
                    std::to_string(i) + (i % 2 == 0 ? ".ts" : ".js"));
  }
  for (auto _ : state) {
    std::size_t allowed = 0;
    for (const auto& p : paths) allowed += gitops::Allowed(scope, p) ? 1 : 0;
    benchmark::DoNotOptimize(allowed);
  }
}
BENCHMARK(BM_ScopeManyPaths)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
