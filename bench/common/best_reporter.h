// For benchmarks that set loops against each other on a shared machine: a
// console reporter keeping each loop's best repetition (by function name),
// the one least disturbed by other work, and a start that interleaves the
// repetitions of all loops in random order, so a slow spell of the machine
// does not fall on one loop only.
#pragma once

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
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

// A private runtime folder (XDG_RUNTIME_DIR) of the run's own, made from
// a mkdtemp template and removed at the end.
class RuntimeDir {
 public:
  explicit RuntimeDir(std::string tmpl) : path_(std::move(tmpl)) {
    if (::mkdtemp(path_.data()) == nullptr) {
      path_.clear();
      return;
    }
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~RuntimeDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;

  bool made() const { return !path_.empty(); }

 private:
  std::string path_;
};

}  // namespace morvalix::bench
