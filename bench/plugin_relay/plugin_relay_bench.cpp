// MCP round trips per second through the real server's plugin relay
// ("/plugins/mcp/{id}" with a live chat run's token, the account token in a
// real gnome-keyring) to a loopback stand-in of the remote MCP server,
// against the same POST sent straight to the stand-in in the same run. Both
// sides keep their connections; requests alternate so both see the same
// machine load. Reported: each side's rate and relay/direct (the relay
// should keep 0.6 of the direct rate: it adds one loopback hop, the token
// checks and a streamed copy of the answer), and, as the floor any route of
// the server stands on, the rate of a JSON-RPC ping to its own "/mcp" with
// the same token.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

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

void BM_PluginRelay(benchmark::State& state) {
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
    state.SkipWithError("server, keyring or account did not come up");
    return;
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
    state.SkipWithError("no run start with plugins");
    return;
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
    state.SkipWithError("no relayed plugin");
    return;
  }
  morvalix::bench::Poster relay(url, run_token, "application/json");
  morvalix::bench::Poster direct(remote.url() + "/", kToken, "application/json");

  morvalix::bench::Poster ping("http://" + server.addr + "/mcp", run_token, "application/json");
  Clock::duration ping_time{};
  Clock::duration relay_time{}, direct_time{};
  std::int64_t n = 0, failed = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    failed += direct.post(kCall) == 200 ? 0 : 1;
    auto t1 = Clock::now();
    failed += relay.post(kCall) == 200 ? 0 : 1;
    auto t2 = Clock::now();
    failed += ping.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") == 200 ? 0 : 1;
    ping_time += Clock::now() - t2;
    direct_time += t1 - t0;
    relay_time += t2 - t1;
    ++n;
  }
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double relay_rate = static_cast<double>(n) / secs(relay_time);
  const double direct_rate = static_cast<double>(n) / secs(direct_time);
  state.counters["relay_per_s"] = relay_rate;
  state.counters["direct_per_s"] = direct_rate;
  state.counters["relay_vs_direct"] = relay_rate / direct_rate;
  state.counters["mcp_ping_per_s"] = static_cast<double>(n) / secs(ping_time);
  state.counters["failed"] = static_cast<double>(failed);
  if (failed > 0) state.SkipWithError("some posts failed");
  runner.close();
}
BENCHMARK(BM_PluginRelay)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
