/*
 * Checks the input readers on JSON literals, mostly through ReadAgentInput, which reaches the
 * schedule, tools, outputs and routine decoding on its way. One test compares a full definition
 * field by field, one shows that missing and null members give the same unset values, and one
 * lists bodies that must be refused.
 */
#include "server/internal/staff/input.h"

#include <gtest/gtest.h>

#include "common/jsonread/parse.h"
#include "server/internal/staff/rules.h"

namespace morvalix::staff {
namespace {

// The test's own text must be valid JSON; if it is not, the expectation prints it and the test
// goes on with a null value.
json::Ordered parse(std::string_view text) {
  auto v = jsonread::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Ordered();
}

TEST(StaffInput, ReadsEveryMemberOfAnAgent) {
  // "extra" in the routine and "unknown" at the top level belong to no struct, so this also shows
  // that both readers skip unknown members, even one holding an object.
  auto in = ReadAgentInput(parse(R"({
    "name": "Scout", "avatar": "owl", "instructions": "Watch prices", "provider": "codex",
    "model": "gpt-5", "effort": "high", "permission": "ask",
    "tools": {"builtin": ["repo_read"], "mcp": ["github"], "skills": "all"},
    "plugins": ["lint"], "api_templates": ["t1", "t2"],
    "outputs": [{"name": "App", "integration": "app", "settings": {"channel": "prices"}}],
    "own_skills": [{"name": "pricing", "description": "when asked", "body": "steps"}],
    "schedule": {"kind": "weekly", "days": [1, 3], "at": "08:30", "tz": "Europe/Istanbul"},
    "missed": "skip", "max_runs_per_day": 4, "max_minutes": 30, "enabled": true,
    "routines": [{"name": "Prices", "instructions": "check", "schedule": {"kind": "manual"},
                  "missed": "notify", "enabled": true, "extra": 1}],
    "project_id": "p1", "unknown": {"nested": true}})"));
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Name, "Scout");
  EXPECT_EQ(in->Avatar, "owl");
  EXPECT_EQ(in->Instructions, "Watch prices");
  EXPECT_EQ(in->Provider, "codex");
  EXPECT_EQ(in->Model, "gpt-5");
  EXPECT_EQ(in->Effort, "high");
  EXPECT_EQ(in->Permission, "ask");
  ASSERT_TRUE(in->Tools);
  // A selection is a flag and a list: the array ["github"] reads as {false, {"github"}}, and the
  // text "all" as {true, {}}.
  EXPECT_EQ(*in->Tools, (store::Tools{{"repo_read"}, {false, {"github"}}, {true, {}}}));
  ASSERT_TRUE(in->Plugins);
  EXPECT_EQ(*in->Plugins, (store::Selection{false, {"lint"}}));
  EXPECT_EQ(in->APITemplates, (std::vector<std::string>{"t1", "t2"}));
  ASSERT_TRUE(in->Outputs);
  ASSERT_EQ(in->Outputs->size(), 1u);
  EXPECT_EQ((*in->Outputs)[0], (Output{"App", "app", {{"channel", "prices"}}}));
  ASSERT_EQ(in->OwnSkills.size(), 1u);
  EXPECT_EQ(in->OwnSkills[0], (OwnSkill{"pricing", "when asked", "steps"}));
  EXPECT_EQ(in->Schedule.Kind, "weekly");
  EXPECT_EQ(in->Schedule.Days, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(in->Schedule.At, "08:30");
  EXPECT_EQ(in->Schedule.TZ, "Europe/Istanbul");
  EXPECT_EQ(in->Missed, "skip");
  EXPECT_EQ(in->MaxRunsPerDay, 4);
  EXPECT_EQ(in->MaxMinutes, 30);
  EXPECT_TRUE(in->Enabled);
  ASSERT_EQ(in->Routines.size(), 1u);
  EXPECT_EQ(in->Routines[0].Name, "Prices");
  EXPECT_EQ(in->Routines[0].Instructions, "check");
  EXPECT_EQ(in->Routines[0].Schedule.Kind, "manual");
  EXPECT_EQ(in->Routines[0].Missed, "notify");
  EXPECT_TRUE(in->Routines[0].Enabled);
  EXPECT_EQ(in->ProjectID, "p1");
  // Ties the readers to the rules: normalize must accept what a complete body produces, with
  // nothing filled in by hand.
  EXPECT_TRUE(normalize(*in)) << "a complete definition passes the rules";
}

TEST(StaffInput, AbsentAndNullMembersReadAsUnset) {
  // Both bodies must pass the same checks; the body printed with each one tells which of the two
  // failed.
  for (const char* body : {R"({"name": "Scout"})",
                           R"({"name": "Scout", "tools": null, "plugins": null, "outputs": null, "schedule": null,
                               "routines": null, "own_skills": null, "enabled": null, "max_minutes": null})"}) {
    auto in = ReadAgentInput(parse(body));
    ASSERT_TRUE(in) << body << ": " << in.error().message();
    EXPECT_FALSE(in->Tools) << body;
    EXPECT_FALSE(in->Plugins) << body;
    EXPECT_FALSE(in->Outputs) << body;
    EXPECT_FALSE(in->Enabled) << body;
    EXPECT_EQ(in->MaxMinutes, 0) << body;
    EXPECT_TRUE(in->Routines.empty()) << body;
    // A definition without a schedule passes no schedule rule.
    EXPECT_EQ(in->Schedule.Kind, "") << body;
  }
  // An empty list is a given value, so Outputs holds a vector of size 0 where the bodies above
  // left it unset.
  auto empty_outputs = ReadAgentInput(parse(R"({"outputs": []})"));
  ASSERT_TRUE(empty_outputs);
  ASSERT_TRUE(empty_outputs->Outputs);
  EXPECT_TRUE(empty_outputs->Outputs->empty());

  // A routine read on its own starts from the same empty schedule kind as an agent.
  auto routine = ReadRoutineInput(parse(R"({"name": "Prices"})"));
  ASSERT_TRUE(routine);
  EXPECT_EQ(routine->Schedule.Kind, "");
  EXPECT_FALSE(routine->Enabled);
}

TEST(StaffInput, WrongTypesAreRefused) {
  // The first body is no object at all; the others hold one bad member each, from plain types (1.5
  // is no integer, "5" is no number) to faults deeper down, such as a word among the weekly days.
  // One of them is enough to lose the whole agent.
  for (const char* body : {
           R"([])",
           R"({"name": 5})",
           R"({"max_minutes": "5"})",
           R"({"max_runs_per_day": 1.5})",
           R"({"enabled": "yes"})",
           R"({"tools": "all"})",
           R"({"tools": {"builtin": "edit"}})",
           R"({"plugins": "some"})",
           R"({"api_templates": [1]})",
           R"({"outputs": {"name": "App"}})",
           R"({"own_skills": [{"name": 1}]})",
           R"({"schedule": "daily"})",
           R"({"schedule": {"kind": "once", "once": "tomorrow"}})",
           R"({"schedule": {"kind": "weekly", "days": ["mon"]}})",
           R"({"routines": [{"name": ["x"]}]})",
           R"({"routines": {"name": "x"}})",
       }) {
    EXPECT_FALSE(ReadAgentInput(parse(body))) << body;
  }
}

}  // namespace
}  // namespace morvalix::staff
