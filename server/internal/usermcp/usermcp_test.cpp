/*
 * Runs the MCP selection service against a real database to check what the in-memory tests of the
 * generic service cannot: the stored JSON, the settings key and the error prefixes of the store.
 * Each test changes the provider list or the row through the fixture, calls the service and then
 * reads the row back with plain SQL.
 */
#include "server/internal/usermcp/usermcp.h"

#include <gtest/gtest.h>

#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::usermcp {
namespace {

using store::testing::kCtx;
using userselect::Selection;

contract::Provider provider(std::string id, std::vector<Item> servers, std::string error = "") {
  contract::Provider p;
  p.id = std::move(id);
  p.user_mcp.available = std::move(servers);
  p.user_mcp.error = std::move(error);
  return p;
}

// The MCP instance over a real database file and a provider list the test sets.
class UserMCP : public ::testing::Test {
 protected:
  store::testing::TestDB db;
  store::planstore::Store settings{*db};
  std::vector<contract::Provider> providers{provider("claude", {{"github", "stdio"}, {"halvorek", "stdio"}}),
                                            provider("codex", {{"shell", std::nullopt}})};
  // The callback reads the member at call time, so a test can assign a new list after the service
  // is built. The store and list are declared first because members are destroyed in reverse order
  // and the service refers to both.
  std::shared_ptr<Service> service = New(settings, [this] { return providers; });

  std::string row() { return db.text("SELECT value FROM app_settings WHERE key = 'user_mcp_disabled'"); }
};

TEST_F(UserMCP, StoresBothProvidersUnderItsOwnKey) {
  // Only claude is named here; the codex list in the stored row is filled in by the check before
  // the write.
  ASSERT_TRUE(service->Put(kCtx, Selection{{"claude", {"github"}}}));
  EXPECT_EQ(row(), R"({"claude":["github"],"codex":[]})");
  EXPECT_EQ(db.count("SELECT count(*) FROM app_settings WHERE key = 'user_skills_disabled'"), 0);

  ASSERT_TRUE(service->Toggle(kCtx, {"codex", "shell", false}));
  EXPECT_EQ(row(), R"({"claude":["github"],"codex":["shell"]})");
  auto codex = service->Disabled(kCtx, "codex");
  ASSERT_TRUE(codex);
  EXPECT_EQ(*codex, std::vector<std::string>{"shell"});

  ASSERT_TRUE(service->Put(kCtx, Selection{}));
  EXPECT_EQ(row(), R"({"claude":[],"codex":[]})");
}

TEST_F(UserMCP, ReservedServerCannotBeSwitchedOff) {
  // Both calls run while the initializer list is built, so the row count after the loop covers the
  // two of them.
  for (auto r : {service->Put(kCtx, Selection{{"claude", {"halvorek"}}}),
                 service->Toggle(kCtx, {"claude", "halvorek", false})}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrInvalid));
  }
  EXPECT_EQ(db.count("SELECT count(*) FROM app_settings WHERE key = 'user_mcp_disabled'"), 0);
}

TEST_F(UserMCP, CatalogTakesTheLaterOfTwoEntries) {
  providers = {provider("claude", {{"old", "stdio"}}), provider("opencode", {{"x", "http"}}),
               provider("claude", {{"new", "http"}}, "partly read")};
  contract::Provider bare;
  // A reported provider without a catalog gets an empty list and no error, unlike an unreported
  // one, which Get marks provider_unavailable.
  bare.id = "codex";  // reported without a catalog
  providers.push_back(bare);
  auto c = Catalog(providers);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.at("claude").Items, std::vector<Item>{(Item{"new", "http"})});
  EXPECT_EQ(c.at("claude").Error, "partly read");
  EXPECT_TRUE(c.at("codex").Items.empty());
  EXPECT_EQ(c.at("codex").Error, "");

  auto s = service->Get(kCtx);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Providers.size(), 2u) << "only the two known providers are shown";
  EXPECT_EQ(s->Providers.at("claude").Error, "partly read");
  EXPECT_EQ(s->Providers.at("codex").Error, "");
}

TEST_F(UserMCP, StoreFailuresKeepTheirPrefixAndTheRow) {
  ASSERT_TRUE(service->Put(kCtx, Selection{{"claude", {"github"}}}));
  // ABORT undoes the failed statement, so the earlier row must survive. The empty selection passes
  // every check, which leaves the write as the only step that can fail.
  db.exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON app_settings BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto put = service->Put(kCtx, Selection{});
  ASSERT_FALSE(put);
  EXPECT_FALSE(put.error().is(ErrInvalid));
  EXPECT_EQ(put.error().message().rfind("save user_mcp_disabled settings: ", 0), 0u) << put.error().message();
  EXPECT_EQ(row(), R"({"claude":["github"],"codex":[]})");

  // This is valid JSON of the wrong shape, so the read fails. The trigger covers only inserts and
  // does not stop this update.
  db.exec("UPDATE app_settings SET value = '[1]' WHERE key = 'user_mcp_disabled'");
  auto get = service->Get(kCtx);
  auto disabled = service->Disabled(kCtx, "claude");
  auto toggle = service->Toggle(kCtx, {"claude", "github", true});
  ASSERT_FALSE(get);
  ASSERT_FALSE(disabled);
  ASSERT_FALSE(toggle);
  for (const Error& e : {get.error(), disabled.error(), toggle.error()}) {
    EXPECT_EQ(e.message().rfind("read user_mcp_disabled settings: ", 0), 0u) << e.message();
  }
}

}  // namespace
}  // namespace morvalix::usermcp
