// Small helpers the plan service's source files share.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/text/text.h"

namespace morvalix::plans {

// Unicode code points of a text (an invalid byte counts as one).
inline std::size_t code_points(std::string_view s) { return text::rune_count(s); }

}  // namespace morvalix::plans
