// Dynamic SQLite values as the SQL functions receive and return them and as
// the query layer reads columns: NULL, 64-bit integer, double, text, blob.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace morvalix::store::db::sqlfn {

struct Null {
  bool operator==(const Null&) const = default;
};

// Raw bytes, kept apart from text so a function can refuse a blob argument.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

inline bool is_null(const Value& v) { return std::holds_alternative<Null>(v); }

// The engine's name of the value's storage class: "null", "integer", "real",
// "text" or "blob".
inline std::string_view type_name(const Value& v) {
  switch (v.index()) {
    case 0: return "null";
    case 1: return "integer";
    case 2: return "real";
    case 3: return "text";
    default: return "blob";
  }
}

}  // namespace morvalix::store::db::sqlfn
