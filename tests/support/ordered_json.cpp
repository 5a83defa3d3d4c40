/*
 * Parses text into order-keeping JSON; malformed text throws an exception.
 */
#include "tests/support/ordered_json.h"

namespace morvalix::testing {

json::Ordered parse_ordered(std::string_view text) { return json::Ordered::parse(text); }

}  // namespace morvalix::testing
