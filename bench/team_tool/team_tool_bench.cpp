// The team tool's "plans" action against the number of open plans: two real
// servers, one whose chat handed 50 requests to the team and one with 500
// (each a plan in briefing in its own agent thread), each with a chat run
// held open by a scripted runner whose MCP token the driver uses as the
// agent would. The listing reads one thread target per plan, so 500 plans
// should cost about ten times 50; p95 at most twelve times.
#include <signal.h>

#include <chrono>
#include <cstdio>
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

constexpr int kCalls = 200;

struct Rig {
  morvalix::testing::TempDir dir;
  morvalix::testing::StartedServer s;
  std::unique_ptr<morvalix::testing::ScriptedRunner> runner;
  std::string token;
  std::string error;

  explicit Rig(int plans) : s(morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir)) {
    runner = std::make_unique<morvalix::testing::ScriptedRunner>(s.addr, s.token);
    runner->hello("bench-runner");
    if (!runner->next("welcome")) {
      error = "no welcome";
      return;
    }
    const std::string repo = dir.path + "/repo";
    std::filesystem::create_directories(repo);
    auto created = s.call("POST", "/v1/projects", json{{"path", repo}, {"name", "repo"}}.dump());
    if (created.status / 100 != 2) {
      error = "project: " + created.body;
      return;
    }
    const std::string project = json::parse(created.body).at("id");
    token = morvalix::bench::open_chat_run(s, *runner, project, error);
    if (token.empty()) return;
    for (int i = 0; i < plans; ++i) {
      auto sent = s.call("POST", "/v1/threads/c1/agent", json{{"request", "request " + std::to_string(i)}}.dump());
      if (sent.status != 201) {
        error = "send: " + sent.body;
        return;
      }
      // Taken but never answered: the plan stays open while the driver runs.
      if (auto brief = runner->next("agent.brief")) runner->receipt(brief->at("cid").get<std::string>(), "ok");
    }
  }
  ~Rig() {
    runner->close();
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }

  // Milliseconds of each "plans" call; empty when one failed.
  std::vector<double> time_plans(std::size_t want) {
    return morvalix::bench::time_requests(
        s.addr, morvalix::bench::mcp_action_request(token, "team", "plans"), kCalls, [want](const std::string& b) {
          auto text = json::parse(b).at("result").at("content").at(0).at("text").get<std::string>();
          return json::parse(text).value("project_plans", json::array()).size() == want;
        });
  }
};

}  // namespace

int main() {
  Rig small(50), large(500);
  if (!small.error.empty() || !large.error.empty()) {
    std::fprintf(stderr, "set-up failed: %s %s\n", small.error.c_str(), large.error.c_str());
    return 1;
  }
  auto a = small.time_plans(50), b = large.time_plans(500);
  if (a.empty() || b.empty()) {
    std::fprintf(stderr, "a plans call failed\n");
    return 1;
  }
  using morvalix::bench::percentile;
  const double p95a = percentile(a, 0.95), p95b = percentile(b, 0.95);
  std::printf("team plans, %d calls each: 50 plans p50 %.2f ms p95 %.2f ms; 500 plans p50 %.2f ms p95 %.2f ms; "
              "p95 ratio %.2f (at most 12)\n",
              kCalls, percentile(a, 0.5), p95a, percentile(b, 0.5), p95b, p95b / p95a);
  return 0;
}
