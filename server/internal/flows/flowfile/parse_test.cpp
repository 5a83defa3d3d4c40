/*
 * Drives the flow parser from YAML text to typed records and pins the exact position of its
 * refusals. Small builders wrap one step or a few top-level lines in an otherwise complete flow,
 * so that a case shows only what it varies and its line and column can be counted by hand. Table
 * helpers then run the cases through one shared parser built from the embedded schema. Later tests
 * look at the records of a full flow, the guide's own example, schemas that give no parser, and
 * the JSON form of the error record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/internal/flows/flowfile/format/format.h"
#include "server/internal/flows/flowfile/flowfile.h"

namespace morvalix::flows::flowfile {
namespace {

// The parser is built on the first call and then shared by the tests, which works because parsing
// is const and leaves no state behind from one case to the next.
const Parser& flow_parser() {
  static const Parser p = [] {
    auto made = NewParser(format::Schema());
    if (!made) ADD_FAILURE() << made.error().message();
    return *made;
  }();
  return p;
}

// A flow whose second step (line 7, column 5) is the given text.
std::string with_step(std::string_view step) {
  // The step text begins at column 5, so a character at offset n of it lies at column 5 + n: in
  // "see: 2024-01-01" the value has offset 5 and is expected at column 10. The closing newline
  // lets a case append more lines, such as a second document.
  return "version: 1\n"
         "name: Login\n"
         "app:\n"
         "  web: http://localhost:3000\n"
         "steps:\n"
         "  - launch: {}\n"
         "  - " + std::string(step) + "\n";
}

// A flow with the given top-level lines in place of app (line 3 on) and one step.
std::string with_top(std::string_view lines) {
  return "version: 1\nname: Login\n" + std::string(lines) + "steps: [{launch: {}}]\n";
}

// One text that must be refused, with the code and the one-based position expected. The code is
// held by address; the sentinels are namespace constants and outlive the tables.
struct Refusal {
  std::string name, text;
  const Sentinel* code;
  int line, column;
};

// Parses each text and checks the refusal in both its forms, the general error and the record it
// carries. The ASSERT lines leave this helper at once, so after such a failure the remaining cases
// of the table are not run; the EXPECT lines let the table go on.
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    auto got = flow_parser().Parse("login.yaml", c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(*c.code)) << c.name << ": " << got.error().message();
    // The message is the code alone; file, line and column are found only in the record.
    EXPECT_EQ(got.error().message(), c.code->text) << c.name;
    // The record belongs to the error inside got, so the pointer is good only while got lives,
    // here one turn of the loop.
    const Error* e = as_error(got.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->code, c.code->text) << c.name;
    EXPECT_EQ(e->file, "login.yaml") << c.name;
    EXPECT_EQ(std::pair(e->line, e->column), std::pair(c.line, c.column)) << c.name;
  }
}

void expect_valid(const std::vector<std::pair<std::string, std::string>>& cases) {
  for (const auto& [name, text] : cases) {
    auto got = flow_parser().Parse("login.yaml", text);
    EXPECT_TRUE(got) << name << ": " << (got ? "" : got.error().message());
  }
}

TEST(FlowParse, YAMLOutsideTheSubsetIsAParseErrorAtItsNode) {
  const std::string deep = "version: 1\nname: " + std::string(10000, '[') + std::string(10000, ']') + "\n";
  expect_refusals({
      {"empty text", "", &ErrParse, 1, 1},
      {"two documents", with_step("see: a") + "---\nversion: 1\n", &ErrParse, 1, 1},
      {"a syntax error", "version: 1\nname: a: b\n", &ErrParse, 2, 8},
      {"a repeated key", "version: 1\nname: a\napp: {web: u}\nname: b\nsteps: [{launch: {}}]\n", &ErrParse, 4, 1},
      {"a repeated key in a step", with_step("{see: a, see: b}"), &ErrParse, 7, 14},
      {"an alias", "version: 1\nname: &n a\napp: {web: *n}\nsteps: [{launch: {}}]\n", &ErrParse, 3, 12},
      {"an unquoted date", with_step("see: 2024-01-01"), &ErrParse, 7, 10},
      {"a date and time", with_step("see: 2024-01-01 10:30:00"), &ErrParse, 7, 10},
      {"an integer key", with_top("1: x\napp: {web: u}\n"), &ErrParse, 3, 1},
      {"a boolean key", with_step("{true: a}"), &ErrParse, 7, 6},
      {"a null key", with_step("{~: a}"), &ErrParse, 7, 6},
      {"a sequence as key", with_step("{[a]: b}"), &ErrParse, 7, 6},
      {"the merge key", with_top("app: {web: u}\n<<: {name: x}\n"), &ErrParse, 4, 1},
      {"binary data", with_step("screenshot: !!binary aGVsbG8="), &ErrParse, 7, 17},
      {"a custom tag", with_step("see: !custom Welcome"), &ErrParse, 7, 10},
      {"a custom tag on a mapping", with_step("see: !sel {text: a}"), &ErrParse, 7, 10},
      {"a core tag that cannot read its text", with_step("see: !!int Welcome"), &ErrParse, 7, 10},
      {"nesting 10,000 deep", deep, &ErrParse, 2, 7 + 255},
  });
  // The accepted neighbours of the refusals above: quotes turn a date into plain text, an anchor
  // is harmless until an alias uses it, and a core tag passes when it can read its text. The
  // markers of a single document are allowed too.
  expect_valid({
      {"a quoted date", with_step("see: '2024-01-01'")},
      {"a quoted key", with_step("{\"see\": a}")},
      {"an anchor without alias", with_step("see: &w Welcome")},
      {"core tags", with_step("see: !!str 12")},
      {"a document marker", "---\n" + with_step("see: a") + "...\n"},
  });
}

TEST(FlowParse, SchemaRefusalsPointAtTheMostSpecificNode) {
  expect_refusals({
      {"an empty see in the third step",
       "version: 1\nname: L\napp: {web: u}\nsteps:\n  - launch: {}\n  - launch: {}\n  - see: \"\"\n",
       &ErrSchemaInvalid, 7, 10},
      // Both leaves are four tokens deep; steps/1/type/into sorts before
      // steps/1/type/text, though text comes first in the file.
      {"two leaves at equal depth", with_step("type: {text: 5, into: \"\"}"), &ErrSchemaInvalid, 7, 27},
      // steps/10/see sorts before steps/9/see.
      {"equal depth across steps",
       "version: 1\nname: L\napp: {web: u}\nsteps:\n" + std::string("  - launch: {}\n") + "  - launch: {}\n" +
           "  - launch: {}\n  - launch: {}\n  - launch: {}\n  - launch: {}\n  - launch: {}\n  - launch: {}\n" +
           "  - launch: {}\n  - see: ''\n  - see: ''\n",
       &ErrSchemaInvalid, 15, 10},
      {"a timeout of 0", with_top("app: {web: u}\ntimeout: 0\n"), &ErrSchemaInvalid, 4, 10},
      {"a timeout past the limit", with_top("app: {web: u}\ntimeout: 9223372037\n"), &ErrSchemaInvalid, 4, 10},
      {"a step timeout of 0", with_step("{see: a, timeout: 0}"), &ErrSchemaInvalid, 7, 23},
      {"version 2", "version: 2\nname: L\napp: {web: u}\nsteps: [{launch: {}}]\n", &ErrSchemaInvalid, 1, 10},
      {"no name", "version: 1\napp: {web: u}\nsteps: [{launch: {}}]\n", &ErrSchemaInvalid, 1, 1},
      {"an empty app", with_top("app: {}\n"), &ErrSchemaInvalid, 3, 6},
      {"an unknown platform in app", with_top("app: {desktop: x}\n"), &ErrSchemaInvalid, 3, 16},
      {"an unknown top-level key", with_top("app: {web: u}\nauthor: me\n"), &ErrSchemaInvalid, 4, 9},
      {"no steps", "version: 1\nname: L\napp: {web: u}\nsteps: []\n", &ErrSchemaInvalid, 4, 8},
      {"two commands", with_step("{tap: a, see: b}"), &ErrSchemaInvalid, 7, 5},
      {"modifiers only", with_step("label: x"), &ErrSchemaInvalid, 7, 5},
      {"a selector of index only", with_step("see: {index: 1}"), &ErrSchemaInvalid, 7, 10},
      {"regex without text", with_step("see: {id: x, regex: true}"), &ErrSchemaInvalid, 7, 10},
      {"a negative index", with_step("see: {text: a, index: -1}"), &ErrSchemaInvalid, 7, 27},
      {"see on a point", with_step("see: {point: {x: 1, y: 2}}"), &ErrSchemaInvalid, 7, 18},
      {"a point without y", with_step("tap: {point: {x: 1}}"), &ErrSchemaInvalid, 7, 18},
      {"swipe diagonal", with_step("swipe: diagonal"), &ErrSchemaInvalid, 7, 12},
      {"button menu", with_step("button: menu"), &ErrSchemaInvalid, 7, 13},
      {"a run file ending in .yml", with_step("run: {file: x.yml}"), &ErrSchemaInvalid, 7, 17},
      {"an empty platform list", with_step("{see: a, platform: []}"), &ErrSchemaInvalid, 7, 24},
      {"web twice", with_step("{see: a, platform: [web, web]}"), &ErrSchemaInvalid, 7, 24},
      {"an unknown platform", with_step("{see: a, platform: desktop}"), &ErrSchemaInvalid, 7, 24},
      {"an env value that is a number", with_top("app: {web: u}\nenv: {A: 5}\n"), &ErrSchemaInvalid, 4, 10},
      {"an env name with a dash", with_top("app: {web: u}\nenv: {A-B: x}\n"), &ErrSchemaInvalid, 4, 6},
      {"a tag twice", with_top("app: {web: u}\ntags: [smoke, smoke]\n"), &ErrSchemaInvalid, 4, 7},
      {"type without text", with_step("type: {into: email}"), &ErrSchemaInvalid, 7, 11},
      {"an unknown key in launch", with_step("launch: {clear: true}"), &ErrSchemaInvalid, 7, 21},
      // Passes the schema, but has no JSON form.
      {"an infinite point", with_step("tap: {point: {x: .inf, y: 1}}"), &ErrParse, 1, 1},
      {"a NaN point", with_step("swipe: {from: {x: .nan, y: 1}, to: {x: 1, y: 1}}"), &ErrParse, 1, 1},
  });
  // Several of these sit just inside a limit tested above: 9223372036 is the largest whole timeout
  // accepted, since one more is refused. Text may be empty for type though not for see, a point is
  // fine for tap though not for see, and an index of 0 is valid where -1 is not.
  expect_valid({
      {"a timeout at the limit", with_top("app: {web: u}\ntimeout: 9223372036\n")},
      {"a fractional timeout", with_top("app: {web: u}\ntimeout: 0.5\n")},
      {"text with regex false", with_step("see: {text: a, regex: false}")},
      {"text with regex true", with_step("see: {text: 'a.*', regex: true, index: 0}")},
      {"tap on a point", with_step("tap: {point: {x: 1.5, y: 2}}")},
      {"nested selectors", with_step("tap: {text: OK, below: {id: form}, near: Name, above: {type: button}}")},
      {"an env value in quotes", with_top("app: {web: u}\nenv: {A: \"5\", _b2: ''}\n")},
      {"every platform in app", with_top("app: {web: u, ios: com.x, android: com.y}\n")},
      {"a swipe between points", with_step("swipe: {from: {x: 1, y: 2}, to: {x: 3, y: 4}}")},
      {"a run with env", with_step("run: {file: auth/login.yaml, env: {USER: a}}")},
      {"type with empty text", with_step("type: {into: {id: q}, text: '', secret: true}")},
      {"all modifiers", with_step("{see: a, platform: [web, ios], timeout: 2, optional: true, label: L}")},
  });
}

// One flow that covers the typed arguments, the generic ones and the modifiers, so that each
// conversion can be checked on the resulting records.
TEST(FlowParse, ValidFlowBecomesTypedRecords) {
  const std::string text =
      "version: 1\n"
      "name: Login ${WHO}\n"
      "app:\n"
      "  web: http://localhost:3000\n"
      "tags: [smoke]\n"
      "env: {WHO: admin}\n"
      "steps:\n"
      "  - launch: {clear_state: true}\n"
      "  - {see: Welcome, platform: web, label: greet, optional: true, timeout: 2.5}\n"
      "  - type: {into: {id: email, index: 0}, text: a@b.c}\n"
      "  - tap: {point: {x: 10, y: 20.5}}\n"
      "  - run: {file: sub.yaml, env: {B: x, A: y}}\n"
      "  - {not_see: Error, platform: [ios, web]}\n";
  auto flow = flow_parser().Parse("auth/login.yaml", text);
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(flow->version, 1);
  // Parsing leaves the reference as written even though the flow's own env defines WHO; replacing
  // it is a separate, later step.
  EXPECT_EQ(flow->name, "Login ${WHO}");
  EXPECT_EQ(flow->app, (std::map<std::string, std::string>{{"web", "http://localhost:3000"}}));
  EXPECT_EQ(flow->tags, std::vector<std::string>{"smoke"});
  EXPECT_EQ(flow->env, (Env{{"WHO", "admin"}}));
  EXPECT_EQ(flow->timeout, kDefaultTimeout);
  EXPECT_EQ(flow->file, "auth/login.yaml");
  ASSERT_EQ(flow->steps.size(), 6u);

  const Step& launch = flow->steps[0];
  EXPECT_EQ(launch.command, "launch");
  EXPECT_EQ(std::get<json::Ordered>(launch.value), json::Ordered({{"clear_state", true}}));
  // The position is that of the step's mapping, after the dash: two spaces, the dash and a space
  // put it at column 5.
  EXPECT_EQ(std::pair(launch.line, launch.column), std::pair(8, 5));
  EXPECT_EQ(launch.file, "auth/login.yaml");
  EXPECT_TRUE(launch.platform.empty());
  // A step without a timeout keeps 0 and does not take over the flow's default of 5, so a reader
  // can still tell that none was given.
  EXPECT_EQ(launch.timeout, 0);

  const Step& see = flow->steps[1];
  EXPECT_EQ(see.command, "see");
  // A bare string is the short form of a selector and fills its text alone.
  EXPECT_EQ(std::get<Selector>(see.value), Selector{.text = "Welcome"});
  // A single platform given as a plain string still becomes a list, of one entry.
  EXPECT_EQ(see.platform, std::vector<std::string>{"web"});
  EXPECT_EQ(see.label, "greet");
  EXPECT_TRUE(see.optional);
  EXPECT_EQ(see.timeout, 2.5);
  EXPECT_EQ(std::pair(see.line, see.column), std::pair(9, 5));

  const auto& typed = std::get<Type>(flow->steps[2].value);
  // An index of 0 must stay set; it differs from an absent index, which selects nothing by
  // position.
  EXPECT_EQ(typed.into, (Selector{.id = "email", .index = 0}));
  EXPECT_EQ(typed.text, "a@b.c");
  EXPECT_FALSE(typed.secret);

  EXPECT_EQ(std::get<Selector>(flow->steps[3].value), (Selector{.point = Point{10, 20.5}}));
  // A generic argument keeps its members in key order.
  EXPECT_EQ(json::encode(std::get<json::Ordered>(flow->steps[4].value)),
            R"({"env":{"A":"y","B":"x"},"file":"sub.yaml"})");
  // Run has no typed argument of its own in the step, so its record is filled on demand: Decode
  // takes the argument's JSON and reads it into the target.
  Subflow sub;
  ASSERT_TRUE(flow->steps[4].Decode(sub));
  EXPECT_EQ(sub, (Subflow{"sub.yaml", {{"A", "y"}, {"B", "x"}}}));
  // A platform list keeps the order of the file, here ios before web, and is not sorted.
  EXPECT_EQ(flow->steps[5].platform, (std::vector<std::string>{"ios", "web"}));

  auto timed = flow_parser().Parse("t.yaml", with_top("app: {web: u}\ntimeout: 12\n"));
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->timeout, 12);
}

// Agents copy from this example, so the guide and the parser must not drift apart: the text
// between the code fences is cut out and parsed as it stands.
TEST(FlowParse, TheGuidesExampleIsAValidFlow) {
  const std::string_view guide = format::CheatSheet();
  const auto start = guide.find("```yaml\n");
  ASSERT_NE(start, std::string_view::npos);
  // The opening fence with its newline is 8 characters long, so the body starts at the first line
  // of YAML.
  const auto body = guide.substr(start + 8);
  const auto end = body.find("```");
  ASSERT_NE(end, std::string_view::npos);
  auto flow = flow_parser().Parse("inline.yaml", body.substr(0, end));
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(flow->tags, std::vector<std::string>{"smoke"});
  std::vector<std::string> commands;
  for (const auto& s : flow->steps) commands.push_back(s.command);
  EXPECT_EQ(commands, (std::vector<std::string>{"launch", "type", "tap", "see", "not_see", "check", "screenshot"}));
  EXPECT_EQ(std::get<Type>(flow->steps[1].value).into.id, "email");
  EXPECT_EQ(std::get<Selector>(flow->steps[2].value).text, "Login");
}

// The first text is not JSON at all; the others are valid JSON but give no usable flow schema.
// They all end in the same error, with no file and no line, because the fault lies in the schema
// and not in a flow.
TEST(FlowParse, ParserNeedsASchemaItCanCompile) {
  for (std::string_view raw : {std::string_view("{not json"), std::string_view(R"({"contentSchema":{}})"),
                               std::string_view(R"({"$id":"http://elsewhere.localhost/x.json"})"),
                               std::string_view(R"({"type":"object"})")}) {
    auto p = NewParser(raw);
    ASSERT_FALSE(p) << raw;
    EXPECT_TRUE(p.error().is(ErrSchemaInvalid)) << raw;
    const Error* e = as_error(p.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::tuple(e->file, e->line, e->column), std::tuple(std::string(), 0, 0)) << raw;
  }
}

TEST(FlowParse, ErrorRecordLeavesOutWhatItDoesNotKnow) {
  Error full;
  full.code = "flow_parse_error";
  full.file = "a.yaml";
  full.line = 3;
  full.column = 7;
  json::Writer w;
  write(w, full);
  EXPECT_EQ(w.str(), R"({"code":"flow_parse_error","file":"a.yaml","line":3,"column":7})");
  json::Writer bare;
  // The temporary error lives until the end of this statement, so the record it carries may be
  // read by the call but not kept.
  write(bare, *as_error(make_error(ErrSchemaInvalid)));
  EXPECT_EQ(bare.str(), R"({"code":"flow_schema_invalid"})");
  EXPECT_EQ(make_error(ErrEnvMissing, "x.yaml", 2, 1).message(), "env_missing");
  // An error without a flow record gives null, which callers have to check before they read a
  // position.
  EXPECT_EQ(as_error(morvalix::Error("other")), nullptr);
}

}  // namespace
}  // namespace morvalix::flows::flowfile
