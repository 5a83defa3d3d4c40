// The one JSON scanner: a forward-only reader that reads the link's hot
// records in one pass straight into typed fields, with no value tree in
// between, and behind parse.h's functions builds trees, validates and copies
// compact text. Everything that reads JSON text reads it here, so a rule
// (an escape, a surrogate, the nesting limit) holds for every reader alike.
//
// Strings: invalid UTF-8 and lone surrogate escapes read as U+FFFD, or, with
// Text::strict, are refused along with NUL. Numbers: integers are told apart
// from floats; integers beyond 64 bits read as floats. Containers nest at most
// max_depth deep, and nothing recurses past that. Errors carry ErrSyntax for
// text that is not JSON and ErrRecord for a value of the wrong type.
//
// One reader per text, used by one thread; the text must outlive it. A copy
// reads on from where the original stands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/json/json.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"

namespace morvalix::jsonread {

enum class Text {
  lenient,  // what cannot be decoded reads as U+FFFD
  strict,   // invalid UTF-8, lone surrogates and NUL are errors
};

class Pull {
 public:
  explicit Pull(std::string_view text, int max_depth = kDefaultMaxDepth, Text strings = Text::lenient)
      : s_(text), max_depth_(max_depth), strict_(strings == Text::strict) {}

  // Enters the object that comes next; anything else is an error.
  Result<void> begin_object();
  // The next member's key, or false once the object ends (and is left). The
  // key stays valid until the next call.
  Result<bool> next_key(std::string_view& key);
  // Enters the array that comes next; anything else is an error.
  Result<void> begin_array();
  // True when another element follows (the reader stands at it), false once
  // the array ends (and is left).
  Result<bool> next_element();
  // The JSON type of the next value as error texts name it ("object",
  // "integer", "number", ...); "value" at the end of the text.
  std::string_view next_type();
  // True (and the null consumed) when the next value is null.
  bool null();

  // The next value into a typed field; a value of another type is an error.
  Result<void> read(std::string& out);
  Result<void> read(std::uint64_t& out);
  Result<void> read(std::int64_t& out);
  Result<void> read(int& out);
  Result<void> read(bool& out);
  Result<void> read(double& out);

  // The next value as a tree. Non-negative integers read as unsigned,
  // negative ones as signed; a key given twice is refused or its last value
  // kept (in the place of the first).
  Result<void> tree(json::Ordered& out, Duplicates dup);
  // Validates the next value and gives its written text.
  Result<std::string_view> skip();
  // Validates the next value and appends it without white space: numbers
  // and escapes as written; invalid UTF-8 as \ufffd; with escape_html, '<',
  // '>', '&', U+2028 and U+2029 in strings as \u escapes. Nothing is left
  // appended when it fails.
  Result<void> copy_compact(std::string& out, bool escape_html);
  // Only white space may follow the value read.
  Result<void> finish();

  std::size_t offset() const { return pos_; }
  // Where the key last given by next_key began (its opening quote).
  std::size_t key_offset() const { return key_at_; }

 private:
  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= s_.size(); }
  Error syntax(std::string_view what) const;
  Error unexpected() const;
  std::string_view type_at() const;
  Error wrong_type(std::string_view want) const;
  // Enters the container whose bracket the reader stands at.
  Result<void> open();
  // Enters the object or array that comes next (open is its bracket).
  Result<void> begin(char open, std::string_view type);
  // Steps over the comma before the next member or element; false (and the
  // container left) at its closing bracket.
  Result<bool> next(char close);
  // Steps over the colon after a key.
  Result<void> colon();
  // Scans a string at its opening quote; decoded (when given) receives its value.
  Result<void> string(std::string* decoded);
  Result<void> escape(std::string* decoded);
  Result<char32_t> hex4();
  Result<std::string_view> number(bool& integer);
  // The next number as a tree value, or always as a float (with float);
  // a number beyond the double range is an error. want names the type a
  // caller asked for, in a non-number's error.
  Result<json::Ordered> number_value(std::string_view want, bool as_float = false);
  // Reads an integer into a signed or unsigned 64-bit value.
  Result<void> integer(std::int64_t* signed_out, std::uint64_t* unsigned_out, std::string_view want);
  Result<void> literal(std::string_view word);
  Result<void> value(std::string* out, bool escape_html);
  Result<void> copy_string(std::string* out, bool escape_html);
  Result<void> tree_object(json::Ordered& out, Duplicates dup);

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  int max_depth_;
  bool strict_;
  // Just inside an object or array, before its first member: no comma is due.
  bool first_ = false;
  std::size_t key_at_ = 0;
  std::string key_;
};

}  // namespace morvalix::jsonread
