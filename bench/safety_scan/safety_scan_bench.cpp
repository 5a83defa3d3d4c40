// Scan and Redact over 1 MiB of mixed text: prose, code, configuration lines
// with harmless and secret assignments, and a few credentials.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "server/internal/memory/safety/safety.h"

namespace {

using namespace morvalix::memory::safety;

// Builds the sample text once per benchmark, outside the timed loop, and reports throughput in
// bytes over it. Scan runs on text without credentials, Redact on text with some, and the last
// case chains the two. The size is exactly 1,048,576 bytes.
constexpr std::size_t kTextBytes = 1 << 20;

std::string mixed_text(bool with_secrets) {
  const char* clean[] = {
      "The lead agent splits the plan into tasks and hands each one to a developer lane.\n",
      "func parseXMLRequest(r *http.Request) (*Doc, error) { return decode(r.Body) }\n",
      "keyboard: qwerty layout, monkey: banana\n",
      "Çalışma dizinindeki testleri bundan önce çalıştırdık; sonuçlar yeşil.\n",
      "- run `make test` before pushing to the plan branch\n",
      "SELECT id, text FROM memories WHERE status = 'verified' ORDER BY updated_at DESC;\n",
  };
  // Assembled at run time so the source holds no credential in one piece.
  std::string secrets[] = {
      std::string("api_key = ") + "abcd" + "1234efgh\n",
      std::string("export TOKEN=") + "gh" + "p_" + "A1b2C3d4E5f6G7h8\n",
      std::string("aws ") + "AK" + "IA" + "ABCDEFGHIJ234567 in the log\n",
  };
  // A fixed seed gives the same text on every run, so results stay comparable.
  std::mt19937 rng(42);
  std::string out;
  // The spare 256 bytes take the last line's overshoot without a reallocation.
  out.reserve(kTextBytes + 256);
  while (out.size() < kTextBytes) {
    // About one line in 50 is a secret. Without secrets the first draw is skipped, so the two
    // texts also differ in the order of their clean lines.
    if (with_secrets && rng() % 50 == 0) {
      out += secrets[rng() % std::size(secrets)];
    } else {
      out += clean[rng() % std::size(clean)];
    }
  }
  // Trims the overshoot, which may cut the last line short.
  out.resize(kTextBytes);
  return out;
}

void BM_ScanClean(benchmark::State& state) {
  const std::string text = mixed_text(false);
  for (auto _ : state) {
    auto r = Scan(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScanClean)->Unit(benchmark::kMillisecond);

void BM_RedactMixed(benchmark::State& state) {
  const std::string text = mixed_text(true);
  for (auto _ : state) {
    auto r = Redact(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactMixed)->Unit(benchmark::kMillisecond);

void BM_ScanThenRedactMixed(benchmark::State& state) {
  const std::string text = mixed_text(true);
  for (auto _ : state) {
    // Redact runs only when Scan's result tests false; otherwise the cost is the scan plus a copy
    // of the text.
    std::string out = Scan(text) ? text : Redact(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScanThenRedactMixed)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
