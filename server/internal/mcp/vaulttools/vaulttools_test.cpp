#include "server/internal/mcp/vaulttools/vaulttools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/process.h"

namespace morvalix::mcp::vaulttools {
namespace {

using Value = json::Value;

// The real vault-screen listing, with a vault that knows one entry.
struct Fakes : tool::VaultReader, tool::ProjectList, dbtool::Resolver {
  dbtool::Service svc;
  std::vector<store::Project> projects;
  std::vector<std::string> roots;
  morvalix::Result<std::vector<dbtool::VaultEntry>> VaultEntries(const Context& ctx, const std::string& root,
                                                                 dbtool::Resolver* vault) override {
    roots.push_back(root);
    EXPECT_EQ(vault, this);
    return svc.VaultEntries(ctx, root, vault);
  }
  morvalix::Result<std::vector<store::Project>> Projects(const Context&) override { return projects; }
  morvalix::Result<dbtool::Conn> Real(const std::string& id) override {
    if (id != "db-0123456789ab") return fail(std::string("vault entry missing"));
    return *dbtool::discover::ParsePostgres("postgres://app:hunter2@10.0.0.9:5432/prod");
  }
};

struct Rig {
  testing::TempDir dir;
  std::shared_ptr<Fakes> f = std::make_shared<Fakes>();
  tool::Call call;
  Rig() {
    store::Project drafts, p;
    drafts.id = "p1";
    drafts.kind = "drafts";
    drafts.path = dir.path + "/drafts";
    p.id = "p1";
    p.path = dir.path;
    f->projects = {drafts, p};
    call.Vault = f;
    call.VaultResolver = f;
    call.Projects = f;
    call.Scope.ThreadID = "c1";
    call.Scope.ProjectID = "p1";
  }
  tool::Result run(std::string_view args) {
    auto r = Definition().Handle(Context(), call, args);
    EXPECT_TRUE(r.has_value()) << "never a handler error";
    return r ? *r : tool::Result{};
  }
};

TEST(Vault, Definition) {
  EXPECT_EQ(Definition().Name, "vault");
  EXPECT_EQ(Definition().Annotations, (std::vector<std::pair<std::string, bool>>{{"readOnlyHint", true}}));
  EXPECT_EQ(json::encode(Definition().InputSchema),
            R"({"type":"object","required":["action"],"additionalProperties":false,"properties":{"action":{"type":"string","enum":["list"]}}})");
}

TEST(Vault, ListsNamesTypesAndStatusOnly) {
  Rig rig;
  EXPECT_EQ(rig.run(R"({"action":"list"})").Content.at(0).Text, "[]");
  std::ofstream(rig.dir.path + "/.env") << "A_URL=postgres://db-0123456789ab:k@127.0.0.1:7337/app\n"
                                           "B_URL=postgres://db-00000000000f:k@127.0.0.1:7337/app\n"
                                           "LOCAL_URL=postgres://me:pw-local@127.0.0.1:5432/app\n"
                                           "STRIPE_API_KEY=sk_live_value\n"
                                           "PORT=8080\n";
  // The working directory is not consulted.
  rig.call.Scope.Cwd = rig.dir.path + "/elsewhere";
  tool::Result r = rig.run(R"({"ACTION":"list"})");
  EXPECT_FALSE(r.IsError);
  const std::string text = r.Content.at(0).Text;
  EXPECT_EQ(Value::parse(text), Value::parse(R"([{"name":"A_URL","status":"stored","type":"postgres"},)"
                                             R"({"name":"B_URL","status":"missing","type":"postgres"},)"
                                             R"({"name":"LOCAL_URL","status":"file","type":"postgres"},)"
                                             R"({"name":"STRIPE_API_KEY","status":"file","type":"key"}])"));
  for (std::string_view secret : {"hunter2", "pw-local", "sk_live_value", "10.0.0.9", "postgres://"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(rig.f->roots.back(), rig.dir.path);
}

TEST(Vault, Refusals) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> set;
    std::string args, want;
  };
  const Case cases[] = {
      {"null", [](Rig&) {}, "null", "invalid_request"},
      {"no action", [](Rig&) {}, "{}", "invalid_request"},
      {"other action", [](Rig&) {}, R"({"action":"delete"})", "invalid_request"},
      {"action in another case", [](Rig&) {}, R"({"action":"List"})", "invalid_request"},
      {"extra member", [](Rig&) {}, R"({"action":"list","x":1})", "invalid_request"},
      {"no project id", [](Rig& r) { r.call.Scope.ProjectID.clear(); }, R"({"action":"list"})", "project_not_found"},
      {"only drafts", [](Rig& r) { r.f->projects.pop_back(); }, R"({"action":"list"})", "project_not_found"},
      {"folder gone", [](Rig& r) { r.f->projects.back().path += "/gone"; }, R"({"action":"list"})",
       "project_missing"},
      {"no vault reader", [](Rig& r) { r.call.Vault = nullptr; }, R"({"action":"list"})", "db_internal"},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.set(rig);
    tool::Result r = rig.run(c.args);
    EXPECT_TRUE(r.IsError) << c.name;
    EXPECT_EQ(r.Content.at(0).Text, json::encode(Value{{"code", c.want}})) << c.name;
  }
  Rig rig;
  auto [done, cancel] = Context().with_cancel();
  cancel();
  auto r = Definition().Handle(done, rig.call, R"({"action":"list"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Content.at(0).Text, R"({"code":"action_denied"})");
}

}  // namespace
}  // namespace morvalix::mcp::vaulttools
