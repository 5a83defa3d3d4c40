/*
 * Pins down the exact text that staff records turn into and are read back from: inbox summaries,
 * schedule JSON, the decoders' defaults and refusals, and the full JSON of an agent, an inbox run
 * and an API template. Most checks walk a table of named cases, and the name is printed on failure
 * to show which row broke. Expected JSON is compared as whole strings, so member order, left-out
 * members, nulls and escaping are all part of what is checked.
 */
#include "server/internal/store/staffstore/records.h"

#include <gtest/gtest.h>

#include "server/internal/store/staffstore/testfixture_test.h"

namespace morvalix::store::staffstore {
namespace {

using testing::at;

TEST(StaffSummary, TakesTheFirstLineWithoutHeadingMarks) {
  struct Case {
    std::string name;
    std::string report;
    std::string want;
  };
  // Only the first line counts, even when it is empty: "\n# Title" gives "" and does not move on
  // to the title. Leading marks and spaces are stripped in any mix, so "#  # " leaves nothing, but
  // stripping stops at the first other character, which keeps the second "#" of "# C# notes" and
  // the tab of "# \tTitle\t".
  const Case cases[] = {
      {"heading with trailing spaces", "## Weekly numbers  \nbody", "Weekly numbers"},
      {"plain line", "All good\nmore", "All good"},
      {"starts with a line feed", "\n# Title", ""},
      {"only marks", "#  # \nx", ""},
      {"hash inside the text stays", "# C# notes", "C# notes"},
      {"no line feed", "just one line", "just one line"},
      {"long line is cut", std::string(300, 'a'), std::string(160, 'a')},
      // 200 two-byte characters: the cut counts characters, not bytes.
      {"cut on characters", [] {
         // The input is 400 bytes and the wanted text 320. A cut at 160 bytes would leave only 80
         // characters.
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 160; ++i) s += "\xC3\xA9";
         return s;
       }()},
      {"tabs are not trimmed", "# \tTitle\t", "\tTitle\t"},
  };
  for (const auto& c : cases) EXPECT_EQ(Summary(c.report), c.want) << c.name;
}

TEST(StaffSchedule, LeavesOutEmptyMembersAndReadsBack) {
  struct Case {
    std::string name;
    Schedule s;
    std::string want;
  };
  // Filled by position, so the values must follow the field order of Schedule. Each one differs
  // from its default; a default value would be left out of the JSON and go untested.
  Schedule full{"weekly", 30, "09:15", {1, 3, 5}, 12, at("2026-12-17T09:00:00.5Z"), "Europe/Istanbul"};
  const Case cases[] = {
      {"manual", Schedule{}, R"({"kind":"manual"})"},
      {"every member",
       full,
       R"({"kind":"weekly","every":30,"at":"09:15","days":[1,3,5],"day":12,"once":"2026-12-17T09:00:00.5Z",)"
       R"("tz":"Europe/Istanbul"})"},
  };
  // Both directions use the same text: encoding must give it exactly, and decoding it must give an
  // equal Schedule, with the left-out members back at their defaults.
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.s), c.want) << c.name;
    auto back = decode_schedule(c.want);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, c.s) << c.name;
  }
}

TEST(StaffRecords, DecodersReadStoredDefaultsAndRefuseWrongTypes) {
  // An absent "mcp" or "skills" means all of them, while an absent "builtin" means none.
  auto tools = decode_tools("{}");
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_TRUE(tools->builtin.empty());
  EXPECT_TRUE(tools->mcp.all);
  EXPECT_TRUE(tools->skills.all);

  // An empty list is not the same as an absent one: "mcp":[] turns all off and names nothing.
  auto listed = decode_tools(R"({"builtin":["repo_read"],"mcp":[],"skills":["a"]})");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->builtin, std::vector<std::string>{"repo_read"});
  EXPECT_FALSE(listed->mcp.all);
  EXPECT_TRUE(listed->mcp.names.empty());
  EXPECT_EQ(listed->skills.names, std::vector<std::string>{"a"});

  struct Bad {
    std::string name;
    Result<void> r;
  };
  // Drops the decoded value and keeps only success or error, so results of different types fit in
  // one table.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  // Each text is well-formed JSON, so the refusal must come from a member's type or, for
  // "tomorrow", from a string that does not parse as a time.
  const Bad bad[] = {
      {"tools selection object", drop(decode_tools(R"({"mcp":{}})"))},
      {"plugins null", drop(decode_selection("null"))},
      {"headers with a number", drop(decode_headers(R"({"A":1})"))},
      {"outputs not a list", drop(decode_outputs(R"({"name":"x"})"))},
      {"output settings not text", drop(decode_outputs(R"([{"name":"x","settings":{"a":2}}])"))},
      {"param required not a boolean", drop(decode_params(R"([{"name":"q","required":"yes"}])"))},
      {"schedule days not numbers", drop(decode_schedule(R"({"kind":"weekly","days":["mon"]})"))},
      {"schedule once not a time", drop(decode_schedule(R"({"kind":"once","once":"tomorrow"})"))},
  };
  for (const auto& b : bad) EXPECT_FALSE(b.r) << b.name;
}

