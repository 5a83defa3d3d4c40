// The chat's staff tool "list" against the routes the user interface reads
// the same facts through: one real server with 200 agents of 20 runs each
// and a chat run held open by a scripted runner whose MCP token the driver
// uses as the agent would. The tool reads every agent and then each agent's
// newest run, one run read per agent; its p50 should stay within three times
// the sum of GET /v1/staff/agents (of the one project holding them all) and
// GET /v1/staff/runs?limit=200, timed in the same run on the same store.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/mcp_chat.h"
#include "bench/common/stats.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kAgents = 200;
constexpr int kRunsPerAgent = 20;
constexpr int kCalls = 100;

struct Rig {
  morvalix::testing::TempDir dir;
  morvalix::testing::StartedServer s;
  std::unique_ptr<morvalix::testing::ScriptedRunner> runner;
  std::string token;
  std::string agents_path;
  std::string error;

  Rig() : s(morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir)) {
    const std::string repo = dir.path + "/repo";
    std::filesystem::create_directories(repo);
    auto created = s.call("POST", "/v1/projects", json{{"path", repo}, {"name", "repo"}}.dump());
    if (created.status / 100 != 2) {
      error = "project: " + created.body;
      return;
    }
    const std::string project = json::parse(created.body).at("id");
    const json manual = {{"kind", "manual"}};
    for (int i = 0; i < kAgents; ++i) {
      auto a = s.call("POST", "/v1/projects/" + project + "/staff",
                      json{{"name", "Agent " + std::to_string(i)},
                           {"provider", "claude"},
                           {"schedule", manual},
                           {"routines", {{{"name", "Main"}, {"schedule", manual}, {"enabled", true}}}}}
                          .dump());
      if (a.status != 201) {
        error = "agent: " + a.body;
        return;
      }
    }
    agents_path = "/v1/staff/agents?project_id=" + project;
    const json all = json::parse(s.call("GET", agents_path).body);
    std::string rows;
    int i = 0;
    for (const auto& agent : all) {
      const std::string id = agent.at("id");
      const std::string routine = agent.at("routines").at(0).at("id");
      for (int k = 0; k < kRunsPerAgent; ++k) {
        char at[48];
        std::snprintf(at, sizeof at, "2026-01-%02dT%02d:00:00.000000Z", k + 1, i % 24);
        if (!rows.empty()) rows += ",";
        rows += "('r" + std::to_string(i) + "_" + std::to_string(k) + "','" + id + "','" + routine + "','" + at +
                "','manual','done','" + at + "','" + at + "')";
      }
      // Ten agents' runs to a statement: the statement travels on a shell
      // command line, which has a length limit.
      if (++i % 10 == 0) {
        insert(rows);
        rows.clear();
      }
    }
    if (!rows.empty()) insert(rows);
    runner = std::make_unique<morvalix::testing::ScriptedRunner>(s.addr, s.token);
    runner->hello("bench-runner");
    if (!runner->next("welcome")) {
      error = "no welcome";
      return;
    }
    token = morvalix::bench::open_chat_run(s, *runner, project, error);
  }
  // The runs are history only: no route makes 4000 finished runs quickly.
  void insert(const std::string& rows) {
    morvalix::testing::sql(s.db, "INSERT INTO staff_runs(id, agent_id, routine_id, slot, trigger, status, created_at, "
                                 "ended_at) VALUES " + rows);
  }
  ~Rig() {
    if (runner) runner->close();
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }

  // Milliseconds of each request on one connection; empty when one failed
  // or the first answer does not hold what the store holds.
  std::vector<double> time(const std::string& request, const std::function<bool(const std::string&)>& check) {
    return morvalix::bench::time_requests(s.addr, request, kCalls, check);
  }
  std::string get(const std::string& path) const {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token + "\r\n\r\n";
  }
};

}  // namespace

int main() {
  Rig rig;
  if (!rig.error.empty()) {
    std::fprintf(stderr, "set-up failed: %s\n", rig.error.c_str());
    return 1;
  }
  const std::string tool = morvalix::bench::mcp_action_request(rig.token, "staff", "list");
  auto listed = rig.time(tool, [](const std::string& b) {
    auto text = json::parse(b).at("result").at("content").at(0).at("text").get<std::string>();
    const json agents = json::parse(text).value("agents", json::array());
    return agents.size() == kAgents && agents.back().at("last_run").is_object();
  });
  auto agents = rig.time(rig.get(rig.agents_path),
                         [](const std::string& b) { return json::parse(b).size() == kAgents; });
  auto runs = rig.time(rig.get("/v1/staff/runs?limit=200"),
                       [](const std::string& b) { return json::parse(b).size() == 200; });
  if (listed.empty() || agents.empty() || runs.empty()) {
    std::fprintf(stderr, "a call failed\n");
    return 1;
  }
  using morvalix::bench::percentile;
  const double tool_p50 = percentile(listed, 0.5);
  const double routes_p50 = percentile(agents, 0.5) + percentile(runs, 0.5);
  std::printf("staff list, %d agents x %d runs, %d calls each: tool p50 %.2f ms; GET agents p50 %.2f ms + GET runs "
              "p50 %.2f ms = %.2f ms; ratio %.2f (at most 3)\n",
              kAgents, kRunsPerAgent, kCalls, tool_p50, percentile(agents, 0.5), percentile(runs, 0.5), routes_p50,
              tool_p50 / routes_p50);
  return 0;
}
