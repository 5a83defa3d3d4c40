/*
 * Checks the argument reading of the agents' commands without any real guest. The first test runs
 * read_agent_bounds over a table of JSON shapes, the second runs both rows straight from the
 * vector, on the test's own thread, with an empty registry.
 */
#include "apps/desktop/src/commands/native_agent.h"

#include <gtest/gtest.h>

namespace morvalix::desktop::commands {
namespace {

using nlohmann::json;
using native_browser::place::Bounds;

TEST(NativeAgentArgs, BoundsReadAsAnObjectAnArrayOrNone) {
  struct Case {
    const char* name;
    json args;
    // Three outcomes fit in here: std::nullopt means the call is refused, a filled outer with an
    // empty inner means it is accepted without bounds, and a filled inner gives the four numbers
    // expected.
    std::optional<std::optional<Bounds>> want;  // none: refused as an argument
  };
  const Bounds b{1, 2.5, 3, 4};
  const std::vector<Case> cases = {
      {"object", {{"bounds", {{"x", 1}, {"y", 2.5}, {"width", 3}, {"height", 4}}}}, std::optional<Bounds>(b)},
      {"extra keys", {{"bounds", {{"x", 1}, {"y", 2.5}, {"width", 3}, {"height", 4}, {"z", "?"}}}},
       std::optional<Bounds>(b)},
      {"array", {{"bounds", {1, 2.5, 3, 4}}}, std::optional<Bounds>(b)},
      // Out of range is the command's to refuse, not the reader's.
      {"any numbers", {{"bounds", {0, 0, 0, -5}}}, std::optional<Bounds>(Bounds{0, 0, 0, -5})},
      {"missing", json::object(), std::optional<Bounds>()},
      {"null", {{"bounds", nullptr}}, std::optional<Bounds>()},
      {"a member missing", {{"bounds", {{"x", 1}, {"y", 2}, {"width", 3}}}}, std::nullopt},
      {"a string member", {{"bounds", {{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}}}, std::nullopt},
      {"three numbers", {{"bounds", {1, 2, 3}}}, std::nullopt},
      {"a string", {{"bounds", "0,0,1,1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_agent_bounds(Args("native_agent_place", c.args));
    if (!c.want) {
      ASSERT_FALSE(got) << c.name;
      // Only the start of the message is compared, so its wording can change as long as it still
      // reads as an argument error.
      EXPECT_TRUE(got.error().message().starts_with("invalid args")) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // Presence is compared before the values, since reading the inner optional is allowed only
    // when both sides hold one.
    ASSERT_EQ(got->has_value(), c.want->has_value()) << c.name;
    if (*got) {
      EXPECT_EQ(std::tuple((*got)->x, (*got)->y, (*got)->width, (*got)->height),
                std::tuple((*c.want)->x, (*c.want)->y, (*c.want)->width, (*c.want)->height))
          << c.name;
    }
  }
}

TEST(NativeAgentArgs, TheRowsRefuseAMissingIdBeforeTheyLookAnythingUp) {
  auto rows = native_agent_rows(native_browser::Registry(), std::make_shared<native_browser::place::Window>());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "native_agent_place");
  EXPECT_EQ(rows[0].mode, Mode::blocking);
  EXPECT_EQ(rows[1].name, "native_agent_still");
  EXPECT_EQ(rows[1].mode, Mode::pool);
  for (const auto& row : rows) {
    // The id is once missing and once a number; neither may be taken as text.
    for (const json& args : {json::object(), json{{"id", 5}}}) {
      auto r = row.run(Args(row.name, args));
      ASSERT_FALSE(r) << row.name;
      EXPECT_TRUE(r.error().message().starts_with("invalid args")) << row.name << ": " << r.error().message();
    }
    // A well-formed id passes the argument check and reaches the lookup, which finds nothing in
    // the empty registry. With no "bounds" in the call, the placing row gets past that step too.
    auto unknown = row.run(Args(row.name, {{"id", "ng_none"}}));
    ASSERT_FALSE(unknown) << row.name;
    EXPECT_EQ(unknown.error().message(), "browser_not_found") << row.name;
  }
}

}  // namespace
}  // namespace morvalix::desktop::commands
