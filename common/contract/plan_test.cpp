/*
 * Pins the JSON form of a plan from both directions: the exact bytes the writer produces, and the
 * texts the readers accept or refuse. One populated plan feeds both the byte comparison and the
 * round trip, so a change to it must be matched in the expected text. The other tests parse
 * literal JSON first and then hand the tree to a record reader, so each refusal they expect comes
 * from the record rules and not from bad syntax.
 */
#include "common/contract/plan.h"

#include <gtest/gtest.h>

#include "common/jsonread/parse.h"

namespace morvalix::contract {
namespace {

// The result is unwrapped without a check, so callers must pass text that parses.
json::Ordered J(std::string_view text) { return jsonread::parse(text).value(); }

template <class T>
std::string enc(const T& v) {
  json::Writer w;
  write(w, v);
  return w.take();
}

// Sets the members the writer drops when they are empty (commit messages, resources, decision
// options and reason), so the expected text shows where each of them goes.
Plan full_plan() {
  Plan p;
  p.merge_commit_message = "Merge it";
  p.initial_commit_message = "Start";
  p.summary = "Add <b> & more";
  p.kind = "feature";
  p.size = "m";
  Task t;
  t.resources = {"db", "port:8080"};
  t.id = "T1";
  t.title = "Title";
  t.goal = "Goal";
  t.depends_on = {"T0"};
  // One file of each kind: a false flag is left out of the JSON, a true one is written as
  // "new":true. The options below differ, since "recommended":false is written.
  t.files = {{"src/a.cpp", false}, {"src/b.cpp", true}};
  t.write_scope = {"src/**"};
  t.acceptance = {"builds"};
  t.test_profile = "unit";
  t.sources = {"m1"};
  t.risk = "low";
  t.assignee = "dev";
  p.tasks = {t};
  p.decisions_needed = {PlanDecision{"D1", "Which?", {{"a", true}, {"b", false}}, "it matters"}};
  p.assumptions = {"none"};
  p.out_of_scope = {"docs"};
  return p;
}

TEST(PlanRecord, WritesDeclaredOrderAndOmissions) {
  EXPECT_EQ(enc(full_plan()),
            R"({"merge_commit_message":"Merge it","initial_commit_message":"Start",)"
            R"("summary":"Add \u003cb\u003e \u0026 more","kind":"feature","size":"m",)"
            R"("tasks":[{"resources":["db","port:8080"],"id":"T1","title":"Title","goal":"Goal","depends_on":["T0"],)"
            R"("files":[{"path":"src/a.cpp"},{"path":"src/b.cpp","new":true}],"write_scope":["src/**"],)"
            R"("acceptance":["builds"],"test_profile":"unit","sources":["m1"],"risk":"low","assignee":"dev"}],)"
            R"("decisions_needed":[{"id":"D1","question":"Which?","options":[{"label":"a","recommended":true},)"
            R"({"label":"b","recommended":false}],"reason":"it matters"}],"assumptions":["none"],"out_of_scope":["docs"]})");

  // With nothing set, the commit messages, resources, options and reason vanish, while the other
  // strings stay as "" and the other lists as [].
  Plan empty;
  empty.tasks = {Task{}};
  empty.decisions_needed = {PlanDecision{"D1", "Q", {}, ""}};
  EXPECT_EQ(enc(empty),
            R"({"summary":"","kind":"","size":"","tasks":[{"id":"","title":"","goal":"","depends_on":[],"files":[],)"
            R"("write_scope":[],"acceptance":[],"test_profile":"","sources":[],"risk":"","assignee":""}],)"
            R"("decisions_needed":[{"id":"D1","question":"Q"}],"assumptions":[],"out_of_scope":[]})");
}

TEST(PlanRecord, RoundTrips) {
  const Plan p = full_plan();
  auto back = read_plan(J(encode_plan(p)));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);
}

// An option may be a bare string, which becomes its label with recommended false, or an object. A
// null gives a default option; an unknown member or a wrong type is refused.
TEST(PlanRecord, DecisionOptionForms) {
  struct Case {
    std::string in;
    bool ok;
    DecisionOption want;
  };
  const Case cases[] = {
      {R"("Keep it")", true, {"Keep it", false}},
      {R"({"label":"A","recommended":true})", true, {"A", true}},
      {R"({"label":"A"})", true, {"A", false}},
      {R"(null)", true, {}},
      {R"({"label":"A","why":"x"})", false, {}},
      {R"({"label":"A","recommended":"yes"})", false, {}},
      {R"({"label":3})", false, {}},
      {R"(7)", false, {}},
      {R"(["A"])", false, {}},
  };
  for (const auto& c : cases) {
    auto got = read_decision_option(J(c.in));
    // The assertion ends the test on a mismatch, so a refused result is not dereferenced below.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// A null in place of a list leaves it empty, but a null inside a list still counts as an element:
// [null, {...}] gives two tasks, the first equal to Task{}.
TEST(PlanRecord, NullMembersReadAsEmpty) {
  auto p = read_plan(J(R"({"summary":null,"tasks":[null,{"id":"T1","files":[null],"acceptance":["a",null],)"
                       R"("resources":null}],"decisions_needed":[{"id":"D","options":null}],"assumptions":null})"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->summary, "");
  ASSERT_EQ(p->tasks.size(), 2u);
  EXPECT_EQ(p->tasks[0], Task{});
  EXPECT_EQ(p->tasks[1].files, std::vector<FileRef>{FileRef{}});
  EXPECT_EQ(p->tasks[1].acceptance, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(p->decisions_needed[0].options.empty());
  EXPECT_TRUE(read_plan(J("null")));
}

TEST(PlanRecord, RefusesUnknownMembersAndWrongTypesAtEveryDepth) {
  // Each text holds one fault, placed in turn in the plan, a task, a file, a decision and an
  // option. The last shows that a top-level array is refused although a top-level null is
  // accepted.
  const char* cases[] = {
      R"({"summary":"s","talk":true})",
      R"({"tasks":[{"id":"T1","owner":"x"}]})",
      R"({"tasks":[{"files":[{"path":"a","mode":1}]}]})",
      R"({"decisions_needed":[{"id":"D","why":"x"}]})",
      R"({"decisions_needed":[{"id":"D","options":[{"label":"a","score":1}]}]})",
      R"({"summary":3})",
      R"({"tasks":{}})",
      R"({"tasks":["T1"]})",
      R"({"tasks":[{"depends_on":"T1"}]})",
      R"({"tasks":[{"acceptance":[1]}]})",
      R"({"tasks":[{"files":[{"path":"a","new":"yes"}]}]})",
      R"([])",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(read_plan(J(c))) << c;
  }
}

TEST(PlanRecord, PartialReadKeepsWhatWasRead) {
  Plan p;
  // The unknown member stands last, so both known members have been met before it; the call still
  // fails, yet the caller's plan keeps them.
  auto r = read_plan_into(J(R"({"summary":"kept","kind":"bug","extra":1})"), p);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unknown member \"extra\""), std::string::npos) << r.error().message();
  EXPECT_EQ(p.summary, "kept");
  EXPECT_EQ(p.kind, "bug");
}

}  // namespace
}  // namespace morvalix::contract
