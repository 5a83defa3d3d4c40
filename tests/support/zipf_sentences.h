// Memory texts for tests and benchmarks of the memory links: sentences of
// 10 to 24 words drawn, with a fixed seed, from a Zipf vocabulary of 4,000
// words whose head is thirty common words, so most pairs of texts share
// some token and few share many.
#pragma once

#include <random>
#include <set>
#include <string>
#include <vector>

namespace morvalix::testing {

class Sentences {
 public:
  explicit Sentences(unsigned seed) : rng_(seed) {
    for (const char* w : {"the", "a", "to", "of", "and", "in", "is", "for", "with", "on", "that", "it", "as", "be",
                          "when", "before", "after", "from", "by", "this", "we", "our", "run", "use", "not", "all",
                          "each", "new", "into", "only"}) {
      words_.emplace_back(w);
    }
    const char* syllables[] = {"ka", "lo", "mi", "ter", "van", "sul", "dre", "po", "nix", "bar",
                               "qua", "zen", "fi", "ro", "tal", "mes", "gor", "ul", "bek", "lin"};
    std::set<std::string> seen(words_.begin(), words_.end());
    for (int i = 0; words_.size() < 4000; ++i) {
      std::string w = std::string(syllables[i % 20]) + syllables[(i / 20) % 20] + syllables[(i / 400) % 20];
      if (seen.insert(w).second) words_.push_back(w);
    }
    std::vector<double> weights;
    for (std::size_t r = 0; r < words_.size(); ++r) weights.push_back(1.0 / static_cast<double>(r + 1));
    rank_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }
  std::vector<std::string> words() {
    std::vector<std::string> out;
    const int n = 10 + static_cast<int>(rng_() % 15);
    for (int i = 0; i < n; ++i) out.push_back(words_[rank_(rng_)]);
    return out;
  }
  static std::string join(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
  std::discrete_distribution<std::size_t> rank_;
};

}  // namespace morvalix::testing
