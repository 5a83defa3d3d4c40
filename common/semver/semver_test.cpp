/*
 * Holds parse to the strict text form and the comparison operators to the precedence order. Most
 * comparisons go through must, which turns literal text into a Version, so a fault in parse can
 * also show up in the precedence test.
 */
#include "common/semver/semver.h"

#include <gtest/gtest.h>

namespace morvalix::semver {
namespace {

// A text that does not parse records a failure and yields 0.0.0, so the calling test carries on
// with a value it can read.
Version must(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Version{};
}

TEST(Semver, ParsesTheStrictFormOnly) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"1.2.3", true},
      {"0.0.0", true},
      {"1.2.0-rc.1", true},
      {"1.2.0+5", true},
      {"1.0.0-alpha-1.x-y+build.007", true},
      {"18446744073709551615.0.0", true},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.03", false},
      {"v1.2.3", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"1.2.3-", false},
      {"1.2.3-01", false},
      {"1.2.3-rc..1", false},
      {"1.2.3+", false},
      {"1.2.3+a_b", false},
      {"1.2.3-é", false},
      {"18446744073709551616.0.0", false},
      {"", false},
      {"1..3", false},
  };
  // The whole text is printed on a mismatch, which is what tells the rows apart.
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.ok) << c.text;

  // The first dash opens the pre-release and the second stays inside "alpha-1". Build identifiers
  // may keep leading zeros, so "007" must survive the round trip.
  const auto v = must("1.0.0-alpha-1.x-y+build.007");
  EXPECT_EQ(v.pre, (std::vector<std::string>{"alpha-1", "x-y"}));
  EXPECT_EQ(v.build, (std::vector<std::string>{"build", "007"}));
  EXPECT_EQ(to_string(v), "1.0.0-alpha-1.x-y+build.007");
  EXPECT_TRUE(parse("1.2").error().is(ErrInvalid));
}

TEST(Semver, PrecedenceFollowsTheStandard) {
  // Each lower than the next.
  const char* ladder[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                          "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                          "1.0.1",            "1.1.9",         "1.2.0-rc.1",       "1.2.0",
                          "1.3.0",            "2.0.0",         "10.0.0"};
  // Checks each neighbouring pair in both directions. The ladder holds beta.2 before beta.11,
  // which text order would reverse, and 2.0.0 before 10.0.0 for the same reason.
  for (std::size_t i = 0; i + 1 < std::size(ladder); ++i) {
    EXPECT_LT(must(ladder[i]), must(ladder[i + 1])) << ladder[i] << " < " << ladder[i + 1];
    EXPECT_GT(must(ladder[i + 1]), must(ladder[i])) << ladder[i + 1] << " > " << ladder[i];
  }
  // Build metadata does not count.
  EXPECT_EQ(must("1.2.0+5"), must("1.2.0"));
  // Equality follows precedence, so these match although their build lists differ.
  EXPECT_EQ(must("1.2.0+5"), must("1.2.0+6"));
  EXPECT_EQ(must("1.2.0-rc.1+a"), must("1.2.0-rc.1"));
  // Alphanumeric identifiers compare as ASCII: upper case first.
  EXPECT_LT(must("1.0.0-Beta"), must("1.0.0-alpha"));
}

}  // namespace
}  // namespace morvalix::semver
