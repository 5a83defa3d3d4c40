/*
 * Scans JSON text through one position, pos_, and lets a caller pull typed values, build a tree,
 * skip a value or copy it compactly. A container is opened with begin_object() or begin_array(),
 * then next_key() or next_element() is called until it yields false, and after each true exactly
 * one value must be consumed. depth_ and first_ carry the container state between calls, and
 * tree() and value() go through the same open() and next(), so limits and comma rules agree.
 * ErrRecord marks a well-formed value of the wrong type or integer range; other failures carry
 * ErrSyntax. A failed call does not rewind, so the scanner is not meant to be resumed after an
 * error.
 */
#include "common/jsonread/pull.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "common/json/plain.h"
#include "common/text/text.h"

namespace morvalix::jsonread {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error end_in_string() { return Error("unexpected end of JSON input in string").also(ErrSyntax); }

// Bytes a string scan can pass over in bulk: plain ASCII other than the
// quote, the backslash and control characters.
constexpr bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

// The offset is pos_ at the moment of the call, which is why literal() first moves to the
// differing byte.
Error Pull::syntax(std::string_view what) const {
  return Error(fmt::format("{} at offset {}", what, pos_)).also(ErrSyntax);
}

Error Pull::unexpected() const {
  if (at_end()) return Error("unexpected end of JSON input").also(ErrSyntax);
  return syntax(fmt::format("invalid character {}", text::quote(s_.substr(pos_, 1))));
}

// Judges by the leading bytes alone and moves nothing. A byte that starts no JSON value also comes
// out as "integer", so the name means something only once the value has been scanned.
std::string_view Pull::type_at() const {
  if (at_end()) return "value";
  switch (s_[pos_]) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    default: {
      // Integers and other numbers are named apart, as the tree reader does.
      std::size_t i = pos_ + (s_[pos_] == '-' ? 1 : 0);
      while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') ++i;
      // "-12.5" stops at the point and is a "number"; "12" runs to its end and is an "integer".
      return i < s_.size() && (s_[i] == '.' || s_[i] == 'e' || s_[i] == 'E') ? "number" : "integer";
    }
  }
}

std::string_view Pull::next_type() {
  skip_ws();
  return type_at();
}

Error Pull::wrong_type(std::string_view want) const {
  return Error(fmt::format("want {}, got {}", want, type_at())).also(ErrRecord);
}

Result<void> Pull::open() {
  // Counting before the test makes max_depth itself an allowed level. pos_ still stands on the
  // bracket here, so the error names its offset.
  if (++depth_ > max_depth_) return fail(syntax("exceeded max depth"));
  ++pos_;
  first_ = true;
  return {};
}

Result<void> Pull::begin(char open_bracket, std::string_view type) {
  skip_ws();
  if (at_end() || s_[pos_] != open_bracket) {
    // The message must be made before value() moves pos_ off the offending value. Given "[1,"
    // where an object is wanted, the caller gets the unexpected end; given "[1]", the type error,
    // with the array consumed.
    auto wrong = wrong_type(type);
    if (auto r = value(nullptr, false); !r) return r;  // a syntax error outranks the type
    return fail(wrong);
  }
  return open();
}

Result<void> Pull::begin_object() { return begin('{', "object"); }

Result<void> Pull::begin_array() { return begin('[', "array"); }

// On true, pos_ stands at the next item, with any comma and white space passed. On false, the
// container has been closed and its depth given back.
Result<bool> Pull::next(char close) {
  skip_ws();
  if (at_end()) return fail(unexpected());
  if (s_[pos_] == close) {
    ++pos_;
    --depth_;
    // The closed container was itself an item of its parent, so the parent must now see a comma or
    // its own close. This is why a single flag serves all levels.
    first_ = false;
    return false;
  }
  // The closing bracket is not looked for again after a comma. For "[1,]" this returns true, and
  // the read that follows refuses the bracket.
  if (!first_) {
    if (s_[pos_] != ',') return fail(unexpected());
    ++pos_;
    skip_ws();
  }
  first_ = false;
  return true;
}

Result<bool> Pull::next_element() { return next(']'); }

Result<void> Pull::colon() {
  skip_ws();
  if (at_end() || s_[pos_] != ':') return fail(unexpected());
  ++pos_;
  skip_ws();
  return {};
}

