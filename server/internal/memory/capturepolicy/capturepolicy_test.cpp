/*
 * Checks the capture decisions against small literal catalogs and against repositories built on
 * disk. Select and Strongest read provider catalogs written as JSON text, while Newer and Tier get
 * bare model ids. Load, Duplicate and Global run in the Repo fixture: a test writes rule and
 * manifest files into a fresh temporary folder, loads them into a Policy and puts its questions to
 * that Policy. The files must be written before Load is called.
 */
#include "server/internal/memory/capturepolicy/capturepolicy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace morvalix::memory::capturepolicy {
namespace {

namespace fs = std::filesystem;

contract::Provider provider(const std::string& id, const std::string& models) {
  contract::Provider p;
  p.id = id;
  p.models = models;
  return p;
}

// The claude models are not in order of price: haiku, the cheapest, stands third of four, so a
// pick by place in the list would fail.
const std::vector<contract::Provider> kProviders = {
    provider("claude", R"([{"id":"claude-opus-4-1","efforts":[{"id":"low"},{"id":"high"},{"id":"ultra"}]},)"
                       R"({"id":"claude-sonnet-4"},{"id":"claude-haiku-4"},{"id":"claude-opus-4-10","efforts":[{"id":"ultra"}]}])"),
    provider("codex", R"([{"id":"gpt-sol"},{"id":"gpt-mini"},{"id":"gpt-luna"}])"),
    provider("plain", R"([{"id":"big"}])"),
};

contract::MemorySuggest command(const std::string& provider, const std::string& model) {
  contract::MemorySuggest c;
  c.provider = provider;
  if (!model.empty()) c.model = model;
  return c;
}

TEST(CapturePolicy, SelectPicksTheCaptureEngineAndKeepsTheFallback) {
  struct Case {
    std::string name;
    store::MemorySettings settings;
    std::vector<contract::Provider> providers;
    contract::MemorySuggest in;
    std::string provider, model;
  };
  // The third and fourth settings values are the provider and model wanted for capture. With codex
  // named but no model, a catalog without tier words gives an empty model, not the caller's m1,
  // which goes with claude. With acp named, which kProviders does not report, both values are
  // dropped and claude gets its cheapest model.
  const std::vector<Case> cases = {
      {"cheapest claude model", {}, kProviders, command("claude", "claude-opus-4-1"), "claude", "claude-haiku-4"},
      {"no tier word keeps the model", {}, {provider("claude", R"([{"id":"big"}])")}, command("claude", "m1"), "claude", "m1"},
      {"a provider without a family", {}, kProviders, command("plain", "m1"), "plain", "m1"},
      {"settings name codex without a model", {true, 0, "codex", ""}, kProviders, command("claude", "m1"), "codex",
       "gpt-luna"},
      {"codex without tier words", {true, 0, "codex", ""}, {provider("codex", R"([{"id":"x"}])")},
       command("claude", "m1"), "codex", ""},
      {"settings name provider and model", {true, 0, "codex", "gpt-x"}, kProviders, command("claude", "m1"), "codex",
       "gpt-x"},
      {"settings name an unreported provider", {true, 0, "acp", "a"}, kProviders, command("claude", "m1"), "claude",
       "claude-haiku-4"},
  };
  for (const auto& c : cases) {
    auto out = Select(c.settings, c.providers, c.in);
    EXPECT_EQ(out.provider, c.provider) << c.name;
    EXPECT_EQ(out.model.value_or(""), c.model) << c.name;
    // The fallback is compared with the input, so it must survive even when capture moves to
    // another provider.
    EXPECT_EQ(out.fallback_provider, c.in.provider) << c.name;
    EXPECT_EQ(out.fallback_model, c.in.model.value_or("")) << c.name;
  }
}

TEST(CapturePolicy, StrongestAndNewer) {
  // opus-4-10 is newer than opus-4-1 (10 > 1), but its only effort is ultra.
  auto s = Strongest("claude", kProviders);
  EXPECT_EQ(s.model, "");
  EXPECT_EQ(s.effort, "");
  auto low_high = Strongest("claude", {provider("claude", R"([{"id":"claude-opus-4-1","efforts":[{"id":"low"},{"id":"high"},{"id":"ultra"}]}])")});
  EXPECT_EQ(low_high.model, "claude-opus-4-1");
  EXPECT_EQ(low_high.effort, "high");
  EXPECT_EQ(Strongest("plain", kProviders).model, "");
  EXPECT_TRUE(Newer({"opus-4-10"}, {"opus-4-1"}));
  EXPECT_FALSE(Newer({"opus-4-1"}, {"opus-4-10"}));
  EXPECT_TRUE(Newer({"opus-4-b"}, {"opus-4-a"}));
  // Case is ignored, but a tier word must stand whole: haikus contains haiku and still has no
  // tier.
  EXPECT_EQ(Tier("Claude-Haiku-3"), 1);
  EXPECT_EQ(Tier("haikus"), kNoTier);
}

class Repo : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the template must be a writable string; dir copies
    // the path before tmpl goes away.
    std::string tmpl = (fs::temp_directory_path() / "policy-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
  fs::path dir;
};

TEST_F(Repo, LoadReadsRuleLinesAndDependencies) {
  // The run of 601 x is one over kMaxRuleChars and the token line looks like a credential; neither
  // is among the expected rules.
  write("AGENTS.md", "# Style\n- Use tabs\n* **Bold** rule\n```\ncode line\n```\n" + std::string(601, 'x') +
                         "\n- token=abc123def456ghi789\n\n");
  write("CLAUDE.md", "Keep commits small\n");
  write("package.json", R"({"dependencies":{"left-pad":"1"},"DevDependencies":{"vitest":"1"}})");
  write("go.mod", "module example.com/app\nrequire (\n\tgithub.com/x/y v1\n)\n");
  fs::create_directories(dir / "inner");
  // If Load followed this link out of the folder, names from its target would join the set and
  // break the exact comparison.
  fs::create_symlink("/etc/passwd", dir / "requirements.txt");
  auto p = Load(dir.string(), "App");
  EXPECT_EQ(p.name, "App");
  // Only the fence lines themselves are skipped; what lies between them is kept.
  EXPECT_EQ(p.rules, (std::vector<std::string>{"Style", "Use tabs", "Bold** rule", "code line", "Keep commits small"}));
  // The order of dependencies is not fixed, so they are compared as a set. The first word of each
  // go.mod line counts as a name, hence module, require and the closing parenthesis.
  std::set<std::string> deps(p.dependencies.begin(), p.dependencies.end());
  EXPECT_EQ(deps, (std::set<std::string>{"left-pad", "vitest", "module", "require", "github.com/x/y", ")"}));
  auto none = Load((dir / "missing").string(), "Gone");
  EXPECT_TRUE(none.rules.empty());
  EXPECT_EQ(none.name, "Gone");

  EXPECT_TRUE(p.Duplicate("use tabs"));
  EXPECT_FALSE(p.Duplicate("Use spaces for Python files"));
  EXPECT_FALSE(Policy{}.Duplicate("use tabs"));
}

TEST_F(Repo, GlobalNeedsAnExplicitUserPreferenceThatNamesNothingOfTheProject) {
  write("package.json", R"({"dependencies":{"left-pad":"1"}})");
  write("go.mod", "module example.com/app\n");
  auto p = Load(dir.string(), "Shop");
  // The defaults describe an item that may be global, so a case overriding kind, from or scope
  // shows that this value alone blocks it.
  auto item = [](std::string text, std::string quote, std::string kind = "preference", std::string from = "user",
                 std::string scope = "global") {
    contract::ServerMemoryItem i;
    i.text = std::move(text);
    i.quote = std::move(quote);
    i.kind = std::move(kind);
    i.from = std::move(from);
    i.scope = std::move(scope);
    return i;
  };
  // In the accepted cases the phrase for every project stands in the quote, not in the text. The
  // module case is refused because Load took that word from go.mod as a dependency name.
  struct Case {
    std::string name;
    contract::ServerMemoryItem item;
    bool global;
  } cases[] = {
      {"in general", item("Answer in short sentences", "in general answer in short sentences"), true},
      {"turkish phrase", item("Kisa cevap ver", "Her projede kısa cevap ver"), true},
      {"not in general", item("Answer in short sentences", "not in general, answer short"), false},
      {"no phrase", item("Answer in short sentences", "answer in short sentences"), false},
      {"names the project", item("Shop answers stay short", "in general shop answers stay short"), false},
      {"names a dependency", item("Prefer left-pad helpers", "in general prefer left-pad helpers"), false},
      {"go.mod's first word", item("Keep one module per folder", "in general keep one module per folder"), false},
      {"technical term", item("Run make_ship first", "in general run make_ship first"), false},
      {"a fact", item("Answer in short sentences", "in general answer short", "fact"), false},
      {"the assistant", item("Answer in short sentences", "in general answer short", "preference", "assistant"), false},
      {"project scope", item("Answer in short sentences", "in general answer short", "preference", "user", "project"),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.Global(c.item), c.global) << c.name;
}

}  // namespace
}  // namespace morvalix::memory::capturepolicy
