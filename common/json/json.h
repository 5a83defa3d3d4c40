// The one JSON encoder for byte-exact output. Records written on the wire,
// hashed or stored as text go through Writer so their bytes are the same
// everywhere: members in the order the record declares them, strings escaped
// as the system's peers expect (HTML characters and U+2028/U+2029 as \u
// escapes, invalid UTF-8 as U+FFFD), floats in their shortest form.
// nlohmann::json is used for reading and building values; encode() writes
// such a value with the same rules (map keys in ascending order).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error/error.h"

namespace morvalix::json {

using Value = nlohmann::json;            // members in ascending key order
using Ordered = nlohmann::ordered_json;  // members in insertion order

// Appends the quoted, escaped form of s.
void append_string(std::string& out, std::string_view s, bool escape_html = true);

// The shortest text that reads back as f ("1", "0.5", "1e-7", "1e+21").
// NaN and infinities have no JSON form: the caller must not pass them.
std::string format_float(double f);

class Writer {
 public:
  explicit Writer(bool escape_html = true) : escape_html_(escape_html) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& integer(std::int64_t v);
  Writer& unsigned_integer(std::uint64_t v);
  Writer& number(double v);
  Writer& boolean(bool v);
  Writer& null();
  // Already-encoded JSON text, written as it is (a value passed through).
  Writer& raw(std::string_view encoded);
  Writer& value(const Value& v);
  Writer& value(const Ordered& v);

  // Shorthands for a member: key then value.
  Writer& member(std::string_view k, std::string_view s) { return key(k).string(s); }
  Writer& member(std::string_view k, const char* s) { return key(k).string(s); }
  Writer& member(std::string_view k, const std::string& s) { return key(k).string(s); }
  Writer& member(std::string_view k, bool b) { return key(k).boolean(b); }
  Writer& member(std::string_view k, std::int64_t v) { return key(k).integer(v); }
  Writer& member(std::string_view k, int v) { return key(k).integer(v); }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  template <class J>
  void write_json(const J& v);

  std::string out_;
  // One entry per open container: whether it already holds an element.
  std::vector<bool> filled_;
  bool after_key_ = false;
  bool escape_html_;
};

// Compact encoding of a value, members in the value's own order.
std::string encode(const Value& v, bool escape_html = true);
std::string encode(const Ordered& v, bool escape_html = true);

}  // namespace morvalix::json
