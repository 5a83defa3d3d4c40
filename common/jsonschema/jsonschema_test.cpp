/*
 * Checks the schema compiler and validator against two sources: cases of the installed
 * json-schema-test-suite, run through run_suite, and hand-written tables that compare error texts
 * word for word. JSON text enters through parse, is compiled to a Schema, and values then go to
 * Validate, ValidateTree or both. The suite tests skip themselves when the directory is absent,
 * while the hand-written ones need nothing on disk. Each test compiles its own schemas, so no test
 * depends on another having run. Rewording a message or changing how a location is printed breaks
 * the tables here.
 */
#include "common/jsonschema/jsonschema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/jsonread/parse.h"

namespace morvalix::jsonschema {
namespace {

// Uses EXPECT because a function that returns a value cannot hold a fatal assertion. On bad text
// it records the failure and hands back a default value, so callers go on without dereferencing an
// empty result.
json::Ordered parse(std::string_view text) {
  auto v = jsonread::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Ordered();
}

// Debian's json-schema-test-suite (test data only). Its newest draft there is
// 7; for the keywords supported here draft 7 and 2020-12 agree, except for
// forms this validator refuses to compile (a list under "items").
const std::filesystem::path kSuite = "/usr/share/json-schema-test-suite/tests/draft7";

// The two counters have different units: ran counts single test values, skipped counts whole
// groups whose schema was refused. A skipped group adds nothing to ran, however many tests it
// holds.
struct SuiteCount {
  int ran = 0, skipped = 0;
};

// Runs every case of the suite's files; a group whose schema does not compile
// is counted as skipped, and only a keyword or form outside the supported set
// may refuse.
SuiteCount run_suite(std::initializer_list<const char*> files, Options options = {}) {
  SuiteCount count;
  for (const char* file : files) {
    // A name may carry subdirectories: "optional/format/email" opens optional/format/email.json
    // beneath kSuite.
    std::ifstream in(kSuite / (std::string(file) + ".json"));
    EXPECT_TRUE(in.is_open()) << file;
    std::stringstream text;
    text << in.rdbuf();
    const json::Ordered groups = parse(text.str());
    EXPECT_TRUE(groups.is_array()) << file;
    // The expectation above records the failure but does not stop the loop. Without this line, a
    // file that could not be read or parsed would be walked as if it were a list of groups.
    if (!groups.is_array()) continue;
    for (const auto& group : groups) {
      const std::string name = std::string(file) + ": " + group["description"].get<std::string>();
      auto schema = Schema::Compile("suite.json", group["schema"], options);
      if (!schema) {
        // The refusal has to say "unsupported". A group refused for another reason is still
        // counted as skipped, but it fails the test here, so a compiler error cannot hide among
        // the skips.
        EXPECT_NE(schema.error().message().find("unsupported"), std::string::npos) << name << ": " << schema.error().message();
        EXPECT_TRUE(schema.error().is(ErrSchema));
        ++count.skipped;
        continue;
      }
      for (const auto& test : group["tests"]) {
        const bool want = test["valid"].get<bool>();
        const std::string label = name + " / " + test["description"].get<std::string>();
        auto got = schema->Validate(test["data"]);
        // This expectation can fail in both directions. When a value passes that should be
        // refused, there is no error to read, so the message is appended only if got holds one.
        EXPECT_EQ(got.has_value(), want) << label << (got ? "" : ": " + got.error().message());
        if (!got) {
          EXPECT_TRUE(got.error().is(ErrInvalid));
        }
        // Both result forms agree, and a refusal always has a tree to show.
        auto tree = schema->ValidateTree(test["data"]);
        EXPECT_EQ(tree.has_value(), want) << label;
        if (!tree) {
          // The detail pointer is null when the error carries no tree, so it is tested before root
          // is read.
          const auto* t = tree.error().detail<ErrorTree>();
          EXPECT_TRUE(t != nullptr && !t->root.causes.empty()) << label;
        }
        // Counts the tests that were carried out, whether or not their expectations held.
        ++count.ran;
      }
    }
  }
  return count;
}

TEST(JSONSchema, SuiteCasesOfTheSupportedKeywords) {
  if (!std::filesystem::exists(kSuite)) GTEST_SKIP() << "json-schema-test-suite is not installed (./dev.sh setup)";
  const SuiteCount count = run_suite({"type", "properties", "required", "additionalProperties", "items", "minItems",
                                      "maxItems", "minLength", "maxLength", "minimum", "maximum", "enum",
                                      "boolean_schema", "default"});
  // Most of these files use nothing else (143 cases run, 5 groups refused).
  EXPECT_GE(count.ran, 140);
  // The two bounds catch different losses. From 143 cases, ran may fall by three before the bound
  // above fails, whereas a sixth refused group fails here at once, even if it held a single case.
  EXPECT_LE(count.skipped, 5);
}

TEST(JSONSchema, SuiteCasesOfPatternsCombinatorsAndConstants) {
  if (!std::filesystem::exists(kSuite)) GTEST_SKIP() << "json-schema-test-suite is not installed (./dev.sh setup)";
  const SuiteCount count =
      run_suite({"pattern", "patternProperties", "propertyNames", "oneOf", "anyOf", "not", "if-then-else", "const",
                 "uniqueItems", "exclusiveMinimum", "minProperties"});
  // Five groups of if-then-else use "else", which stays unsupported (115
  // cases run).
  EXPECT_GE(count.ran, 110);
  // The five "else" groups already use up this allowance, so one more refused group in any of the
  // eleven files fails the test.
  EXPECT_LE(count.skipped, 5);
}

TEST(JSONSchema, SuiteCasesOfTheEmailFormat) {
  if (!std::filesystem::exists(kSuite)) GTEST_SKIP() << "json-schema-test-suite is not installed (./dev.sh setup)";
  const SuiteCount count = run_suite({"optional/format/email"}, Options{.assert_email = true});
  // Exact counts work here because the file holds one group with two cases. With the option both
  // run; without it the same group is refused as a whole, which gives 0 ran and 1 skipped.
  EXPECT_EQ(count.ran, 2);
  EXPECT_EQ(count.skipped, 0);
  // Without the option the same schema does not compile.
  const SuiteCount off = run_suite({"optional/format/email"});
  EXPECT_EQ(off.ran, 0);
  EXPECT_EQ(off.skipped, 1);
}

// Puts every address to mailbox() directly and to a compiled schema, so that the function and the
// "format" keyword cannot drift apart unnoticed.
TEST(JSONSchema, EmailFormatIsAnRfc5321Mailbox) {
  struct Case {
    std::string address;
    bool valid;
  };
  // Both pieces are as long as their own rule permits, 64 octets for the local part and 63 for a
  // domain label. That leaves the total length as the sole reason for refusal in the 255-octet
  // row: 64 + 1 + 63 + 1 + 63 + 1 + 62 = 255, while a last label of 61 gives 254 and passes.
  const std::string long_local(64, 'a'), label(63, 'b');
  // Limits are tested from both sides: a local part of 64 octets passes and 65 fails, a label of
  // 63 passes and 64 fails. In the row with the escaped quote, the first "@" lies inside the
  // quoted local part and must not be taken for the separator. The last row is refused for its
  // octets outside ASCII.
  const Case cases[] = {
      {"joe.bloggs@example.com", true},
      {"a@b", true},
      {"o'neil+tag@mail-1.example.org", true},
      {"\"john doe\"@example.com", true},
      {"\"a\\\"b@c\"@example.com", true},
      {"user@[192.0.2.1]", true},
      {"user@[IPv6:2001:db8::1]", true},
      {std::string(64, 'a') + "@example.com", true},
      {std::string(65, 'a') + "@example.com", false},
      {"a@" + std::string(63, 'b') + ".de", true},
      {"a@" + std::string(64, 'b') + ".de", false},
      {long_local + "@" + label + "." + label + "." + std::string(61, 'c'), true},   // 254 octets
      {long_local + "@" + label + "." + label + "." + std::string(62, 'c'), false},  // 255
      {"2962", false},
      {"", false},
      {"@example.com", false},
      {"a@", false},
      {"a..b@c.de", false},
      {".a@c.de", false},
      {"a.@c.de", false},
      {"a b@c.de", false},
      {"\"unterminated@c.de", false},
      {"\"tab\there\"@c.de", false},
      {"a@-c.de", false},
      {"a@c-.de", false},
      {"a@c..de", false},
      {"a@c_d.de", false},
      {"a@[300.0.2.1]", false},
      {"a@[IPv6:zz::1]", false},
      {"a@[tag:content]", false},
      {"jos\xc3\xa9@example.com", false},
  };
  auto schema = Schema::Compile("mail.json", parse(R"({"type":"string","format":"email"})"), Options{.assert_email = true});
  ASSERT_TRUE(schema) << schema.error().message();
  for (const auto& c : cases) {
    EXPECT_EQ(mailbox(c.address), c.valid) << c.address;
    EXPECT_EQ(schema->Validate(json::Ordered(c.address)).has_value(), c.valid) << c.address;
  }
  // The value itself is the root, whose location is printed as a bare "/".
  EXPECT_EQ(schema->Validate(json::Ordered("a..b@c.de")).error().message(), "mail.json: /: not an e-mail address");
  // Only strings are addresses: other types pass the format.
  auto any = Schema::Compile("mail.json", parse(R"({"format":"email"})"), Options{.assert_email = true});
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->Validate(json::Ordered(2962)));

