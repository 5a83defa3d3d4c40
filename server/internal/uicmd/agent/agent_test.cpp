/*
 * Checks the provider filter, the validation codes and the card overrides against one fixed set of
 * six providers, of which only claude and kiro can start. The expected counts of two and the index
 * of claude's catalogue in the encoded detail depend on that set and its order.
 */
#include "server/internal/uicmd/agent/agent.h"

#include <gtest/gtest.h>

namespace morvalix::uicmd::agent {
namespace {

// Gives an installed provider, so a test needs to spoil just the property it is about.
contract::Provider provider(std::string id, bool logged_in, std::string models = "") {
  contract::Provider p;
  p.id = std::move(id);
  p.binary_path = "/usr/bin/" + p.id;
  p.auth = logged_in ? R"({"logged_in":true})" : R"({"logged_in":false})";
  p.models = std::move(models);
  return p;
}

const std::string kClaudeModels =
    R"([{"id":"opus","is_default":true,"efforts":[{"id":"high"}]},{"id":"sonnet","efforts":[{"id":"low"}]}])";

// Four providers each fail for their own reason: gemini is not a known id, opencode has no binary
// path, codex is signed out and cursor's auth is cut-off JSON. kiro passes although its catalogue
// is not JSON.
std::vector<contract::Provider> runner() {
  auto unknown = provider("gemini", true);
  auto missing = provider("opencode", true);
  missing.binary_path.clear();
  auto garbled = provider("kiro", true, "not json");
  auto unreadable = provider("cursor", true);
  unreadable.auth = "{";
  return {provider("claude", true, kClaudeModels), provider("codex", false), unknown, missing, garbled, unreadable};
}

TEST(Agent, AvailableKeepsKnownInstalledSignedInProviders) {
  auto a = Available(runner());
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].id, "claude");
  // Compared as parsed values, so the spacing of the encoded text does not matter.
  EXPECT_EQ(json::Value::parse(a[0].models), json::Value::parse(kClaudeModels));
  EXPECT_EQ(a[1].id, "kiro");
  EXPECT_EQ(a[1].models, "[]");
}

TEST(Agent, ValidateNamesTheFailedCheckAndTheAlternatives) {
  struct Case {
    Target t;
    std::string want;  // "" when valid
  };
  // An empty model passes with "high" and fails with "low": the effort is then checked against
  // opus, the default model, and not against sonnet, which has "low".
  for (const Case& c : std::vector<Case>{{{"claude", "", ""}, ""},
                                         {{"claude", "sonnet", "low"}, ""},
                                         {{"claude", "", "high"}, ""},
                                         {{"codex", "", ""}, "provider_unavailable"},
                                         {{"gemini", "", ""}, "provider_unavailable"},
                                         {{"claude", "haiku", ""}, "model_invalid"},
                                         {{"claude", "", "low"}, "effort_invalid"},
                                         {{"claude", "sonnet", "high"}, "effort_invalid"}}) {
    auto r = Validate(runner(), c.t);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.t.provider << "/" << c.t.model << "/" << c.t.effort;
      continue;
    }
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    const auto* v = r.error().detail<ValidationError>();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->available.size(), 2u);
    auto encoded = json::Value::parse(encode(*v));
    EXPECT_EQ(encoded.at("code"), c.want);
    EXPECT_EQ(encoded.at("available").at(0).at("models"), json::Value::parse(kClaudeModels));
  }
}

TEST(Agent, OverrideTakesOnlyTextsForTheThreeMembers) {
  Target t{"claude", "opus", "high"};
  auto [changed, ok] = Override(t, {{"provider", "codex"}, {"model", "gpt"}});
  EXPECT_TRUE(ok);
  EXPECT_EQ(changed.provider, "codex");
  EXPECT_EQ(changed.model, "gpt");
  // The values name no effort, so the target keeps its own.
  EXPECT_EQ(changed.effort, "high");
  EXPECT_FALSE(Override(t, {{"prompt", "hi"}}).second);
  EXPECT_FALSE(Override(t, {{"model", 5}}).second);
}

}  // namespace
}  // namespace morvalix::uicmd::agent
