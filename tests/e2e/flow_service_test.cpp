// UI test flows through the real server: flow files of a project run in the
// server's own Chromium against loopback pages, every change announced on the
// event stream, and a run cut off by a crash closed at the next start.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/internal/browser/browsertest/pages.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/e2e/plan_team.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using browser::browsertest::PageServer;

// Both tests use two registered projects, `project` for the flow files and `other` as an outsider
// that must be refused access to the first one's runs.
class FlowRoutes : public ::testing::Test {
 protected:
  // The folders come before boot(), which posts both paths as projects. put() needs
  // `.halvorek/tests` too, because an ofstream does not create missing folders.
  void SetUp() override {
    project_dir = dir.path + "/project";
    std::filesystem::create_directories(project_dir + "/.halvorek/tests");
    std::filesystem::create_directories(dir.path + "/other");
    boot();
  }
  // Called again after the crash with the same `dir`, so the second server opens the first one's
  // data. `project` is set by then, so the projects are not posted twice and the old ids stay in
  // use.
  void boot() {
    s = testing::start_server(MORVALIX_SERVER_BIN, dir);
    if (project.empty()) {
      project = create(project_dir);
      other = create(dir.path + "/other");
    }
  }
  // A refused creation is recorded as a test failure and gives "", without parsing the body for an
  // id.
  std::string create(const std::string& path) {
    auto created = s.call("POST", "/v1/projects", json{{"path", path}}.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    return created.status == 201 ? json::parse(created.body).at("id").get<std::string>() : "";
  }
  // An empty `id` stands for the fixture's own project; pass `other` to ask as the outsider.
  testing::Response flows(const std::string& method, const std::string& rest, const std::string& body = "",
                          const std::string& id = "") const {
    return s.call(method, "/v1/projects/" + (id.empty() ? project : id) + "/flows" + rest, body);
  }
  // Four steps that should pass on the login page. The text is built per call because the page
  // server's address is known only at run time. `extra` is appended under `steps:`, so its items
  // need the same two-space indent and start at step 5.
  std::string login(const std::string& extra = "") const {
    return "version: 1\nname: Login\napp:\n  web: " + site.url("/flow_login.html") +
           "\nsteps:\n  - launch: {}\n  - type: {into: {id: email}, text: user@example.com}\n  - tap: Login\n"
           "  - see: Welcome\n" +
           extra;
  }
  // Writes the file directly, without the create route. The stream is a temporary, so it is
  // flushed and closed when the statement ends, before a later request makes the server read the
  // file.
  void put(const std::string& name, const std::string& text) {
    std::ofstream(project_dir + "/.halvorek/tests/" + name, std::ios::binary) << text;
  }

  // Members are destroyed in reverse order: the server handle first, then the page server, and the
  // folder with the data last.
  testing::TempDir dir;
  PageServer site{browser::browsertest::PagesFolder()};
  std::string project_dir, project, other;
  testing::StartedServer s;
};

TEST_F(FlowRoutes, AUserRunPassesAndEveryChangeIsAnnounced) {
  // Subscribed before the first change, on a connection of its own, so that the events of the
  // whole run can be read from it afterwards.
  testing::Conn stream(s.addr);
  ASSERT_TRUE(stream.ok());
  stream.send("GET /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token + "\r\n\r\n");

  auto made = flows("POST", "", json{{"name", "login.yaml"}, {"yaml", login()}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(json::parse(made.body)["file"], ".halvorek/tests/login.yaml");
  EXPECT_EQ(flows("POST", "", json{{"name", "login.yaml"}, {"yaml", login()}}.dump()).status, 409);

  // The answer comes when the run is over, so its body already carries the final status.
  auto r = flows("POST", "/run", R"({"path":".halvorek/tests/login.yaml","platform":"web"})");
  ASSERT_EQ(r.status, 200) << r.body << s.proc->stderr_text();
  const json run = json::parse(r.body);
  EXPECT_EQ(run["status"], "passed") << r.body;
  const std::string id = run["run_id"];
  EXPECT_TRUE(id.starts_with("fr_"));
  EXPECT_EQ(run["device"]["id"], "chrome-1280x800");
  EXPECT_EQ(run["initiator"]["kind"], "user");

  // One event for the start, one per top-level step, one for the end.
  const std::string seen = stream.read_until("\\\"status\\\":\\\"passed\\\"", 20s);
  // Counts occurrences of the event name, moving one character past each hit. The four steps of
  // login() give 1 + 4 + 1 = 6; more are accepted, fewer mean a change went unannounced.
  std::size_t events = 0;
  for (std::size_t at = seen.find("flows.run_changed"); at != std::string::npos;
       at = seen.find("flows.run_changed", at + 1)) {
    ++events;
  }
  EXPECT_GE(events, 1u + 4u + 1u) << seen;
  EXPECT_NE(seen.find(id), std::string::npos);

  // The pictures are the owner's alone.
  for (const auto& e : std::filesystem::directory_iterator(s.data_dir + "/flows/" + id)) {
    // The mask leaves just the permission bits, and the comparison is exact: a file readable by
    // the group (0640) fails as much as one open to all.
    EXPECT_EQ(std::filesystem::status(e.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << e.path();
  }
  auto listed = flows("GET", "");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(json::parse(listed.body)["flows"][0]["latest"][0]["run_id"], id);
  // The run is finished in both calls, yet the outsider gets 403 and not 409: ownership is checked
  // before the run's state.
  EXPECT_EQ(flows("POST", "/runs/" + id + "/cancel").status, 409);
  EXPECT_EQ(flows("POST", "/runs/" + id + "/cancel", "", other).status, 403);
}

TEST_F(FlowRoutes, ARunCutOffByACrashIsClosedBeforeTheRoutesAnswer) {
  // The fifth step waits for an element that is not expected to appear, which keeps the run open
  // long enough to be killed in the middle.
  put("wait.yaml", login("  - wait_for: {id: never}\n    timeout: 40\n"));
  // The run route answers only at the end of the run, so the request needs a thread of its own.
  // Its response is dropped, as the server dies under it.
  auto pending = std::async(std::launch::async, [this] {
    return flows("POST", "/run", R"({"path":".halvorek/tests/wait.yaml","platform":"web"})");
  });
  // Polls the database for up to about 30 s (300 times 100 ms). Four passed steps mean launch,
  // type, tap and see are stored and the run has reached the wait, so the kill lands inside a
  // step.
  std::string id;
  for (int i = 0; i < 300 && id.empty(); ++i) {
    id = testing::sql(s.db, "SELECT id FROM flow_runs WHERE status = 'running' AND "
                            "(SELECT count(*) FROM json_each(result, '$.steps') "
                            "WHERE json_extract(value, '$.status') = 'passed') >= 4");
    if (id.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(id.empty()) << s.proc->stderr_text();
  // SIGKILL cannot be caught, so the server has no chance to close the run itself and the row
  // stays `running`.
  s.proc->signal(SIGKILL);
  ASSERT_TRUE(s.proc->wait(10s));
  // The request thread still reads `s`, and boot() assigns a new server to it. Without this wait
  // the two would race.
  pending.wait();

  boot();
  // Asked once, without polling: the run has to be closed by the time the new server answers.
  auto got = flows("GET", "/runs/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body)["status"], "failed");
  EXPECT_EQ(json::parse(got.body)["error_code"], "flow_interrupted");
}

// A chat agent's side of "/mcp": a chat run the stand-in holds open.
struct ChatAgent {
  // Held by reference, so the Team has to outlive the agent.
  Team& t;
  std::string token;

  ChatAgent(Team& team, const std::string& thread, int n) : t(team) {
    auto made = t.s.call("PUT", "/v1/threads/" + thread,
                         json{{"project_id", t.project}, {"provider", "claude"}, {"title", thread}, {"access", "full"}}
                             .dump());
    EXPECT_EQ(made.status / 100, 2) << made.body;
    json body = {{"client_request_id", "r-" + thread}, {"thread_id", thread}, {"provider", "claude"}, {"text", "hi"}};
    auto started = t.s.call("POST", "/v1/runs", body.dump());
    EXPECT_EQ(started.status, 202) << started.body;
    EXPECT_TRUE(testing::eventually([&] { return t.role_started(n); })) << t.runner_log();
    token = testing::read_file(t.standin + "/role-runs/" + std::to_string(n) + "/mcp_token");
  }
  // Written by hand on a raw connection because the request must carry the chat's own token, which
  // is how the server tells one chat from another. The long read limit covers test_run, which
  // answers after the browser has gone through the flow. A status other than 200 gives an empty
  // object.
  json call(const std::string& tool, const json& args) const {
    const std::string body =
        json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}
            .dump();
    testing::Conn conn(t.s.addr);
    conn.send("POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body);
    auto r = conn.read_response(90s);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body) : json::object();
  }
  // The first content item's text, or "" when the answer has no `result`. A tool's refusal arrives
  // here as text too, such as `flow_not_owner` below.
  std::string text(const std::string& tool, const json& args) const {
    auto a = call(tool, args);
    return a.contains("result") ? a["result"]["content"][0].value("text", "") : "";
  }
};

TEST(FlowTools, AChatAgentRunsAndJudgesAFlowAndTheChatShowsIt) {
  PageServer site{browser::browsertest::PagesFolder()};
  Team t;
  std::filesystem::create_directories(t.repo + "/.halvorek/tests");
  std::ofstream(t.repo + "/.halvorek/tests/check.yaml")
      << "version: 1\nname: Check\napp:\n  web: " << site.url("/flow_login.html")
      << "\nsteps:\n  - launch: {}\n  - type: {into: {id: email}, text: user@example.com}\n  - tap: Login\n"
      << "  - see: Welcome\n  - check: Does it greet?\n";
  ChatAgent agent(t, "chat-1", 1);

  EXPECT_NE(agent.text("test_cheat_sheet", nullptr).find("# Halvorek tests v1"), std::string::npos);
  // The same path alone is valid in the next call, so the refusal here comes from the added
  // `yaml`.
  auto both = json::parse(agent.text("test_validate", {{"path", ".halvorek/tests/check.yaml"}, {"yaml", "x"}}));
  EXPECT_EQ(both["valid"], false);
  EXPECT_EQ(agent.text("test_validate", {{"path", ".halvorek/tests/check.yaml"}}), R"({"errors":[],"valid":true})");

  auto ran = agent.call("test_run", {{"path", ".halvorek/tests/check.yaml"}, {"platform", "web"}});
  ASSERT_TRUE(ran.contains("result")) << ran.dump();
  // Three items: the run as JSON, a label and the picture to judge. The label starts with the
  // step's number: launch 1, type 2, tap 3, see 4, check 5. test_judge takes that same "5".
  const auto& content = ran["result"]["content"];
  ASSERT_EQ(content.size(), 3u) << ran.dump();
  const json run = json::parse(content[0]["text"].get<std::string>());
  EXPECT_EQ(run["status"], "awaiting_judgement") << run.dump();
  EXPECT_EQ(content[1]["text"], "5: " + run["awaiting_judgement"][0]["screenshot"].get<std::string>());
  EXPECT_EQ(content[2]["type"], "image");
  EXPECT_EQ(content[2]["mimeType"], "image/png");
  const std::string id = run["run_id"];

  auto listed = json::parse(agent.text("tests", {{"action", "list"}, {"kind", "flow"}}));
  EXPECT_EQ(listed["flows"][0]["latest"][0]["run_id"], id) << listed.dump();
  auto runs = json::parse(agent.text("tests", {{"action", "runs"}, {"kind", "flow"}}));
  EXPECT_EQ(runs["flows"][0]["run_id"], id) << runs.dump();
  auto one = json::parse(agent.text("tests", {{"action", "run"}, {"run_id", id}}));
  EXPECT_EQ(one["run_id"], id);

  auto feed = t.s.call("GET", "/v1/threads/chat-1/activity");
  ASSERT_EQ(feed.status, 200) << feed.body;
  EXPECT_NE(feed.body.find("\"test\""), std::string::npos) << feed.body;

  // A second chat in the same project. It tries before the owner does, while the step is still
  // open, so the refusal can only be about who asks.
  ChatAgent stranger(t, "chat-2", 2);
  EXPECT_EQ(stranger.text("test_judge", {{"run_id", id}, {"step", "5"}, {"status", "passed"}, {"reason", "yes"}}),
            "flow_not_owner");
  // The check was the one step left open, so the owner's verdict settles the whole run as passed.
  auto judged = agent.call("test_judge", {{"run_id", id}, {"step", "5"}, {"status", "passed"}, {"reason", "yes"}});
  ASSERT_TRUE(judged.contains("result")) << judged.dump();
  EXPECT_EQ(json::parse(judged["result"]["content"][0]["text"].get<std::string>())["status"], "passed");
}

}  // namespace
}  // namespace morvalix::e2e
