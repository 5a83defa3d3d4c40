// Search keys and subjects that a model proposes for a memory record, cleaned
// before they are stored. One bad key refuses the whole set, so a record is
// either found under a complete set of keys or under none. Pure functions,
// safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvalix::memory::keys {

// A record is given between kMinKeys and kMaxKeys keys and keeps at least
// kMinKeys distinct ones.
inline constexpr std::size_t kMinKeys = 5;
inline constexpr std::size_t kMaxKeys = 12;
// Longest key and longest subject, in characters.
inline constexpr std::size_t kMaxKeyChars = 120;
inline constexpr std::size_t kMaxSubjectChars = 120;

struct Cleaned {
  std::string Keys;  // the kept keys, one per line; empty when refused
  std::string Subject;
};

// The keys trimmed, without repeats (compared in their normalised form) and
// joined with line feeds, and the subject cleaned as Subject does.
Cleaned Clean(const std::vector<std::string>& keys, std::string_view subject);

// The subject's "/"-separated parts with white space collapsed, lower-cased,
// sorted and without repeats, joined with " / "; empty when it is unusable.
std::string Subject(std::string_view subject);

}  // namespace morvalix::memory::keys
