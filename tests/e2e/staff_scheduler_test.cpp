// The staff scheduler through the real programs: runs a restart cut off are
// marked at the start, the background and pause routes answer from the
// routines and the switch, and a routine made due a few seconds ahead is
// started by the first pass and ends through the real runner and its claude
// stand-in.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/time/time.h"
#include "tests/e2e/helpers.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;
namespace fs = std::filesystem;

const std::string kDaily = R"({"kind":"daily","at":"09:00","tz":"Europe/Berlin"})";

// The routine's start offset in seconds: 32-bit FNV-1a of its id, mod 300.
std::uint32_t offset_of(const std::string& id) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : id) {
    h ^= c;
    h *= 16777619u;
  }
  return h % 300;
}

struct Server {
  TempDir dir;
  testing::StartedServer s;
  std::string project;

  void start() { s = testing::start_server(MORVALIX_SERVER_BIN, dir); }
  void stop() {
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }
  void add_project() {
    const std::string folder = dir.path + "/shop";
    fs::create_directories(folder);
    auto r = s.call("POST", "/v1/projects", json{{"path", folder}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    project = json::parse(r.body).value("id", "");
  }
  json agent(const std::string& schedule) {
    auto r = s.call("POST", "/v1/projects/" + project + "/staff",
                    R"({"name":"Scout","provider":"claude","enabled":true,"schedule":)" + schedule + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json get(const std::string& target) {
    auto r = s.call("GET", target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
};

TEST(StaffScheduler, RestartMarksCutOffRunsAndThePauseStopsTheBackground) {
  Server srv;
  srv.start();
  srv.add_project();
  const json a = srv.agent(kDaily);
  const std::string agent_id = a["id"];
  const std::string routine = srv.get("/v1/staff/agents")[0]["routines"][0]["id"];

  EXPECT_EQ(srv.get("/v1/staff/background"), json::parse(R"({"keep":true})"));
  EXPECT_EQ(srv.get("/v1/staff/paused"), json::parse(R"({"paused":false})"));
  EXPECT_EQ(srv.s.call("PUT", "/v1/staff/paused", R"({"paused":true})").status, 204);
  EXPECT_EQ(srv.get("/v1/staff/paused"), json::parse(R"({"paused":true})"));
  EXPECT_EQ(srv.get("/v1/staff/background"), json::parse(R"({"keep":false})"));
  EXPECT_EQ(srv.s.call("PUT", "/v1/staff/paused", "{}").status, 204);
  EXPECT_EQ(srv.get("/v1/staff/background"), json::parse(R"({"keep":true})"));
  EXPECT_EQ(srv.s.call("PUT", "/v1/staff/paused", "{").status, 400);
  srv.stop();

  // Runs a crash left claimed and running; no route makes them.
  testing::sql(srv.s.db, "INSERT INTO staff_runs(id, agent_id, routine_id, slot, trigger, status, created_at) "
                         "VALUES ('c1', '" + agent_id + "', '" + routine + "', '2026-01-01T09:00:00.000000Z', "
                         "'schedule', 'claimed', '2026-01-01T09:00:00.000000Z'), ('r1', '" + agent_id + "', '" +
                         routine + "', '2026-01-02T09:00:00.000000Z', 'schedule', 'running', "
                         "'2026-01-02T09:00:00.000000Z')");
  srv.start();
  EXPECT_TRUE(eventually([&] { return srv.s.proc->stderr_text().find("staff runs interrupted by restart") !=
                                      std::string::npos; }))
      << srv.s.proc->stderr_text();
  const std::string log = srv.s.proc->stderr_text();
  const auto line = log.find("staff runs interrupted by restart");
  EXPECT_NE(log.substr(line, log.find('\n', line) - line).find("count=2"), std::string::npos) << log;
  for (const auto& r : srv.get("/v1/staff/runs")) {
    EXPECT_EQ(r["status"], "failed") << r;
    EXPECT_EQ(r["reason"], "interrupted") << r;
  }
  EXPECT_EQ(srv.get("/v1/staff/runs").size(), 2u);
  srv.stop();
}

TEST(StaffScheduler, TheFirstPassStartsARoutineThatBecameDue) {
  Server srv;
  srv.start();
  const std::string standin = srv.dir.path + "/standin";
  testing::write_file(standin + "/role/1", testing::assistant("Done."));
  testing::StandinRunner runner(srv.s, srv.dir.path, standin, MORVALIX_RUNNER_BIN, MORVALIX_STANDIN_PATH);
  srv.add_project();
  const std::string agent_id = srv.agent(R"({"kind":"manual"})")["id"];

  // A routine whose id's offset is under 5 s, so the slot starts well before
  // the first pass: routines are made until one has such an id (one in 60 on
  // average), the others deleted again.
  std::string id;
  for (int i = 0; id.empty() && i < 2000; ++i) {
    auto made = srv.s.call("POST", "/v1/staff/agents/" + agent_id + "/routines",
                           json{{"name", "Soon " + std::to_string(i)}, {"schedule", {{"kind", "manual"}}},
                                {"enabled", true}}
                               .dump());
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string made_id = json::parse(made.body).value("id", "");
    if (offset_of(made_id) < 5) {
      id = made_id;
    } else {
      ASSERT_EQ(srv.s.call("DELETE", "/v1/staff/routines/" + made_id).status, 204);
    }
  }
  ASSERT_FALSE(id.empty());
  const std::string once =
      timefmt::rfc3339_nano(std::chrono::floor<std::chrono::seconds>(timefmt::now()) + 5s);
  auto put = srv.s.call("PUT", "/v1/staff/routines/" + id,
                        json{{"name", "Soon"}, {"schedule", {{"kind", "once"}, {"once", once}}}, {"enabled", true}}
                            .dump());
  ASSERT_EQ(put.status, 200) << put.body;
  json run;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& r : srv.get("/v1/staff/runs")) {
          if (r["routine_id"] == id) run = r;
        }
        return run.is_object() && run["status"] == "done";
      },
      60s))
      << run << srv.s.proc->stderr_text();
  EXPECT_EQ(run["trigger"], "schedule");
  EXPECT_EQ(run["slot"], once);
  EXPECT_TRUE(runner.started(1));
  runner.stop();
  srv.stop();
}

}  // namespace
}  // namespace morvalix::e2e
