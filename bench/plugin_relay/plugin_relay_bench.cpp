// MCP round trips through the real server's plugin relay
// ("/plugins/mcp/{id}" with a live chat run's token, the account token in a
// real gnome-keyring) to a loopback stand-in of the remote MCP server,
// against the same POST sent straight to the stand-in and a JSON-RPC ping to
// the server's own "/mcp" with the same token, all in the same run. A relayed
// call is a round trip to the server plus the direct one, so the bound is
// relay <= direct + 1.5 x the no-op "/mcp" round trip: the half on top pays
// the token checks, the outgoing request and the streamed copy of the answer.
// All sides keep their connections; requests alternate so all see the same
// machine load, in rounds whose ratios give the median and its spread. The
// arguments: rounds (9) and requests of each kind a round (300).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/bound.h"
#include "bench/common/poster.h"
#include "tests/support/http_standin.h"
#include "tests/support/keyring.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kToken = "rw-bench-token-123456";
constexpr const char* kCall = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

int run(int rounds, int per_round) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  morvalix::testing::Keyring keyring;
  // The Railway management API: one project with one environment.
  morvalix::testing::HttpStandin api;
  api.fallback({.status = 200,
                .body = R"({"data":{"me":{"name":"Bench","workspaces":[{"projects":{"edges":[{"node":{"id":"p1",)"
                        R"("name":"Shop","workspace":{"name":"T"},"environments":{"edges":[{"node":{"id":"e1",)"
                        R"("name":"production"}}]}}}]}}]}}})"});
  morvalix::testing::HttpStandin remote;
  remote.keep_requests(false);
  remote.fallback({.status = 200,
                   .body = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"list-projects"}]}})",
                   .content_type = "application/json"});
  morvalix::testing::TempDir dir;
  auto env = keyring.env();
  env["MORVALIX_PLUGIN_ENDPOINTS"] = json{{"railway_api", api.url()}, {"railway_mcp", remote.url()}}.dump();
  auto server = morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir, env);
  const std::string repo = dir.path + "/repo";
  std::filesystem::create_directories(repo);

  auto account = server.call("POST", "/v1/plugins/accounts",
                             json{{"service", "railway"}, {"name", "Bench"}, {"token", kToken}}.dump());
  auto project = server.call("POST", "/v1/projects", json{{"path", repo}, {"name", "repo"}}.dump());
  if (!keyring.ok() || account.status != 201 || project.status / 100 != 2) {
    std::fprintf(stderr, "server, keyring or account did not come up\n");
    return 1;
  }
  const std::string project_id = json::parse(project.body).at("id");
  server.call("POST", "/v1/plugins/bindings",
              json{{"project_id", project_id}, {"account_id", json::parse(account.body).at("id")},
                   {"resource_id", "p1:e1"}, {"resource_name", "Shop / production"}}
                  .dump());
  server.call("PUT", "/v1/threads/t1", json{{"project_id", project_id}, {"provider", "claude"}, {"title", "b"}}.dump());

  // A chat run held open by a scripted runner: its start command carries the relay URL.
  morvalix::testing::ScriptedRunner runner(server.addr, server.token);
  runner.hello("runner-bench");
  runner.next("welcome");
  server.call("POST", "/v1/runs",
              json{{"client_request_id", "b1"}, {"thread_id", "t1"}, {"provider", "claude"}, {"text", "hi"}}.dump());
  auto cmd = runner.next("run.start");
  if (!cmd || !cmd->contains("plugins")) {
    std::fprintf(stderr, "no run start with plugins\n");
    return 1;
  }
  runner.receipt(cmd->at("cid").get<std::string>(), "ok");
  std::string url, run_token;
  for (const auto& p : cmd->at("plugins")) {
    if (p.at("name") == "railway") {
      url = p.at("url");
      run_token = p.at("token");
    }
  }
  if (url.empty()) {
    std::fprintf(stderr, "no relayed plugin\n");
    return 1;
  }
  morvalix::bench::Poster relay(url, run_token, "application/json");
  morvalix::bench::Poster direct(remote.url() + "/", kToken, "application/json");

  morvalix::bench::Poster ping("http://" + server.addr + "/mcp", run_token, "application/json");
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::vector<double> ratios, relay_us, direct_us, ping_us;
  std::int64_t failed = 0;
  for (int r = 0; r < rounds; ++r) {
    Clock::duration ping_time{}, relay_time{}, direct_time{};
    for (int i = 0; i < per_round; ++i) {
      auto t0 = Clock::now();
      failed += direct.post(kCall) == 200 ? 0 : 1;
      auto t1 = Clock::now();
      failed += relay.post(kCall) == 200 ? 0 : 1;
      auto t2 = Clock::now();
      failed += ping.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") == 200 ? 0 : 1;
      ping_time += Clock::now() - t2;
      direct_time += t1 - t0;
      relay_time += t2 - t1;
    }
    const double n = per_round;
    relay_us.push_back(1e6 * secs(relay_time) / n);
    direct_us.push_back(1e6 * secs(direct_time) / n);
    ping_us.push_back(1e6 * secs(ping_time) / n);
    ratios.push_back(secs(relay_time) / (secs(direct_time) + 1.5 * secs(ping_time)));
  }
  runner.close();
  if (failed > 0) {
    std::fprintf(stderr, "%lld posts failed\n", static_cast<long long>(failed));
    return 1;
  }
  std::printf("round trip: relayed %.1f us, direct %.1f us, no-op /mcp %.1f us (medians)\n",
              morvalix::bench::median(relay_us), morvalix::bench::median(direct_us), morvalix::bench::median(ping_us));
  return morvalix::bench::Bound{"relay round trip <= direct + 1.5 x the server's no-op /mcp round trip", 1.0}.report(
      ratios);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const int per_round = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;
  return run(rounds, per_round);
}
