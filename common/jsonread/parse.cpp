#include "common/jsonread/parse.h"
#include "common/jsonread/strict.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <unordered_set>

#include "common/json/plain.h"
#include "common/text/text.h"

namespace morvalix::jsonread {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass over JSON text. The same scanner validates, builds values and
// copies compact text, so the three agree on what JSON is.
class Scanner {
 public:
  Scanner(std::string_view s, int max_depth, bool strict_text = false)
      : s_(s), max_depth_(max_depth), strict_text_(strict_text) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= s_.size(); }

  void skip_ws() {
    while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
  }

  Error error(std::string_view what) const {
    return Error(fmt::format("{} at offset {}", what, pos_)).also(ErrSyntax);
  }

  Error unexpected() const {
    if (at_end()) return Error("unexpected end of JSON input").also(ErrSyntax);
    return error(fmt::format("invalid character {}", text::quote(s_.substr(pos_, 1))));
  }

  // Scans a string starting at the opening quote. decoded (when given)
  // receives the string's value.
  Result<void> string(std::string* decoded) {
    ++pos_;  // opening quote
    std::size_t run = pos_;
    auto flush = [&] {
      if (decoded && pos_ > run) decoded->append(s_.data() + run, pos_ - run);
    };
    while (true) {
      if (pos_ + sizeof(std::uint64_t) <= s_.size() && json::plain_word(s_.data() + pos_, false)) {
        pos_ += sizeof(std::uint64_t);
        continue;
      }
      if (at_end()) return fail(Error("unexpected end of JSON input in string").also(ErrSyntax));
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        flush();
        ++pos_;
        return {};
      }
      if (c < 0x20) return fail(error("control character in string"));
      if (c == '\\') {
        flush();
        auto r = escape(decoded);
        if (!r) return r;
        run = pos_;
        continue;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      text::Rune r = text::decode_rune(s_, pos_);
      if (!r.valid) {
        if (strict_text_) return fail(error("invalid UTF-8 in string"));
        flush();
        if (decoded) *decoded += "\xEF\xBF\xBD";
        ++pos_;
        run = pos_;
        continue;
      }
      pos_ += static_cast<std::size_t>(r.len);
    }
  }

