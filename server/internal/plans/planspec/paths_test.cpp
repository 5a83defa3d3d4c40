/*
 * Checks the path rules for scopes, from the bottom up: cleaning a path, matching one pattern
 * against one name, deciding whether one scope entry covers another, and finding the first overlap
 * between two lists. Each later function builds on the earlier ones, as overlapping calls covers,
 * which cleans both sides and may call matchPattern. A failure in an early test can therefore
 * cause failures in the later ones. No case touches the file system.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/internal/plans/planspec/planspec.h"

namespace morvalix::plans::planspec {
namespace {

// Cleaning works on the text alone. In "a/../../b" the first ".." removes a, the second has
// nothing left to remove and is kept, giving "../b". In a rooted path such as "/../a" it is
// dropped instead.
TEST(PlanPathClean, Lexical) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", "."},           {".", "."},         {"./", "."},           {"a", "a"},
      {"a/", "a"},         {"a//b", "a/b"},    {"./a/./b", "a/b"},    {"a/../b", "b"},
      {"a/..", "."},       {"..", ".."},       {"../a", "../a"},      {"a/../../b", "../b"},
      {"../../a", "../../a"}, {"/", "/"},      {"/../a", "/a"},       {"/a/b/", "/a/b"},
      {"src/**/", "src/**"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  }
}

TEST(PlanPattern, SlashPathPatterns) {
  struct Case {
    std::string pattern, name;
    bool want;
  };
  // The pattern must take up the whole name: "*x*y*z" matches "axbyxz" but not with a q added. For
  // "x[" against "y" no position is left after the x, so the answer is false before the bracket is
  // read.
  const std::vector<Case> cases = {
      {"src/*.cpp", "src/a.cpp", true},
      {"src/*.cpp", "src/sub/a.cpp", false},  // "*" stops at "/"
      {"src/*", "src/", true},
      {"*", "", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c", "aéc", true},  // one character, not one byte
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[\\]]", "]", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"*.go", "main.go", true},
      {"**", "a/b", false},  // no recursion here: "**" is two stars
      {"[", "[", false},     // malformed patterns match nothing
      {"[]", "]", false},
      {"[z-a]", "m", false},
      {"[a-", "a", false},
      {"ab\\", "ab", false},
      {"*x*y*z", "axbyxz", true},
      {"*x*y*z", "axbyxzq", false},
      {"a/*/c", "a/b/c", true},
      {"a/*/c", "a/b/d/c", false},
      {"a*", "a/b", false},
      {"?", "é", true},  // one rune, two bytes
      {"[à-ü]x", "éx", true},
      {"src/[a-c]*.[ch]pp", "src/b_io.cpp", true},
      {"src/[a-c]*.[ch]pp", "src/d_io.cpp", false},
      {"***.md", "notes.md", true},
      {"x[", "y", false},  // no match and malformed: nothing either way
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchPattern(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
  }
}

// A lead's answer may carry huge scope entries: matching them stays correct
// and bounded by the name, whatever the pattern's length.
TEST(PlanScopeMatch, HugePatterns) {
  // 308 characters: 4 for the folder, 300 for the a's and 4 for the ending.
  const std::string name = "src/" + std::string(300, 'a') + ".cpp";
  // About a million stars, which the matcher reads as a single one.
  const std::string stars(1 << 20, '*');
  EXPECT_TRUE(matchPattern("src/" + stars + ".cpp", name));
  EXPECT_FALSE(matchPattern("lib/" + stars + ".cpp", name));
  // About four million letters, but the name has only 300 a's, so matching ends at the 301st.
  std::string long_literal = "src/" + std::string(4 << 20, 'a');
  EXPECT_FALSE(matchPattern(long_literal, name));
  std::string classes;
  // The first three classes match "src" and the fourth fails on the slash, so the remaining ones
  // are not read.
  for (int i = 0; i < 20000; ++i) classes += "[a-z]";
  EXPECT_FALSE(matchPattern(classes, name));
  EXPECT_TRUE(matchPattern("src/" + std::string(300, '?') + ".cpp", name));
  EXPECT_FALSE(covers("src/" + stars + "x", name));
}

// Covering has a direction: src covers src/a.cpp and not the reverse. A shared prefix is not
// enough, since the next character must be a slash: "srcx/a.cpp" has an x there.
TEST(PlanScopeCovers, ScopeEntries) {
  struct Case {
    std::string p, q;
    bool want;
  };
  const std::vector<Case> cases = {
      {"src", "src", true},
      {"src/", "./src", true},
      {"src", "src/a.cpp", true},
      {"src", "srcx/a.cpp", false},
      {"src/a.cpp", "src", false},
      {"**", "anything/at/all", true},
      {".", "x", true},
      {"./", "x/y", true},
      {"src/**", "src", true},
      {"src/**", "src/a/b.cpp", true},
      {"src/**", "src/*.cpp", true},  // a folder entry includes any pattern below it
      {"src/**", "srcx", false},
      {"src/**", "lib/a", false},
      {"src/*.cpp", "src/a.cpp", true},
      {"src/*.cpp", "src/a.h", false},
      {"src/*.cpp", "src/a*.cpp", false},  // two patterns never cover each other
      {"src/[ab].cpp", "src/b.cpp", true},
      {"src/a.cpp", "src/*.cpp", false},
      {"src/a//b", "src/a/b/c", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(covers(c.p, c.q), c.want) << c.p << " covers " << c.q;
  }
}

TEST(PlanScopeOverlap, FirstPairInEitherDirection) {
  struct Case {
    std::vector<std::string> a, b;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {{"docs/**", "src/**"}, {"lib", "src/a.cpp", "src"}, std::make_pair("src/**", "src/a.cpp")},
      {{"src/a.cpp"}, {"src"}, std::make_pair("src/a.cpp", "src")},
      {{"src/*.cpp"}, {"src/*_test.cpp"}, std::nullopt},
      {{}, {"**"}, std::nullopt},
      {{"x"}, {"."}, std::make_pair("x", ".")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlapping(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace morvalix::plans::planspec
