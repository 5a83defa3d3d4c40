/*
 * These tests send requests straight into a Mux holding the flow routes and check the recorded
 * answers. The fixture wires a test database, a flow history, a browser pool and a page server
 * into one flow service, then registers the routes over it. A run request passes from the mux
 * through UserScope to the service, whose driver opens a browser agent on the pool. SetUp builds
 * these parts in dependency order and TearDown closes the browser parts.
 */
#include "server/internal/flows/web/browser_agent.h"
#include "server/internal/httpapi/flowapi/flowapi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/chromium/chrome.h"
#include "server/internal/browser/browser.h"
#include "server/internal/browser/browsertest/pages.h"
#include "server/internal/store/threadstore/testdb.h"
#include "tests/support/process.h"
#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::flowapi {
namespace {

namespace stdfs = std::filesystem;
namespace service = flows::service;
namespace model = browser::model;
using store::testing::TestDB;
using testing::RecordingWriter;

class FlowRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flows folder has to exist beforehand, because the tests also write flow files into it
    // directly with an ofstream, which creates no folders.
    stdfs::create_directories(project / ".halvorek" / "tests");
    // Two projects let the tests ask for P's runs through Q. Only P's folder is created on disk.
    db.exec("INSERT INTO projects(id, name, path) VALUES ('P', 'one', $1), ('Q', 'two', $2)",
            {project.string(), (stdfs::path(tmp.path) / "q").string()});
    // Thread tp belongs to P and tq to Q, so naming tq in a run of P exercises the ownership
    // refusal.
    db.exec("INSERT INTO threads(id, project_id, provider) VALUES ('tq', 'Q', 'claude'), ('tp', 'P', 'claude')");
    pool = std::make_unique<chromium::chrome::Pool>(Context::Background(), chromium::chrome::Installation(root),
                                                     browser::ProjectProfiles(root));
    browser::Options bo;
    bo.Open = browser::PoolOpener(*pool);
    bo.Emit = [](std::string_view, const browser::Payload&) {};
    tabs = browser::Service::New(std::move(bo));

    service::Options o;
    // The service gets plain pointers to the fixture's database and history, so both must outlive
    // it.
    o.DB = &*db;
    o.History = &store;
    // Runs call this later with the scope UserScope made. It copies project, run and thread ids
    // into the actor, so the browser work is tied to that run, and it uses tabs and pool, which
    // must still be open then.
    o.Driver = [this](const Context& ctx, const runs::Scope& scope) {
      model::Actor actor;
      actor.Ephemeral = true;
      actor.ProjectID = scope.ProjectID;
      actor.RunID = scope.RunID;
      actor.Owner = model::Owner{.kind = "user", .thread_id = scope.ThreadID};
      auto agent = std::make_shared<flows::web::BrowserAgent>(tabs->ForAgentUsing(actor, browser::PoolOpener(*pool)));
      return service::FromWeb(flows::web::Open(ctx, flows::web::Options{agent, {}}));
    };
    auto made = service::Service::New(std::move(o));
    // A failed assertion here leaves SetUp early with svc and the routes unset, but TearDown still
    // runs.
    ASSERT_TRUE(made);
    svc = std::shared_ptr<service::Service>(std::move(*made));
    // The scope function borrows the fixture's database and service by reference, which holds
    // because the mux is used only while the fixture lives.
    Routes(mux, Deps{svc, [this](const Context& c, const std::string& p, const std::string& t) {
                       return UserScope(c, *db, *svc, p, t);
                     }});
  }
  // The tabs close before the pool they were opened from. The null checks cover a SetUp that
  // stopped before making them.
  void TearDown() override {
    if (tabs) tabs->Close();
    if (pool) pool->Close();
  }

  // Calls serve directly, so no network layer and no head check take part. The answer is complete
  // when this returns.
  RecordingWriter call(const std::string& method, const std::string& target, const std::string& body = "") {
    RecordingWriter w;
    auto r = testing::make_request(method, target, body);
    mux.serve(w, r);
    return w;
  }
  // The flow has four steps: launch, type, tap and see. A step appended to this text is therefore
  // the fifth, which the judgement test relies on.
  std::string login() const {
    return "version: 1\nname: Login\napp:\n  web: " + site.url("/flow_login.html") +
           "\nsteps:\n  - launch: {}\n  - type: {into: {id: email}, text: user@example.com}\n  - tap: Login\n"
           "  - see: Welcome\n";
  }

  // Members are built in this order and destroyed in reverse: the paths need tmp, the store needs
  // db, and the mux with its handlers goes before the service, tabs and pool.
  testing::TempDir tmp;
  stdfs::path project = stdfs::path(tmp.path) / "project";
  stdfs::path root = stdfs::path(tmp.path) / "browser";
  TestDB db;
  flows::history::Store store{*db, db.dir() / "flows"};
  browser::browsertest::PageServer site{browser::browsertest::PagesFolder()};
  std::unique_ptr<chromium::chrome::Pool> pool;
  std::shared_ptr<browser::Service> tabs;
  std::shared_ptr<service::Service> svc;
  http::Mux mux;
};

