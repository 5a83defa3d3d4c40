// For benchmarks that set loops against each other on a shared machine: a
// console reporter keeping each loop's best repetition (by function name),
// the one least disturbed by other work, and a start that interleaves the
// repetitions of all loops in random order, so a slow spell of the machine
// does not fall on one loop only.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace morvalix::bench {

class BestReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.error_occurred) continue;
      auto [it, fresh] = best.try_emplace(r.run_name.function_name, r.GetAdjustedRealTime());
      if (!fresh) it->second = std::min(it->second, r.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> best;
};

// benchmark::Initialize with random interleaving on; flags given on the
// command line come later and win. The arguments stay for the whole run.
inline void initialize_interleaved(int argc, char** argv) {
  static std::string interleave = "--benchmark_enable_random_interleaving=true";
  static std::vector<char*> args;
  static int count = 0;
  args.assign(argv, argv + argc);
  args.insert(args.begin() + 1, interleave.data());
  count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
}

}  // namespace morvalix::bench
