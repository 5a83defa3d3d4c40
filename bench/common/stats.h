// Order statistics over the per-iteration times a benchmark collects itself
// (Google Benchmark reports means, the memory targets are stated as p50/p95).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace morvalix::bench {

// Milliseconds since t, as a sample.
inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The q-quantile (0..1) of `v` by the nearest lower rank; 0 for no samples.
inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace morvalix::bench
