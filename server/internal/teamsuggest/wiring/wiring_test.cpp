/*
 * Checks suggestionCatalog alone, with lambdas in place of the settings lookups and no stores, hub
 * or ticks. One test follows three providers through the filter, the other makes a lookup fail and
 * expects no catalogue at all.
 */
#include "server/internal/teamsuggest/wiring/wiring.h"

#include <gtest/gtest.h>

namespace morvalix::teamsuggest::wiring {
namespace {

const Context kCtx = Context::Background();

// Both lists are set even when given no names, which differs from a provider whose lists were left
// unset.
contract::Provider provider(std::string id, std::vector<std::string> mcp, std::vector<std::string> skills) {
  contract::Provider p;
  p.id = std::move(id);
  p.binary_path = "/bin/" + p.id;
  p.models = R"([{"id":"m"}])";
  p.user_mcp.available.emplace();
  for (auto& n : mcp) p.user_mcp.available->push_back({n, "stdio"});
  p.user_skills.available.emplace();
  for (auto& n : skills) p.user_skills.available->push_back({n, "d", "user"});
  return p;
}

// An unset list reads as empty here, so this helper can't tell the two apart.
std::vector<std::string> names(const contract::ServerMcpCatalog& c) {
  std::vector<std::string> out;
  for (const auto& s : c.available.value_or(std::vector<contract::UserMcpServer>{})) out.push_back(s.name);
  return out;
}

TEST(SuggestionCatalog, HidesWhatTheUserSwitchedOff) {
  Options o;
  o.MCP = [](const Context&, const std::string& id) -> Result<std::vector<std::string>> {
    if (id == "claude") return std::vector<std::string>{"db"};
    return std::vector<std::string>{};
  };
  o.Skills = [](const Context&, const std::string& id) -> Result<std::vector<std::string>> {
    // "gone" is not among the provider's skills: a switched-off name without a match must do no
    // harm, and {lint, docs} comes out as {docs}.
    if (id == "codex") return std::vector<std::string>{"lint", "gone"};
    return std::vector<std::string>{};
  };
  contract::Provider bare;
  bare.id = "bare";
  Providers in = {provider("claude", {"fs", "db", "web"}, {"lint"}), provider("codex", {"db"}, {"lint", "docs"}), bare};
  auto out = suggestionCatalog(kCtx, o, in);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ(names((*out)[0].user_mcp), (std::vector<std::string>{"fs", "web"}));
  // "lint" is switched off for codex, not for claude, so it must survive here.
  EXPECT_EQ((*out)[0].user_skills, in[0].user_skills);
  EXPECT_EQ(names((*out)[1].user_mcp), (std::vector<std::string>{"db"}));
  ASSERT_TRUE((*out)[1].user_skills.available);
  ASSERT_EQ((*out)[1].user_skills.available->size(), 1u);
  EXPECT_EQ((*out)[1].user_skills.available->front().name, "docs");
  // Everything else stays as it was.
  EXPECT_EQ((*out)[0].binary_path, "/bin/claude");
  EXPECT_EQ((*out)[0].models, in[0].models);
  // The unset lists must still be unset; the filter may not turn them into empty ones.
  EXPECT_EQ((*out)[2], bare);
}

TEST(SuggestionCatalog, ASelectionErrorEndsIt) {
  Options o;
  o.Skills = [](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    return fail(Sentinel{"settings unreadable"});
  };
  // MCP is left empty, so that lookup is skipped and the error can come from the skills lookup
  // alone. It is searched for as a substring because the provider's name is wrapped around it.
  auto out = suggestionCatalog(kCtx, o, {provider("claude", {"db"}, {})});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("settings unreadable"), std::string::npos);
}

}  // namespace
}  // namespace morvalix::teamsuggest::wiring
