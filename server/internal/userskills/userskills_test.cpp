/*
 * Exercises the per-provider skill selection over a real settings table: switching a skill off,
 * replacing the selection and reading it back. The fixture offers a single provider, and the tests
 * look both at the service's answers and at the row it leaves in app_settings.
 */
#include "server/internal/userskills/userskills.h"

#include <gtest/gtest.h>

#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::userskills {
namespace {

using store::testing::kCtx;
using userselect::Selection;

// The skills instance over a real database file.
class UserSkills : public ::testing::Test {
 protected:
  void SetUp() override {
    contract::Provider claude;
    claude.id = "claude";
    // The empty id is really on offer here, so a refusal of "" cannot come from its being
    // unlisted.
    claude.user_skills.available = std::vector<Item>{{"pdf", "Reads PDFs", "user"}, {"", "nameless", "user"}};
    claude.user_mcp.available = std::vector<contract::UserMcpServer>{{"github", "stdio"}};
    providers.push_back(claude);
  }

  store::testing::TestDB db;
  store::planstore::Store settings{*db};
  std::vector<contract::Provider> providers;
  // The lambda reads providers at call time, so the entry SetUp adds after this line is still
  // seen.
  std::shared_ptr<Service> service = New(settings, [this] { return providers; });
};

TEST_F(UserSkills, KeepsItsOwnKeyAndCatalog) {
  ASSERT_TRUE(service->Toggle(kCtx, {"claude", "pdf", false}));
  EXPECT_EQ(db.text("SELECT value FROM app_settings WHERE key = 'user_skills_disabled'"), R"({"claude":["pdf"],"codex":[]})");
  EXPECT_EQ(db.count("SELECT count(*) FROM app_settings WHERE key = 'user_mcp_disabled'"), 0);

  // An MCP server's name is no skill.
  auto mcp = service->Put(kCtx, Selection{{"claude", {"github"}}});
  ASSERT_FALSE(mcp);
  EXPECT_TRUE(mcp.error().is(ErrInvalid));

  auto s = service->Get(kCtx);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Providers.at("claude").Available.size(), 2u);
  // No codex provider was given, so its entry carries the error while the read as a whole
  // succeeds.
  EXPECT_EQ(s->Providers.at("codex").Error, userselect::kProviderUnavailable);
}

TEST_F(UserSkills, EmptyNameIsRefusedEvenWhenOffered) {
  for (auto r : {service->Put(kCtx, Selection{{"claude", {""}}}), service->Toggle(kCtx, {"claude", "", false}),
                 service->CheckToggle(kCtx, {"claude", "", true})}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrInvalid));
  }
}

}  // namespace
}  // namespace morvalix::userskills
