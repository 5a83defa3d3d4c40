// Helpers the project and team handlers share: the request context, body
// members read the way the clients' encoder writes them (absent or null
// leaves the target alone, any other type refuses the body) and text checks.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/context/context.h"
#include "common/json/json.h"
#include "server/internal/httpapi/http/http.h"

namespace morvalix::httpapi::projectapi::detail {

inline Context request_context(const http::Request& r) { return Context().with_stop(r.stop); }

inline bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline std::string trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

inline std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The body as an object: null reads as an empty one, anything else that is
// not an object is refused.
inline std::optional<json::Value> object_body(const json::Value& v) {
  if (v.is_null()) return json::Value::object();
  if (!v.is_object()) return std::nullopt;
  return v;
}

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

}  // namespace morvalix::httpapi::projectapi::detail
