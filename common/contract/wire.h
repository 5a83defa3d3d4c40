// Small helpers shared by the record writers and readers of this package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "common/text/text.h"

namespace morvalix::contract::wire {

inline std::string quoted(std::string_view s) { return text::quote(s); }

// Peers decode frames into maps, so a key given twice keeps its last value.
inline Result<json::Ordered> parse_frame(std::string_view text) {
  return jsonread::parse(text, {.duplicates = jsonread::Duplicates::last_wins});
}

inline void opt_member(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.member(key, *v);
}

inline void strings_member(json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  w.key(key).begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
}

// Parses payload text and reads it with body(reader, record); unknown members ignored.
template <class T, class F>
Result<T> read_payload(std::string_view text, std::string_view what, F&& body) {
  auto v = parse_frame(text);
  if (!v) return fail(v.error().wrap("read " + std::string(what)));
  jsonread::ObjectReader r(*v, "read " + std::string(what), jsonread::Unknown::ignore);
  T out;
  body(r, out);
  if (auto d = r.finish(); !d) return fail(d.error());
  return out;
}

}  // namespace morvalix::contract::wire
