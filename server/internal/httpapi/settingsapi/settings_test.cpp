/*
 * Sends requests through a mux to the settings routes and checks the status, the body and often
 * the stored row. The fixture puts the MCP and skills selections over one database and one
 * provider source, so a test can break one and watch the other. Tests set up the state, call mount
 * and then send requests; until mount has run, the mux has no routes. The provider list and the
 * refresh error are read at request time, so a test may change them after mounting.
 */
#include "server/internal/httpapi/settingsapi/settings.h"

#include <gtest/gtest.h>

#include "server/internal/relay/hub.h"
#include "server/internal/store/threadstore/testdb.h"
#include "server/internal/usermcp/usermcp.h"
#include "server/internal/userskills/userskills.h"
#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::settingsapi {
namespace {

using namespace std::chrono_literals;

// The whole answer once github is switched off for claude. A disabled name stays in the available
// list, and shell has no type member because the fixture gives it none.
const std::string kClaudeOnly =
    R"({"providers":{"claude":{"available":[{"name":"github","type":"stdio"},{"name":"halvorek","type":"stdio"}],)"
    R"("disabled":["github"]},"codex":{"available":[{"name":"shell"}],"disabled":[]}}})"
    "\n";

// Both selections' routes on one mux over a real database file. The runner is
// a provider list the test sets, or a real hub with no runner connected.
class SettingsRoutes : public ::testing::Test {
 protected:
  // Only claude has github and only codex has shell, which lets a test name a server under the
  // wrong provider. Skills are listed for codex alone.
  void SetUp() override {
    contract::Provider claude;
    claude.id = "claude";
    claude.user_mcp.available = std::vector<contract::UserMcpServer>{{"github", "stdio"}, {"halvorek", "stdio"}};
    contract::Provider codex;
    codex.id = "codex";
    codex.user_mcp.available = std::vector<contract::UserMcpServer>{{"shell", std::nullopt}};
    codex.user_skills.available = std::vector<contract::UserSkill>{{"pdf", "Reads PDFs", "user"}};
    providers = {claude, codex};
  }
  // Closes the hub while the other members of the fixture still exist.
  void TearDown() override { hub.Close(); }

  // Mounts both selections. The lambdas capture the fixture and read its members on each call, so
  // nothing is fixed at mount time.
  void mount(bool real_hub) {
    userselect::ProviderSource source = [this] { return providers; };
    Refresher refresh = [this](const Context& ctx) -> Result<void> {
      // Stored before the error check, so the deadline is known for failed refreshes too.
      refresh_deadline = ctx.deadline();
      if (refresh_error) return fail(*refresh_error);
      // Changes the last provider, codex. A refresh answer that shows the added server proves that
      // the settings were read after the refresh ran.
      providers.back().user_mcp.available->push_back({"added", "http"});
      return {};
    };
    if (real_hub) {
      source = [this] { return hub.Providers(); };
      refresh = [this](const Context& ctx) -> Result<void> {
        auto r = hub.Refresh(ctx);
        if (!r) return fail(r.error());
        return {};
      };
    }
    Routes(mux, "skills", userskills::New(settings, source), refresh);
    Routes(mux, "mcp", usermcp::New(settings, source), refresh);
  }
  testing::RecordingWriter call(const std::string& method, const std::string& target, std::string body = "") {
    testing::RecordingWriter w;
    auto r = testing::make_request(method, target, std::move(body));
    mux.serve(w, r);
    return w;
  }
  // Reads the raw stored JSON, which shows what a PUT wrote without going through the service.
  std::string row() { return db.text("SELECT value FROM app_settings WHERE key = 'user_mcp_disabled'"); }

