/*
 * Checks the way of a step from parsing through expansion to a second validation. The first tests
 * fix the rules for references in a single text and in whole arguments; the next parses a small
 * flow, expands its steps and validates the results again. The last two cover decoding JSON into
 * records and expanding a flow's name and app. Errors are compared by code and by position, since
 * an expanded or decoded step must still point at its place in the flow file.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/internal/flows/flowfile/format/format.h"
#include "server/internal/flows/flowfile/flowfile.h"

namespace morvalix::flows::flowfile {
namespace {

Step step_of(std::string command, Argument value, std::string label = {}) {
  Step s;
  s.command = std::move(command);
  s.value = std::move(value);
  s.label = std::move(label);
  s.file = "e.yaml";
  s.line = 4;
  s.column = 5;
  return s;
}

// ASSERT leaves just this helper on failure, so the calling test goes on with its next check.
void expect_error_at(const Result<Step>& got, const Sentinel& code, int line, int column) {
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(code)) << got.error().message();
  const Error* e = as_error(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::tuple(e->file, e->line, e->column), std::tuple(std::string("e.yaml"), line, column));
}

TEST(FlowExpand, ReferencesAreReplacedInOnePass) {
  const Env env{{"A", "1"}, {"B", "x"}, {"NESTED", "${B}"}, {"EMPTY", ""}, {"_u9", "u"}};
  struct Case {
    std::string in, out;
  };
  // The cases without a well-formed name, such as "${1a}" or "${ A}", must come out unchanged and
  // must not fail as missing variables.
  const Case cases[] = {
      {"${A}", "1"},
      {"a${A}b${B}c", "a1bxc"},
      {"${NESTED}", "${B}"},  // an inserted value is not scanned again
      {"$${A}", "$1"},        // no escape form: one dollar stays before the value
      {"$A", "$A"},
      {"${}", "${}"},
      {"${1a}", "${1a}"},
      {"${A", "${A"},
      {"${ A}", "${ A}"},
      {"${${A}}", "${1}"},
      {"x${EMPTY}y", "xy"},
      {"${_u9}", "u"},
      {"", ""},
      {"$", "$"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(ReplaceReferences(c.in, env, out)) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
  std::string out;
  // A name that was found earlier does not save the text: one missing value fails it as a whole.
  EXPECT_FALSE(ReplaceReferences("${A} ${MISSING}", env, out));
  EXPECT_FALSE(ReplaceReferences("${a}", env, out)) << "names are case-sensitive";
}

TEST(FlowExpand, StepsExpandEveryStringOfTheirArgument) {
  const Env env{{"URL", "http://127.0.0.1:8080"}, {"K", "key"}, {"V", "value"}, {"WHO", "ann"}, {"EMPTY", ""}};

  // "file" is written before "env" here and comes out after it, because Expand orders the keys.
  // "${K}" sorts before "N" since the dollar sign has the lower character code.
  auto run = step_of("run", json::Ordered{{"file", "${K}.yaml"}, {"env", {{"${K}", "${V}"}, {"N", 5}}}}, "run ${WHO}");
  auto got = run.Expand(env);
  ASSERT_TRUE(got) << got.error().message();
  // Keys stay as written, numbers stay, every string value is replaced.
  EXPECT_EQ(json::encode(std::get<json::Ordered>(got->value)), R"({"env":{"${K}":"value","N":5},"file":"key.yaml"})");
  EXPECT_EQ(got->label, "run ann");
  EXPECT_EQ(std::tuple(got->command, got->file, got->line, got->column), std::tuple(std::string("run"), std::string("e.yaml"), 4, 5));

  // A typed argument comes back in its JSON form, members in key order.
  Selector sel{.text = "${WHO}", .index = 0, .below = std::make_shared<const Selector>(Selector{.id = "${K}"})};
  auto see = step_of("see", sel).Expand(env);
  ASSERT_TRUE(see);
  EXPECT_EQ(json::encode(std::get<json::Ordered>(see->value)), R"({"below":{"id":"key"},"index":0,"text":"ann"})");
  // Decoding the generic form again gives the typed record, so expansion loses nothing that a
  // later reader needs.
  Selector back;
  ASSERT_TRUE(see->Decode(back));
  EXPECT_EQ(back.text, "ann");
  ASSERT_TRUE(back.below);
  EXPECT_EQ(back.below->id, "key");

  // The members come out as into, secret, text: key order, not the order in which to_json writes a
  // Type.
  auto typed = step_of("type", Type{.into = Selector{.id = "q"}, .text = "${EMPTY}"}).Expand(env);
  ASSERT_TRUE(typed);
  EXPECT_EQ(json::encode(std::get<json::Ordered>(typed->value)), R"({"into":{"id":"q"},"secret":false,"text":""})");

  // Here the argument is itself a string and not an object, so the top value is the one replaced.
  auto plain = step_of("open_url", json::Ordered("${URL}/login")).Expand(env);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::get<json::Ordered>(plain->value), "http://127.0.0.1:8080/login");

  expect_error_at(step_of("open_url", json::Ordered("${NOPE}")).Expand(env), ErrEnvMissing, 4, 5);
  // The label alone names a variable without a value.
  expect_error_at(step_of("see", Selector{.text = "plain"}, "${NOPE}").Expand(env), ErrEnvMissing, 4, 5);
  // An empty environment is no special case: the reference still counts as missing.
  expect_error_at(step_of("see", Selector{.text = "plain"}, "${NOPE}").Expand({}), ErrEnvMissing, 4, 5);
  // An argument with no JSON form.
  expect_error_at(step_of("tap", Selector{.point = Point{INFINITY, 1}}).Expand(env), ErrSchemaInvalid, 4, 5);
}

TEST(FlowExpand, ExpandedStepsAreValidatedAgain) {
  auto parser = NewParser(format::Schema());
  ASSERT_TRUE(parser) << parser.error().message();
  // The references inside the braces are quoted because { and } would otherwise be YAML syntax
  // there; the bare one after "see:" is plain block text.
  auto flow = parser->Parse("v.yaml",
                            "version: 1\nname: V\napp: {web: u}\nsteps:\n"
                            "  - see: ${WHAT}\n"
                            "  - type: {into: '${FIELD}', text: '${TEXT}'}\n"
                            "  - open_url: '${U}'\n");
  ASSERT_TRUE(flow) << flow.error().message();
  struct Case {
    std::size_t step;
    Env env;
    bool valid;
  };
  const Case cases[] = {
      {0, {{"WHAT", "Welcome"}}, true},
      {0, {{"WHAT", ""}}, false},  // the required text expanded to nothing
      {1, {{"FIELD", "email"}, {"TEXT", ""}}, true},  // type's text may be empty
      {1, {{"FIELD", ""}, {"TEXT", "x"}}, false},
      {2, {{"U", "http://127.0.0.1/"}}, true},
      {2, {{"U", ""}}, false},
  };
  for (const auto& c : cases) {
    const Step& s = flow->steps[c.step];
    // The unexpanded step passes, since a reference is itself a non-empty text; this is why a
    // second validation after expansion is needed.
    ASSERT_TRUE(parser->ValidateStep(s)) << "as parsed";
    auto expanded = s.Expand(c.env);
    ASSERT_TRUE(expanded) << c.step;
    auto checked = parser->ValidateStep(*expanded);
    EXPECT_EQ(checked.has_value(), c.valid) << c.step;
    if (!checked) {
      EXPECT_TRUE(checked.error().is(ErrSchemaInvalid));
      const Error* e = as_error(checked.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(std::tuple(e->file, e->line, e->column), std::tuple(std::string("v.yaml"), 5 + static_cast<int>(c.step), 5));
    }
  }
  // Only the command and argument are checked, whatever the modifiers.
  auto bare = step_of("button", json::Ordered("back"));
  bare.timeout = -1;
  EXPECT_TRUE(parser->ValidateStep(bare));
  EXPECT_FALSE(parser->ValidateStep(step_of("button", json::Ordered("menu"))));
  EXPECT_FALSE(parser->ValidateStep(step_of("hover", json::Ordered("x"))));
}

TEST(FlowExpand, DecodeFillsRecordsOrRefusesAtTheStep) {
  Subflow sub;
  ASSERT_TRUE(step_of("run", json::Ordered{{"file", "a.yaml"}, {"env", {{"X", "1"}}}}).Decode(sub));
  // The record's own JSON has "file" before "env" and leaves out an empty env, unlike the
  // key-ordered form that Expand makes.
  EXPECT_EQ(sub, (Subflow{"a.yaml", {{"X", "1"}}}));
  EXPECT_EQ(json::encode(to_json(sub)), R"({"file":"a.yaml","env":{"X":"1"}})");
  EXPECT_EQ(json::encode(to_json(Subflow{"b.yaml", {}})), R"({"file":"b.yaml"})");

  Selector sel;
  // A bare string is short for a selector with that text.
  ASSERT_TRUE(step_of("see", json::Ordered("Welcome")).Decode(sel));
  EXPECT_EQ(sel, Selector{.text = "Welcome"});
  // 2.0 is accepted as the index 2 because it is a whole number, and an unknown member is passed
  // over.
  ASSERT_TRUE(step_of("see", json::Ordered{{"text", "a"}, {"index", 2.0}, {"unknown", 1}}).Decode(sel));
  EXPECT_EQ(sel, (Selector{.text = "a", .index = 2}));
  EXPECT_EQ(json::encode(to_json(sel)), R"({"text":"a","index":2})");

  // In turn: a number as file, a number as an env value, and a list where an object is needed.
  const json::Ordered refused[] = {
      json::Ordered{{"file", 5}},
      json::Ordered{{"env", {{"X", 1}}}},
      json::Ordered::array({"a.yaml"}),
  };
  for (const auto& v : refused) {
    Subflow s;
    auto got = step_of("run", v).Decode(s);
    ASSERT_FALSE(got) << v.dump();
    EXPECT_TRUE(got.error().is(ErrSchemaInvalid));
    // The refusal carries the line of the step, not a place inside the argument.
    EXPECT_EQ(as_error(got.error())->line, 4);
  }
  // A bare number, a fractional index, a text for a flag, a number for a nested selector, and a
  // text as a coordinate: values are not converted to the wanted type.
  const json::Ordered bad_selectors[] = {json::Ordered(3), json::Ordered{{"index", 1.5}}, json::Ordered{{"regex", "yes"}},
                                         json::Ordered{{"below", 7}}, json::Ordered{{"point", {{"x", "1"}}}}};
  for (const auto& v : bad_selectors) {
    Selector s;
    EXPECT_FALSE(step_of("see", v).Decode(s)) << v.dump();
  }
  Type t;
  EXPECT_TRUE(step_of("type", Type{.into = Selector{.label = "Name"}, .text = "x", .secret = true}).Decode(t));
  EXPECT_EQ(t, (Type{.into = Selector{.label = "Name"}, .text = "x", .secret = true}));
  // An empty Type still writes all three members, whereas empty selector fields are left out.
  EXPECT_EQ(json::encode(to_json(Type{})), R"({"into":{},"text":"","secret":false})");
}

TEST(FlowExpand, MetadataExpandsIntoACopy) {
  Flow flow;
  flow.name = "Login as ${WHO}";
  flow.app = {{"web", "${BASE}/login"}, {"ios", "com.example"}};
  flow.file = "m.yaml";
  flow.steps.push_back(step_of("see", Selector{.text = "x"}));
  const Env env{{"WHO", "ann"}, {"BASE", "http://localhost:3000"}};

  auto got = flow.ExpandMetadata("web", env);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->name, "Login as ann");
  EXPECT_EQ(got->app.at("web"), "http://localhost:3000/login");
  // The app of the other platform is carried over and not expanded for this one.
  EXPECT_EQ(got->app.at("ios"), "com.example");
  EXPECT_EQ(got->steps.size(), 1u);
  EXPECT_EQ(flow.name, "Login as ${WHO}") << "the flow itself stays";
  EXPECT_EQ(flow.app.at("web"), "${BASE}/login");

  struct Case {
    std::string name, platform;
    Env env;
    const Sentinel* code;
  };
  // The environments of the two middle cases lack one variable each, so name and app are both
  // shown to need their values. The last uses "ios", whose app has no reference, so BASE may be
  // absent there.
  const Case cases[] = {
      {"no app for the platform", "android", env, &ErrSchemaInvalid},
      {"a name without a value", "web", {{"BASE", "b"}}, &ErrEnvMissing},
      {"an app without a value", "web", {{"WHO", "w"}}, &ErrEnvMissing},
      {"a name that expands to nothing", "ios", {{"WHO", ""}}, &ErrSchemaInvalid},
  };
  for (const auto& c : cases) {
    Flow f = flow;
    // The name has to be the reference alone: "Login as ${WHO}" would still leave text behind with
    // an empty WHO.
    if (c.name == "a name that expands to nothing") f.name = "${WHO}";
    auto r = f.ExpandMetadata(c.platform, c.env);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(*c.code)) << c.name;
    const Error* e = as_error(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::tuple(e->file, e->line, e->column), std::tuple(std::string("m.yaml"), 1, 1)) << c.name;
  }
}

}  // namespace
}  // namespace morvalix::flows::flowfile
