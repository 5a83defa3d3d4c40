// Parsing a large request file: 10,000 blocks in about 2 MiB, against the
// floor of cutting the same bytes into lines with memchr. Every listing parses
// every request file, so the parse must keep at least 0.2x the line-cut speed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/common/ratio_reporter.h"
#include "server/internal/apitool/httpfile/httpfile.h"

namespace {

constexpr int kBlocks = 10000;
// Only sizes the reservation below; the length of the file follows from kBlocks and the text of a
// block.
constexpr std::size_t kTargetBytes = 2u << 20;

// Built on the first call and then shared, so both benchmarks read the same bytes. main calls it
// before they run, which keeps the building out of their times.
const std::string& request_file() {
  static const std::string data = [] {
    std::string out;
    out.reserve(kTargetBytes + 4096);
    for (int i = 0; i < kBlocks; ++i) {
      const std::string n = std::to_string(i);
      out += "### Create order " + n + "\n# @name order" + n + "\n";
      out += "POST {{baseUrl}}/api/v1/orders/" + n + "?expand=items HTTP/1.1\n";
      // The empty line ends the headers; what follows is the body.
      out += "Content-Type: application/json\nAuthorization: Bearer {{token}}\n\n";
      out += "{\"customer\": \"c-" + n + "\", \"items\": [{\"sku\": \"{{sku}}\", \"qty\": 2}]}\n";
      out += "# @expect status == 201\n\n";
    }
    return out;
  }();
  return data;
}

void BM_ParseRequestFile(benchmark::State& state) {
  const std::string& data = request_file();
  // Lives outside the loop so the counter can show what the last parse found, to be held against
  // kBlocks.
  std::size_t blocks = 0;
  for (auto _ : state) {
    auto parsed = morvalix::apitool::httpfile::Parse("api/orders.http", data);
    blocks = parsed.blocks.size();
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["blocks"] = static_cast<double>(blocks);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ParseRequestFile)->Unit(benchmark::kMillisecond);

// The floor: it looks at every byte once and only counts lines, with no strings made.
void BM_SplitLines(benchmark::State& state) {
  const std::string& data = request_file();
  for (auto _ : state) {
    std::size_t lines = 0;
    const char* p = data.data();
    const char* end = p + data.size();
    while (p < end) {
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      // Without a newline the rest counts as one last line and the loop ends: "a\nb" gives two
      // lines.
      p = nl ? static_cast<const char*>(nl) + 1 : end;
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_SplitLines)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("request file: %zu bytes, %d blocks\n", request_file().size(), kBlocks);
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The keys must match the benchmark function names exactly.
  const double parse = reporter.ms["BM_ParseRequestFile"];
  const double split = reporter.ms["BM_SplitLines"];
  // Both handle the same bytes, so the speed ratio is the inverse of the time ratio: a parse of 10
  // ms against a split of 2 ms runs at 0.2x. The test for zero avoids dividing by a missing time.
  std::printf("\nparse %.2f ms, line split %.3f ms: parse runs at %.3fx the line-split speed (floor 0.2x)\n", parse,
              split, parse > 0 ? split / parse : 0.0);
  benchmark::Shutdown();
  return 0;
}
