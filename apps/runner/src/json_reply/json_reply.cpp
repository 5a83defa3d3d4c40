/*
 * Reads one JSON value off the front of a text by handing the depth and duplicate-key rules to the
 * shared prefix parser.
 */
#include "apps/runner/src/json_reply/json_reply.h"

#include "common/jsonread/parse.h"

namespace morvalix::runner::json_reply {

std::optional<json::Ordered> value_at(std::string_view text) {
  auto p = jsonread::parse_prefix(text, {.max_depth = kMaxDepth, .duplicates = jsonread::Duplicates::refuse});
  if (!p) return std::nullopt;
  return std::move(p->value);
}

}  // namespace morvalix::runner::json_reply
