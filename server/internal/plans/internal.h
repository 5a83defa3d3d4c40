// Small helpers the plan service's source files share.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/text/text.h"

namespace morvalix::plans {

// Unicode code points of a text (an invalid byte counts as one).
inline std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += static_cast<std::size_t>(text::decode_rune(s, i).len);
  return n;
}

}  // namespace morvalix::plans
