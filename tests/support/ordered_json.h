// Ordered JSON parsed for a test's expectations. The parser is compiled here
// once: instantiated in a test file for a few literals, it was a fifth of
// that file's code under the sanitizers.
#pragma once

#include <string_view>

#include "common/json/json.h"

namespace morvalix::testing {

// nlohmann's own parse, members kept in order (not the strict reader of
// common/jsonread, whose rules a test may be checking).
json::Ordered parse_ordered(std::string_view text);

}  // namespace morvalix::testing
