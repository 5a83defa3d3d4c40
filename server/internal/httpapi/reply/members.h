// Members of a decoded request body read the way the clients' encoder writes
// them: an absent or null member leaves the target alone, a member of another
// JSON type refuses the body (false).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/json/json.h"

namespace morvalix::httpapi::reply {

inline bool text_member(const json::Value& o, const char* key, std::string& dst) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  dst = it->get<std::string>();
  return true;
}

inline bool bool_member(const json::Value& o, const char* key, bool& dst) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  dst = it->get<bool>();
  return true;
}

inline bool int_member(const json::Value& o, const char* key, std::optional<std::int64_t>& dst) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  } else if (!it->is_number_integer()) {
    return false;
  }
  dst = it->get<std::int64_t>();
  return true;
}

}  // namespace morvalix::httpapi::reply
