// A batch of 20 requests through the agents' "http_run" tool on "/mcp" (a
// desktop terminal's session token, as a CLI there calls it) against the
// same batch through the request screen's `POST /v1/projects/{id}/api/run-all`,
// in the same run, to a loopback stand-in that answers at once. Each side
// keeps its connection and the sides alternate, so both see the same load.
// Reported: each side's time per batch and the tool's rate as a share of the
// route's (floor 0.8: the tool adds the JSON-RPC envelope, the project and
// folder lookup, and reading the batch back to cut its bodies).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/http_standin.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
constexpr int kRequests = 20;

std::string post(const std::string& target, const std::string& auth, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + auth +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The batch's "passed" from the route's body or the tool's text.
int passed(const std::string& body, bool tool) {
  json v = json::parse(body, nullptr, false);
  if (tool) {
    if (!v.contains("result")) return -1;
    v = json::parse(v["result"]["content"][0].value("text", ""), nullptr, false);
  }
  return v.is_object() ? v.value("passed", -1) : -1;
}

void BM_MCPHTTPRun(benchmark::State& state) {
  morvalix::testing::HttpStandin upstream;
  upstream.keep_requests(false);
  upstream.fallback({.status = 200, .body = R"({"id":7,"name":"order"})", .content_type = "application/json"});
  morvalix::testing::TempDir dir;
  const std::string project = dir.path + "/project";
  std::filesystem::create_directories(project + "/api");
  {
    std::ofstream f(project + "/api/orders.http");
    for (int i = 0; i < kRequests; ++i) {
      f << "### order " << i << "\nGET {{base}}/orders/" << i << "\nAccept: application/json\n"
        << "# @expect status == 200\n\n";
    }
    std::ofstream(project + "/http-client.env.json") << json{{"dev", {{"base", upstream.url()}}}}.dump();
  }
  auto server = morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir);
  auto created = server.call("POST", "/v1/projects", json{{"path", project}}.dump());
  if (created.status != 201) {
    state.SkipWithError("server did not come up");
    return;
  }
  const std::string id = json::parse(created.body).at("id");
  auto session = server.call("POST", "/v1/terminal-sessions",
                             json{{"project_id", id}, {"cli", "claude"}, {"terminal_id", "bench"}}.dump());
  if (session.status != 201) {
    state.SkipWithError("no terminal session");
    return;
  }
  const std::string token = json::parse(session.body).at("token");
  const std::string route = post("/v1/projects/" + id + "/api/run-all", server.token, "{}");
  const std::string tool =
      post("/mcp", token,
           R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"http_run","arguments":{}}})");

  morvalix::testing::Conn route_conn(server.addr), mcp_conn(server.addr);
  Clock::duration route_time{}, tool_time{};
  std::int64_t failed = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    route_conn.send(route);
    auto a = route_conn.read_response();
    auto t1 = Clock::now();
    mcp_conn.send(tool);
    auto b = mcp_conn.read_response();
    auto t2 = Clock::now();
    if (a.status != 200 || passed(a.body, false) != kRequests) ++failed;
    if (b.status != 200 || passed(b.body, true) != kRequests) ++failed;
    route_time += t1 - t0;
    tool_time += t2 - t1;
  }
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["route_ms"] = ms(route_time);
  state.counters["tool_ms"] = ms(tool_time);
  state.counters["tool_vs_route"] = ms(route_time) / ms(tool_time);
  state.counters["failed"] = static_cast<double>(failed);
  if (failed > 0) state.SkipWithError("some batches failed");
}
BENCHMARK(BM_MCPHTTPRun)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