  // Other format names refuse the schema even with the option; so does
  // "email" without it.
  for (const char* text : {R"({"format":"hostname"})", R"({"format":"date-time"})", R"({"format":7})"}) {
    // The third text gives a number where a format name belongs; it has to end in the same kind of
    // error as an unknown name.
    auto s = Schema::Compile("x.json", parse(text), Options{.assert_email = true});
    ASSERT_FALSE(s) << text;
    EXPECT_TRUE(s.error().is(ErrSchema)) << text;
  }
  auto off = Schema::Compile("x.json", parse(R"({"format":"email"})"));
  ASSERT_FALSE(off);
  // A compile error points into the schema, hence the "#/format" form, while a validation error
  // points into the value and starts with "/".
  EXPECT_EQ(off.error().message(), "x.json: #/format: unsupported format \"email\"");
}

// Follows a chain of references, from the document to Root and from its "items" to Item, and
// checks that errors name the place in the value rather than the definition that refused it.
TEST(JSONSchema, DefinitionsReferencesAndMessages) {
  // The root has "type" beside "$ref", and both apply to the same value. The annotations and the
  // root "$id" are there to show that they do not stop the compile.
  const json::Ordered doc = parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$id": "http://example.localhost/s.json",
    "title": "t", "description": "d",
    "type": "object",
    "$ref": "#/$defs/Root",
    "$defs": {
      "Item": {"type": "object", "additionalProperties": false, "required": ["n"],
               "properties": {"n": {"type": "integer", "minimum": 1, "maximum": 3}, "s": {"type": "string", "maxLength": 3}}},
      "Root": {"type": "object", "additionalProperties": false, "required": ["items"],
               "properties": {"items": {"type": "array", "minItems": 1, "maxItems": 2, "items": {"$ref": "#/$defs/Item"}},
                              "kind": {"enum": ["a", {"x": [1, 2]}]}}}
    }
  })");
  auto s = Schema::Compile("s.json", doc);
  ASSERT_TRUE(s) << s.error().message();
  struct Case {
    std::string value;
    std::string error;  // empty: valid
  };
  // The second row covers three traps. The string "çağ" has three code points but five bytes in
  // UTF-8, so it fits maxLength 3 only if code points are counted; 3.0 has to pass both as an
  // integer and as no more than 3; and {"x":[1,2.0]} must equal the enum entry written with 2. In
  // the row with 1.5 the number is within the range, so the type alone refuses it.
  const Case cases[] = {
      {R"({"items":[{"n":1}]})", ""},
      {R"({"items":[{"n":3.0,"s":"çağ"}],"kind":{"x":[1,2.0]}})", ""},  // code points; 3.0 is an integer
      {R"({"items":[]})", "s.json: /items: 0 items, fewer than 1"},
      {R"({"items":[{"n":1},{"n":1},{"n":1}]})", "s.json: /items: 3 items, more than 2"},
      {R"({"items":[{"n":4}]})", "s.json: /items/0/n: 4 is more than 3"},
      {R"({"items":[{"n":1.5}]})", "s.json: /items/0/n: number is not an allowed type"},
      {R"({"items":[{"n":1,"s":"abcd"}]})", "s.json: /items/0/s: 4 characters, more than 3"},
      {R"({"items":[{"n":1,"z":0}]})", "s.json: /items/0/z: no value is allowed here"},
      {R"({"items":[{}]})", "s.json: /items/0: the member \"n\" is missing"},
      {R"({"items":[{"n":1}],"kind":"b"})", "s.json: /kind: not one of the allowed values"},
      {R"([])", "s.json: /: array is not an allowed type"},
  };
  for (const auto& c : cases) {
    auto got = s->Validate(parse(c.value));
    if (c.error.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on a valid result.
      EXPECT_TRUE(got) << c.value << ": " << got.error().message();
    } else {
      // Must be fatal: the next line reads the error, which a valid result does not have.
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Holds one reason for refusal per text, some of them below the root, so that a rule inside
// "properties" or "$defs" is refused just as one at the top is.
TEST(JSONSchema, RefusesWhatItCannotCheck) {
  // The two pattern texts use a backreference and a lookahead, neither of which RE2 supports. The
  // lookahead text needs the raw string delimiter x, because it contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  const char* refused[] = {
      R"({"type":"string","contentSchema":{"type":"object"}})",
      R"({"properties":{"a":{"format":"email"}}})",
      R"({"if":{"type":"string"},"else":{"minLength":1}})",
      R"({"pattern":"(a)\\1"})",
      R"x({"patternProperties":{"(?=a)":{}}})x",
      R"({"properties":{"a":{"$id":"http://example.localhost/a.json"}}})",
      R"({"oneOf":[]})",
      R"({"uniqueItems":1})",
      R"({"exclusiveMinimum":"0"})",
      R"({"$defs":{"A":{"$defs":{}}}})",
      R"({"$ref":"#/definitions/A"})",
      R"({"$ref":"#/$defs/Missing"})",
      R"({"items":[{"type":"string"}]})",
      R"({"type":"text"})",
      R"({"minItems":-1})",
      R"(["not a schema"])",
  };
  for (const char* text : refused) {
    auto s = Schema::Compile("x.json", parse(text));
    ASSERT_FALSE(s) << text;
    EXPECT_TRUE(s.error().is(ErrSchema)) << text;
  }
  auto content = Schema::Compile("team.json", parse(R"({"type":"string","contentSchema":{"type":"object"}})"));
  // Reads the error unchecked, since the first text of the list above is this same schema and the
  // fatal assertion in the loop would have ended the test had it compiled.
  EXPECT_EQ(content.error().message(), "team.json: #/contentSchema: unsupported keyword \"contentSchema\"");
}

// Covers two kinds of recursion that need separate stops: one that goes down through the value,
// and one that follows references without moving in the value at all.
TEST(JSONSchema, DeepValuesAndLoopsEndCleanly) {
  auto nested = Schema::Compile("n.json", parse(R"({"$ref":"#/$defs/A","$defs":{"A":{"type":"array","items":{"$ref":"#/$defs/A"}}}})"));
  ASSERT_TRUE(nested);
  json::Ordered deep = json::Ordered::array();
  // Starts from one empty array and wraps it 1024 times, which gives 1025 nested arrays against a
  // limit of 512. The value is built in code, so the validator's own limit is what gets tested and
  // not the reader's.
  for (int i = 0; i < 2 * kMaxDepth; ++i) deep = json::Ordered::array({std::move(deep)});
  auto got = nested->Validate(deep);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("nested too deeply"), std::string::npos);
  // The schema refers to itself, yet the walk ends by itself here: the inner array has no items
  // left to follow.
  json::Ordered shallow = json::Ordered::array({json::Ordered::array()});
  EXPECT_TRUE(nested->Validate(shallow));

  auto loop = Schema::Compile("l.json", parse(R"({"$ref":"#/$defs/A","$defs":{"A":{"$ref":"#/$defs/B"},"B":{"$ref":"#/$defs/A"}}})"));
  // A and B refer to each other, and this compiles. The loop is reported by Validate, and a plain
  // number is enough to show it, since neither definition ever steps into a member or an item.
  ASSERT_TRUE(loop);
  auto looped = loop->Validate(parse("1"));
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().message().find("loop"), std::string::npos);

  // A 100,000-deep answer never reaches a schema: the reader refuses it.
  EXPECT_FALSE(jsonread::parse(std::string(100000, '[') + std::string(100000, ']')));
}

// Gives each keyword a member of its own and requires none of them, so a case can name just the
// member it is about and its first violation is unambiguous.
TEST(JSONSchema, NewKeywordsFirstViolationTexts) {
  // In "one", a string of two or more characters satisfies both alternatives, so "a" passes and
  // "ab" matches too many. In "sel", the condition lists "regex" as required because "properties"
  // alone accepts an object without that member, and "then" would demand "text" of it too.
  const json::Ordered doc = parse(R"({
    "type": "object",
    "additionalProperties": false,
    "properties": {
      "file": {"type": "string", "pattern": "\\.yaml$"},
      "env": {"type": "object", "propertyNames": {"pattern": "^[A-Za-z_][A-Za-z0-9_]*$"},
              "additionalProperties": {"type": "string"}},
      "x": {"patternProperties": {"^n_": {"type": "integer"}}, "additionalProperties": false},
      "one": {"oneOf": [{"type": "string"}, {"type": "string", "minLength": 2}]},
      "any": {"anyOf": [{"type": "integer"}, {"type": "boolean"}]},
      "no": {"not": {"type": "null"}},
      "sel": {"type": "object", "if": {"properties": {"regex": {"const": true}}, "required": ["regex"]},
              "then": {"required": ["text"]}},
      "version": {"const": 1},
      "tags": {"type": "array", "uniqueItems": true},
      "timeout": {"type": "number", "exclusiveMinimum": 0},
      "app": {"type": "object", "minProperties": 1}
    }
  })");
  auto s = Schema::Compile("t.json", doc);
  ASSERT_TRUE(s) << s.error().message();
  struct Case {
    std::string value;
    std::string error;  // empty: valid
  };
  // Equality goes by type and numeric value: 1, "1" and [1] are three different items, while 1 and
  // 1.0 are equal, which also lets 1.0 satisfy the constant 1. The pattern message quotes the
  // pattern as a JSON string, so its single backslash appears doubled in the text.
  const Case cases[] = {
      {R"({"file":"a/b.yaml","env":{"_A1":"x"},"x":{"n_1":2},"one":"a","any":true,"no":0,"sel":{"regex":false},
          "version":1.0,"tags":[1,"1",[1]],"timeout":0.5,"app":{"web":"u"}})", ""},
      {R"({"file":"b.yml"})", "t.json: /file: does not match \"\\\\.yaml$\""},
      {R"({"env":{"1a":"x"}})", "t.json: /env: the member name \"1a\" is not allowed"},
      {R"({"env":{"a":5}})", "t.json: /env/a: integer is not an allowed type"},
      {R"({"x":{"n_1":"s"}})", "t.json: /x/n_1: string is not an allowed type"},
      {R"({"x":{"m":1}})", "t.json: /x/m: no value is allowed here"},
      {R"({"one":7})", "t.json: /one: matches none of the alternatives"},
      {R"({"one":"ab"})", "t.json: /one: matches alternatives 0 and 1, not only one"},
      {R"({"any":"s"})", "t.json: /any: matches none of the alternatives"},
      {R"({"no":null})", "t.json: /no: matches the schema it must not"},
      {R"({"sel":{"regex":true}})", "t.json: /sel: the member \"text\" is missing"},
      {R"({"version":2})", "t.json: /version: not the allowed value"},
      {R"({"tags":["a",1,"b",1.0]})", "t.json: /tags: items 1 and 3 are equal"},
      {R"({"timeout":0})", "t.json: /timeout: 0 is not more than 0"},
      {R"({"app":{}})", "t.json: /app: 0 members, fewer than 1"},
  };
  for (const auto& c : cases) {
    auto got = s->Validate(parse(c.value));
    // Both forms run on every row, so the tree's verdict is held to that of the plain check for
    // accepted and refused values alike.
    auto tree = s->ValidateTree(parse(c.value));
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.value << ": " << got.error().message();
      EXPECT_TRUE(tree) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().message(), c.error);
      ASSERT_FALSE(tree) << c.value;
      // The tree's text names its first leaf: the same place, and beneath a
      // combinator the reason of its first alternative.
      const std::string place = c.error.substr(0, c.error.find(": ", c.error.find(": ") + 2));
      // The inner find locates the ": " after the resource name, and the outer one, starting two
      // characters later, the ": " after the location. For "t.json: /env/a: integer is not an
      // allowed type" the place is therefore "t.json: /env/a".
      EXPECT_TRUE(tree.error().message().starts_with(place)) << tree.error().message();
    }
  }
}

