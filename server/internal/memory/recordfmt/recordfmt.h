// The memory record line: how one record reads in an agent's memory block
// ("- [kind · day · source] text"), cut to a bounded length with a pointer to
// the whole record, or narrowed to the sentence that matched the search, and
// how citation labels and remarks are written into a line. Pure functions,
// safe on any thread. Lengths count characters (code points), never bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/store/memory_types.h"

namespace morvalix::memory::recordfmt {

// The longest line, without its final line feed.
inline constexpr std::size_t MaxChars = 600;

// The word naming where a record came from: "external", "user", "terminal",
// "auto", the stated-by value, or "unknown".
std::string Source(const store::MemoryCandidate& c);
// The record's line with its final line feed.
std::string Line(const store::MemoryCandidate& c);
// The line with `label` written after its "- [", kept within MaxChars.
std::string Label(std::string_view line, std::string_view id, std::string_view label);
// The line with `remark` appended, kept within MaxChars: a line that was cut
// ends with the remark and the pointer to the whole record.
std::string Note(std::string_view line, std::string_view id, std::string_view remark);

// The continuation pointer of a record with its leading "… ".
std::string Pointer(std::string_view id);
// The day of t in UTC, YYYY-MM-DD.
std::string Day(timefmt::Time t);
// Characters (code points) of a UTF-8 text.
std::size_t Chars(std::string_view s);

// Parts of the line format exposed for their tests.
struct Range {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Range&) const = default;
};
// The sentence of `text` around the earliest match of a term, in characters;
// {0, 0} when no term matches or the sentence does not fit `limit`.
Range excerptRange(std::u32string_view text, const std::vector<std::string>& terms, std::size_t limit);
// Whether a sentence ends just before position i (a blank after . ! or ?).
bool sentenceBoundary(std::u32string_view chars, std::size_t i);

}  // namespace morvalix::memory::recordfmt