  // Scans a number; integer tells whether it has neither fraction nor exponent.
  Result<std::string_view> number(bool& integer) {
    const std::size_t start = pos_;
    integer = true;
    if (s_[pos_] == '-') ++pos_;
    if (at_end()) return fail(Error("unexpected end of JSON input in number").also(ErrSyntax));
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return fail(unexpected());
    }
    if (!at_end() && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (!digits()) return fail(unexpected());
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return fail(unexpected());
    }
    return s_.substr(start, pos_ - start);
  }

  Result<void> literal(std::string_view word) {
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

  Result<void> enter() {
    if (++depth_ > max_depth_) return fail(error("exceeded max depth"));
    return {};
  }
  void leave() { --depth_; }

  // Builds a value.
  Result<void> value(json::Ordered& out, Duplicates dup) {
    skip_ws();
    if (at_end()) return fail(unexpected());
    switch (s_[pos_]) {
      case '{': return object(out, dup);
      case '[': return array(out, dup);
      case '"': {
        std::string v;
        auto r = string(&v);
        if (!r) return r;
        out = std::move(v);
        return {};
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default: {
        if (s_[pos_] != '-' && (s_[pos_] < '0' || s_[pos_] > '9')) return fail(unexpected());
        bool integer = false;
        auto num = number(integer);
        if (!num) return fail(num.error());
        out = number_value(*num, integer);
        if (out.is_number_float() && std::isinf(out.get<double>())) return fail(error("number out of range"));
        return {};
      }
    }
  }

  // Copies a value without white space (and validates it).
  Result<void> copy(std::string* out, bool escape_html) {
    skip_ws();
    if (at_end()) return fail(unexpected());
    const char c = s_[pos_];
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      if (auto r = enter(); !r) return r;
      if (out) out->push_back(c);
      ++pos_;
      skip_ws();
      if (!at_end() && s_[pos_] == close) {
        ++pos_;
        if (out) out->push_back(close);
        leave();
        return {};
      }
      while (true) {
        if (c == '{') {
          skip_ws();
          if (at_end() || s_[pos_] != '"') return fail(unexpected());
          if (auto r = copy_string(out, escape_html); !r) return r;
          skip_ws();
          if (at_end() || s_[pos_] != ':') return fail(unexpected());
          ++pos_;
          if (out) out->push_back(':');
        }
        if (auto r = copy(out, escape_html); !r) return r;
        skip_ws();
        if (at_end()) return fail(unexpected());
        if (s_[pos_] == ',') {
          ++pos_;
          if (out) out->push_back(',');
          continue;
        }
        if (s_[pos_] == close) {
          ++pos_;
          if (out) out->push_back(close);
          leave();
          return {};
        }
        return fail(unexpected());
      }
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
      bool integer = false;
      auto num = number(integer);
      if (!num) r = fail(num.error());
    } else {
      r = fail(unexpected());
    }
    if (r && out) out->append(s_.data() + start, pos_ - start);
    return r;
  }

  // Walks the elements of a top-level array, keeping each one's text.
  Result<void> elements(std::vector<std::string_view>& out) {
    skip_ws();
    if (at_end() || s_[pos_] != '[') return fail(Error("json value is not an array").also(ErrSyntax));
    if (auto r = enter(); !r) return r;
    ++pos_;
    skip_ws();
    if (!at_end() && s_[pos_] == ']') {
      ++pos_;
      leave();
      return {};
    }
    while (true) {
      skip_ws();
      const std::size_t start = pos_;
      if (auto r = copy(nullptr, false); !r) return r;
      out.push_back(s_.substr(start, pos_ - start));
      skip_ws();
      if (at_end()) return fail(unexpected());
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        leave();
        return {};
      }
      return fail(unexpected());
    }
  }

  // Walks the members of a top-level object, keeping each value's text.
  Result<void> members(std::vector<RawMember>& out) {
    skip_ws();
    if (at_end() || s_[pos_] != '{') return fail(Error("json value is not an object").also(ErrSyntax));
    if (auto r = enter(); !r) return r;
    ++pos_;
    skip_ws();
    if (!at_end() && s_[pos_] == '}') {
      ++pos_;
      leave();
      return {};
    }
    while (true) {
      skip_ws();
      if (at_end() || s_[pos_] != '"') return fail(unexpected());
      std::string key;
      if (auto r = string(&key); !r) return r;
      skip_ws();
      if (at_end() || s_[pos_] != ':') return fail(unexpected());
      ++pos_;
      skip_ws();
      const std::size_t start = pos_;
      if (auto r = copy(nullptr, false); !r) return r;
      out.push_back({std::move(key), s_.substr(start, pos_ - start)});
      skip_ws();
      if (at_end()) return fail(unexpected());
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        leave();
        return {};
      }
      return fail(unexpected());
    }
  }

 private:
  bool digits() {
    const std::size_t start = pos_;
    while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  Result<void> escape(std::string* decoded) {
    ++pos_;  // backslash
    if (at_end()) return fail(Error("unexpected end of JSON input in string").also(ErrSyntax));
    const char e = s_[pos_];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return fail(error("invalid escape in string"));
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
      // A high surrogate makes a pair only with a following \u low surrogate;
      // alone it reads as U+FFFD and the next escape stands on its own.
      if (s_.substr(pos_, 2) == "\\u") {
        const std::size_t save = pos_;
        pos_ += 2;
        auto lo = hex4();
        if (!lo) return fail(lo.error());
        if (*lo >= 0xDC00 && *lo < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (*lo - 0xDC00);
        } else {
          r = 0xFFFD;
          pos_ = save;
        }
      } else {
        r = 0xFFFD;
      }
      if (r == 0xFFFD && strict_text_) return fail(error("lone surrogate in string"));
    } else if (r >= 0xDC00 && r < 0xE000) {
      if (strict_text_) return fail(error("lone surrogate in string"));
      r = 0xFFFD;
    } else if (r == 0 && strict_text_) {
      return fail(error("NUL in string"));
    }
    if (decoded) text::append_utf8(*decoded, r);
    return {};
  }

  Result<char32_t> hex4() {
    if (pos_ + 4 > s_.size()) return fail(Error("unexpected end of JSON input in string").also(ErrSyntax));
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(s_[pos_]);
      if (d < 0) return fail(error("invalid \\u escape in string"));
      v = (v << 4) | static_cast<char32_t>(d);
      ++pos_;
    }
    return v;
  }

  Result<void> copy_string(std::string* out, bool escape_html) {
    const std::size_t start = pos_;
    if (auto r = string(nullptr); !r) return r;
    if (out) append_scanned_string(*out, s_.substr(start, pos_ - start), escape_html);
    return {};
  }

  static json::Ordered number_value(std::string_view t, bool integer) {
    // Callers check for an infinite result (a number beyond the double range).
    const char* b = t.data();
    const char* e = t.data() + t.size();
    if (integer) {
      if (t.front() == '-') {
        std::int64_t v = 0;
        auto res = std::from_chars(b, e, v);
        if (res.ec == std::errc() && res.ptr == e) return json::Ordered(v);
      } else {
        std::uint64_t v = 0;
        auto res = std::from_chars(b, e, v);
        if (res.ec == std::errc() && res.ptr == e) return json::Ordered(v);
      }
    }
    double d = 0;
    auto res = std::from_chars(b, e, d);
    if (res.ec == std::errc::result_out_of_range) {
      // Underflow reads as the nearest double (zero or a subnormal), as other
      // readers do; overflow has no double and is refused by the caller.
      d = std::strtod(std::string(t).c_str(), nullptr);
    }
    return json::Ordered(d);
  }

  Result<void> object(json::Ordered& out, Duplicates dup) {
    if (auto r = enter(); !r) return r;
    ++pos_;
    out = json::Ordered::object();
    skip_ws();
    if (!at_end() && s_[pos_] == '}') {
      ++pos_;
      leave();
      return {};
    }
    // Small objects look keys up linearly; large ones through a set so a
    // hostile object with many keys stays linear.
    std::unordered_set<std::string> seen;
    while (true) {
      skip_ws();
      if (at_end() || s_[pos_] != '"') return fail(unexpected());
      const std::size_t key_pos = pos_;
      std::string key;
      if (auto r = string(&key); !r) return r;
      skip_ws();
      if (at_end() || s_[pos_] != ':') return fail(unexpected());
      ++pos_;
      json::Ordered v;
      if (auto r = value(v, dup); !r) return r;
      bool repeated;
      if (out.size() < 16) {
        repeated = out.contains(key);
      } else {
        if (seen.empty()) {
          for (auto it = out.begin(); it != out.end(); ++it) seen.insert(it.key());
        }
        repeated = !seen.insert(key).second;
      }
      if (repeated && dup == Duplicates::refuse) {
        return fail(Error(fmt::format("duplicate key {} at offset {}", text::quote(key), key_pos)).also(ErrSyntax));
      }
      if (repeated) {
        out[key] = std::move(v);
      } else {
        // Known to be new: appended without the ordered map's own search for
        // the key, which would make a large object quadratic.
        out.get_ref<json::Ordered::object_t&>().emplace_back(std::move(key), std::move(v));
      }
      skip_ws();
      if (at_end()) return fail(unexpected());
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        leave();
        return {};
      }
      return fail(unexpected());
    }
  }

  Result<void> array(json::Ordered& out, Duplicates dup) {
    if (auto r = enter(); !r) return r;
    ++pos_;
    out = json::Ordered::array();
    skip_ws();
    if (!at_end() && s_[pos_] == ']') {
      ++pos_;
      leave();
      return {};
    }
    while (true) {
      json::Ordered v;
      if (auto r = value(v, dup); !r) return r;
      out.push_back(std::move(v));
      skip_ws();
      if (at_end()) return fail(unexpected());
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        leave();
        return {};
      }
      return fail(unexpected());
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  int max_depth_;
  bool strict_text_;
};

