// Small text helpers shared by every program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvalix::text {

// A double-quoted, escaped form of s, as error texts show user-given values
// ("invalid MORVALIX_INSTANCE: \"Dev\""). Printable characters stay; control
// characters and invalid UTF-8 bytes become escapes.
std::string quote(std::string_view s);

// Removes ASCII and Unicode white space from both ends.
std::string_view trim_space(std::string_view s);

bool valid_utf8(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or {0xFFFD, 1} for an invalid byte.
struct Rune {
  char32_t cp;
  int len;
  bool valid;
};
Rune decode_rune(std::string_view s, std::size_t i);
void append_utf8(std::string& out, char32_t cp);
// The code points of s (an invalid byte becomes U+FFFD), and back.
std::u32string to_utf32(std::string_view s);
std::string to_utf8(std::u32string_view s);
// How many code points s holds (an invalid byte counts as one).
std::size_t rune_count(std::string_view s);
// The byte offset where the n-th code point of s starts; s.size() past its end.
std::size_t rune_offset(std::string_view s, std::size_t n);

std::string lower_hex(const unsigned char* data, std::size_t n);

// s as HTML text or as a quoted attribute's value, appended to out: "&",
// "<", ">", '"' and "'" become "&amp;", "&lt;", "&gt;", "&#34;" and "&#39;".
void append_html_escaped(std::string& out, std::string_view s);
std::string html_escape(std::string_view s);

// The parts with sep between each two.
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// The lines of s, split at each '\n' (a trailing one gives an empty last
// line); none for an empty text.
std::vector<std::string> split_lines(std::string_view s);

}  // namespace morvalix::text