Result<bool> Pull::next_key(std::string_view& key) {
  if (auto more = next('}'); !more || !*more) return more;
  if (at_end() || s_[pos_] != '"') return fail(unexpected());
  // Kept for the report of a duplicate key, since pos_ will have moved on by then.
  key_at_ = pos_;
  // Keys are short and almost never escaped: point into the text when they
  // can, decode into key_ only when they must.
  const std::size_t start = pos_ + 1;
  // The search moves only this index. If it meets a backslash, a non-ASCII byte or a control
  // character, pos_ is still on the opening quote, as string() requires.
  std::size_t i = start;
  while (i < s_.size() && plain(static_cast<unsigned char>(s_[i]))) ++i;
  if (i < s_.size() && s_[i] == '"') {
    key = s_.substr(start, i - start);
    pos_ = i + 1;
  } else {
    key_.clear();
    if (auto r = string(&key_); !r) return fail(r.error());
    // This view lasts only until another key has to be decoded into key_; callers that keep a key
    // must copy it.
    key = key_;
  }
  if (auto r = colon(); !r) return fail(r.error());
  return true;
}

bool Pull::null() {
  skip_ws();
  // Any other value is left unread, so a caller can test for null and then read the value
  // normally. substr() clips at the end of the text, so a short remainder simply compares unequal.
  if (s_.substr(pos_, 4) != "null") return false;
  pos_ += 4;
  return true;
}

Result<void> Pull::read(std::string& out) {
  skip_ws();
  if (at_end() || s_[pos_] != '"') {
    auto type = wrong_type("string");
    if (auto r = value(nullptr, false); !r) return r;  // a syntax error outranks the type
    return fail(type);
  }
  // string() appends, so earlier content has to go first. If the scan then fails, out may hold the
  // part decoded so far.
  out.clear();
  return string(&out);
}

// Expects white space to be skipped already. Integer tokens are tried at 64 bits first and fall
// through to the double conversion when they do not fit, as -9223372036854775809 does; as_float
// goes to the double at once.
Result<json::Ordered> Pull::number_value(std::string_view want, bool as_float) {
  if (at_end()) return fail(unexpected());
  const char c = s_[pos_];
  if (c != '-' && (c < '0' || c > '9')) {
    auto type = wrong_type(want);
    if (auto r = value(nullptr, false); !r) return fail(r.error());
    return fail(type);
  }
  bool is_integer = false;
  auto tok = number(is_integer);
  if (!tok) return fail(tok.error());
  const char* b = tok->data();
  const char* e = b + tok->size();
  if (is_integer && !as_float) {
    // The sign picks the kind: "-3" is stored as signed and "7" as unsigned, which integer()
    // relies on below.
    if (tok->front() == '-') {
      std::int64_t v = 0;
      auto res = std::from_chars(b, e, v);
      if (res.ec == std::errc() && res.ptr == e) return json::Ordered(v);
    } else {
      std::uint64_t v = 0;
      auto res = std::from_chars(b, e, v);
      if (res.ec == std::errc() && res.ptr == e) return json::Ordered(v);
    }
  }
  // A fraction, an exponent or more than 64 bits: a float.
  double d = 0;
  // from_chars reports overflow and underflow with the same code and leaves d unchanged. strtod
  // tells them apart: 1e400 becomes infinity and is refused below, 1e-400 becomes zero. It needs a
  // terminated string, hence the copy of the token.
  auto res = std::from_chars(b, e, d);
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest double (zero or a subnormal), as other
    // readers do; overflow has no double and is refused.
    d = std::strtod(std::string(*tok).c_str(), nullptr);
  }
  if (std::isinf(d)) return fail(syntax("number out of range"));
  return json::Ordered(d);
}

// Exactly one of the two pointers is set, and that choice also fixes the accepted range.
Result<void> Pull::integer(std::int64_t* signed_out, std::uint64_t* unsigned_out, std::string_view want) {
  skip_ws();
  auto v = number_value(want);
  if (!v) return fail(v.error());
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (unsigned_out) {
      *unsigned_out = u;
      return {};
    }
    // Compared as unsigned before the cast; 9223372036854775808 would not fit the signed type.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(Error(fmt::format("integer {} out of range", u)).also(ErrRecord));
    }
    *signed_out = static_cast<std::int64_t>(u);
    return {};
  }
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    if (unsigned_out) return fail(Error(fmt::format("integer {} is negative", i)).also(ErrRecord));
    *signed_out = i;
    return {};
  }
  // Reached for floats, so 1.0 is refused although it is whole, and so are integers too long for
  // 64 bits.
  return fail(Error(fmt::format("want {}, got number", want)).also(ErrRecord));
}

