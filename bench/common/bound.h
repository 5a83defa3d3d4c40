// A benchmark held to a bound: a ratio of times measured in the same run,
// one per round, with the rounds of both sides interleaved so a slow spell of
// a shared machine falls on both. Prints the bound, the median ratio and its
// spread over the rounds, and gives the exit status: 1 when the median
// breaks the bound.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace morvalix::bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `ratios` are measured / allowed, one per round: the bound holds when the
// median is at most 1 (`at_most`) or at least `floor`.
struct Bound {
  std::string text;  // the bound as a sentence, e.g. "relay <= direct + 1.5 x no-op"
  double limit = 1;  // the ratio the median must not pass
  bool at_most = true;

  int report(const std::vector<double>& ratios) const {
    if (ratios.empty()) {
      std::printf("bound: %s\nno rounds measured\n", text.c_str());
      return 1;
    }
    const double m = median(ratios);
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    const bool held = at_most ? m <= limit : m >= limit;
    std::printf("bound: %s (ratio %s %.2f)\nmeasured: median ratio %.3f, spread %.3f..%.3f over %zu rounds: %s\n",
                text.c_str(), at_most ? "<=" : ">=", limit, m, *lo, *hi, ratios.size(), held ? "held" : "FAILED");
    return held ? 0 : 1;
  }
};

}  // namespace morvalix::bench
