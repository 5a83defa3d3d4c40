// JSON values whose numbers keep the text they were written with. Archive
// rows carry database values from one installation to another; a number that
// went through binary floating point on the way could come out with other
// digits, so here a number is only ever its decimal text. Strings are
// valid UTF-8 (the parser refuses anything else), objects keep their members
// in written order and refuse a name written twice.
//
// Plain values and free functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::memorytransfer {

// Text that is not one JSON value, nests too deep or repeats a member name.
inline constexpr Sentinel ErrJSON{"invalid json"};

// Deep enough for any archive (an import request nests four levels), shallow
// enough that copying and freeing a value cannot exhaust the stack.
inline constexpr int kMaxDepth = 512;

struct Value {
  enum class Kind { null, boolean, number, string, array, object };
  using Member = std::pair<std::string, Value>;

  Kind kind = Kind::null;
  bool flag = false;
  std::string text;  // the number as written, or the string's characters
  std::vector<Value> items;
  std::vector<Member> members;  // in written order, names unique

  static Value Null() { return {}; }
  static Value String(std::string s);
  static Value Number(std::string text);
  static Value Boolean(bool b);

  bool is_null() const { return kind == Kind::null; }
  bool is_string() const { return kind == Kind::string; }
  bool is_number() const { return kind == Kind::number; }
  bool is_object() const { return kind == Kind::object; }
  bool is_array() const { return kind == Kind::array; }
  // The member's value, or null when the object has none.
  const Value* find(std::string_view name) const;

  bool operator==(const Value&) const = default;
};

// Parses exactly one JSON value (white space around it allowed). Numbers
// keep their written text (integers in their canonical decimal form);
// invalid UTF-8, a NUL or lone surrogate in a string, nesting beyond
// max_depth and a repeated member name fail with ErrJSON.
Result<Value> Parse(std::string_view text, int max_depth = kMaxDepth);

// Compact JSON: members in the value's own order, numbers as their text,
// strings escaped as the rest of the server escapes them.
void Write(json::Writer& w, const Value& v);
std::string Encode(const Value& v);

}  // namespace morvalix::memorytransfer
