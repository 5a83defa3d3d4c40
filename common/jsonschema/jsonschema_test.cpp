#include "common/jsonschema/jsonschema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/jsonread/parse.h"

namespace morvalix::jsonschema {
namespace {

json::Ordered parse(std::string_view text) {
  auto v = jsonread::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Ordered();
}

// Debian's json-schema-test-suite (test data only). Its newest draft there is
// 7; for the keywords supported here draft 7 and 2020-12 agree, except for
// forms this validator refuses to compile (a list under "items").
const std::filesystem::path kSuite = "/usr/share/json-schema-test-suite/tests/draft7";

TEST(JSONSchema, SuiteCasesOfTheSupportedKeywords) {
  if (!std::filesystem::exists(kSuite)) GTEST_SKIP() << "json-schema-test-suite is not installed (./dev.sh setup)";
  int ran = 0, skipped = 0;
  for (const char* file : {"type", "properties", "required", "additionalProperties", "items", "minItems", "maxItems",
                           "minLength", "maxLength", "minimum", "maximum", "enum", "boolean_schema"}) {
    std::ifstream in(kSuite / (std::string(file) + ".json"));
    std::stringstream text;
    text << in.rdbuf();
    const json::Ordered groups = parse(text.str());
    ASSERT_TRUE(groups.is_array()) << file;
    for (const auto& group : groups) {
      const std::string name = std::string(file) + ": " + group["description"].get<std::string>();
      auto schema = Schema::Compile("suite.json", group["schema"]);
      if (!schema) {
        // Only a keyword or form outside the supported set may refuse.
        EXPECT_NE(schema.error().message().find("unsupported"), std::string::npos) << name << ": " << schema.error().message();
        EXPECT_TRUE(schema.error().is(ErrSchema));
        ++skipped;
        continue;
      }
      for (const auto& test : group["tests"]) {
        const bool want = test["valid"].get<bool>();
        auto got = schema->Validate(test["data"]);
        EXPECT_EQ(got.has_value(), want) << name << " / " << test["description"].get<std::string>()
                                         << (got ? "" : ": " + got.error().message());
        if (!got) {
          EXPECT_TRUE(got.error().is(ErrInvalid));
        }
        ++ran;
      }
    }
  }
  // Most of these files use nothing else (143 cases run, 5 groups refused).
  EXPECT_GE(ran, 140);
  EXPECT_LE(skipped, 5);
}

TEST(JSONSchema, DefinitionsReferencesAndMessages) {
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
      EXPECT_TRUE(got) << c.value << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(JSONSchema, RefusesWhatItCannotCheck) {
  const char* refused[] = {
      R"({"type":"string","pattern":"^a"})",
      R"({"properties":{"a":{"format":"email"}}})",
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
  auto pattern = Schema::Compile("team.json", parse(R"({"type":"string","pattern":"^a"})"));
  EXPECT_EQ(pattern.error().message(), "team.json: #/pattern: unsupported keyword \"pattern\"");
}

TEST(JSONSchema, DeepValuesAndLoopsEndCleanly) {
  auto nested = Schema::Compile("n.json", parse(R"({"$ref":"#/$defs/A","$defs":{"A":{"type":"array","items":{"$ref":"#/$defs/A"}}}})"));
  ASSERT_TRUE(nested);
  json::Ordered deep = json::Ordered::array();
  for (int i = 0; i < 2 * kMaxDepth; ++i) deep = json::Ordered::array({std::move(deep)});
  auto got = nested->Validate(deep);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("nested too deeply"), std::string::npos);
  json::Ordered shallow = json::Ordered::array({json::Ordered::array()});
  EXPECT_TRUE(nested->Validate(shallow));

  auto loop = Schema::Compile("l.json", parse(R"({"$ref":"#/$defs/A","$defs":{"A":{"$ref":"#/$defs/B"},"B":{"$ref":"#/$defs/A"}}})"));
  ASSERT_TRUE(loop);
  auto looped = loop->Validate(parse("1"));
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().message().find("loop"), std::string::npos);

  // A 100,000-deep answer never reaches a schema: the reader refuses it.
  EXPECT_FALSE(jsonread::parse(std::string(100000, '[') + std::string(100000, ']')));
}

}  // namespace
}  // namespace morvalix::jsonschema
