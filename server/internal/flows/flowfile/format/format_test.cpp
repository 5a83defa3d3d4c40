/*
 * Checks the two embedded texts of the flow format on their own, without the flow parser. The
 * schema has to parse as JSON, register under its identifier and compile twice, once whole and
 * once from the step fragment, and the compiled step rules are then tried on sample steps. The
 * guide is held to its opening, a size range, an order of phrases and its closing lines.
 */
#include "server/internal/flows/flowfile/format/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/jsonread/parse.h"
#include "common/jsonschema/jsonschema.h"

namespace morvalix::flows::flowfile::format {
namespace {

TEST(FlowFormat, SchemaCompilesUnderItsIdentifierWithItsDefinitions) {
  EXPECT_TRUE(kSchemaURI.ends_with("/contracts/test_v1.schema.json"));
  auto doc = jsonread::parse(Schema());
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ((*doc)["title"], "Halvorek test v1");
  EXPECT_EQ((*doc)["$id"], std::string(kSchemaURI));
  std::vector<std::string> defs;
  // The names are gathered in the order the parsed document yields them, so moving a definition
  // fails the comparison just as adding or removing one does.
  for (const auto& [name, _] : (*doc)["$defs"].items()) defs.push_back(name);
  EXPECT_EQ(defs, (std::vector<std::string>{"platform", "point", "selector", "target", "timeout", "env", "step"}));
  jsonschema::Registry reg;
  ASSERT_TRUE(reg.Add(kSchemaURI, *doc));
  auto whole = reg.Compile(kSchemaURI);
  ASSERT_TRUE(whole) << whole.error().message();
  auto step = reg.Compile(std::string(kSchemaURI) + std::string(kStepFragment));
  ASSERT_TRUE(step) << step.error().message();
  // One accepted step, then two near misses: regex is refused beside an id without text, and a run
  // file ending in .yml is refused.
  EXPECT_TRUE(step->Validate(*jsonread::parse(R"({"see":{"text":"a","regex":true},"platform":["web","ios"]})")));
  EXPECT_FALSE(step->Validate(*jsonread::parse(R"({"see":{"id":"a","regex":true}})")));
  EXPECT_FALSE(step->Validate(*jsonread::parse(R"({"run":{"file":"x.yml"}})")));
}

TEST(FlowFormat, GuideKeepsItsOrderAndEndsWithTheExample) {
  const std::string_view guide = CheatSheet();
  EXPECT_TRUE(guide.starts_with("# Halvorek tests v1\n"));
  EXPECT_GT(guide.size(), 1800u);
  EXPECT_LT(guide.size(), 2800u);
  std::size_t last = 0;
  for (const char* part : {"Workflow:", "test_validate", "test_run", "never calls a model", "test_judge",
                           "remain pending", "File:", "timeout (seconds, default 5)", "never reads the process",
                           "secret: true", "Commands:", "- launch", "- tap", "- type", "- swipe", "- button: back",
                           "- see", "- open_url", "- run", "- screenshot", "- check", "Selectors:", "exact text",
                           "RE2", "zero-based", "data-testid", "accessible name", "accessibility role",
                           "Behaviour:", "CSS points", "two reads", "appends", "credential", "browser_human_check",
                           "browser panel", "clear_state clears only", "not closed", "60 seconds", "```yaml",
                           "tags: [smoke]", "id: email", "tap: Login", "see: Welcome", "not_see: Error", "check:",
                           "screenshot: welcome"}) {
    const auto at = guide.find(part, last);
    ASSERT_NE(at, std::string_view::npos) << part << " missing or out of order";
    // The next search starts where this phrase begins, not after it, so phrases may overlap but
    // may not go backwards.
    last = at;
  }
  EXPECT_TRUE(guide.ends_with("screenshot: welcome\n```\n"));
}

}  // namespace
}  // namespace morvalix::flows::flowfile::format
