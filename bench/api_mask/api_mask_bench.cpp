// Masking a 256 KiB response body: with 50 private values (300 forms) against
// the same body with one, in the same run. Every shown or stored answer is
// masked, so many private values must cost at most 5x the time of one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/common/ratio_reporter.h"
#include "server/internal/apitool/env/env.h"

namespace {

constexpr std::size_t kBodyBytes = 256u << 10;
constexpr int kSecrets = 50;

const std::vector<std::string>& secrets() {
  static const std::vector<std::string> all = [] {
    std::mt19937 rng(11);
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 &<>/+=";
    std::vector<std::string> out;
    for (int i = 0; i < kSecrets; ++i) {
      std::string s = "sk-" + std::to_string(i) + "-";
      for (int k = 0; k < 20; ++k) s += alphabet[rng() % alphabet.size()];
      out.push_back(std::move(s));
    }
    return out;
  }();
  return all;
}

// A JSON answer of records, with the first private value in a few of them.
const std::string& body() {
  static const std::string data = [] {
    std::string out = "{\"items\":[";
    for (int i = 0; out.size() < kBodyBytes; ++i) {
      if (i > 0) out += ',';
      out += "{\"id\":" + std::to_string(i) + ",\"name\":\"order " + std::to_string(i) +
             "\",\"note\":\"shipped to the customer at the address on file\",\"token\":\"";
      out += i % 500 == 0 ? secrets()[0] : "tk-" + std::to_string(i * 7919);
      out += "\"}";
    }
    return out + "]}";
  }();
  return data;
}

void mask(benchmark::State& state, const std::vector<std::string>& s) {
  const std::string& text = body();
  for (auto _ : state) {
    std::string out = morvalix::apitool::env::Text(text, s);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_MaskFiftySecrets(benchmark::State& state) { mask(state, secrets()); }
BENCHMARK(BM_MaskFiftySecrets)->Unit(benchmark::kMillisecond);

void BM_MaskOneSecret(benchmark::State& state) { mask(state, {secrets()[0]}); }
BENCHMARK(BM_MaskOneSecret)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("body: %zu bytes, %zu forms of %d private values\n", body().size(),
              morvalix::apitool::env::Forms(secrets()).size(), kSecrets);
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double many = reporter.ms["BM_MaskFiftySecrets"];
  const double one = reporter.ms["BM_MaskOneSecret"];
  std::printf("\n50 private values %.3f ms, one %.3f ms: %.2fx the time (ceiling 5x)\n", many, one,
              one > 0 ? many / one : 0.0);
  benchmark::Shutdown();
  return 0;
}
