/*
 * Pins the wording that the lead contract builders return for a given team. Small helpers make
 * workers, count phrases and cut the roster lines out of a finished text; the tests then compare
 * those lines byte by byte, parse them as JSON, or look for phrases in a fixed order. The
 * versions() table pairs each version number with its builder, so neighbouring versions can be
 * built from the same team and compared. The tests change no shared state and can run in any
 * order.
 */
#include <functional>

#include <gtest/gtest.h>

#include "common/jsonread/parse.h"
#include "server/internal/plans/leadtext/leadtext.h"

namespace morvalix::plans::leadtext {
namespace {

using Workers = std::vector<store::Worker>;
using Builder = std::function<std::string(const Workers&)>;

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". An empty part would match at every position including the end, giving size + 1.
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Without a newline find returns npos, and substr then yields the whole text.
std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// The name is built from w.id because id has been moved from by then. Fields not set here keep the
// defaults of store::Worker, which the roster tests rely on to see role defaults applied.
store::Worker worker(std::string id, std::string role) {
  store::Worker w;
  w.id = std::move(id);
  w.role = std::move(role);
  w.name = "Name of " + w.id;
  return w;
}

// The lines after "Team roster:" that start with "- {".
std::vector<std::string> roster_lines(const std::string& text) {
  std::vector<std::string> out;
  // The newline is part of the search, so the words "Team roster:" inside a sentence do not match.
  // A text without the heading gives an empty list, which the callers' size checks then report.
  auto at = text.find("Team roster:\n");
  if (at == std::string::npos) return out;
  // 13 is the length of "Team roster:" plus its newline, so at now stands on the first roster
  // line.
  at += 13;
  // The first line that does not begin with "- " ends the roster, which keeps the sections that
  // later versions append out of the result.
  while (at < text.size() && text.compare(at, 2, "- ") == 0) {
    const auto end = text.find('\n', at);
    // Skips the two characters of "- " and leaves out the newline, so each entry is a bare JSON
    // object that can go straight to the parser.
    out.push_back(text.substr(at + 2, end - at - 2));
    at = end + 1;
  }
  return out;
}

// The tests that use this team expect three roster lines, so adding a worker here means changing
// those counts. Only the developer has a write scope, and no description is set, so phrase counts
// are not disturbed by roster text.
Workers team() {
  auto dev = worker("dev1", "developer");
  dev.write_scope = std::vector<std::string>{"web/**"};
  return {worker("lead", "lead"), dev, worker("qa", "qa")};
}

// Ties a builder to the number its first line must show.
struct Version {
  int number;
  Builder build;
};

// Must stay sorted and without gaps from 4 upwards, because the layering test finds version n at
// index n - 4. The table is built on the first call and lives until the program ends, so the
// returned reference stays valid.
const std::vector<Version>& versions() {
  static const std::vector<Version> v = {{4, Instructions},   {5, InstructionsV5}, {6, InstructionsV6},
                                         {7, InstructionsV7}, {8, InstructionsV8}, {9, InstructionsV9}};
  return v;
}

TEST(LeadContract, EmptyTeamEndsWithTheRosterHeading) {
  const std::string text = Instructions({});
  EXPECT_EQ(first_line(text), "Output contract (lead-contract.v4, fixed by the app):");
  // The subtraction below is unsigned; a shorter text would wrap around and make substr throw
  // instead of failing with a readable message.
  ASSERT_GE(text.size(), 13u);
  // With no workers the text stops right after the heading's newline: no placeholder line and no
  // closing sentence.
  EXPECT_EQ(text.substr(text.size() - 13), "Team roster:\n");
  EXPECT_EQ(count(text, "Team roster:"), 1u);
}

TEST(LeadContract, RosterLineBytes) {
  auto dev = worker("dev1", "developer");
  dev.description = "Builds <web> & api";
  const std::string text = Instructions({dev});
  EXPECT_EQ(text.substr(text.find("Team roster:\n")),
            "Team roster:\n"
            R"(- {"can_work":true,"copies":1,"description":"Builds \u003cweb\u003e \u0026 api","id":"dev1",)"
            R"("name":"Name of dev1","paused":false,"permission":"full","role":"developer",)"
            R"("tools":{"builtin":["repo_read","edit","bash","browser"],"mcp":"all","skills":"all"},"write_scope":null})"
            "\n");
}

// Shows what the roster makes of a worker's role. Three copies stay 3 for qa but become 1 for a
// reviewer or analyst, and a custom worker can work although its permission defaults to read_only.
// A permission that is set explicitly replaces the role's default.
TEST(LeadContract, RosterAppliesRoleDefaults) {
  struct Case {
    std::string name;
    store::Worker w;
    bool can_work;
    std::int64_t copies;
    std::string permission;
  };
  // Takes the worker by value, so f edits a copy and the changed copy is returned. That lets a
  // case be written as one expression inside the table.
  auto with = [](store::Worker w, std::function<void(store::Worker&)> f) {
    f(w);
    return w;
  };
  const std::vector<Case> cases = {
      {"developer, copies unset", worker("d", "developer"), true, 1, "full"},
      {"developer, one copy", with(worker("d", "developer"), [](auto& w) { w.copies = 1; }), true, 1, "full"},
      {"developer, four copies", with(worker("d", "developer"), [](auto& w) { w.copies = 4; }), true, 4, "full"},
      {"custom worker", worker("c", "custom"), true, 1, "read_only"},
      {"custom worker, two copies", with(worker("c", "custom"), [](auto& w) { w.copies = 2; }), true, 2, "read_only"},
      {"qa, three copies", with(worker("q", "qa"), [](auto& w) { w.copies = 3; }), false, 3, "full"},
      {"reviewer, three copies", with(worker("r", "reviewer"), [](auto& w) { w.copies = 3; }), false, 1, "read_only"},
      {"analyst, three copies", with(worker("a", "analyst"), [](auto& w) { w.copies = 3; }), false, 1, "read_only"},
      {"lead", worker("l", "lead"), false, 1, "read_only"},
      {"explicit permission kept", with(worker("d", "developer"), [](auto& w) { w.permission = "edits"; }), true, 1,
       "edits"},
  };
  for (const auto& c : cases) {
    const auto lines = roster_lines(Instructions({c.w}));
    // Has to stop the test, since lines[0] is read next. ASSERT leaves the whole test function, so
    // cases after a failing one do not run; the name in the message tells which one it was.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    auto v = jsonread::parse(lines[0]);
    // v is dereferenced below, so a line that does not parse must end the test here.
    ASSERT_TRUE(v) << c.name << ": " << lines[0];
    EXPECT_EQ((*v)["can_work"], c.can_work) << c.name;
    EXPECT_EQ((*v)["copies"], c.copies) << c.name;
    EXPECT_EQ((*v)["permission"], c.permission) << c.name;
  }
}

// The first worker sets its tools and scope explicitly, the second has an empty scope and the
// third is all defaults, so the member order is checked on a full line and on a default one.
TEST(LeadContract, RosterMembersInAlphabeticalOrder) {
  auto dev = worker("dev1", "developer");
  dev.write_scope = std::vector<std::string>{"web/**", "api/"};
  dev.paused = true;
  store::Tools tools;
  tools.builtin = {"repo_read"};
  // A selection with false and a list is printed as that list, ["db"]. The skills are not touched
  // and still print as "all".
  tools.mcp = store::Selection{false, {"db"}};
  dev.tools = tools;
  auto scoped_nowhere = worker("dev2", "developer");
  // An empty list is not the same as an unset scope: it prints as [], where the unset scope in
  // RosterLineBytes prints as null. The two must not be merged.
  scoped_nowhere.write_scope = std::vector<std::string>{};

  const auto lines = roster_lines(Instructions({dev, scoped_nowhere, worker("qa", "qa")}));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            R"({"can_work":true,"copies":1,"description":"","id":"dev1","name":"Name of dev1","paused":true,)"
            R"("permission":"full","role":"developer","tools":{"builtin":["repo_read"],"mcp":["db"],"skills":"all"},)"
            R"("write_scope":["web/**","api/"]})");
  EXPECT_NE(lines[1].find(R"("write_scope":[])"), std::string::npos) << lines[1];
  // Reads the members as a sequence instead of looking them up by key, because a lookup would
  // succeed in any order.
  auto members = jsonread::object_members(lines[2]);
  ASSERT_TRUE(members);
  std::vector<std::string> keys;
  for (const auto& m : *members) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"can_work", "copies", "description", "id", "name", "paused",
                                             "permission", "role", "tools", "write_scope"}));
}

TEST(LeadContract, Version4HoldsItsRulesInOrder) {
  const std::string text = Instructions(team());
  // The order of this list is part of the test. Entries that begin with a newline also require the
  // phrase to start a line, and the last one requires the first worker directly under the heading.
  const std::vector<std::string_view> in_order = {
      "Output contract (lead-contract.v4, fixed by the app):",
      "Turkish",
      "never translate it to English",
      "AGENTS.md or CLAUDE.md",
      "so the app preserves its existing messages",
      "Never run git commit yourself.",
      "End your final message with exactly one ```json fenced block holding the plan, a JSON object with exactly "
      "these fields:",
      R"("kind": "bug"|"feature"|"refactor"|"chore")",
      R"("size": "s"|"m"|"l")",
      R"("id": "T1")",
      R"("depends_on": ["T<n>"])",
      R"("files": [{"path": string, "new": true}])",
      R"("risk": "low"|"medium"|"high")",
      R"("assignee": "<developer or custom worker id>")",
      R"("decisions_needed": [{"id": "D1", "question": string, "options": [string]}])",
      R"("assumptions": [string], "out_of_scope": [string]})",
      "without cycles",
      "(\"whole project\" = anywhere in the project)",
      "\"new\": true.",
      "never .git or .env files",
      "must be ordered",
      "port:<number>. Shared resources serialize tasks. Use disjoint scopes and different developers for independent "
      "parallel tasks.",
      "declares the resources db and migrations",
      "at least one concrete check that a test or command can decide",
      "if none exists, ask the user to set one in team settings",
      "\"manual: <steps>\"",
      "(\"goal\", \"decisions[0]\"",
      "never implementation details",
      "a small bug is usually one task",
      "\n\nNever assign a task to a paused worker.\n"
      "Tasks with files or write_scope require effective permission edits or higher (the narrower of the thread mode "
      "and role ceiling).\n",
      "Team roster:\n- {",
  };
  // Each search starts where the previous match ended. A phrase that moved ahead of its
  // predecessor is therefore reported as missing, even though it still occurs in the text.
  std::size_t at = 0;
  for (auto part : in_order) {
    const auto found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << part;
    at = found + part.size();
  }
  // The marker without its number matches any version, so a second marker of another version would
  // be caught as well.
  EXPECT_EQ(count(text, "lead-contract."), 1u);
  EXPECT_EQ(roster_lines(text).size(), 3u);
}

TEST(LeadContract, EveryVersionNamesItselfOnce) {
  for (const auto& v : versions()) {
    const std::string text = v.build(team());
    const std::string marker = "lead-contract.v" + std::to_string(v.number);
    EXPECT_EQ(first_line(text), "Output contract (" + marker + ", fixed by the app):") << v.number;
    // This count and the next work together: the first finds the right marker once, the second
    // shows that no marker of another version is left. A version 6 text that still named version 5
    // would pass here and fail below with 2.
    EXPECT_EQ(count(text, marker), 1u) << v.number;
    EXPECT_EQ(count(text, "lead-contract."), 1u) << v.number;
    EXPECT_EQ(roster_lines(text).size(), 3u) << v.number;
  }
}

// Each version is the one before it with the marker and the phrases swapped,
// followed by the new sections.
TEST(LeadContract, EachVersionLayersOnThePrevious) {
  // The old phrase must occur once before and not at all after, and the new one the other way
  // round. Fragments are enough, as long as they are unique in the text.
  struct Swap {
    std::string_view from;
    std::string_view to;  // a part of the new wording
  };
  // The number is that of the later version of the pair.
  struct Step {
    int number;
    std::vector<Swap> swaps;
    std::vector<std::string_view> appended;  // the beginning of each new section, in order
  };
  // Swaps may build on each other: the sentence that version 8 brings in with "you review every
  // finished task, QA tests when you ask." is replaced again in version 9. Rewording a phrase in
  // one version can therefore require a change in the next step's from. Version 5 swaps nothing
  // and only appends.
  const std::vector<Step> steps = {
      {5, {}, {"Fixed pipeline 2 rules (override extra instructions):"}},
      {6,
       {{"No Reviewer or system Verifier exists in pipeline 2.",
         "No Reviewer exists in pipeline 2; system verification is limited to project setup."}},
       {"Assign tasks only to developer workers or custom workers with can_work=true and effective permission edits "
        "or higher.",
        "Never assign tasks to Analyst or QA: Analyst supplies criteria before development; QA tests deliveries "
        "through the system workflow.",
        "The system runs project setup; QA runs the checks."}},
      {7,
       {{R"("options": [string])", R"("reason": string, "options": [{"label": string, "recommended": boolean}])"},
        {"if none exists, ask the user to set one in team settings",
         "if none exists, inspect the project and choose the available checks yourself"},
        {"Ask only for data loss, irreversible actions or real product decisions.",
         "Use the planning questions policy below."}},
       {"Planning questions (fixed, takes precedence):",
        "Question policy during work (fixed, takes precedence over other role instructions):"}},
      {8,
       {{"Before planning, review the Analyst report", "Scout (fixed):"},
        {"Build the tasks on the Analyst report", "Put what the Scout found into the tasks; do not schedule a separate analysis."},
        {"Analyst clarifies scope before developers; QA tests and reviews.",
         "The Scout maps and researches, developers build, you review every finished task, QA tests when you ask."},
        {"Never assign tasks to Analyst or QA: Analyst supplies criteria before development;",
         "Never assign tasks to the Scout (analyst) or QA: the Scout answers questions; QA tests when you ask and "
         "runs the final round."}},
       {"Task specs (fixed):"}},
      {9,
       {{"Use disjoint scopes and different developers for independent parallel tasks.",
         "runs at once on its own copy of its developer (the roster's copies)"},
        {"you review every finished task, QA tests when you ask.",
         "QA tests every finished task, and you decide what QA and the developers cannot."},
        {"QA tests when you ask and runs the final round.", "QA tests every finished task and runs the final round."},
        {"QA checks those when you ask, the developer does not.",
         "with the project's own check for that consumer"},
        {"You review every finished task yourself before it is integrated, so keep each task reviewable on its own.",
         "QA tests every finished task before it is integrated."}},
       {"Conversation (fixed):"}},
  };
  const Workers workers = team();
  for (const auto& step : steps) {
    // The table starts at version 4, so step 5 compares index 0 with index 1, and step 9 compares
    // index 4 with index 5. A step below 5 would index before the table.
    const std::string before = versions()[step.number - 5].build(workers);
    const std::string after = versions()[step.number - 4].build(workers);
    for (const auto& s : step.swaps) {
      EXPECT_EQ(count(before, s.from), 1u) << step.number << ": " << s.from;
      EXPECT_EQ(count(after, s.from), 0u) << step.number << ": " << s.from;
      EXPECT_EQ(count(before, s.to), 0u) << step.number << ": " << s.to;
      EXPECT_EQ(count(after, s.to), 1u) << step.number << ": " << s.to;
    }
    // New sections come after the roster, each on a line of its own.
    std::size_t at = after.find("Team roster:\n");
    ASSERT_NE(at, std::string::npos);
    for (auto section : step.appended) {
      // The newline in front makes the section begin a line, and starting at the roster heading
      // keeps an earlier mention from counting.
      const auto found = after.find("\n" + std::string(section), at);
      ASSERT_NE(found, std::string::npos) << step.number << ": " << section;
      EXPECT_EQ(count(before, section), 0u) << step.number << ": " << section;
      // Moves to the first character of the section just found, so the next one must begin on a
      // later line.
      at = found + 1;
    }
    EXPECT_GT(after.size(), before.size()) << step.number;
  }
}

TEST(LeadContract, Version9KeepsEverythingInOrder) {
  const std::string text = InstructionsV9(team());
  // Mixes phrases kept from version 4 with those that versions 5 to 9 brought in, so it shows that
  // the layers end up in the right places relative to each other. The Scout entry, for example,
  // must stand directly under the planning questions heading.
  const std::vector<std::string_view> in_order = {
      "Output contract (lead-contract.v9, fixed by the app):",
      R"({"id": "D1", "question": string, "reason": string, "options": [{"label": string, "recommended": boolean}]})",
      "if none exists, inspect the project and choose the available checks yourself",
      "Never assign a task to a paused worker.",
      "Team roster:\n- {",
      "\nFixed pipeline 2 rules (override extra instructions): ",
      "Use the planning questions policy below.",
      "The Scout maps and researches, developers build, QA tests every finished task, and you decide what QA and "
      "the developers cannot.",
      "No Reviewer exists in pipeline 2; system verification is limited to project setup.",
      "\nAssign tasks only to developer workers",
      "\nNever assign tasks to the Scout (analyst) or QA: the Scout answers questions; QA tests every finished task "
      "and runs the final round.",
      "\nThe system runs project setup; QA runs the checks.",
      "\nPlanning questions (fixed, takes precedence):\nScout (fixed):",
      "at most 5 questions",
      "kendi seçtiğim",
      "\"__lead_decides__\"",
      "\nPut what the Scout found into the tasks; do not schedule a separate analysis.",
      "\nQuestion policy during work (fixed, takes precedence over other role instructions):",
      "\nTask specs (fixed): each task is its developer's whole contract; a Codex developer follows it literally and "
      "sees nothing else.",
      "starts with \"QA:\". When later tasks use what this task produces",
      "\nQA tests every finished task before it is integrated.",
      "\nConversation (fixed):",
      R"({"talk": true})",
      "\"planla\"",
      "\"plan it\"",
  };
  std::size_t at = 0;
  for (auto part : in_order) {
    const auto found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << part;
    at = found + part.size();
  }
  // The search is case-sensitive, so the lower-case "(analyst)" that explains the Scout is still
  // allowed. The team has no analyst or description that could add a match.
  EXPECT_EQ(count(text, "Analyst"), 0u);
  EXPECT_EQ(count(text, "when you ask"), 0u);
  // Version 9 ends in a sentence without a final newline, unlike version 4, which ends with the
  // roster.
  EXPECT_EQ(text.back(), '.');
}

// Fills worker fields with the very phrases and marker that later versions replace. A replacement
// run over the finished text, roster included, would change them. The descriptions hold no
// character that the roster escapes, so they can be searched for as they are.
TEST(LeadContract, RosterTextIsNeverRewritten) {
  auto dev = worker("dev1", "developer");
  dev.description = "Use disjoint scopes and different developers for independent parallel tasks.";
  auto qa = worker("qa", "qa");
  qa.description = "Before planning, review the Analyst report when one is supplied";
  qa.name = "lead-contract.v4";
  const auto lines = roster_lines(InstructionsV9({dev, qa}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(dev.description), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(qa.description), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(R"("name":"lead-contract.v4")"), std::string::npos) << lines[1];
}

TEST(LeadContract, QuestionPolicyIsTheSectionOfTheContract) {
  const std::string_view policy = question_policy();
  EXPECT_EQ(first_line(policy), "Question policy during work (fixed, takes precedence over other role instructions):");
  // Searches for the whole policy, not just its heading, so the contract and question_policy()
  // cannot drift apart. Version 6 must lack it because the section arrives with version 7.
  EXPECT_EQ(count(InstructionsV9({}), policy), 1u);
  EXPECT_EQ(count(InstructionsV6({}), policy), 0u);
}

}  // namespace
}  // namespace morvalix::plans::leadtext
