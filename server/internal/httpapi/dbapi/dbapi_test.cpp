// The database routes' lookups, bodies and error mappings, and the vault
// routes with a stand-in vault (the keychain-backed one is not wired yet).
// The real server, PostgreSQL and SQLite paths are in tests/e2e/db_tool_test.
#include "server/internal/httpapi/dbapi/dbapi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::dbapi {
namespace {

using nlohmann::json;

class FixedProjects : public ProjectList {
 public:
  Result<std::vector<store::Project>> Projects(const Context&) override { return list; }
  std::vector<store::Project> list;
};

class FakeVault : public AddressVault {
 public:
  Result<dbtool::Conn> Real(const std::string& id) override {
    if (id != "db-0123456789ab") return fail(vault::ErrMissing);
    return *dbtool::discover::ParsePostgres("postgres://app:real@127.0.0.1:1/prod");
  }
  Result<vault::Moved> Move(const std::string&, const dbtool::Conn& c) override {
    if (next) return fail(*next);
    return vault::Moved{"db-" + c.ID, leftover};
  }
  Result<vault::Preview> Preview(const std::string&, const dbtool::Conn& c) override {
    if (next) return fail(*next);
    return vault::Preview{c.File, 1, "DATABASE_URL=postgres://app:•••@db.example.com/app",
                        "DATABASE_URL=postgres://db-xxx:•••@127.0.0.1:7337/app"};
  }
  Result<void> Restore(const std::string&, const dbtool::Conn&) override {
    if (next) return fail(*next);
    return {};
  }
  std::optional<Error> next;
  std::vector<std::string> leftover{"OTHER_URL"};
};

class DbRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path + "/p";
    std::filesystem::create_directories(root);
    std::ofstream(root + "/.env") << "DATABASE_URL=postgres://app:pw@db.example.com/app\n"
                                     "VAULTED_URL=postgres://db-0123456789ab:k@127.0.0.1:7337/app\n"
                                     "API_TOKEN=t\n";
    projects = std::make_shared<FixedProjects>();
    projects->list = {store::Project{.id = "p1", .path = root}, store::Project{.id = "d1", .path = root, .kind = "drafts"},
                      store::Project{.id = "gone", .path = dir.path + "/nowhere"}};
    fake = std::make_shared<FakeVault>();
  }
  void build(bool with_vault) {
    mux = std::make_unique<http::Mux>();
    Routes(*mux, Deps{.Projects = projects, .Vault = with_vault ? fake : nullptr, .DB = nullptr});
  }
  testing::RecordingWriter call(const std::string& method, const std::string& target, const std::string& body = "") {
    testing::RecordingWriter w;
    http::Request r = testing::make_request(method, target, body);
    mux->serve(w, r);
    return w;
  }
  std::string first_id() {
    auto w = call("GET", "/v1/projects/p1/vault");
    return json::parse(w.body)["connections"][0]["id"];
  }
  void git(const std::string& args) {
    ASSERT_EQ(std::system(("git -C '" + root + "' " + args + " >/dev/null 2>&1").c_str()), 0) << args;
  }

  testing::TempDir dir;
  std::string root;
  std::shared_ptr<FixedProjects> projects;
  std::shared_ptr<FakeVault> fake;
  std::unique_ptr<http::Mux> mux;
};

TEST_F(DbRoutes, ProjectAndConnectionLookups) {
  build(false);
  const std::pair<std::string, std::pair<int, std::string>> cases[] = {
      {"/v1/projects/nope/db/connections", {404, "project_not_found"}},
      {"/v1/projects/d1/db/connections", {404, "project_not_found"}},
      {"/v1/projects/gone/db/connections", {409, "project_missing"}},
      {"/v1/projects/p1/db/DATABASE_URL/tables", {404, "db_conn_not_found"}},
      {"/v1/projects/p1/db/000000000000/tables", {404, "db_conn_not_found"}},
  };
  for (const auto& [target, want] : cases) {
    auto w = call("GET", target);
    EXPECT_EQ(w.status, want.first) << target;
    EXPECT_EQ(json::parse(w.body)["code"], want.second) << target;
  }
}