TEST(JSONSchema, LongListsAreCheckedForEqualItemsWithoutPairing) {
  auto s = Schema::Compile("u.json", parse(R"({"uniqueItems": true})"));
  ASSERT_TRUE(s);
  json::Ordered list = json::Ordered::array();
  // Fills indexes 0 to 4999, which puts the object appended next at 5000 and its equal at 5001,
  // the numbers in the expected message. Comparing 5001 items in pairs would take about 12.5
  // million comparisons.
  for (int i = 0; i < 5000; ++i) list.push_back("tag" + std::to_string(i));
  list.push_back(json::Ordered::object({{"b", 1}, {"a", json::Ordered::array({1, 2})}}));
  EXPECT_TRUE(s->Validate(list));
  // Equal as JSON Schema means it: member order and 2 against 2.0 do not count.
  list.push_back(parse(R"({"a":[1,2.0],"b":1})"));
  auto got = s->Validate(list);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "u.json: /: items 5000 and 5001 are equal");
  // A difference deep inside a member, 3 in place of 2, is enough to make the two objects distinct
  // again.
  list.back() = parse(R"({"a":[1,3],"b":1})");
  EXPECT_TRUE(s->Validate(list));
}

// The location of the most specific refusal, as a flow error points at it.
const ValidationError* deepest(const ValidationError& e) {
  // The result points into the tree that was passed in, so it is valid only as long as that tree
  // lives.
  if (e.causes.empty()) return &e;
  const ValidationError* best = nullptr;
  for (const auto& c : e.causes) {
    const ValidationError* d = deepest(c);
    // The strict comparison keeps the first of several equally deep refusals. Since this loop has
    // at least one cause to visit, best is set before it is returned.
    if (!best || d->instance_location.size() > best->instance_location.size()) best = d;
  }
  return best;
}

