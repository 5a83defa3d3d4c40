// What the mobile gate costs a paired phone: the real server lists threads
// (GET /v1/threads) for the phone through the gate on the mobile listener,
// with the device token and Tailscale login (one indexed read of the device,
// then the same route table in process), and for the desktop on the API
// listener with the bearer token, each over its own kept-alive connection,
// in the same run. Reported: the gate's rate as a share of the desktop's,
// which should stay at 0.8 or more.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <re2/re2.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/common/poster.h"
#include "bench/common/ratio_reporter.h"
#include "tests/support/http_client.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace {

using json = nlohmann::json;
using morvalix::bench::Poster;

// One server for the whole run, with a paired phone and a few threads.
struct Rig {
  morvalix::testing::TempDir dir;
  morvalix::testing::StartedServer s;
  std::string mobile, token;
  std::unique_ptr<Poster> phone, desktop;

  Rig() {
    s = morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir);
    if (!RE2::PartialMatch(s.proc->stderr_text(), R"(mobile_addr=(\S+))", &mobile)) {
      throw std::runtime_error("no mobile address");
    }
    const std::map<std::string, std::string> login{{"Tailscale-User-Login", "me@example.com"}};
    for (int i = 0; i < 20; ++i) {
      s.call("PUT", "/v1/threads/bench" + std::to_string(i), json{{"project_id", "drafts"}}.dump());
    }
    auto started = morvalix::testing::request(mobile, "POST", "/m/v1/pair", login, R"({"device_name":"bench"})");
    const std::string id = json::parse(started.body).at("id");
    s.call("POST", "/v1/mobile/pairing/" + id + "/allow");
    token = json::parse(morvalix::testing::request(mobile, "GET", "/m/v1/pair/" + id, login).body).at("token");
    phone = std::make_unique<Poster>("http://" + mobile + "/v1/threads",
                                     std::vector<std::string>{"Authorization: Bearer " + token,
                                                              "Tailscale-User-Login: me@example.com"});
    desktop = std::make_unique<Poster>("http://" + s.addr + "/v1/threads",
                                       std::vector<std::string>{"Authorization: Bearer " + s.token});
    if (phone->get() != 200 || desktop->get() != 200 || phone->answer() != desktop->answer()) {
      throw std::runtime_error("the two listeners do not answer alike");
    }
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void run(benchmark::State& state, Poster& g) {
  for (auto _ : state) {
    if (g.get() != 200) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ThreadsThroughGate(benchmark::State& state) { run(state, *rig().phone); }
void BM_ThreadsOnAPI(benchmark::State& state) { run(state, *rig().desktop); }

BENCHMARK(BM_ThreadsOnAPI)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ThreadsThroughGate)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double api = reporter.ms["BM_ThreadsOnAPI"], gate = reporter.ms["BM_ThreadsThroughGate"];
  if (api > 0 && gate > 0) std::printf("gate rate / API rate: %.2f (want >= 0.80)\n", api / gate);
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
