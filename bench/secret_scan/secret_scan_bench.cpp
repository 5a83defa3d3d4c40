// The credential scan of a delivery over a 50 MB diff without context lines:
// many files, hunks of added and removed code lines, now and then a line that
// holds a credential or an environment file. The scan must keep at least
// 25 MB/s, so the gate before delivery stays a few seconds on big changes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "server/internal/work/secrets/secrets.h"

namespace {

using namespace morvalix::work::secrets;

constexpr std::size_t kDiffBytes = 50u << 20;

std::string delivery_diff() {
  const char* code[] = {
      "  if (auto r = store.Save(ctx, plan); !r) return fail(r.error().wrap(\"save plan\"));",
      "export function parseRequest(req: Request): Promise<Doc> { return decode(req.body); }",
      "    for i, item := range items { total += item.Price * float64(item.Count) }",
      "SELECT id, title FROM tasks WHERE plan_id = $1 ORDER BY position;",
      "# Run the migrations before the first start: make migrate && make seed",
      "const skipList = ['node_modules', 'dist', '.cache', 'coverage'];",
  };
  // Assembled at run time so the source holds no credential in one piece.
  const std::string secrets[] = {
      std::string("AWS_KEY=") + "AK" + "IA" + "ABCDEFGHIJ234567",
      std::string("token: ") + "gh" + "p_" + std::string(36, 'a'),
      std::string("OPENAI=") + "sk-" + std::string(40, 'k'),
  };
  std::mt19937 rng(7);
  std::string out;
  out.reserve(kDiffBytes + 4096);
  int file = 0;
  while (out.size() < kDiffBytes) {
    const std::string name = (rng() % 200 == 0) ? "svc/.env.local" : "src/module" + std::to_string(file++) + ".ts";
    out += "diff --git a/" + name + " b/" + name + "\nindex 1234567..89abcde 100644\n--- a/" + name + "\n+++ b/" +
           name + "\n";
    for (int h = 0; h < 4; ++h) {
      const int removed = static_cast<int>(rng() % 3);
      const int added = 5 + static_cast<int>(rng() % 20);
      const int at = 10 + h * 60;
      out += "@@ -" + std::to_string(at) + "," + std::to_string(removed) + " +" + std::to_string(at) + "," +
             std::to_string(added) + " @@ class Module {\n";
      for (int i = 0; i < removed; ++i) out += std::string("-") + code[rng() % std::size(code)] + "\n";
      for (int i = 0; i < added; ++i) {
        out += "+";
        out += rng() % 5000 == 0 ? secrets[rng() % std::size(secrets)] : std::string(code[rng() % std::size(code)]);
        out += "\n";
      }
    }
  }
  return out;
}

void BM_ScanDelivery(benchmark::State& state) {
  const std::string diff = delivery_diff();
  std::size_t found = 0;
  for (auto _ : state) {
    auto leaks = Scan(diff);
    found = leaks.size();
    benchmark::DoNotOptimize(leaks);
  }
  state.counters["findings"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * diff.size()));
}
BENCHMARK(BM_ScanDelivery)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