// Breaks three rules in one value and checks that the tree keeps them apart, with the failed
// alternatives of a oneOf nested beneath their own refusal.
TEST(JSONSchema, ErrorTreeHoldsEveryRefusalWithItsLocation) {
  auto s = Schema::Compile("tree.json", parse(R"({
    "type": "object",
    "properties": {
      "steps": {"type": "array", "items": {"$ref": "#/$defs/step"}},
      "name": {"type": "string", "minLength": 1}
    },
    "$defs": {
      "selector": {"oneOf": [{"type": "string", "minLength": 1},
                             {"type": "object", "required": ["text"], "properties": {"text": {"type": "string"}}}]},
      "step": {"type": "object", "properties": {"see": {"$ref": "#/$defs/selector"}},
               "oneOf": [{"required": ["see"]}, {"required": ["tap"]}]}
    }
  })"));
  ASSERT_TRUE(s) << s.error().message();
  // Steps 0 and 1 are valid. Step 2 has "see" and so meets the step's own oneOf, but its empty
  // string fails the selector; step 3 has neither "see" nor "tap"; and the name is too short. That
  // makes three causes.
  auto got = s->ValidateTree(parse(R"({"steps":[{"see":"a"},{"see":"b"},{"see":""},{"x":1}],"name":""})"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrInvalid));
  const auto* tree = got.error().detail<ErrorTree>();
  ASSERT_NE(tree, nullptr);
  const ValidationError& root = tree->root;
  EXPECT_TRUE(root.instance_location.empty());
  ASSERT_EQ(root.causes.size(), 3u);  // every refusal, not only the first
  EXPECT_EQ(root.causes[0].instance_location, (std::vector<std::string>{"steps", "2", "see"}));
  // The location starts at the definition that holds the rule, not at the "$ref" in step that led
  // there.
  EXPECT_EQ(root.causes[0].keyword_location, "#/$defs/selector/oneOf");
  // Both alternatives failed, each with its own reason.
  ASSERT_EQ(root.causes[0].causes.size(), 2u);
  // The empty string has the right type for alternative 0 and fails on its length, while
  // alternative 1 wants an object and fails on the type.
  EXPECT_EQ(root.causes[0].causes[0].keyword_location, "#/$defs/selector/oneOf/0/minLength");
  EXPECT_EQ(root.causes[0].causes[1].keyword_location, "#/$defs/selector/oneOf/1/type");
  EXPECT_EQ(root.causes[1].instance_location, (std::vector<std::string>{"steps", "3"}));
  EXPECT_EQ(root.causes[1].causes.size(), 2u);
  EXPECT_EQ(root.causes[2].instance_location, (std::vector<std::string>{"name"}));
  EXPECT_EQ(root.causes[2].message, "0 characters, fewer than 1");
  // The location under step 2 has three tokens, against two for step 3 and one for the name.
  EXPECT_EQ(deepest(root)->instance_location, (std::vector<std::string>{"steps", "2", "see"}));
  EXPECT_EQ(got.error().message(), "tree.json: /steps/2/see: 0 characters, fewer than 1");
  // A key with a slash stays one token in the tree and is escaped in the text.
  auto keys = Schema::Compile("k.json", parse(R"({"additionalProperties": {"type": "string"}})"));
  ASSERT_TRUE(keys);
  auto slash = keys->ValidateTree(parse(R"({"a/b~": 1})"));
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().detail<ErrorTree>()->root.causes.at(0).instance_location, (std::vector<std::string>{"a/b~"}));
  // Follows JSON Pointer escaping, where "/" is written "~1" and "~" is written "~0", so the key
  // "a/b~" reads "a~1b~0".
  EXPECT_EQ(slash.error().message(), "k.json: /a~1b~0: integer is not an allowed type");
}

