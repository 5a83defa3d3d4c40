#include "server/internal/jsoninput/jsoninput.h"

#include "common/jsonread/parse.h"

namespace morvalix::jsoninput {

namespace {

// The top value is at depth 0; any value deeper than kMaxDepth, and null
// anywhere, make the input invalid.
bool acceptable(const json::Ordered& v, int depth) {
  if (depth > kMaxDepth || v.is_null()) return false;
  if (v.is_object() || v.is_array()) {
    for (const auto& e : v) {
      if (!acceptable(e, depth + 1)) return false;
    }
  }
  return true;
}

}  // namespace

bool Valid(std::string_view raw) {
  // The parser's own limit only keeps deep input from costing stack; the
  // exact depth rule is checked on the value.
  auto v = jsonread::parse(raw, {.max_depth = kMaxDepth + 2, .duplicates = jsonread::Duplicates::refuse});
  return v.has_value() && acceptable(*v, 0);
}

}  // namespace morvalix::jsoninput
