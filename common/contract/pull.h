// A forward-only JSON reader for the link's hot records: one pass over the
// bytes straight into typed fields, with no value tree in between. It reads
// JSON exactly as jsonread::parse does (the same syntax, escapes, U+FFFD for
// invalid UTF-8 and lone surrogates, integers told apart from floats, the
// same nesting limit) so a record reads the same whichever reader it meets.
// Errors carry jsonread::ErrSyntax for text that is not JSON and
// jsonread::ErrRecord for a value of the wrong type.
//
// One reader per text, used by one thread; the text must outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/contract/envelope.h"
#include "common/error/error.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"

namespace morvalix::contract::pull {

class Reader {
 public:
  explicit Reader(std::string_view text, int max_depth = jsonread::kDefaultMaxDepth)
      : s_(text), max_depth_(max_depth) {}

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

  // Validates the next value and gives its written text.
  Result<std::string_view> skip();
  // Validates the next value and appends it without white space, as
  // jsonread::append_compact would.
  Result<void> copy_compact(std::string& out, bool escape_html);
  // Only white space may follow the value read.
  Result<void> finish();

  std::size_t offset() const { return pos_; }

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
  Result<void> enter();
  // Enters the object or array that comes next (open is its bracket).
  Result<void> begin(char open, std::string_view type);
  // Steps over the comma before the next member or element; false (and the
  // container left) at its closing bracket.
  Result<bool> next(char close);
  // Scans a string at its opening quote; decoded (when given) receives its value.
  Result<void> string(std::string* decoded);
  Result<void> escape(std::string* decoded);
  Result<char32_t> hex4();
  Result<std::string_view> number(bool& integer);
  Result<void> literal(std::string_view word);
  Result<void> value(std::string* out, bool escape_html);
  Result<void> copy_string(std::string* out, bool escape_html);
  // Reads an integer token into a signed or unsigned 64-bit value.
  Result<void> integer(std::int64_t* signed_out, std::uint64_t* unsigned_out, std::string_view want);

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  int max_depth_;
  // Just inside an object, before its first member: no comma is due.
  bool first_ = false;
  std::string key_;
};

}  // namespace morvalix::contract::pull

namespace morvalix::contract {

// read_envelope(text) for an envelope met inside a larger text being read:
// the runner frame reads its event in the same pass.
Result<Envelope> read_envelope(pull::Reader& in);

}  // namespace morvalix::contract