Result<void> Pull::read(std::uint64_t& out) { return integer(nullptr, &out, "non-negative integer"); }

Result<void> Pull::read(std::int64_t& out) { return integer(&out, nullptr, "integer"); }

Result<void> Pull::read(int& out) {
  std::int64_t v = 0;
  if (auto r = integer(&v, nullptr, "integer"); !r) return r;
  // The value is read at 64 bits and checked before it is narrowed, so out stays untouched on
  // failure.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return fail(Error(fmt::format("integer {} out of range", v)).also(ErrRecord));
  }
  out = static_cast<int>(v);
  return {};
}

Result<void> Pull::read(bool& out) {
  skip_ws();
  if (s_.substr(pos_, 4) == "true") {
    pos_ += 4;
    out = true;
    return {};
  }
  if (s_.substr(pos_, 5) == "false") {
    pos_ += 5;
    out = false;
    return {};
  }
  // "tru" also arrives here; value() then reports it as broken text instead of as a wrong type.
  auto type = wrong_type("boolean");
  if (auto r = value(nullptr, false); !r) return r;
  return fail(type);
}

Result<void> Pull::read(double& out) {
  skip_ws();
  // Straight to a float: "-0" keeps its sign.
  auto v = number_value("number", true);
  if (!v) return fail(v.error());
  out = v->get<double>();
  return {};
}

// Recurses once per container level. open() bounds that depth, and with it the use of the stack.
Result<void> Pull::tree(json::Ordered& out, Duplicates dup) {
  skip_ws();
  if (at_end()) return fail(unexpected());
  switch (s_[pos_]) {
    case '{': return tree_object(out, dup);
    case '[': {
      if (auto r = open(); !r) return r;
      out = json::Ordered::array();
      for (;;) {
        auto more = next(']');
        if (!more) return fail(more.error());
        if (!*more) return {};
        json::Ordered v;
        if (auto r = tree(v, dup); !r) return r;
        out.push_back(std::move(v));
      }
    }
    case '"': {
      std::string v;
      if (auto r = string(&v); !r) return r;
      out = std::move(v);
      return {};
    }
    case 't':
      // out is set before the word is checked, so its content counts only when the result is a
      // success.
      out = true;
      return literal("true");
    case 'f':
      out = false;
      return literal("false");
    case 'n':
      out = nullptr;
      return literal("null");
    default: {
      // Bytes that start no value land here as well and come back as a syntax error.
      auto v = number_value("number");
      if (!v) return fail(v.error());
      out = std::move(*v);
      return {};
    }
  }
}

Result<void> Pull::tree_object(json::Ordered& out, Duplicates dup) {
  if (auto r = open(); !r) return r;
  out = json::Ordered::object();
  // Small objects look keys up linearly; large ones through a set so a
  // hostile object with many keys stays linear.
  std::unordered_set<std::string> seen;
  std::string_view k;
  for (;;) {
    auto more = next_key(k);
    if (!more) return fail(more.error());
    if (!*more) return {};
    // Objects nested in the value overwrite key_at_, so the position is saved before the value is
    // read.
    const std::size_t key_pos = key_at_;
    std::string key(k);  // the view lasts only until the value's own keys
    json::Ordered v;
    // The value is read before the key is checked for repetition, so a syntax error inside it is
    // reported ahead of the duplicate.
    if (auto r = tree(v, dup); !r) return r;
    bool repeated;
    if (out.size() < 16) {
      repeated = out.contains(key);
    } else {
      // True once, when 16 members are already stored: their keys are loaded, and from then on
      // each insert both tests and records a key.
      if (seen.empty()) {
        for (auto it = out.begin(); it != out.end(); ++it) seen.insert(it.key());
      }
      repeated = !seen.insert(key).second;
    }
    if (repeated && dup == Duplicates::refuse) {
      return fail(Error(fmt::format("duplicate key {} at offset {}", text::quote(key), key_pos)).also(ErrSyntax));
    }
    if (repeated) {
      // The later value takes over the place of the first one in the member order.
      out[key] = std::move(v);
    } else {
      // Known to be new: appended without the ordered map's own search for
      // the key, which would make a large object quadratic.
      out.get_ref<json::Ordered::object_t&>().emplace_back(std::move(key), std::move(v));
    }
  }
}

