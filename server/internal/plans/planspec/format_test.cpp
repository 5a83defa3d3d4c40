/*
 * Checks how a plan block is cut out of a message, decoded, checked against the format rules and
 * written back. Most cases start from one valid plan, change a detail through edited, encode it to
 * text and pass that to Decode, so the JSON reader is exercised together with the rules. Refusals
 * are compared by message, which also pins the order in which the rules are applied. The
 * recommendation cases capture log lines through a sink that the fixture installs before each test
 * and removes afterwards.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "server/internal/plans/planspec/planspec.h"
#include "tests/support/json_parse.h"

namespace morvalix::plans::planspec {
namespace {

using morvalix::testing::parse_ordered;

// A plan that passes every format rule, as JSON to edit.
json::Ordered valid_plan() {
  // The cases rely on this shape: tasks[0] has two files, the second marked new, and tasks[1] has
  // an empty list and depends on T1. Resources and both commit messages are left out, which shows
  // that they are optional.
  return parse_ordered(R"({
    "summary": "Add the export button",
    "kind": "feature",
    "size": "m",
    "tasks": [
      {"id": "T1", "title": "Button", "goal": "Show it", "depends_on": [],
       "files": [{"path": "src/ui.cpp"}, {"path": "src/new.cpp", "new": true}],
       "write_scope": ["src/**"], "acceptance": ["it builds"], "test_profile": "",
       "sources": [], "risk": "low", "assignee": "dev"},
      {"id": "T2", "title": "Docs", "goal": "Explain it", "depends_on": ["T1"], "files": [],
       "write_scope": ["docs/**"], "acceptance": ["reads well"], "test_profile": "docs",
       "sources": ["m1"], "risk": "medium", "assignee": "dev"}
    ],
    "decisions_needed": [],
    "assumptions": ["none"],
    "out_of_scope": []
  })");
}

// Builds a new plan for each call, so an edit in one case cannot reach another. The edit may make
// the plan invalid in any way that JSON can still express; text that is not JSON has to be written
// out in the case.
std::string edited(const std::function<void(json::Ordered&)>& edit) {
  auto p = valid_plan();
  edit(p);
  return json::encode(p);
}

// Covers each way the search can give none, and the blanks allowed after the marker. In the last
// case the message holds a good block, but a later marker without a line feed decides the result.
TEST(PlanBlock, FindsOnlyTheLastWellFormedBlock) {
  struct Case {
    std::string name;
    std::string message;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no marker", "just words", std::nullopt},
      {"one block", "Plan:\n```json\n{\"a\":1}\n```\nbye", "{\"a\":1}\n"},
      {"two blocks give the second", "```json\n{\"plan\":1}\n```\ntext\n```json\n{\"b\":2}\n```", "{\"b\":2}\n"},
      {"blanks after the marker", "```json  \t\n{}\n```", "{}\n"},
      {"carriage return line end", "```json\r\n{}\r\n```", "{}\r\n"},
      {"body kept untrimmed", "```json\n  {}\n\n```", "  {}\n\n"},
      {"empty body", "```json\n```", ""},
      {"letters after the marker", "```json5\n{}\n```", std::nullopt},
      {"a word after the marker", "```json plan\n{}\n```", std::nullopt},
      {"no line feed after the marker", "text ```json", std::nullopt},
      {"no closing fence", "```json\n{}\n", std::nullopt},
      {"earlier good block not used", "```json\n{}\n```\nand ```json then nothing", std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing optionals keeps two outcomes apart: an empty body is a found block with the value
    // "", while a refused block has no value at all.
    EXPECT_EQ(LastJSONBlock(c.message), c.want) << c.name;
  }
}

// One table for the whole of Decode. A case with an empty want and exact left true must pass; the
// others must be refused.
TEST(PlanDecode, FormatRules) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;    // empty: the plan passes
    // Set to false where the text comes from the JSON or plan reader, so that only the telling
    // part is pinned. With an empty want it accepts any message, since an empty string is found in
    // every text; the case of cut-off JSON uses this.
    bool exact = true;   // false: want is a part of the decoder's message
  };
  using J = json::Ordered;
  // The cases roughly follow the steps of Decode: parsing, unknown members and wrong types,
  // missing keys, shapes, then values. In the last one substr(1) drops the opening brace of the
  // valid plan, so the text holds kind three times, as epic, bug and feature. The last one counts
  // and the plan passes; had the first been kept, epic would be refused.
  const std::vector<Case> cases = {
      {"valid", json::encode(valid_plan()), ""},
      {"prose after the object", json::encode(valid_plan()) + "\nThat is the plan.", "plan: summary is required"},
      {"second value after the object", json::encode(valid_plan()) + " {}", "plan: summary is required"},
      {"top-level null", "null", "plan: summary is required"},
      {"not json", "{\"summary\": ", "", false},
      {"not an object", "[1]", "want object", false},
      {"talk next to tasks", edited([](J& p) { p["talk"] = true; }), "unknown member \"talk\"", false},
      {"unknown task member", edited([](J& p) { p["tasks"][0]["owner"] = "x"; }), "unknown member \"owner\"", false},
      {"unknown file member", edited([](J& p) { p["tasks"][0]["files"][0]["mode"] = 1; }), "unknown member \"mode\"",
       false},
      {"unknown decision member",
       edited([](J& p) { p["decisions_needed"] = parse_ordered(R"([{"id":"D1","question":"Q","why":"x"}])"); }),
       "unknown member \"why\"", false},
      {"unknown option member",
       edited([](J& p) {
         // The label is valid and only score is unknown, so the refusal shows that members are
         // checked down to the options inside a decision.
         p["decisions_needed"] = parse_ordered(R"([{"id":"D1","question":"Q","options":[{"label":"a","score":1}]}])");
       }),
       "unknown member \"score\"", false},
      {"wrong type", edited([](J& p) { p["size"] = 2; }), "want string", false},
      {"wrong type in a task", edited([](J& p) { p["tasks"][1]["depends_on"] = "T1"; }), "want array", false},
      {"missing summary", edited([](J& p) { p.erase("summary"); }), "plan: summary is required"},
      {"missing out_of_scope", edited([](J& p) { p.erase("out_of_scope"); }), "plan: out_of_scope is required"},
      {"null decisions", edited([](J& p) { p["decisions_needed"] = nullptr; }), "plan: decisions_needed is required"},
      {"first missing key wins", edited([](J& p) {
         // Erased in the opposite order to the one in which they are reported: kind is named
         // because it stands before assumptions in the key list.
         p.erase("assumptions");
         p.erase("kind");
       }),
       "plan: kind is required"},
      {"task without test_profile", edited([](J& p) { p["tasks"][0].erase("test_profile"); }),
       "tasks[0]: test_profile is required"},
      {"null task member", edited([](J& p) { p["tasks"][1]["risk"] = nullptr; }), "tasks[1]: risk is required"},
      {"null task", edited([](J& p) { p["tasks"][0] = nullptr; }), "tasks[0]: id is required"},
      {"file without path before the next task",
       edited([](J& p) {
         // Both tasks are broken. The files of a task are checked before the next task is looked
         // at, so the missing path in tasks[0] is reported and not the missing id in tasks[1].
         p["tasks"][0]["files"][1].erase("path");
         p["tasks"][1].erase("id");
       }),
       "tasks[0].files[1]: path is required"},
      {"null file path", edited([](J& p) { p["tasks"][1]["files"] = parse_ordered(R"([{"path":null}])"); }),
       "tasks[1].files[0]: path is required"},
      {"decision without id", edited([](J& p) { p["decisions_needed"] = parse_ordered(R"([{"question":"Q"}])"); }),
       "decisions_needed[0]: id is required"},
      {"decision without question",
       edited([](J& p) { p["decisions_needed"] = parse_ordered(R"([{"id":"D1","question":"Q"},{"id":"D2"}])"); }),
       "decisions_needed[1]: question is required"},
      {"null resources", edited([](J& p) { p["tasks"][1]["resources"] = nullptr; }), "resources must be an array"},
      {"resources", edited([](J& p) { p["tasks"][0]["resources"] = parse_ordered(R"(["db","migrations","lockfile","port:0","port:65535"])"); }),
       ""},
      {"six-digit port", edited([](J& p) { p["tasks"][0]["resources"] = parse_ordered(R"(["db","port:123456"])"); }),
       "tasks[0]: invalid resource \"port:123456\""},
      {"unknown resource", edited([](J& p) { p["tasks"][1]["resources"] = parse_ordered(R"(["DB"])"); }),
       "tasks[1]: invalid resource \"DB\""},
      {"null merge message", edited([](J& p) { p["merge_commit_message"] = nullptr; }),
       "merge_commit_message must be a string"},
      {"null initial message", edited([](J& p) { p["initial_commit_message"] = nullptr; }),
       "initial_commit_message must be a string"},
      {"commit messages", edited([](J& p) { p["merge_commit_message"] = "Merge"; }), ""},
      {"blank summary", edited([](J& p) { p["summary"] = " \n\t"; }), "summary is empty"},
      {"blank summary before bad kind",
       edited([](J& p) {
         // Both values are bad, and the summary is checked first.
         p["summary"] = "";
         p["kind"] = "epic";
       }),
       "summary is empty"},
      {"bad kind", edited([](J& p) { p["kind"] = "epic"; }), "kind \"epic\" is not bug|feature|refactor|chore"},
      {"bad size", edited([](J& p) { p["size"] = "xl"; }), "size \"xl\" is not s|m|l"},
      {"no tasks", edited([](J& p) { p["tasks"] = J::array(); }), "tasks is empty"},
      {"lower-case id", edited([](J& p) { p["tasks"][1]["id"] = "t2"; }), "tasks[1]: id \"t2\" is not T<number>"},
      {"bare T", edited([](J& p) { p["tasks"][0]["id"] = "T"; }), "tasks[0]: id \"T\" is not T<number>"},
      {"leading zero id", edited([](J& p) { p["tasks"][0]["id"] = "T01"; }), ""},
      {"resource checked before id",
       edited([](J& p) {
         // The id breaks its rule too, but resources are checked before it, so the message names
         // gpu.
         p["tasks"][0]["id"] = "x";
         p["tasks"][0]["resources"] = parse_ordered(R"(["gpu"])");
       }),
       "tasks[0]: invalid resource \"gpu\""},
      {"blank title", edited([](J& p) { p["tasks"][0]["title"] = "  "; }), "tasks[0]: title and goal are required"},
      {"blank goal", edited([](J& p) { p["tasks"][0]["goal"] = ""; }), "tasks[0]: title and goal are required"},
      {"bad risk", edited([](J& p) { p["tasks"][0]["risk"] = "none"; }),
       "tasks[0]: risk \"none\" is not low|medium|high"},
      {"blank assignee", edited([](J& p) { p["tasks"][0]["assignee"] = " "; }), "tasks[0]: assignee is empty"},
      {"empty file path", edited([](J& p) { p["tasks"][1]["files"] = parse_ordered(R"([{"path":""}])"); }),
       "tasks[1]: a file path is empty"},
      {"blank question", edited([](J& p) { p["decisions_needed"] = parse_ordered(R"([{"id":"D1","question":" "}])"); }),
       "decisions_needed[0]: question is empty"},
      {"empty test profile and lists", edited([](J& p) { p["assumptions"] = J::array(); }), ""},
      {"repeated key keeps the last", R"({"kind":"epic","kind":"bug",)" + json::encode(valid_plan()).substr(1), ""},
  };
  for (const auto& c : cases) {
    // A new plan for each case, because Decode may leave values behind in it after a refusal.
    contract::Plan plan;
    auto got = Decode(c.body, plan);
    // Both conditions are needed: the cut-off JSON case also has an empty want, but it has exact
    // set to false and must be refused.
    if (c.want.empty() && c.exact) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      continue;
    }
    // Ends the whole test if a body is wrongly accepted, since the checks below read error(),
    // which a good result does not have.
    ASSERT_FALSE(got) << c.name;
    if (c.exact) {
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    } else {
      EXPECT_NE(got.error().message().find(c.want), std::string::npos) << c.name << ": " << got.error().message();
    }
  }
}

// Pins what callers may see after a refusal: the plan has been filled although Decode returned an
// error.
TEST(PlanDecode, FillsThePlanAlsoWhenRefused) {
  contract::Plan plan;
  // A wrong kind is still a string, so the reader takes it and only planValues, the last step,
  // refuses it. By then every member has been read.
  auto body = edited([](json::Ordered& p) { p["kind"] = "epic"; });
  ASSERT_FALSE(Decode(body, plan));
  EXPECT_EQ(plan.kind, "epic");
  EXPECT_EQ(plan.summary, "Add the export button");
  // Must hold before tasks[0] is indexed below, so it stops the test.
  ASSERT_EQ(plan.tasks.size(), 2u);
  // The JSON member new ends up in is_new.
  EXPECT_TRUE(plan.tasks[0].files[1].is_new);
}

// Collects the log lines written during a test, so that the warning from normalizeRecommendations
// can be checked.
class PlanRecommendations : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each line is copied into a string, because the view need not outlive the call. The sink
    // captures this and so must not outlast the fixture.
    log::set_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  // Takes the sink away before the fixture is destroyed; otherwise a later log line would be
  // written into a vector that no longer exists.
  void TearDown() override { log::set_sink(nullptr); }
  std::vector<std::string> lines;
};

// Checks options and log together: a warning is expected exactly where the marks had to be
// changed.
TEST_F(PlanRecommendations, LeaveExactlyOneRecommendedOption) {
  struct Case {
    std::string name;
    std::string options;  // JSON array
    std::vector<contract::DecisionOption> want;
    std::string logged;  // the record's tail, empty when nothing is logged
  };
  // Options given as bare strings are read as labels with no recommendation, hence a count of 0
  // and Keep chosen as the first. With b and c both marked the count is 2, and the mark goes to a,
  // which had none. In the third case b is the only one marked and stays so, though it is not
  // first.
  const std::vector<Case> cases = {
      {"bare strings", R"(["Keep","Drop"])", {{"Keep", true}, {"Drop", false}},
       "decision_recommendation_normalized decision=D1 recommended_count=0"},
      {"two recommended", R"([{"label":"a"},{"label":"b","recommended":true},{"label":"c","recommended":true}])",
       {{"a", true}, {"b", false}, {"c", false}},
       "decision_recommendation_normalized decision=D1 recommended_count=2"},
      {"exactly one stays", R"(["a",{"label":"b","recommended":true}])", {{"a", false}, {"b", true}}, ""},
      {"no options", R"([])", {}, ""},
  };
  for (const auto& c : cases) {
    // Drops the lines of the case before, which would otherwise upset the count below.
    lines.clear();
    // The options are put into a whole plan and encoded, so they pass through the reader, bare
    // strings included, before they are normalized.
    const auto body = edited([&](json::Ordered& p) {
      p["decisions_needed"] = json::Ordered::array();
      p["decisions_needed"].push_back({{"id", "D1"}, {"question", "Which?"}, {"options", parse_ordered(c.options)}});
    });
    contract::Plan plan;
    auto got = Decode(body, plan);
    // Stops here on a refusal, as the next line needs the decision to have been read.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(plan.decisions_needed.at(0).options, c.want) << c.name;
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      // Looks for the record within the line, so whatever the logger puts around it does not
      // matter, while the level just before the event name does.
      EXPECT_NE(lines[0].find("WARN " + c.logged), std::string::npos) << lines[0];
    }
  }
}

// Sends a plan through Decode and encode_plan and compares the text exactly, so member order
// counts. The merge message is added last in the input but written first. Bare options come out as
// objects with a recommended member, the first being true. Members that were not given, such as
// resources, the initial message and new on the first file, are left out, while empty lists and
// the empty test_profile stay.
TEST(PlanDecode, WrittenFormKeepsOrderAndObjectOptions) {
  const auto body = edited([](json::Ordered& p) {
    p["decisions_needed"] = parse_ordered(R"([{"id":"D1","question":"Q","options":["a","b"]}])");
    p["merge_commit_message"] = "Merge the button";
  });
  contract::Plan plan;
  ASSERT_TRUE(Decode(body, plan));
  EXPECT_EQ(contract::encode_plan(plan),
            R"({"merge_commit_message":"Merge the button","summary":"Add the export button","kind":"feature","size":"m",)"
            R"("tasks":[{"id":"T1","title":"Button","goal":"Show it","depends_on":[],"files":[{"path":"src/ui.cpp"},)"
            R"({"path":"src/new.cpp","new":true}],"write_scope":["src/**"],"acceptance":["it builds"],"test_profile":"",)"
            R"("sources":[],"risk":"low","assignee":"dev"},{"id":"T2","title":"Docs","goal":"Explain it",)"
            R"("depends_on":["T1"],"files":[],"write_scope":["docs/**"],"acceptance":["reads well"],)"
            R"("test_profile":"docs","sources":["m1"],"risk":"medium","assignee":"dev"}],)"
            R"("decisions_needed":[{"id":"D1","question":"Q","options":[{"label":"a","recommended":true},)"
            R"({"label":"b","recommended":false}]}],"assumptions":["none"],"out_of_scope":[]})");
}

}  // namespace
}  // namespace morvalix::plans::planspec
