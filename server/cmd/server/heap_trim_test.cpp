#include "server/cmd/server/heap_trim.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvalix::server {
namespace {

// Readings of the heap's free bytes, in MiB, and whether each trims: a rise
// of the threshold above the least seen since the last trim trims; a trim
// restarts the baseline from what the heap holds after it, so free chunks
// left in place do not trim again and again; memory taken up again and
// freed once more does.
TEST(TrimRule, TrimsOnceFreeBytesRoseByTheThresholdSinceTheLastTrim) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  struct Look {
    std::size_t free_mib;
    bool trims;
    std::size_t after_trim_mib = 0;
  };
  const std::vector<Look> looks = {
      {10, false},     {20, false},     {25, false},  // 15 above the least
      {26, true, 26},  {30, false},     {41, false},  // 15 above the heap after the trim
      {42, true, 40},  {12, false},     {20, false},  // taken up again: a new least
      {28, true, 28},
  };
  TrimRule rule(16 * MiB);
  for (std::size_t i = 0; i < looks.size(); ++i) {
    const bool trims = rule.look(looks[i].free_mib * MiB);
    EXPECT_EQ(trims, looks[i].trims) << "look " << i;
    if (trims) rule.trimmed(looks[i].after_trim_mib * MiB);
  }
}

}  // namespace
}  // namespace morvalix::server