TEST(JSONSchema, RegistryCompilesDocumentsAndTheirFragments) {
  const std::string uri = "http://flows.localhost/contracts/t.json";
  const json::Ordered doc = parse(R"({
    "$id": "http://flows.localhost/contracts/t.json",
    "type": "object", "required": ["steps"],
    "properties": {"steps": {"type": "array", "items": {"$ref": "#/$defs/step"}}},
    "$defs": {
      "name": {"type": "string", "minLength": 1},
      "step": {"type": "object", "additionalProperties": false, "properties": {"see": {"$ref": "#/$defs/name"}}}
    }
  })");
  Registry reg;
  // Add takes the document by value, so doc is copied and can be used again for the second
  // registry.
  ASSERT_TRUE(reg.Add(uri, doc));
  auto whole = reg.Compile(uri);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_TRUE(whole->Validate(parse(R"({"steps":[{"see":"a"}]})")));
  // The object that is refused here for lacking "steps" is accepted below by the schema compiled
  // from the fragment.
  EXPECT_FALSE(whole->Validate(parse(R"({"see":"a"})")));
  // The step alone, with the definitions it refers to.
  auto step = reg.Compile(uri + "#/$defs/step");
  ASSERT_TRUE(step) << step.error().message();
  EXPECT_TRUE(step->Validate(parse(R"({"see":"a"})")));
  auto refused = step->Validate(parse(R"({"see":""})"));
  ASSERT_FALSE(refused);
  // The full reference, fragment included, serves as the resource name, and the location is
  // counted from the step, not from the whole document.
  EXPECT_EQ(refused.error().message(), uri + "#/$defs/step: /see: 0 characters, fewer than 1");
  EXPECT_TRUE(reg.Compile(uri + "#"));

  // Three ways to miss: a pointer to nothing, a fragment that is not a JSON pointer because it
  // lacks the leading slash, and a URI that was not registered.
  const std::string failing[] = {uri + "#/$defs/missing", uri + "#step", "http://flows.localhost/other.json"};
  for (const auto& ref : failing) {
    auto s = reg.Compile(ref);
    ASSERT_FALSE(s) << ref;
    EXPECT_TRUE(s.error().is(ErrSchema)) << ref;
  }
  // Starts from an empty registry, so none of the refusals below can come from a URI that is
  // already taken.
  Registry other;
  EXPECT_FALSE(other.Add("contracts/t.json", doc)) << "a relative URI";
  EXPECT_FALSE(other.Add(uri + "#x", doc)) << "a fragment";
  EXPECT_FALSE(other.Add("http://flows.localhost/elsewhere.json", doc)) << "an $id naming another URI";
  EXPECT_TRUE(other.Add("urn:flows:test", parse(R"({"type":"integer"})")));
  // This document has no "$id", and its URI has a scheme but no "//"; both are acceptable.
  EXPECT_TRUE(other.Compile("urn:flows:test")->Validate(parse("3")));
}

}  // namespace
}  // namespace morvalix::jsonschema
