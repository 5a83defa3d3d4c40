// Search terms of a text: its content words (stop words, numbers and short
// words dropped) in their shortest stem form, and whether a text is grounded
// in the quote it claims to rest on. The memory search queries apply the same
// stop list and short words inside SQL. Pure functions, safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvalix::store::memorystore::searchterms {

// Technical words kept although shorter than kMinWordChars.
inline constexpr std::array<std::string_view, 14> kShortWords = {
    "go", "ui", "db", "ci", "cd", "qa", "js", "ts", "pr", "ai", "ux", "os", "vm", "k8s"};
inline constexpr std::size_t kMinWordChars = 3;
// A quote with fewer terms proves nothing.
inline constexpr std::size_t kMinQuoteTerms = 2;
// At least kGroundedShare of kGroundedOf of the text's terms must be in the quote.
inline constexpr std::size_t kGroundedShare = 4;
inline constexpr std::size_t kGroundedOf = 5;

// The stop words, Turkish then English, as written.
extern const std::string_view kStopWords;

// The text's content terms, sorted in byte order, without repeats.
std::vector<std::string> ContentTerms(std::string_view text);

// Whether at least four fifths of the text's terms occur among the quote's;
// never for a text without terms or a quote of fewer than two.
bool Grounded(std::string_view text, std::string_view quote);

}  // namespace morvalix::store::memorystore::searchterms