json::Value parsed(const RecordingWriter& w) { return json::Value::parse(w.body); }

TEST_F(FlowRoutes, FilesAreCreatedListedAndValidatedWithTheirStatuses) {
  // Dumping the YAML as a JSON value adds the quotes and escapes its line feeds, so it can be
  // pasted into a request body as a string.
  const std::string quoted = json::Value(login()).dump();
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string code;
  };
  // The order of the cases matters, since they share one project folder: "created" writes the
  // login.yaml that "twice" collides with and that the later run cases name.
  const std::vector<Case> cases{
      {"a capital letter", "POST", "/v1/projects/P/flows", R"({"name":"Login.yaml","yaml":)" + quoted + "}", 400,
       "flow_schema_invalid"},
      {"created", "POST", "/v1/projects/P/flows", R"({"name":"login.yaml","yaml":)" + quoted + "}", 201, ""},
      {"twice", "POST", "/v1/projects/P/flows", R"({"name":"login.yaml","yaml":)" + quoted + "}", 409,
       "flow_exists"},
      {"broken text", "POST", "/v1/projects/P/flows", R"({"name":"b.yaml","yaml":"version: 1\n"})", 400,
       "flow_schema_invalid"},
      {"not json", "POST", "/v1/projects/P/flows", "{", 400, "invalid_request"},
      {"unknown project", "GET", "/v1/projects/nope/flows", "", 404, "flow_not_found"},
      {"ios", "POST", "/v1/projects/P/flows/run", R"({"path":".halvorek/tests/login.yaml","platform":"ios"})", 400,
       "unsupported_on_platform"},
      {"another project's thread", "POST", "/v1/projects/P/flows/run",
       R"({"path":".halvorek/tests/login.yaml","platform":"web","thread_id":"tq"})", 403, "flow_not_owner"},
      {"unknown run", "GET", "/v1/projects/P/flows/runs/fr_NONE", "", 404, "flow_not_found"},
      {"cancel of an unknown run", "POST", "/v1/projects/P/flows/runs/fr_NONE/cancel", "", 404, "flow_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call(c.method, c.target, c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    // An empty code means that only the status is compared, as for the successful creation.
    if (!c.code.empty()) {
      EXPECT_EQ(parsed(w).value("code", ""), c.code) << w.body;
    }
  }
  auto listed = call("GET", "/v1/projects/P/flows");
  ASSERT_EQ(listed.status, 200);
  // One file in the listing shows that the refused creations left nothing behind.
  EXPECT_EQ(parsed(listed)["flows"].size(), 1u);
  EXPECT_EQ(parsed(listed)["folder"], true);

  auto ok = call("POST", "/v1/projects/P/flows/validate", R"({"path":".halvorek/tests/login.yaml"})");
  // The comparison is on the exact text, so it also fixes the key order and the closing line feed.
  EXPECT_EQ(ok.body, "{\"errors\":[],\"valid\":true}\n");
  // The path names a valid file while the request carries broken text. The invalid result shows
  // that the text sent is what gets checked.
  auto bad = call("POST", "/v1/projects/P/flows/validate",
                  R"({"path":".halvorek/tests/login.yaml","yaml":"version: 1\n"})");
  EXPECT_EQ(parsed(bad)["valid"], false);
  EXPECT_EQ(parsed(bad)["errors"].size(), 1u);
}

