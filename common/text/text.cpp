/*
 * Walks UTF-8 one code point at a time and builds the other helpers on that. Conversion, counting,
 * offsets, validation, quoting and trimming step through a string by the length decode_rune
 * returns; it is at least 1, so the forward loops end on broken input too. append_utf8 goes the
 * other way, for to_utf8 and quote. The hex, HTML, join and line helpers work on plain bytes and
 * need no decoding. Nothing is kept between calls.
 */
#include "common/text/text.h"

#include <fmt/format.h>

namespace morvalix::text {

// The caller keeps i below s.size(), since the first byte is read unchecked. The lead byte picks
// the sequence's length, and whatever fits no branch falls to the last return, which uses up one
// byte so that decoding resumes at the very next. `valid` tells such a byte from a U+FFFD properly
// encoded in the text, which comes back with length 3.
Rune decode_rune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1, true};
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out as leads: they could only spell values below 0x80, which have a
  // one-byte form. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF && left >= 2 && cont(i + 1)) {
    return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2, true};
  }
  if (c >= 0xE0 && c <= 0xEF && left >= 3 && cont(i + 1) && cont(i + 2)) {
    const unsigned char c1 = b(i + 1);
    // E0 with a second byte below A0 is an overlong form of a value under 0x800; ED with one above
    // 9F would be a surrogate, D800 to DFFF.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return {0xFFFD, 1, false};
    return {static_cast<char32_t>(((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(i + 2) & 0x3F)), 3, true};
  }
  if (c >= 0xF0 && c <= 0xF4 && left >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    const unsigned char c1 = b(i + 1);
    // F0 below 90 is overlong for a value under 0x10000, and F4 above 8F lies past 0x10FFFF.
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return {0xFFFD, 1, false};
    return {static_cast<char32_t>(((c & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                                  (b(i + 3) & 0x3F)),
            4, true};
  }
  return {0xFFFD, 1, false};
}

// The value's size picks the length, then each trailing byte takes six bits, highest first:
// 0x1F600 becomes F0 9F 98 80.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u32string to_utf32(std::string_view s) {
  std::u32string out;
  // Enough for any input, as each code point takes at least one byte.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto r = decode_rune(s, i);
    out.push_back(r.cp);
    i += static_cast<std::size_t>(r.len);
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::size_t rune_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += static_cast<std::size_t>(decode_rune(s, i).len);
  return n;
}

std::size_t rune_offset(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Stops at n code points or at the end, whichever comes first, so a large n gives s.size().
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += static_cast<std::size_t>(decode_rune(s, i).len);
  return i;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Most text is ASCII: those bytes need no decoding.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = decode_rune(s, i);
    // Tests the flag, not the code point: an encoded U+FFFD is valid text.
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

namespace {
// Decides what quote leaves as it is. Besides controls it turns down characters that show as
// nothing or as a plain blank, such as the no-break space (0xA0), the soft hyphen (0xAD) and the
// zero-width ones.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  return true;
}
}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decode_rune(s, i);
    if (!r.valid) {
      // Shows the byte itself, not U+FFFD, so the reader learns what was there.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += r.len;
    // `continue` here goes on with the outer loop, so a character with a short escape skips the
    // general cases below.
    switch (r.cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(r.cp)) {
      append_utf8(out, r.cp);
    } else if (r.cp < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.cp));
    } else if (r.cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r.cp));
    }
  }
  out.push_back('"');
  return out;
}

// The result is a view into s, valid only as long as the text behind it. An invalid byte decodes
// to U+FFFD, which is no blank, so trimming stops there.
std::string_view trim_space(std::string_view s) {
  auto is_space_at_front = [&](std::size_t i, int& len) {
    Rune r = decode_rune(s, i);
    len = r.len;
    switch (r.cp) {
      case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
      default:
        return r.cp >= 0x2000 && r.cp <= 0x200A;
    }
  };
  std::size_t start = 0;
  while (start < s.size()) {
    int len = 1;
    if (!is_space_at_front(start, len)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    int len = 1;
    // The blank must reach exactly to `end`. In a space followed by a stray 0x80, k lands on the
    // space, but its length 1 falls short of the end, so the stray byte stays.
    if (!is_space_at_front(k, len) || k + len != end) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string lower_hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two digits for each byte, high half first: 0x0A gives "0a".
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

void append_html_escaped(std::string& out, std::string_view s) {
  // One pass over the input, so the "&" of an entity just written is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

std::string html_escape(std::string_view s) {
  std::string out;
  append_html_escaped(out, s);
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before each part but the first, so an empty list gives an empty text.
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  // Without this the loop would give one empty line for an empty text.
  if (s.empty()) return out;
  std::size_t start = 0;
  while (true) {
    auto nl = s.find('\n', start);
    // After a trailing '\n' start equals s.size(), where substr still works and gives the empty
    // last line.
    out.emplace_back(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace morvalix::text
