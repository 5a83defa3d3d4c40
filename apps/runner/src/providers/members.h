// Reading what an agent tool sent without a check at every step.
#pragma once

#include <string_view>

#include "common/json/json.h"

namespace morvalix::runner::providers {

// The member `key` of an object, or null when v is not an object or lacks it.
inline const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

}  // namespace morvalix::runner::providers
