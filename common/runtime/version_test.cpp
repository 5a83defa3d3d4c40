/*
 * Covers the three ways a Version is made or moved: from the process, to JSON text, and back from
 * text. The first test changes MORVALIX_MANAGED for the whole process and leaves it unset at the
 * end, whatever it was before.
 */
#include "common/runtime/version.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace morvalix::runtime {
namespace {

TEST(Version, ManagedOnlyForExactOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool managed;
  };
  const Case cases[] = {{"1", true}, {nullptr, false}, {"true", false}, {"yes", false}, {"01", false}, {"1 ", false}, {"", false}};
  for (const auto& c : cases) {
    // The null row stands for an unset variable, which is kept apart from the row with an empty
    // value.
    if (c.value) {
      ::setenv("MORVALIX_MANAGED", c.value, 1);
    } else {
      ::unsetenv("MORVALIX_MANAGED");
    }
    Version v = Version::current();
    EXPECT_EQ(v.managed, c.managed) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(v.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(v.version.empty());
  }
  ::unsetenv("MORVALIX_MANAGED");
}

TEST(Version, JsonRoundTrip) {
  Version v{"1.2.3", "0123456789ab", 42, true};
  EXPECT_EQ(to_json(v), R"({"version":"1.2.3","commit":"0123456789ab","pid":42,"managed":true})");
  auto back = read_version(to_json(v));
  ASSERT_TRUE(back) << back.error().message();
  // Compares all four members, with pid and managed set to values other than their defaults, so a
  // member lost on the way would show.
  EXPECT_EQ(*back, v);
}

TEST(Version, ReadDefaultsAndRefusals) {
  struct Case {
    const char* text;
    bool ok;
    // Compared only when ok is true; refused rows leave it at the defaults.
    Version want;
  };
  // An optional member may be absent, but when present it must have the right type and range: a
  // pid of -1 or a managed of "yes" refuses the text and does not fall back to the default.
  const Case cases[] = {
      {R"({"version":"1","commit":"c"})", true, {"1", "c", 0, false}},
      {R"({"version":"1","commit":"c","extra":[1],"pid":7})", true, {"1", "c", 7, false}},
      {R"({"version":"1"})", false, {}},
      {R"({"commit":"c"})", false, {}},
      {R"({"version":1,"commit":"c"})", false, {}},
      {R"({"version":"1","commit":"c","pid":-1})", false, {}},
      {R"({"version":"1","commit":"c","managed":"yes"})", false, {}},
      {R"([])", false, {}},
      {R"({"version":"1","commit":"c"} x)", false, {}},
  };
  for (const auto& c : cases) {
    auto got = read_version(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace morvalix::runtime