// Checks the syntax of the whole value without building anything. The returned slice starts after
// leading white space and points into the input text.
Result<std::string_view> Pull::skip() {
  skip_ws();
  const std::size_t start = pos_;
  if (auto r = value(nullptr, false); !r) return fail(r.error());
  return s_.substr(start, pos_ - start);
}

Result<void> Pull::copy_compact(std::string& out, bool escape_html) {
  skip_ws();
  // value() writes as it scans, so a failure deep inside would otherwise leave half a value behind
  // the caller's text.
  const std::size_t mark = out.size();
  auto r = value(&out, escape_html);
  if (!r) out.resize(mark);
  return r;
}

Result<void> Pull::finish() {
  skip_ws();
  if (!at_end()) return fail(syntax("invalid character after top-level value"));
  return {};
}

// Must be entered on the opening quote and leaves pos_ behind the closing one. With a null decoded
// it only validates, by the same path, so skipping and reading accept the same strings.
Result<void> Pull::string(std::string* decoded) {
  ++pos_;  // opening quote
  std::size_t run = pos_;
  auto flush = [&] {
    if (decoded && pos_ > run) decoded->append(s_.data() + run, pos_ - run);
  };
  const std::size_t n = s_.size();
  // Plain text is passed eight bytes at a time while a whole word remains, then byte by byte up to
  // the one that needs attention. Those bytes stay in the current run and are copied in one go by
  // flush().
  while (true) {
    while (pos_ + sizeof(std::uint64_t) <= n && json::plain_word(s_.data() + pos_, false)) pos_ += sizeof(std::uint64_t);
    while (pos_ < n && plain(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (pos_ >= n) return fail(end_in_string());
    const unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      flush();
      ++pos_;
      return {};
    }
    if (c < 0x20) return fail(syntax("control character in string"));
    if (c == '\\') {
      flush();
      if (auto r = escape(decoded); !r) return r;
      run = pos_;
      continue;
    }
    // Only bytes from 0x80 up get this far, since every ASCII case has been handled above.
    text::Rune r = text::decode_rune(s_, pos_);
    if (!r.valid) {
      if (strict_) return fail(syntax("invalid UTF-8 in string"));
      flush();
      if (decoded) *decoded += "\xEF\xBF\xBD";
      // One byte is passed, not a presumed sequence length: in "\xC3" followed by a quote, the
      // quote must still end the string.
      ++pos_;
      run = pos_;
      continue;
    }
    pos_ += static_cast<std::size_t>(r.len);
  }
}

Result<void> Pull::escape(std::string* decoded) {
  ++pos_;  // backslash
  if (at_end()) return fail(end_in_string());
  char simple = 0;
  switch (s_[pos_]) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': break;
    default: return fail(syntax("invalid escape in string"));
  }
  if (simple) {
    if (decoded) decoded->push_back(simple);
    ++pos_;
    return {};
  }
  ++pos_;
  auto cp = hex4();
  if (!cp) return fail(cp.error());
  char32_t r = *cp;
  if (r >= 0xD800 && r < 0xDC00) {
    // A high surrogate pairs only with a directly following \u low
    // surrogate; alone it reads as U+FFFD and the next escape stands alone.
    r = 0xFFFD;
    if (s_.substr(pos_, 2) == "\\u") {
      const std::size_t save = pos_;
      pos_ += 2;
      auto lo = hex4();
      if (!lo) return fail(lo.error());
      if (*lo >= 0xDC00 && *lo < 0xE000) {
        r = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
      } else {
        pos_ = save;
      }
    }
  } else if (r >= 0xDC00 && r < 0xE000) {
    r = 0xFFFD;
  } else if (r == 0 && strict_) {
    return fail(syntax("NUL in string"));
  }
  // An escape that reads as U+FFFD here was a lone surrogate.
  if (r == 0xFFFD && *cp != 0xFFFD && strict_) return fail(syntax("lone surrogate in string"));
  if (decoded) text::append_utf8(*decoded, r);
  return {};
}