  store::testing::TestDB db;
  // Built from db, so it must stay declared after it.
  store::planstore::Store settings{*db};
  std::vector<contract::Provider> providers;
  std::optional<Error> refresh_error;
  std::optional<Context::Clock::time_point> refresh_deadline;
  relay::Hub hub{relay::Handlers{}};
  http::Mux mux;
};

TEST_F(SettingsRoutes, WithoutRunnerShowsStoredListsAndRefusesRefresh) {
  mount(true);
  // Written straight into the table, because a PUT that names github is refused while no runner is
  // connected, as shown below.
  db.exec(R"(INSERT INTO app_settings(key, value) VALUES ('user_mcp_disabled', '{"claude":["github"]}'))");
  auto get = call("GET", "/v1/settings/mcp");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.headers.get("Content-Type"), "application/json");
  // The stored github entry is still shown although the available lists are empty; the error
  // member tells the two cases apart.
  EXPECT_EQ(get.body,
            R"({"providers":{"claude":{"available":[],"disabled":["github"],"error":"provider_unavailable"},)"
            R"("codex":{"available":[],"disabled":[],"error":"provider_unavailable"}}})"
            "\n");

  auto start = std::chrono::steady_clock::now();
  auto refresh = call("POST", "/v1/settings/mcp/refresh");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "no runner: no wait for the limit";
  EXPECT_EQ(refresh.status, 503);
  EXPECT_EQ(refresh.body, "{\"code\":\"runner_unavailable\"}\n");

  // With no available names even a repeat of the stored list is refused, while an empty list
  // passes, so a user can still clear a selection.
  EXPECT_EQ(call("PUT", "/v1/settings/mcp", R"({"claude":["github"]})").status, 400);
  auto cleared = call("PUT", "/v1/settings/mcp", R"({"claude":[]})");
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  // The row gains an empty codex list although the body named only claude.
  EXPECT_EQ(row(), R"({"claude":[],"codex":[]})");
}

TEST_F(SettingsRoutes, PutChecksTheBodyAndTheSelection) {
  mount(false);
  struct Case {
    std::string body;
    int status;
    std::string stored;  // the row afterwards
  };
  // The row that every case starts from; a refused PUT must leave it exactly so.
  const std::string before = R"({"claude":["github"],"codex":[]})";
  const std::string empty = R"({"claude":[],"codex":[]})";
  // The accepted bodies show that a provider left out or set to null is stored as an empty list.
  // Among the refused ones, opencode is no known provider, shell belongs to codex, github is named
  // twice and halvorek is turned down although the fixture lists it for claude. A null body passes
  // DecodeSelection as "nothing", so its 400 comes from the service's Put.
  const Case cases[] = {
      {R"({"claude":["github"]})", 200, before},
      {"{}", 200, empty},
      {R"({"claude":null})", 200, empty},
      {"{\"codex\":[\"shell\"]} \n\t\r\n", 200, R"({"claude":[],"codex":["shell"]})"},
      {R"({"opencode":[]})", 400, before},
      {R"({"claude":["halvorek"]})", 400, before},
      {R"({"claude":["shell","shell"]})", 400, before},
      {R"({"claude":["github","github"]})", 400, before},
      {R"({"claude":["gitlab"]})", 400, before},
      {R"({"claude":[]}{"codex":[]})", 400, before},
      {R"({"claude":[]} x)", 400, before},
      {"", 400, before},
      {"null", 400, before},
      {"[]", 400, before},
      {R"({"claude":"github"})", 400, before},
      {R"({"claude":[1]})", 400, before},
      {R"({"claude":[null]})", 400, before},
      {R"({"claude":[)", 400, before},
  };
  for (const auto& c : cases) {
    // Restores the row before each case, so an earlier accepted PUT cannot hide a wrong write by a
    // later one.
    ASSERT_TRUE(settings.PutUserMCP(store::testing::kCtx, {{"claude", {"github"}}, {"codex", {}}}));
    auto w = call("PUT", "/v1/settings/mcp", c.body);
    EXPECT_EQ(w.status, c.status) << c.body << " -> " << w.body;
    if (c.status == 400) {
      EXPECT_EQ(w.body, "{\"code\":\"invalid_request\"}\n") << c.body;
    }
    EXPECT_EQ(row(), c.stored) << c.body;
  }
  // The answer is the settings after the write.
  auto w = call("PUT", "/v1/settings/mcp", R"({"claude":["github"]})");
  EXPECT_EQ(w.body, kClaudeOnly);
  EXPECT_EQ(call("GET", "/v1/settings/mcp").body, kClaudeOnly);
}

