// Semantic versions (SemVer 2.0.0): the strict text form and precedence.
// Precedence compares major, minor and patch numerically, ranks a version
// with a pre-release below the same version without one, compares
// pre-release identifiers one by one (numeric ones numerically and below
// alphanumeric ones, which compare as ASCII text; a shorter list of equal
// identifiers ranks lower) and ignores build metadata. Pure functions.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"

namespace morvalix::semver {

// A text that is not a semantic version.
inline constexpr Sentinel ErrInvalid{"invalid semantic version"};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // after "+"; no part in precedence

  // Precedence, not identity: 1.0.0+1 and 1.0.0+2 are equivalent.
  std::weak_ordering operator<=>(const Version& o) const;
  bool operator==(const Version& o) const { return (*this <=> o) == 0; }
};

// The whole text must be one version: no "v" prefix, no white space, no
// leading zero in a number or a numeric pre-release identifier, no empty
// identifier, numbers within 64 bits.
Result<Version> parse(std::string_view text);

std::string to_string(const Version& v);

}  // namespace morvalix::semver
