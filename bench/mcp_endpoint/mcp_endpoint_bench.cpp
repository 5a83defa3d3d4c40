// The MCP endpoint's cheapest answers against the API's cheapest route, on
// the same listener of one real server in the same run: 1, 16 and 64 clients,
// each on a keep-alive connection of its own, send `ping` and then
// `tools/list` to "/mcp" with a live run's token, and `GET /v1/health` with
// the app token, for a fixed time each. Reported: requests per second of
// each, and ping's rate as a share of health's (the endpoint's gate, token
// lookup and JSON-RPC envelope should cost less than half the round trip).
// A scripted runner holds the one chat run open so its token stays valid.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto kPhase = 2s;

// One server with one open chat run, shared by every case of the run.
struct Rig {
  morvalix::testing::TempDir dir;
  morvalix::testing::StartedServer s;
  std::unique_ptr<morvalix::testing::ScriptedRunner> runner;
  std::string token;

  Rig() : s(morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir)) {
    runner = std::make_unique<morvalix::testing::ScriptedRunner>(s.addr, s.token);
    runner->hello("bench-runner");
    if (!runner->next("welcome")) return;
    s.call("PUT", "/v1/threads/t1", R"({"project_id":"drafts","provider":"claude","title":"bench"})");
    auto started = s.call("POST", "/v1/runs",
                          R"({"client_request_id":"r1","thread_id":"t1","provider":"claude","text":"hi"})");
    if (started.status != 202) return;
    auto cmd = runner->next("run.start");
    if (!cmd || !cmd->contains("mcp")) return;
    runner->receipt(cmd->at("cid").get<std::string>(), "ok");
    token = cmd->at("mcp").at("token").get<std::string>();
  }
  ~Rig() {
    runner->close();
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

std::string post_mcp(const std::string& token, const std::string& body) {
  return "POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Requests per second that `clients` connections get through in kPhase,
// each sending `request` again as soon as its answer came. Zero when any
// answer was not a 200.
double rate(const std::string& addr, const std::string& request, int clients) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  const auto until = Clock::now() + kPhase;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      morvalix::testing::Conn c(addr);
      if (!c.ok()) {
        failed = true;
        return;
      }
      while (Clock::now() < until) {
        c.send(request);
        auto r = c.read_response(5s);
        if (r.status != 200) {
          failed = true;
          return;
        }
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) return 0;
  return static_cast<double>(done.load()) / std::chrono::duration<double>(kPhase).count();
}

void BM_PingAndListBesideHealth(benchmark::State& state) {
  auto& r = rig();
  if (r.token.empty()) {
    state.SkipWithError("no run token: the run did not start");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  const std::string health = "GET /v1/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + r.s.token + "\r\n\r\n";
  const std::string ping = post_mcp(r.token, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  const std::string list = post_mcp(r.token, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  double health_rps = 0, ping_rps = 0, list_rps = 0;
  for (auto _ : state) {
    health_rps = rate(r.s.addr, health, clients);
    ping_rps = rate(r.s.addr, ping, clients);
    list_rps = rate(r.s.addr, list, clients);
  }
  if (health_rps == 0 || ping_rps == 0 || list_rps == 0) {
    state.SkipWithError("a request was refused");
    return;
  }
  state.counters["health_rps"] = health_rps;
  state.counters["ping_rps"] = ping_rps;
  state.counters["tools_list_rps"] = list_rps;
  state.counters["ping_vs_health"] = ping_rps / health_rps;
  state.counters["list_vs_health"] = list_rps / health_rps;
}
BENCHMARK(BM_PingAndListBesideHealth)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