TEST_F(SettingsRoutes, BodyLimitIsOneMebibyte) {
  mount(false);
  std::string body = R"({"claude":["github"]})";
  // Pads with spaces to exactly kMaxBody bytes. White space after the value is allowed, so only
  // the length is put to the test.
  body.resize(reply::kMaxBody, ' ');
  auto fits = call("PUT", "/v1/settings/mcp", body);
  EXPECT_EQ(fits.status, 200);
  EXPECT_FALSE(fits.closes);

  // Empties the row first; if the body that is too long were written, github would show up in it.
  ASSERT_TRUE(settings.PutUserMCP(store::testing::kCtx, {}));
  // One byte over the limit, which also makes the decoder ask for the connection to be closed.
  body.push_back(' ');
  auto over = call("PUT", "/v1/settings/mcp", body);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "{\"code\":\"invalid_request\"}\n");
  EXPECT_TRUE(over.closes);
  EXPECT_EQ(row(), "{}");
}

TEST_F(SettingsRoutes, RefreshAnswersTheNewCatalogWithinTheLimit) {
  mount(false);
  // Taken before the call, so the handler's own clock reading falls between this one and the one
  // after the answer. That gives a lower and an upper bound for the deadline without a fixed
  // tolerance.
  auto before = std::chrono::steady_clock::now();
  auto w = call("POST", "/v1/settings/mcp/refresh");
  EXPECT_EQ(w.status, 200);
  // Looks for the end of the codex list: the old shell entry followed by the one the refresh
  // added.
  EXPECT_NE(w.body.find(R"({"name":"shell"},{"name":"added","type":"http"}])"), std::string::npos) << w.body;
  ASSERT_TRUE(refresh_deadline.has_value());
  EXPECT_GE(*refresh_deadline, before + kRefreshTimeout);
  EXPECT_LE(*refresh_deadline, std::chrono::steady_clock::now() + kRefreshTimeout);

  // A timeout and a missing runner must give the same answer, here through the skills route.
  for (const Error& e : {Error(ErrDeadlineExceeded), Error("no runner connected")}) {
    refresh_error = e;
    auto failed = call("POST", "/v1/settings/skills/refresh");
    EXPECT_EQ(failed.status, 503) << e.message();
    EXPECT_EQ(failed.body, "{\"code\":\"runner_unavailable\"}\n");
  }
}

TEST_F(SettingsRoutes, StoreFailuresAnswerTheStoreError) {
  mount(false);
  // SQLite aborts the insert, so a selection that is itself valid fails only at the write and
  // answers 500, not 400.
  db.exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON app_settings BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto put = call("PUT", "/v1/settings/skills", R"({"codex":["pdf"]})");
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(put.body, "{\"code\":\"store_unavailable\"}\n");

  db.exec("DROP TRIGGER refuse_insert");
  // A JSON string where a map is wanted: the row can be read but not decoded, which counts as a
  // store failure as well.
  db.exec(R"(INSERT INTO app_settings(key, value) VALUES ('user_skills_disabled', '"not a map"'))");
  auto get = call("GET", "/v1/settings/skills");
  EXPECT_EQ(get.status, 500);
  EXPECT_EQ(get.body, "{\"code\":\"store_unavailable\"}\n");
  EXPECT_EQ(call("GET", "/v1/settings/mcp").status, 200) << "the other selection is untouched";
}

TEST_F(SettingsRoutes, AbsentServiceRegistersNothing) {
  // The empty refresher is never reached, since Routes returns before it registers anything.
  Routes(mux, "mcp", std::shared_ptr<usermcp::Service>(), nullptr);
  EXPECT_EQ(call("GET", "/v1/settings/mcp").status, 404);
}

}  // namespace
}  // namespace morvalix::httpapi::settingsapi