Result<char32_t> Pull::hex4() {
  // Checking for four bytes up front lets the loop index without further tests.
  if (pos_ + 4 > s_.size()) return fail(end_in_string());
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(s_[pos_]);
    if (d < 0) return fail(syntax("invalid \\u escape in string"));
    // Each digit shifts the earlier ones up by four bits, so "00e9" ends as 0xE9.
    v = (v << 4) | static_cast<char32_t>(d);
    ++pos_;
  }
  return v;
}

// Checks the number grammar and returns the token as written, without converting it. The caller
// must not be at the end of the text, since the first byte is read unchecked. is_integer reflects
// the spelling, so "1e2" clears it.
Result<std::string_view> Pull::number(bool& is_integer) {
  const std::size_t start = pos_;
  is_integer = true;
  auto digits = [&] {
    const std::size_t from = pos_;
    while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > from;
  };
  if (s_[pos_] == '-') ++pos_;
  if (at_end()) return fail(Error("unexpected end of JSON input in number").also(ErrSyntax));
  // A leading zero stands alone. "01" yields the token "0" and leaves the 1 for the next call to
  // refuse.
  if (s_[pos_] == '0') {
    ++pos_;
  } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
    digits();
  } else {
    return fail(unexpected());
  }
  if (!at_end() && s_[pos_] == '.') {
    is_integer = false;
    ++pos_;
    // The scan has stopped on the offending byte or at the end, so unexpected() chooses the
    // fitting message for "1.x" and "1.".
    if (!digits()) return fail(unexpected());
  }
  if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    is_integer = false;
    ++pos_;
    if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digits()) return fail(unexpected());
  }
  return s_.substr(start, pos_ - start);
}

Result<void> Pull::literal(std::string_view word) {
  if (s_.substr(pos_, word.size()) != word) {
    // Point at the first differing byte, like other readers do.
    std::size_t i = 0;
    while (pos_ + i < s_.size() && i < word.size() && s_[pos_ + i] == word[i]) ++i;
    pos_ += i;
    return fail(unexpected());
  }
  pos_ += word.size();
  return {};
}

// Validates one value of any kind and, when out is set, writes it without the white space between
// tokens. Keys are not remembered, so duplicates pass here.
Result<void> Pull::value(std::string* out, bool escape_html) {
  skip_ws();
  if (at_end()) return fail(unexpected());
  const char c = s_[pos_];
  if (c == '{' || c == '[') {
    const char close = c == '{' ? '}' : ']';
    if (auto r = open(); !r) return r;
    if (out) out->push_back(c);
    // A local flag is needed for the commas: next() has already cleared first_ when it returns,
    // and nested containers reuse that member.
    for (bool first = true;; first = false) {
      auto more = next(close);
      if (!more) return fail(more.error());
      if (!*more) break;
      if (out && !first) out->push_back(',');
      if (c == '{') {
        if (at_end() || s_[pos_] != '"') return fail(unexpected());
        if (auto r = copy_string(out, escape_html); !r) return r;
        if (auto r = colon(); !r) return r;
        if (out) out->push_back(':');
      }
      if (auto r = value(out, escape_html); !r) return r;
    }
    if (out) out->push_back(close);
    return {};
  }
  if (c == '"') return copy_string(out, escape_html);
  const std::size_t start = pos_;
  Result<void> r;
  if (c == 't') {
    r = literal("true");
  } else if (c == 'f') {
    r = literal("false");
  } else if (c == 'n') {
    r = literal("null");
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    bool is_integer = false;
    if (auto num = number(is_integer); !num) r = fail(num.error());
  } else {
    r = fail(unexpected());
  }
  // Scalars are copied from the input rather than re-encoded, which keeps a number such as 1E+2 as
  // written.
  if (r && out) out->append(s_.data() + start, pos_ - start);
  return r;
}

Result<void> Pull::copy_string(std::string* out, bool escape_html) {
  const std::size_t start = pos_;
  // Validation comes first, because the copy that follows relies on complete escapes and a closing
  // quote. Nothing is decoded, so escapes keep their written form.
  if (auto r = string(nullptr); !r) return r;
  if (out) append_scanned_string(*out, s_.substr(start, pos_ - start), escape_html);
  return {};
}

}  // namespace morvalix::jsonread
