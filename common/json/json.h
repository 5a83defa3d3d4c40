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

#include "common/error/error.h"
#include "common/json/library.h"

// The JSON library's value types, with their parser, their serializer and
// the containers of their arrays and objects, are compiled once, in
// json.cpp, instead of in every object that parses or dumps a value: two
// thirds of the JSON library's code in a test build was the same functions
// again in some 150 objects. The inline ones are still there to be inlined.
// (The mutable iterator cannot be instantiated as a whole: its conversion
// from the const one does not compile.)
#define MORVALIX_JSON_INSTANCES(kind)                                                                         \
  kind template class nlohmann::basic_json<>;                                                                 \
  kind template class nlohmann::basic_json<nlohmann::ordered_map>;                                            \
  kind template class std::vector<nlohmann::json>;                                                            \
  kind template class std::vector<nlohmann::ordered_json>;                                                    \
  kind template class std::map<std::string, nlohmann::json, nlohmann::json::default_object_comparator_t>;     \
  kind template class nlohmann::ordered_map<std::string, nlohmann::ordered_json,                              \
                                            nlohmann::ordered_json::default_object_comparator_t>;             \
  kind template class nlohmann::detail::iter_impl<const nlohmann::json>;                                      \
  kind template class nlohmann::detail::iter_impl<const nlohmann::ordered_json>;                              \
  kind template class nlohmann::detail::serializer<nlohmann::json>;                                           \
  kind template class nlohmann::detail::serializer<nlohmann::ordered_json>;                                   \
  kind template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                                  \
  kind template class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;                          \
  kind template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;                         \
  kind template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>;                 \
  MORVALIX_JSON_READER_INSTANCES(kind, nlohmann::detail::iterator_input_adapter<const char*>)                 \
  MORVALIX_JSON_READER_INSTANCES(kind, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>)
// The parser and lexer of both value types over one input: a string, or a
// range of characters (a view, a pointer and a length).
#define MORVALIX_JSON_READER_INSTANCES(kind, input)                            \
  kind template class nlohmann::detail::parser<nlohmann::json, input>;         \
  kind template class nlohmann::detail::parser<nlohmann::ordered_json, input>; \
  kind template class nlohmann::detail::lexer<nlohmann::json, input>;          \
  kind template class nlohmann::detail::lexer<nlohmann::ordered_json, input>;
MORVALIX_JSON_INSTANCES(extern)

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
