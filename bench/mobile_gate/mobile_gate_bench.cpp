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

#include "bench/common/ratio_reporter.h"
#include "tests/support/http_client.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace {

using json = nlohmann::json;

// One kept-alive connection sending GETs with fixed headers.
class Getter {
 public:
  Getter(std::string url, const std::vector<std::string>& headers) : url_(std::move(url)), h_(curl_easy_init()) {
    for (const auto& h : headers) headers_ = curl_slist_append(headers_, h.c_str());
  }
  ~Getter() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  long get() {
    body_.clear();
    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_perform(h_) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  const std::string& body() const { return body_; }

 private:
  static std::size_t sink(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  std::string url_;
  CURL* h_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

// One server for the whole run, with a paired phone and a few threads.
struct Rig {
  morvalix::testing::TempDir dir;
  morvalix::testing::StartedServer s;
  std::string mobile, token;
  std::unique_ptr<Getter> phone, desktop;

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
    phone = std::make_unique<Getter>("http://" + mobile + "/v1/threads",
                                     std::vector<std::string>{"Authorization: Bearer " + token,
                                                              "Tailscale-User-Login: me@example.com"});
    desktop = std::make_unique<Getter>("http://" + s.addr + "/v1/threads",
                                       std::vector<std::string>{"Authorization: Bearer " + s.token});
    if (phone->get() != 200 || desktop->get() != 200 || phone->body() != desktop->body()) {
      throw std::runtime_error("the two listeners do not answer alike");
    }
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void run(benchmark::State& state, Getter& g) {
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
