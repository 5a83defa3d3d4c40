/*
 * Builds compact JSON by appending to one string. Every value and key passes through before_value,
 * which settles the comma from two pieces of state: a flag that a key was just written, and a
 * stack with one entry per open container. The encode functions walk a tree through the same
 * public calls that records written by hand use, so both give the same bytes. The caller must pair
 * each begin with its end and follow each key with one value.
 */
#include "common/json/json.h"

#include <charconv>
#include <cmath>

#include "common/json/plain.h"
#include "common/text/text.h"

namespace morvalix::json {

// Unescaped bytes are copied in runs: start is the first byte not yet written, and flush appends
// everything from there up to the byte that needs an escape. Each escape then moves start past
// itself.
void append_string(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  auto flush = [&](std::size_t upto) {
    if (upto > start) out.append(s.data() + start, upto - start);
  };
  for (std::size_t i = 0; i < s.size();) {
    i = skip_plain(s, i, escape_html);
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool html = escape_html && (c == '<' || c == '>' || c == '&');
      // skip_plain stops at a whole word, so the byte it stops on may be an ordinary one. Stepping
      // over it without a flush keeps it in the current run.
      if (c >= 0x20 && c != '"' && c != '\\' && !html) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    text::Rune r = text::decode_rune(s, i);
    if (!r.valid) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // These two are escaped whatever escape_html says.
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      flush(i);
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.len;
      start = i;
      continue;
    }
    i += r.len;
  }
  flush(s.size());
  out.push_back('"');
}

std::string format_float(double f) {
  char buf[64];
  const double a = std::fabs(f);
  // Fixed notation covers 1e-6 up to but not including 1e21. Zero is kept out of the first test,
  // or it would count as tiny and be written with an exponent.
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (sci) {
    // "1e-07" -> "1e-7": one exponent digit where it suffices.
    const std::size_t n = out.size();
    // In "1e-07" the zero stands second from the end and is erased. "1e-10" has a 1 there and
    // stays, and positive exponents start at 21, so they have no leading zero.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  }
  return out;
}

// For {"a":1,"b":2}: key a finds false on the stack, writes no comma and sets it true; the 1 only
// clears after_key_; key b finds true and writes the comma. At the top level the stack is empty
// and nothing is written.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!filled_.empty()) {
    if (filled_.back()) out_.push_back(',');
    filled_.back() = true;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  filled_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  // The parent's entry was already set when this container began, so dropping the top is enough
  // for the next sibling to get its comma.
  filled_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  filled_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  filled_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k, escape_html_);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s, escape_html_);
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::number(double v) {
  before_value();
  out_ += format_float(v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view encoded) {
  before_value();
  out_ += encoded;
  return *this;
}

template <class J>
void Writer::write_json(const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        write_json(it.value());
      }
      end_object();
      break;
    case nlohmann::detail::value_t::array:
      begin_array();
      for (const auto& e : v) write_json(e);
      end_array();
      break;
    case nlohmann::detail::value_t::string: string(v.template get_ref<const std::string&>()); break;
    case nlohmann::detail::value_t::boolean: boolean(v.template get<bool>()); break;
    case nlohmann::detail::value_t::number_integer: integer(v.template get<std::int64_t>()); break;
    case nlohmann::detail::value_t::number_unsigned: unsigned_integer(v.template get<std::uint64_t>()); break;
    case nlohmann::detail::value_t::number_float: number(v.template get<double>()); break;
    // Binary and discarded values have no JSON form and are written as null.
    case nlohmann::detail::value_t::binary:
    case nlohmann::detail::value_t::discarded:
    case nlohmann::detail::value_t::null: null(); break;
  }
}

Writer& Writer::value(const Value& v) {
  write_json(v);
  return *this;
}

Writer& Writer::value(const Ordered& v) {
  write_json(v);
  return *this;
}

std::string encode(const Value& v, bool escape_html) {
  Writer w(escape_html);
  w.value(v);
  return w.take();
}

std::string encode(const Ordered& v, bool escape_html) {
  Writer w(escape_html);
  w.value(v);
  return w.take();
}

}  // namespace morvalix::json
