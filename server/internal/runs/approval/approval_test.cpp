/*
 * Exercises the approval checks through their two entry points. The first test runs a table of
 * details and values, written as JSON text, through Validate against three fixed providers of
 * which only claude is usable. The second calls CheckAgent directly, because Validate folds the
 * individual codes into one error and the table sees only success or refusal.
 */
#include "server/internal/runs/approval/approval.h"

#include <gtest/gtest.h>

namespace morvalix::runs::approval {
namespace {

// The three providers share one model list. codex differs from claude in its id and login, gemini
// in its id and binary path, so each of the two is refused for a single reason.
std::vector<contract::Provider> providers() {
  contract::Provider claude;
  claude.id = "claude";
  claude.binary_path = "/usr/bin/claude";
  claude.auth = R"({"logged_in":true})";
  claude.models =
      R"([{"id":"opus","is_default":true,"efforts":[{"id":"high"},{"id":"low"}]},{"id":"haiku","efforts":[]}])";
  contract::Provider codex = claude;
  codex.id = "codex";
  codex.auth = R"({"logged_in":false})";
  contract::Provider gemini = claude;
  gemini.id = "gemini";
  gemini.binary_path.clear();
  return {claude, codex, gemini};
}

json::Ordered parse(const char* text) { return json::Ordered::parse(text); }

TEST(Approval, ValuesAgainstTheRequestRule) {
  // The starting detail for the override cases. Sending only {"model":"haiku"} keeps effort high
  // from here, and haiku has no efforts, so it is refused; adding an empty effort clears it and
  // passes.
  const char* agent = R"({"kind":"terminal.agent","provider":"claude","model":"opus","effort":"high"})";
  struct Case {
    const char* name;
    const char* detail;
    const char* values;  // a JSON object
    bool ok;
  };
  const Case cases[] = {
      {"the request's own agent", agent, "{}", true},
      {"another effort of the model", agent, R"({"effort":"low"})", true},
      {"another model with its own efforts", agent, R"({"model":"haiku","effort":""})", true},
      {"a model without the request's effort", agent, R"({"model":"haiku"})", false},
      {"a provider that is not logged in", agent, R"({"provider":"codex"})", false},
      {"a provider that is not installed", agent, R"({"provider":"gemini"})", false},
      {"a provider the runner does not report", agent, R"({"provider":"nobody"})", false},
      {"a value that is not text", agent, R"({"model":5})", false},
      {"a key outside the rule", agent, R"({"cwd":"/"})", false},
      {"an unknown model in the detail", R"({"kind":"terminal.agent","provider":"claude","model":"sonnet"})", "{}",
       false},
      {"the default model's effort", R"({"kind":"terminal.agent","provider":"claude","effort":"low"})", "{}", true},
      {"a detail member that is not text", R"({"kind":"terminal.agent","provider":"claude","model":7})", "{}", false},
      {"detail names matched without case", R"({"kind":"terminal.agent","Provider":"claude"})", "{}", true},
      {"no provider at all", R"({"kind":"terminal.agent"})", "{}", false},
      {"a request without a rule", R"({"kind":"browser","origin":"https://a.test"})", "{}", true},
      {"values on a request without a rule", R"({"tab_id":"t1"})", R"({"x":1})", false},
      {"no detail", "null", "{}", true},
  };
  for (const auto& c : cases) {
    Values values;
    const auto given = parse(c.values);
    // Copies the members into the map type that Validate takes. An empty object leaves the map
    // empty, which stands for an allow without values.
    for (auto it = given.begin(); it != given.end(); ++it) values[it.key()] = it.value();
    auto r = Validate(parse(c.detail), values, providers());
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // A refusal must also carry the right sentinel, so a case cannot pass by failing with some
    // other error.
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrValuesInvalid)) << c.name;
    }
  }
}

TEST(Approval, AgentCheckNamesTheFailedCheck) {
  EXPECT_EQ(CheckAgent(providers(), {"claude", "", ""}), "");
  EXPECT_EQ(CheckAgent(providers(), {"codex", "", ""}), kProviderUnavailable);
  // The provider check comes first in CheckAgent, so the model and effort codes can only be
  // provoked with the usable provider.
  EXPECT_EQ(CheckAgent(providers(), {"claude", "sonnet", ""}), kModelInvalid);
  EXPECT_EQ(CheckAgent(providers(), {"claude", "opus", "max"}), kEffortInvalid);
  // An empty provider list ends in the same code as a provider that is not logged in.
  EXPECT_EQ(CheckAgent({}, {"claude", "", ""}), kProviderUnavailable);
}

}  // namespace
}  // namespace morvalix::runs::approval
