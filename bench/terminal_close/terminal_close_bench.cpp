// "/mcp" pings with one desktop terminal's session token while ten other
// terminals close at once, each with a live Chromium its CLI opened a page in
// through the DevTools grant, against the same pings with nothing closing,
// in the same run on one real server. Reported: the p95 of each and their
// ratio (bound: at most 2). Closing a terminal ends its browser, which can
// take seconds; a token look-up on a network thread must not wait for it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/internal/browser/browsertest/devtools_client.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using morvalix::browser::browsertest::DevToolsClient;
constexpr int kClosing = 10;
constexpr auto kWindow = std::chrono::seconds(3);

double p95_ms(std::vector<Clock::duration> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return std::chrono::duration<double, std::milli>(v[(v.size() * 95 + 99) / 100 - 1]).count();
}

void BM_PingWhileTerminalsClose(benchmark::State& state) {
  morvalix::testing::TempDir dir;
  const std::string project = dir.path + "/project";
  std::filesystem::create_directories(project);
  auto server = morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir);
  auto created = server.call("POST", "/v1/projects", json{{"path", project}}.dump());
  if (created.status != 201) {
    state.SkipWithError("server did not come up");
    return;
  }
  const std::string id = json::parse(created.body).at("id");
  auto open = [&](const std::string& terminal) {
    auto r = server.call("POST", "/v1/terminal-sessions",
                         json{{"project_id", id}, {"cli", "claude"}, {"terminal_id", terminal}}.dump());
    return r.status == 201 ? json::parse(r.body) : json();
  };
  const json pinger = open("pinger");
  if (!pinger.is_object()) {
    state.SkipWithError("no terminal session");
    return;
  }
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                              pinger.at("token").get<std::string>() +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(ping.size()) +
                              "\r\n\r\n" + ping;
  morvalix::testing::Conn conn(server.addr);
  std::int64_t failed = 0;
  // Pings one after another until `until`, on one kept connection.
  auto pings = [&](Clock::time_point until) {
    std::vector<Clock::duration> took;
    while (Clock::now() < until) {
      const auto from = Clock::now();
      conn.send(request);
      if (conn.read_response().status != 200) ++failed;
      took.push_back(Clock::now() - from);
    }
    return took;
  };

  double idle_sum = 0, closing_sum = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<json> sessions;
    std::vector<std::unique_ptr<DevToolsClient>> pages;
    for (int i = 0; i < kClosing; ++i) {
      json s = open("closing-" + std::to_string(round) + "-" + std::to_string(i));
      if (!s.is_object() || !s.contains("browser")) continue;
      auto d = DevToolsClient::Dial(s["browser"].value("cdp", ""), s["browser"].value("token", ""));
      if (d.status != 101) continue;
      if (!d.client->Call("Target.createTarget", {{"url", "about:blank"}})) continue;
      pages.push_back(std::move(d.client));
      sessions.push_back(std::move(s));
    }
    ++round;
    if (sessions.size() != kClosing) {
      state.SkipWithError("could not open the terminals' browsers (is chromium installed?)");
      return;
    }
    state.ResumeTiming();
    const double idle = p95_ms(pings(Clock::now() + kWindow));
    std::vector<std::future<int>> deletes;
    for (const json& s : sessions) {
      deletes.push_back(std::async(std::launch::async, [&server, sid = s.value("session_id", "")] {
        return server.call("DELETE", "/v1/terminal-sessions/" + sid).status;
      }));
    }
    const double closing = p95_ms(pings(Clock::now() + kWindow));
    for (auto& d : deletes) {
      if (d.get() != 204) ++failed;
    }
    idle_sum += idle;
    closing_sum += closing;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["idle_p95_ms"] = idle_sum / n;
  state.counters["closing_p95_ms"] = closing_sum / n;
  state.counters["closing_vs_idle"] = idle_sum > 0 ? closing_sum / idle_sum : 0;
  state.counters["failed"] = static_cast<double>(failed);
  if (failed > 0) state.SkipWithError("some pings or deletes failed");
}
BENCHMARK(BM_PingWhileTerminalsClose)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
