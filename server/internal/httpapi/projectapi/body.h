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
#include "server/internal/httpapi/reply/members.h"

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

using reply::bool_member;
using reply::int_member;
using reply::text_member;

}  // namespace morvalix::httpapi::projectapi::detail
