// Members of the store's records as their routes write them: an optional
// value is written as null when absent, times in the server's own form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/contract/envelope.h"
#include "common/json/json.h"
#include "common/time/time.h"

namespace morvalix::store::members {

inline void opt_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.string(*v);
  else w.null();
}

inline void opt_int(json::Writer& w, std::string_view key, const std::optional<std::int64_t>& v) {
  w.key(key);
  if (v) w.integer(*v);
  else w.null();
}

inline void opt_bool(json::Writer& w, std::string_view key, const std::optional<bool>& v) {
  w.key(key);
  if (v) w.boolean(*v);
  else w.null();
}

inline void time_member(json::Writer& w, std::string_view key, timefmt::Time t) {
  w.member(key, contract::server_time(t));
}

inline void opt_time(json::Writer& w, std::string_view key, const std::optional<timefmt::Time>& v) {
  w.key(key);
  if (v) w.string(contract::server_time(*v));
  else w.null();
}

}  // namespace morvalix::store::members
