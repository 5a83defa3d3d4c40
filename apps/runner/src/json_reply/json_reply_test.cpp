/*
 * Runs extract with a small record reader over answers holding prose, fences, broken JSON and
 * nested objects, and checks which object wins. A candidate can fail as JSON or as a record, and
 * both send the search on to the next brace. Further tests check the depth limit from both sides.
 */
#include "apps/runner/src/json_reply/json_reply.h"

#include <gtest/gtest.h>

#include <string>

#include "common/jsonread/reader.h"

namespace morvalix::runner::json_reply {
namespace {

// A reply record: "name" is required text, "n" an optional integer, other
// members are ignored.
struct Named {
  std::string name;
  std::optional<std::int64_t> n;
};

Result<Named> read_named(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "named", jsonread::Unknown::ignore);
  Named out;
  out.name = r.req<std::string>("name");
  out.n = r.opt<std::int64_t>("n");
  // A missing or mistyped member is reported by finish, so out counts as a record only once this
  // has passed.
  if (auto d = r.finish(); !d) return fail(d.error());
  return out;
}

// Two levels around 1 give {"a":{"a":1}}. The levels argument counts the added objects only; an
// object passed as inner adds its own depth.
std::string nested(int levels, const std::string& inner) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "{\"a\":";
  s += inner;
  for (int i = 0; i < levels; ++i) s += "}";
  return s;
}

TEST(JsonReply, FindsTheFirstObjectThatReadsAsTheRecord) {
  struct Case {
    std::string label;
    std::string answer;
    std::optional<std::string> want;  // the name read, none when nothing reads
  };
  const std::vector<Case> cases = {
      {"empty answer", "", std::nullopt},
      {"no brace", "I could not find anything.", std::nullopt},
      {"bare object", R"({"name":"a"})", "a"},
      {"fenced block between prose", "Here it is:\n```json\n{\"name\": \"fenced\", \"n\": 2}\n```\nHope that helps.",
       "fenced"},
      {"invalid example first", R"(Shape: {"name": 1}. Answer: {"name":"real"})", "real"},
      {"placeholder braces in prose", R"(Fill {name} in: {"name":"x"})", "x"},
      {"two valid objects", R"({"name":"first"} {"name":"second"})", "first"},
      {"outer object wins over nested", R"({"name":"outer","inner":{"name":"inner"}})", "outer"},
      {"outer lacks required member", R"({"other":{"name":"inner"}})", "inner"},
      {"outer has wrong type", R"({"name":5,"x":{"name":"inner"}})", "inner"},
      {"cut off at the end", R"(Answer: {"name":"cut")", std::nullopt},
      {"cut off outer with complete nested", R"({"data":{"name":"nested"},"more":)", "nested"},
      {"trailing brace accepted", R"({"name":"a"}})", "a"},
      {"trailing comma accepted", R"({"name":"a"},)", "a"},
      {"trailing comma inside refused", R"({"name":"a",})", std::nullopt},
      {"comment refused", R"({"name":"a" /* c */})", std::nullopt},
      {"single quotes refused", R"({'name':'a'})", std::nullopt},
      {"duplicate member refused, later candidate wins", R"({"name":"a","name":"b"} {"name":"c"})", "c"},
      {"brace inside a string of a failed candidate", R"({"name":1,"s":"{\"name\":\"in string\"}"})", std::nullopt},
      {"brace in string value of a kept candidate", R"({"name":"{not me}"})", "{not me}"},
      {"non-ascii before the object", "Voilà — ün: {\"name\":\"ü\"}", "ü"},
      // The outer object reads as the record but holds 129 levels in all.
      {"too deep, later candidate wins", R"({"name":"outer","x":)" + nested(128, "1") + R"(} {"name":"after"})",
       "after"},
      {"128 levels are allowed", R"({"name":"outer","x":)" + nested(127, "1") + R"(} {"name":"after"})", "outer"},
  };
  for (const auto& c : cases) {
    auto got = extract(c.answer, read_named);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.label << ": got " << got->name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.label;
    EXPECT_EQ(got->name, *c.want) << c.label;
  }
}

TEST(JsonReply, NestedObjectOfATooDeepCandidateCanStillWin) {
  // The outermost candidates are too deep; those that start far enough
  // inside are not, and the innermost one reads as the record.
  const std::string answer = nested(129, R"({"name":"core"})");
  // With the core there are 130 levels. The first two candidates are refused for depth; the third
  // has exactly 128 and parses, but it lacks a name, as do the ones inside it until the core is
  // reached.
  auto got = extract(answer, read_named);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "core");
}

TEST(JsonReply, ValueAtRefusesMoreThan128Levels) {
  // The number in the middle adds no level, so these are 129 and 128 levels exactly.
  EXPECT_FALSE(value_at(nested(129, "1")).has_value());
  EXPECT_TRUE(value_at(nested(128, "1")).has_value());
}

TEST(JsonReply, KeepsTheReadersMembers) {
  // The unknown member and the prose on both sides must not stop the read, and the optional n must
  // come through it.
  auto got = extract(std::string_view("x {\"n\":7,\"name\":\"k\",\"extra\":[1]} y"), read_named);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->n, 7);
}

}  // namespace
}  // namespace morvalix::runner::json_reply