Result<void> expect_end(Scanner& sc) {
  sc.skip_ws();
  if (!sc.at_end()) return fail(sc.error("invalid character after top-level value"));
  return {};
}

}  // namespace

Result<json::Ordered> parse(std::string_view text, ParseOptions opts) {
  Scanner sc(text, opts.max_depth);
  json::Ordered out;
  if (auto r = sc.value(out, opts.duplicates); !r) return fail(r.error());
  if (auto r = expect_end(sc); !r) return fail(r.error());
  return out;
}

Result<Prefix> parse_prefix(std::string_view text, ParseOptions opts) {
  Scanner sc(text, opts.max_depth);
  Prefix out;
  if (auto r = sc.value(out.value, opts.duplicates); !r) return fail(r.error());
  out.consumed = sc.pos();
  return out;
}

bool nesting_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped byte cannot end the string
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return true;  // a string was the whole value
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // The value ends here; what follows is not its business.
        if (--depth <= 0) return true;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case ',':
      case ':':
        break;
      default:
        // A scalar at the top ends the value without any nesting.
        if (depth == 0) return true;
        break;
    }
  }
  return true;
}

bool valid(std::string_view text, int max_depth) {
  Scanner sc(text, max_depth);
  return sc.copy(nullptr, false) && expect_end(sc);
}

