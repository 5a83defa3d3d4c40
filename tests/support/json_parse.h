// JSON texts parsed for a test's expectations. nlohmann's parser is compiled
// here once: instantiated in a test file for a few literals, it was a fifth
// to a third of that file's code under the sanitizers.
#pragma once

#include <string_view>

#include "common/json/json.h"

namespace morvalix::testing {

// nlohmann's own parse (not the strict reader of common/jsonread, whose rules
// a test may be checking), members kept in order or sorted.
json::Ordered parse_ordered(std::string_view text);
json::Value parse_json(std::string_view text);

}  // namespace morvalix::testing
