// File paths and globs in memory texts: finding the ones a text mentions and
// deciding whether two of them can name a common file. The patterns are
// compiled once on first use and read-only afterwards; every function may
// run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvalix::memory::pathmatch {

// The paths and globs the text mentions, each once, in order of first
// mention. Line-number tails (":12") and sentence punctuation are dropped; a
// folder followed by "..." becomes "folder/**".
std::vector<std::string> Extract(std::string_view text);

// Whether a and b can name a common file. A bare name or glob as a (no "/")
// matches a file of that name in any folder of b; the rule is not symmetric.
bool Intersects(std::string_view a, std::string_view b);

// Whether a glob-matches one path element: "*" any run of characters other
// than "/", "?" one such character, bracket classes with ranges and a leading
// "^", backslash escapes. A malformed pattern matches nothing.
bool MatchElement(std::string_view pattern, std::string_view name);

}  // namespace morvalix::memory::pathmatch