Result<void> check_text(std::string_view text, int max_depth) {
  Scanner sc(text, max_depth, true);
  if (auto r = sc.copy(nullptr, false); !r) return fail(r.error());
  return {};
}

Result<void> append_compact(std::string& out, std::string_view raw, bool escape_html) {
  Scanner sc(raw, kDefaultMaxDepth);
  const std::size_t mark = out.size();
  auto r = sc.copy(&out, escape_html);
  if (r) r = expect_end(sc);
  if (!r) {
    out.resize(mark);
    return fail(r.error());
  }
  return {};
}

void append_scanned_string(std::string& out, std::string_view body, bool escape_html) {
  std::size_t run = 0;
  auto flush = [&](std::size_t upto) {
    if (upto > run) out.append(body.data() + run, upto - run);
  };
  for (std::size_t i = 0; i < body.size();) {
    i = json::skip_plain(body, i, escape_html);
    if (i == body.size()) break;
    const unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '\\') {
      i += 2;  // an escape stays as written; its second byte is never a quote end
      continue;
    }
    if (c < 0x80) {
      if (escape_html && (c == '<' || c == '>' || c == '&')) {
        flush(i);
        out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
        run = ++i;
        continue;
      }
      ++i;
      continue;
    }
    text::Rune r = text::decode_rune(body, i);
    if (!r.valid) {
      flush(i);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    if (escape_html && (r.cp == 0x2028 || r.cp == 0x2029)) {
      flush(i);
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += static_cast<std::size_t>(r.len);
      run = i;
      continue;
    }
    i += static_cast<std::size_t>(r.len);
  }
  flush(body.size());
}

Result<std::string> compact(std::string_view raw, bool escape_html) {
  std::string out;
  out.reserve(raw.size());
  if (auto r = append_compact(out, raw, escape_html); !r) return fail(r.error());
  return out;
}

Result<std::vector<RawMember>> object_members(std::string_view text, int max_depth) {
  Scanner sc(text, max_depth);
  std::vector<RawMember> out;
  if (auto r = sc.members(out); !r) return fail(r.error());
  if (auto r = expect_end(sc); !r) return fail(r.error());
  return out;
}

Result<std::vector<std::string_view>> array_elements(std::string_view text, int max_depth) {
  Scanner sc(text, max_depth);
  std::vector<std::string_view> out;
  if (auto r = sc.elements(out); !r) return fail(r.error());
  if (auto r = expect_end(sc); !r) return fail(r.error());
  return out;
}

}  // namespace morvalix::jsonread