TEST_F(FlowRoutes, AUserRunAnswersWithItsFinishedRecordAndItsPictures) {
  // The temporary stream closes at the end of this statement, so the file is fully written before
  // the run reads it.
  std::ofstream(project / ".halvorek" / "tests" / "login.yaml") << login();
  auto w = call("POST", "/v1/projects/P/flows/run",
                R"({"path":".halvorek/tests/login.yaml","platform":"web","thread_id":"tp"})");
  // The answer arrives only after the run has ended, so the record can be checked at once without
  // polling.
  ASSERT_EQ(w.status, 200) << w.body;
  const json::Value run = parsed(w);
  EXPECT_EQ(run["status"], "passed") << w.body;
  const std::string id = run["run_id"];
  EXPECT_TRUE(id.starts_with("fr_"));
  EXPECT_EQ(run["device"]["id"], "chrome-1280x800");
  EXPECT_EQ(run["device"]["name"], "Chrome");
  EXPECT_EQ(run["device"]["viewport"]["width"], 1280);
  EXPECT_TRUE(run["device"].contains("browser"));
  EXPECT_EQ(run["initiator"]["kind"], "user");
  EXPECT_EQ(run["initiator"]["thread_id"], "tp");

  auto one = call("GET", "/v1/projects/P/flows/runs/" + id);
  EXPECT_EQ(parsed(one)["run_id"], id);
  // The same run id read through another project answers 404, as if the run did not exist.
  EXPECT_EQ(call("GET", "/v1/projects/Q/flows/runs/" + id).status, 404);
  auto page = call("GET", "/v1/projects/P/flows/runs?file=.halvorek/tests/login.yaml&platform=web&limit=5");
  ASSERT_EQ(page.status, 200) << page.body;
  ASSERT_EQ(parsed(page)["runs"].size(), 1u);
  EXPECT_EQ(call("GET", "/v1/projects/P/flows/runs?limit=x").status, 400);

  ASSERT_FALSE(run["artifacts"].empty()) << w.body;
  // The ref comes from the run's own record and goes into the screenshot URL unchanged.
  const std::string ref = run["artifacts"][0]["ref"];
  auto png = call("GET", "/v1/projects/P/flows/runs/" + id + "/screenshots/" + ref);
  ASSERT_EQ(png.status, 200);
  EXPECT_EQ(png.headers.get("Content-Type").value_or(""), "image/png");
  // The hex escape ends at P, which is no hex digit, so this compares the first four bytes of the
  // PNG signature.
  EXPECT_TRUE(png.body.starts_with("\x89PNG"));
  EXPECT_EQ(call("GET", "/v1/projects/P/flows/runs/" + id + "/screenshots/screenshot-99").status, 404);

  auto finished = call("POST", "/v1/projects/P/flows/runs/" + id + "/cancel");
  EXPECT_EQ(finished.status, 409);
  EXPECT_EQ(parsed(finished)["code"], "flow_not_running");
  // Unlike the read above, cancelling through the wrong project names the ownership refusal, even
  // though the run has already finished.
  EXPECT_EQ(parsed(call("POST", "/v1/projects/Q/flows/runs/" + id + "/cancel"))["code"], "flow_not_owner");
}

TEST_F(FlowRoutes, AJudgementSettlesAnAwaitingRun) {
  // The check step follows the four login steps, which makes it step 5 in the judgements below.
  std::ofstream(project / ".halvorek" / "tests" / "check.yaml") << login() << "  - check: Is it right?\n";
  auto w = call("POST", "/v1/projects/P/flows/run", R"({"path":".halvorek/tests/check.yaml","platform":"web"})");
  ASSERT_EQ(w.status, 200) << w.body;
  const json::Value run = parsed(w);
  ASSERT_EQ(run["status"], "awaiting_judgement") << w.body;
  // An awaiting run has no end time yet; the judgement adds it.
  EXPECT_FALSE(run.contains("finished_at"));
  const std::string id = run["run_id"];
  // The refused judgement must leave the run awaiting, or the one from P below could not settle
  // it.
  EXPECT_EQ(call("POST", "/v1/projects/Q/flows/runs/" + id + "/judge", R"({"step":"5","status":"passed","reason":"ok"})")
                .status,
            403);
  auto judged = call("POST", "/v1/projects/P/flows/runs/" + id + "/judge", R"({"step":"5","status":"passed","reason":"ok"})");
  ASSERT_EQ(judged.status, 200) << judged.body;
  EXPECT_EQ(parsed(judged)["status"], "passed");
  EXPECT_TRUE(parsed(judged).contains("finished_at"));
}

}  // namespace
}  // namespace morvalix::httpapi::flowapi
