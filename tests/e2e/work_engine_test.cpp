// The work engine in the real server: the capacity snapshot and its
// "capacity.updated" events, the agent slot limits applied within the request
// that sets them, a held lead run of a real runner (whose claude is the
// stand-in of tests/support/standin) in the active rows, and the update gate
// holding the engine's passes.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Process;
using testing::StartedServer;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp, std::ios::binary) << text;
  fs::rename(tmp, path);
}

std::string assistant(const std::string& text) {
  json line = {{"type", "assistant"}, {"message", {{"id", "msg-1"}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
  return line.dump() + "\n";
}

void git(const std::string& dir, const std::string& args) {
  const std::string cmd = "cd '" + dir +
                          "' && GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@e GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@e git " +
                          args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The "capacity.updated" payloads stored so far, in order.
std::vector<json> capacity_events(const StartedServer& s) {
  const std::string out = testing::sql(
      s.db, "SELECT json_object('id', event_id, 'run', json_extract(envelope, '$.run_id'), 'thread', "
            "json_extract(envelope, '$.thread_id'), 'payload', json(json_extract(envelope, '$.payload'))) "
            "FROM events WHERE type = 'capacity.updated' ORDER BY cursor;");
  std::vector<json> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) events.push_back(json::parse(line));
  }
  return events;
}

json capacity(const StartedServer& s) {
  auto r = s.call("GET", "/v1/capacity");
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? json::parse(r.body) : json::object();
}

TEST(WorkEngine, CapacityAndAgentSlotLimits) {
  TempDir dir;
  auto s = testing::start_server(MORVALIX_SERVER_BIN, dir);
  testing::Conn stream(s.addr);
  ASSERT_TRUE(stream.ok());
  stream.send("GET /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token + "\r\n\r\n");

  auto first = s.call("GET", "/v1/capacity");
  ASSERT_EQ(first.status, 200) << first.body;
  auto snap = json::parse(first.body);
  EXPECT_TRUE(snap.at("observed_at").is_string());
  snap.erase("observed_at");
  EXPECT_EQ(snap, json::parse(R"({"developers":{"used":0,"limit":10},"total":{"used":0,"limit":16},
                                  "active":[],"queued":[]})"));
  const std::string seen = stream.read_until("capacity.updated", 10s);
  EXPECT_NE(seen.find("\"type\":\"capacity.updated\""), std::string::npos) << seen;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.call("GET", "/v1/capacity").body, first.body);
  auto events = capacity_events(s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("id").get<std::string>().rfind("work:", 0), 0u) << events[0];
  EXPECT_TRUE(events[0].at("run").is_null() || events[0].at("run") == "") << events[0];
  EXPECT_TRUE(events[0].at("thread").is_null() || events[0].at("thread") == "") << events[0];

  auto put = s.call("PUT", "/v1/settings/agents", R"({"max_developers":3})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(json::parse(put.body), json::parse(R"({"verifier_slots":2,"max_developers":3,"max_agent_runs":16})"));
  events = capacity_events(s);
  ASSERT_EQ(events.size(), 2u) << "the new limit is published within the request";
  EXPECT_EQ(events[1].at("payload").at("developers").at("limit"), 3);
  EXPECT_EQ(capacity(s).at("developers").at("limit"), 3);
  ASSERT_EQ(s.call("PUT", "/v1/settings/agents", R"({"max_developers":3})").status, 200);
  EXPECT_EQ(capacity_events(s).size(), 2u);

  for (const char* bad : {R"({"max_developers":0})", R"({"max_developers":11})",
                          R"({"max_developers":3,"verifier_slots":5})", R"({"max_developers":3,"max_agent_runs":21})"}) {
    auto r = s.call("PUT", "/v1/settings/agents", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"code\":\"invalid_request\"}\n") << bad;
  }
  EXPECT_EQ(json::parse(s.call("GET", "/v1/settings/agents").body),
            json::parse(R"({"verifier_slots":2,"max_developers":3,"max_agent_runs":16})"));
  EXPECT_EQ(capacity_events(s).size(), 2u);

  // While an update is required the engine starts nothing but still
  // publishes what its slots are; the state reports the engine's count.
  auto held = s.call("PUT", "/v1/update/state", R"({"required":true})");
  ASSERT_EQ(held.status, 200) << held.body;
  auto state = json::parse(s.call("GET", "/v1/update/state").body);
  EXPECT_EQ(state.at("work"), 0) << state;
  EXPECT_EQ(state.at("busy"), false) << state;
  ASSERT_EQ(s.call("PUT", "/v1/settings/agents", R"({"max_developers":4})").status, 200);
  events = capacity_events(s);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].at("payload").at("developers").at("limit"), 4);
  ASSERT_EQ(s.call("PUT", "/v1/update/state", R"({"required":false})").status, 200);

  s.proc->signal(SIGTERM);
  EXPECT_EQ(s.proc->wait(20s), std::optional<int>(0)) << s.proc->stderr_text();
}

TEST(WorkEngine, AHeldLeadRunOccupiesASlot) {
  TempDir dir;
  const std::string repo = dir.path + "/proj", standin = dir.path + "/standin";
  fs::create_directories(repo);
  fs::create_directories(standin);
  git(repo, "init -q -b main");
  write_file(repo + "/README.md", "# tool\n");
  git(repo, "add README.md");
  git(repo, "commit -q -m init");
  auto s = testing::start_server(MORVALIX_SERVER_BIN, dir);
  fs::create_directories(dir.path + "/ws");
  const char* path = std::getenv("PATH");
  Process runner(MORVALIX_RUNNER_BIN, {{"XDG_CONFIG_HOME", dir.path},
                                       {"MORVALIX_WORKSPACE", dir.path + "/ws"},
                                       {"MORVALIX_STANDIN_DIR", standin},
                                       {"PATH", std::string(MORVALIX_STANDIN_PATH) + ":" + (path ? path : "")}});
  ASSERT_TRUE(eventually([&] {
    auto r = s.call("GET", "/v1/providers");
    return r.status == 200 && r.body.find("\"claude\"") != std::string::npos;
  })) << runner.stderr_text();

  auto created = s.call("POST", "/v1/projects", json{{"path", repo}, {"provider", "claude"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string project = json::parse(created.body).at("id");
  json team = {{"workers",
                {{{"id", "w1"}, {"role", "lead"}, {"color", "green"}, {"provider", "claude"}, {"model", "m1"}},
                 {{"id", "w2"}, {"role", "developer"}, {"color", "green"}, {"provider", "claude"}, {"model", "m1"},
                  {"specialty", "general"}},
                 {{"id", "w3"}, {"role", "analyst"}, {"color", "green"}, {"provider", "claude"}, {"model", "m1"}},
                 {{"id", "w4"}, {"role", "qa"}, {"color", "green"}, {"provider", "claude"}, {"model", "m1"}}}},
               {"settings", {{"fix_rounds", 2}, {"max_runs_per_plan", 40}}}};
  auto put_team = s.call("PUT", "/v1/projects/" + project + "/team", team.dump());
  ASSERT_EQ(put_team.status, 200) << put_team.body;
  ASSERT_EQ(s.call("PATCH", "/v1/projects/" + project, R"({"auto_relay":false})").status, 200);
  ASSERT_EQ(s.call("PUT", "/v1/threads/c1", json{{"project_id", project}, {"provider", "claude"}}.dump()).status / 100,
            2);
  write_file(standin + "/brief", assistant(R"({"goal":{"text":"Add a --version flag","sources":["request"]},)"
                                           R"("decisions":[],"out_of_scope":[],"open_questions":[]})"));
  auto sent = s.call("POST", "/v1/threads/c1/agent", R"({"request":"add a --version flag"})");
  ASSERT_EQ(sent.status, 201) << sent.body;
  const std::string plan = json::parse(sent.body).at("plan").at("id");
  const std::string agent = json::parse(sent.body).at("thread").at("id");
  ASSERT_TRUE(eventually([&] {
    auto r = s.call("GET", "/v1/threads/" + agent + "/plans");
    return r.body.find("\"status\":\"brief_ready\"") != std::string::npos;
  }));
  ASSERT_EQ(s.call("POST", "/v1/plans/" + plan + "/explore").status, 200);

  // The lead's run waits for its answer file: it holds one agent slot.
  json snap;
  ASSERT_TRUE(eventually([&] {
    snap = capacity(s);
    return snap.value("total", json::object()).value("used", -1) == 1;
  })) << snap.dump() << runner.stderr_text();
  ASSERT_EQ(snap.at("active").size(), 1u) << snap;
  const auto& row = snap.at("active").at(0);
  EXPECT_EQ(row.at("role"), "lead");
  EXPECT_EQ(row.at("step"), "lead");
  EXPECT_EQ(row.at("plan_id"), plan);
  EXPECT_EQ(row.at("thread_id"), agent);
  EXPECT_EQ(row.at("provider"), "claude");
  EXPECT_EQ(snap.at("developers").at("used"), 0);
  const auto before = capacity_events(s).size();

  write_file(standin + "/role/1", assistant("No plan yet.\n```json\n{\"talk\": true}\n```\n"));
  ASSERT_TRUE(eventually([&] {
    snap = capacity(s);
    return snap.value("total", json::object()).value("used", -1) == 0;
  })) << snap.dump();
  EXPECT_TRUE(snap.at("active").empty()) << snap;
  auto events = capacity_events(s);
  ASSERT_GT(events.size(), before);
  EXPECT_EQ(events.back().at("payload").at("total").at("used"), 0);

  runner.signal(SIGTERM);
  runner.wait(10s);
  s.proc->signal(SIGTERM);
  EXPECT_EQ(s.proc->wait(20s), std::optional<int>(0)) << s.proc->stderr_text();
}

}  // namespace
}  // namespace morvalix::e2e
