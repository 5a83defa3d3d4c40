/*
 * Starts from one valid team, changes a single aspect per case and compares the codes of both
 * validators. Further tests cover the dev-only switch, the provider callback, the completion of
 * workers in place and the write-scope patterns. Because validation modifies the team it is given,
 * each check works on a fresh or freshly copied team.
 */
#include "server/internal/store/teamcheck/teamcheck.h"

#include <functional>

#include <gtest/gtest.h>

namespace morvalix::store::teamcheck {
namespace {

// Sets only what validation will not supply. Permission, tools and the like are left for
// Defaults() to fill in, and names of built-in roles come from the default table.
Worker w(std::string role, std::string id = "") {
  Worker m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.color = "green";
  m.provider = "claude";
  // An empty specialty is refused for developers, and the default name "Developer" is looked up
  // through this one.
  if (m.role == "developer") m.specialty = "general";
  // Custom workers have no default name, and a blank description or blank instructions would make
  // them invalid.
  if (m.role == "custom") {
    m.name = "Writer";
    m.description = "Writes docs";
    m.instructions = "Write the docs";
  }
  return m;
}

// Lead, developer, scout and QA: the smallest valid team of the current layout.
Team base() {
  Team t;
  // The ids matter to the hand-off cases: "w4" reaches the QA, while "w9" matches nobody.
  t.workers = {w("lead", "w1"), w("developer", "w2"), w("analyst", "w3"), w("qa", "w4")};
  // Both settings lie inside their ranges, 0 to 5 and 1 to 200, so a settings case fails only
  // through the value it changes itself.
  t.settings.fix_rounds = 2;
  t.settings.max_runs_per_plan = 40;
  return t;
}

// An empty code means the team is valid. The two columns differ where only ValidateV2 has the
// rule, as for hand-offs and the reviewer layout.
struct Case {
  std::string name;
  std::function<void(Team&)> edit;
  std::string v1;  // Validate
  std::string v2;  // ValidateV2 with dev true
};

// Several cases pin the order of checks, not just the rules. The 18-worker team uses an unknown
// role to show that the size is tested first, and the bad glyph on worker 0 wins over the "ultra"
// effort on worker 1.
TEST(TeamCheckTest, Codes) {
  // The base team has 4 workers, so adding 13 reaches the limit of 17 and adding 14 exceeds it.
  // The 13 developers get names of their own because their shared default name would clash.
  // Cutting the team to 2 leaves lead and developer, the starting point for the layout cases.
  std::vector<Case> cases = {
      {"valid", [](Team&) {}, "", ""},
      {"17 workers", [](Team& t) { for (int i = 0; i < 13; ++i) { auto d = w("developer"); d.name = "D" + std::to_string(i); t.workers.push_back(d); } }, "", ""},
      {"18 workers", [](Team& t) { for (int i = 0; i < 14; ++i) t.workers.push_back(w("nonsense")); }, "workers_invalid", "workers_invalid"},
      {"two default-named backend developers", [](Team& t) { t.workers[1].specialty = "backend"; auto d = w("developer"); d.specialty = "backend"; t.workers.push_back(d); }, "worker_invalid", "worker_invalid"},
      {"names differ only in case", [](Team& t) { t.workers[1].name = "lead"; }, "worker_invalid", "worker_invalid"},
      {"repeated id", [](Team& t) { t.workers[1].id = "w1"; }, "worker_invalid", "worker_invalid"},
      {"custom without a name", [](Team& t) { auto c = w("custom"); c.name = " "; t.workers.push_back(c); }, "worker_invalid", "worker_invalid"},
      {"custom with defaults", [](Team& t) { t.workers.push_back(w("custom")); }, "", ""},
      {"paused custom", [](Team& t) { auto c = w("custom"); c.paused = true; t.workers.push_back(c); }, "", ""},
      {"custom copies 11", [](Team& t) { auto c = w("custom"); c.copies = 11; t.workers.push_back(c); }, "worker_invalid", "worker_invalid"},
      {"paused developer", [](Team& t) { t.workers[1].paused = true; }, "worker_invalid", "worker_invalid"},
      {"lead with copies", [](Team& t) { t.workers[0].copies = 2; }, "worker_invalid", "worker_invalid"},
      {"qa with copies 3", [](Team& t) { t.workers[3].copies = 3; }, "", ""},
      {"scout asks", [](Team& t) { t.workers[2].permission = "ask"; }, "worker_invalid", "worker_invalid"},
      {"scout tools out of order", [](Team& t) { t.workers[2].tools = Tools{{"web_fetch", "repo_read"}, {}, {}}; }, "worker_invalid", "worker_invalid"},
      {"edit without edit permission", [](Team& t) { t.workers[1].permission = "ask"; }, "worker_invalid", "worker_invalid"},
      {"edit with edits", [](Team& t) { t.workers[1].permission = "edits"; }, "", ""},
      {"repeated tool", [](Team& t) { t.workers[0].tools = Tools{{"repo_read", "repo_read"}, {}, {}}; }, "worker_invalid", "worker_invalid"},
      {"bad mcp name", [](Team& t) { t.workers[0].tools = Tools{{"repo_read"}, Selection{false, {"a*"}}, {}}; }, "worker_invalid", "worker_invalid"},
      {"glyph 23", [](Team& t) { t.workers[0].glyph = 23; }, "", ""},
      {"glyph 24", [](Team& t) { t.workers[0].glyph = 24; }, "worker_invalid", "worker_invalid"},
      {"glyph -1", [](Team& t) { t.workers[0].glyph = -1; }, "worker_invalid", "worker_invalid"},
      {"description 200", [](Team& t) { t.workers[0].description = std::string(200, 'd'); }, "", ""},
      {"description 201", [](Team& t) { t.workers[0].description = std::string(201, 'd'); }, "worker_invalid", "worker_invalid"},
      {"description with a line feed", [](Team& t) { t.workers[0].description = "a\nb"; }, "worker_invalid", "worker_invalid"},
      {"no colour", [](Team& t) { t.workers[0].color = ""; }, "worker_invalid", "worker_invalid"},
      {"no provider", [](Team& t) { t.workers[0].provider = ""; }, "worker_invalid", "worker_invalid"},
      {"lead with a specialty", [](Team& t) { t.workers[0].specialty = "backend"; }, "worker_invalid", "worker_invalid"},
      {"ultra effort", [](Team& t) { t.workers[1].effort = "ultra"; }, "effort_unsupported", "effort_unsupported"},
      {"ultra after an invalid worker", [](Team& t) { t.workers[0].glyph = 99; t.workers[1].effort = "ultra"; }, "worker_invalid", "worker_invalid"},
      {"no lead", [](Team& t) { t.workers.erase(t.workers.begin()); }, "lead_required", "lead_required"},
      {"no developer", [](Team& t) { t.workers.erase(t.workers.begin() + 1); }, "developer_required", "developer_required"},
      {"lead, developer, reviewer", [](Team& t) { t.workers.resize(2); t.workers.push_back(w("reviewer")); }, "", "reviewer_removed"},
      {"lead and developer", [](Team& t) { t.workers.resize(2); }, "reviewer_required", "reviewer_required"},
      {"lead, developer, QA", [](Team& t) { t.workers.erase(t.workers.begin() + 2); }, "analyst_required", "analyst_required"},
      {"two QA with optional roles", [](Team& t) { t.settings.experiment_optional_roles = true; auto q = w("qa"); q.name = "QA 2"; t.workers.push_back(q); }, "qa_required", "qa_required"},
      {"optional roles, lead and developer", [](Team& t) { t.settings.experiment_optional_roles = true; t.workers.resize(2); t.workers[1].handoff_to = {"qa"}; }, "", ""},
      {"handoff repeated", [](Team& t) { t.workers[1].handoff_to = {"lead", "lead"}; }, "", "handoff_invalid"},
      {"handoff to a member id", [](Team& t) { t.workers[1].handoff_to = {"w4"}; }, "", ""},
      {"handoff to nobody", [](Team& t) { t.workers[1].handoff_to = {"w9"}; }, "", "handoff_invalid"},
      {"handoff to a missing role", [](Team& t) { t.workers[1].handoff_to = {"reviewer"}; }, "", "handoff_invalid"},
      {"handoff limit 200", [](Team& t) { t.settings.handoff_limit = 200; }, "", ""},
      {"handoff limit 201", [](Team& t) { t.settings.handoff_limit = 201; }, "settings_invalid", "settings_invalid"},
      {"fix rounds 6", [](Team& t) { t.settings.fix_rounds = 6; }, "settings_invalid", "settings_invalid"},
      {"max runs 0", [](Team& t) { t.settings.max_runs_per_plan = 0; }, "settings_invalid", "settings_invalid"},
      {"token budget 0", [](Team& t) { t.settings.token_budget_per_plan = 0; }, "settings_invalid", "settings_invalid"},
      {"token budget 1", [](Team& t) { t.settings.token_budget_per_plan = 1; }, "", ""},
  };
  for (const auto& c : cases) {
    Team a = base();
    c.edit(a);
    // Copied after the edit but before Validate, so ValidateV2 sees the raw team and has to do the
    // completion itself.
    Team b = a;
    EXPECT_EQ(Validate(a), c.v1) << c.name;
    // The empty function accepts any non-empty provider, and dev is true so that the
    // optional-roles cases get past the dev-only check.
    EXPECT_EQ(ValidateV2(b, {}, true), c.v2) << c.name;
  }
}

TEST(TeamCheckTest, DevOnlyExperimentKnownProvidersAndCompletion) {
  Team t = base();
  t.settings.experiment_optional_roles = true;
  // The team is otherwise valid, so the code can come only from the switch being used with dev
  // false.
  EXPECT_EQ(ValidateV2(t, {}, false), "experiment_dev_only");

  Team known = base();
  auto only_codex = [](std::string_view p) { return p == "codex"; };
  // The base workers all use "claude", which this callback refuses, so the lead fails at once.
  EXPECT_EQ(ValidateV2(known, only_codex, true), "worker_invalid");

  // The caller's own team is read afterwards: names come from the default table, the developer's
  // through its "general" specialty, and the effort from the role defaults.
  Team filled = base();
  ASSERT_EQ(ValidateV2(filled, {}, true), "");
  EXPECT_EQ(filled.workers[0].name, "Lead");
  EXPECT_EQ(filled.workers[1].name, "Developer");
  EXPECT_EQ(filled.workers[2].name, "Scout");
  EXPECT_EQ(filled.workers[3].effort, "high") << "role defaults stay filled in";
}

// Entries are C++ literals, so "docs/\\*" is the text docs/\* with an escaped star, which is well
// formed, while "x\\" ends in a lone backslash and is not. "src/[abc" never closes its class, and
// "src/[]a]" has "]" where the first class character must stand. "C:/x" is refused for the colon
// in second place.
TEST(TeamCheckTest, WriteScopeGlobs) {
  struct Glob {
    std::string entry;
    bool bad;
  };
  for (const auto& g : std::vector<Glob>{{"src/**", false},        {"web/*.tsx", false}, {"a/[a-c]?.go", false},
                                         {"docs/\\*", false},       {"[^x]y", false},     {"../up", true},
                                         {"/etc/passwd", true},     {"\\share", true},    {"C:/x", true},
                                         {"a/.git/hooks", true},    {"  ", true},         {"src/[abc", true},
                                         {"src/[]a]", true},        {"x\\", true},        {"a\\..\\b", true}}) {
    EXPECT_EQ(badGlob(g.entry), g.bad) << g.entry;
  }
  Team t = base();
  t.workers[1].write_scope = std::vector<std::string>{"src/**"};
  EXPECT_EQ(ValidateV2(t, {}, true), "");
  // One entry over the limit of 32. The pattern itself is fine, so the size alone causes the
  // refusal.
  t.workers[1].write_scope = std::vector<std::string>(33, "src/**");
  EXPECT_EQ(ValidateV2(t, {}, true), "worker_invalid");
  // Starting over is necessary: the developer's 33 entries would give the same "worker_invalid"
  // and hide whether the lead's scope was refused.
  t = base();
  t.workers[0].write_scope = std::vector<std::string>{"src/**"};
  EXPECT_EQ(ValidateV2(t, {}, true), "worker_invalid") << "only developers and custom workers write";
}

}  // namespace
}  // namespace morvalix::store::teamcheck
