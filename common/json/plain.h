// The word-at-a-time test shared by the JSON string writer and readers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace morvalix::json {

namespace detail {
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any byte of the word equals b.
constexpr bool has_byte(std::uint64_t word, unsigned char b) {
  const std::uint64_t x = word ^ (kOnes * b);
  return ((x - kOnes) & ~x & kHighs) != 0;
}
}  // namespace detail

// Whether the eight bytes at p are all printable ASCII that a JSON string
// holds as they are: no quote, backslash, control byte or byte of a UTF-8
// sequence (nor, with escape_html, "<", ">" or "&"). Most of what goes
// through (ids, times, streamed text) is such bytes, so writers and readers
// step over them a word at a time. A byte that only looks special (the
// borrow test can flag a byte next to a real one) just sends the word to the
// byte-by-byte path.
inline bool plain_word(const char* p, bool escape_html) {
  using detail::has_byte;
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if ((word & detail::kHighs) != 0) return false;
  if (((word - detail::kOnes * 0x20) & ~word & detail::kHighs) != 0) return false;
  if (has_byte(word, '"') || has_byte(word, '\\')) return false;
  return !escape_html || !(has_byte(word, '<') || has_byte(word, '>') || has_byte(word, '&'));
}

// The first index at or after i that plain words cannot pass over, for
// text whose end is known. The few bytes after the last whole word are
// tested with the word that ends the text, which overlaps bytes already
// passed.
inline std::size_t skip_plain(std::string_view s, std::size_t i, bool escape_html) {
  constexpr std::size_t kWord = sizeof(std::uint64_t);
  while (i + kWord <= s.size() && plain_word(s.data() + i, escape_html)) i += kWord;
  if (i < s.size() && i + kWord > s.size() && s.size() >= kWord &&
      plain_word(s.data() + s.size() - kWord, escape_html)) {
    return s.size();
  }
  return i;
}

}  // namespace morvalix::json