TEST_F(DbRoutes, VaultScreenAndLostVaultLines) {
  build(false);
  auto w = call("GET", "/v1/projects/p1/vault");
  ASSERT_EQ(w.status, 200) << w.body;
  auto b = json::parse(w.body);
  ASSERT_EQ(b["connections"].size(), 2u);
  EXPECT_TRUE(b["connections"][1]["vaultLost"].get<bool>());
  EXPECT_EQ(b["keys"], json::parse(R"([{"file":".env","line":3,"name":"API_TOKEN"}])"));
  EXPECT_EQ(w.body.find("pw@"), std::string::npos);

  build(true);
  b = json::parse(call("GET", "/v1/projects/p1/vault").body);
  EXPECT_FALSE(b["connections"][1].contains("vaultLost"));
  EXPECT_EQ(b["connections"][1]["target"], "localhost:1/prod");
  EXPECT_EQ(b["connections"][1]["vault"], "db-0123456789ab");
}

TEST_F(DbRoutes, BodiesAreChecked) {
  build(false);
  const std::string id = first_id();
  const std::pair<std::string, std::string> cases[] = {
      {"/query", R"({"sql":"   "})"},
      {"/query", R"({"sql":1})"},
      {"/query", "not json"},
      {"/query", R"({"sql":")" + std::string(102400, 'x') + "\"}"},
      {"/rows", R"({"limit":5})"},
      {"/rows", R"({"table":"t","filters":{"column":"a"}})"},
      {"/rows", "[]"},
  };
  for (const auto& [route, body] : cases) {
    auto w = call("POST", "/v1/projects/p1/db/" + id + route, body);
    EXPECT_EQ(w.status, 400) << route << " " << body.substr(0, 40);
    EXPECT_EQ(json::parse(w.body)["code"], "invalid_request");
  }
}

TEST_F(DbRoutes, VaultRoutesWithoutAVault) {
  build(false);
  const std::string id = first_id();
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto w = call(method, "/v1/projects/p1/db/" + id + "/vault");
    EXPECT_EQ(w.status, 409) << method;
    EXPECT_EQ(json::parse(w.body)["code"], "db_vault_unsupported");
  }
}

TEST_F(DbRoutes, VaultRoutesWithAVault) {
  build(true);
  const std::string id = first_id();
  const std::string base = "/v1/projects/p1/db/" + id + "/vault";

  git("init -q");
  auto w = call("GET", base);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(json::parse(w.body)["history"], false);
  git("add .env");
  git("-c user.name=t -c user.email=t@example.com commit -qm env");
  w = call("GET", base);
  auto b = json::parse(w.body);
  EXPECT_EQ(b["history"], true);
  EXPECT_EQ(b["file"], ".env");
  EXPECT_EQ(b["line"], 1);

  w = call("POST", base);
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(json::parse(w.body), json::parse(R"({"id":"db-)" + id + R"(","leftover":["OTHER_URL"]})"));
  fake->leftover.clear();
  EXPECT_EQ(json::parse(call("POST", base).body)["leftover"], nullptr);

  w = call("DELETE", base);
  ASSERT_EQ(w.status, 200);
  b = json::parse(w.body);
  EXPECT_EQ(b["id"], id);
  EXPECT_EQ(b["status"], "stopped");  // no server answers for db.example.com here

  const std::pair<const Sentinel*, std::pair<int, std::string>> errors[] = {
      {&vault::ErrUnsupported, {409, "db_vault_unsupported"}},
      {&vault::ErrAmbiguous, {409, "db_vault_ambiguous"}},
      {&vault::ErrTooLong, {409, "db_vault_too_long"}},
      {&vault::ErrMissing, {404, "db_vault_missing"}},
      {nullptr, {500, "db_vault_failed"}},
  };
  for (const auto& [sentinel, want] : errors) {
    fake->next = sentinel ? Error(*sentinel).wrap("vault") : Error("keychain locked");
    for (const char* method : {"GET", "POST", "DELETE"}) {
      auto e = call(method, base);
      EXPECT_EQ(e.status, want.first) << method << " " << want.second;
      EXPECT_EQ(json::parse(e.body)["code"], want.second);
    }
  }
}

}  // namespace
}  // namespace morvalix::httpapi::dbapi
