/*
 * Turns text into JSON values with nlohmann's throwing parse, so malformed text raises an
 * exception.
 */
#include "tests/support/json_parse.h"

namespace morvalix::testing {

json::Ordered parse_ordered(std::string_view text) { return json::Ordered::parse(text); }

json::Value parse_json(std::string_view text) { return json::Value::parse(text); }

}  // namespace morvalix::testing