TEST(StaffRecords, JSONFormsFollowTheDeclaredOrder) {
  Agent a;
  a.ID = "a1";
  a.ProjectID = "p1";
  a.Name = "Scout";
  a.Provider = "claude";
  // By position: builtin, mcp, skills. A default Selection is written as "all", and one with all
  // off and no names as [].
  a.Tools = Tools{{"repo_read"}, Selection{}, Selection{false, {}}};
  a.Plugins = Selection{false, {"sheets"}};
  a.APITemplates = {"t1"};
  a.Outputs = {Output{"inbox", "app", {}}, Output{"chat", "telegram", {{"chat_id", "42"}, {"a", "<b>"}}}};
  a.OwnSkills = {OwnSkill{"pricing", "prices", "body"}};
  a.CreatedAt = at("2026-12-17T10:00:00Z");
  a.UpdatedAt = at("2026-12-17T10:00:00.123456Z");
  EXPECT_EQ(encode(a),
            R"({"id":"a1","project_id":"p1","name":"Scout","avatar":"","instructions":"","provider":"claude",)"
            R"("model":"","effort":"","permission":"edits","tools":{"builtin":["repo_read"],"mcp":"all","skills":[]},)"
            R"("plugins":["sheets"],"api_templates":["t1"],"outputs":[{"name":"inbox","integration":"app"},)"
            R"({"name":"chat","integration":"telegram","settings":{"a":"\u003cb\u003e","chat_id":"42"}}],)"
            R"("own_skills":[{"name":"pricing","description":"prices","body":"body"}],"schedule":{"kind":"manual"},)"
            R"("missed":"catch_up","max_runs_per_day":24,"max_minutes":20,"enabled":true,)"
            R"("created_at":"2026-12-17T10:00:00Z","updated_at":"2026-12-17T10:00:00.123456Z"})");

  // The run's members are written flat, before the agent name and the rest, not as a nested
  // object. Optional fields left unset here, such as RoutineID and RetryAt, must appear as null
  // and not be left out.
  InboxRun e;
  e.Run.ID = "r1";
  e.Run.AgentID = "a1";
  e.Run.Slot = at("2026-12-17T09:00:00Z");
  e.Run.Trigger = "schedule";
  e.Run.Status = "done";
  e.Run.RunID = "run-9";
  e.Run.CreatedAt = at("2026-12-17T09:00:01Z");
  e.Run.EndedAt = at("2026-12-17T09:05:00Z");
  e.AgentName = "Scout";
  e.ProjectID = "p1";
  e.HasReport = true;
  e.Summary = "Numbers";
  EXPECT_EQ(encode(e),
            R"({"id":"r1","agent_id":"a1","routine_id":null,"slot":"2026-12-17T09:00:00Z","trigger":"schedule",)"
            R"("status":"done","reason":"","thread_id":null,"run_id":"run-9","retry_at":null,)"
            R"("created_at":"2026-12-17T09:00:01Z","ended_at":"2026-12-17T09:05:00Z","seen_at":null,)"
            R"("agent_name":"Scout","project_id":"p1","has_report":true,"routine_name":"","summary":"Numbers"})");

  // The secret shows up only as its header name and a flag. The {{q}} placeholder in the URL must
  // pass through unchanged.
  APITemplate t;
  t.ID = "t1";
  t.ProjectID = "p1";
  t.Name = "search";
  t.Method = "GET";
  t.URL = "https://api.example.com/q?s={{q}}";
  t.Headers = {{"Accept", "application/json"}};
  t.Params = {APIParam{"q", "string", true, "query"}};
  t.SecretHeader = "X-Key";
  t.HasSecret = true;
  t.CreatedAt = at("2026-12-17T08:00:00Z");
  EXPECT_EQ(encode(t),
            R"({"id":"t1","project_id":"p1","name":"search","description":"","method":"GET",)"
            R"("url":"https://api.example.com/q?s={{q}}","headers":{"Accept":"application/json"},"body":"",)"
            R"("params":[{"name":"q","type":"string","required":true,"description":"query"}],)"
            R"("secret_header":"X-Key","has_secret":true,"created_at":"2026-12-17T08:00:00Z"})");
}

}  // namespace
}  // namespace morvalix::store::staffstore
