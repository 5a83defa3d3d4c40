// A batch of 200 requests through the real server's
// `POST /v1/projects/{id}/api/run-all` to a loopback stand-in that answers at
// once, against 200 libcurl GETs of the same stand-in from here in the same
// run. Both keep their connections; the sides alternate so both see the same
// machine load. Reported: each side's time for 200 requests and the batch's
// rate as a share of the direct one (floor 0.6: what the batch adds is the
// file scan and parse, the expansion, the expectations and the masking).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/http_standin.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRequests = 200;

std::size_t sink(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One kept-alive connection.
class Getter {
 public:
  Getter() : h_(curl_easy_init()) {}
  ~Getter() { curl_easy_cleanup(h_); }
  bool get(const std::string& url) {
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_perform(h_) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
  }

 private:
  CURL* h_;
};

void BM_ApiBatch(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  morvalix::testing::HttpStandin upstream;
  upstream.keep_requests(false);
  upstream.fallback({.status = 200, .body = R"({"id":7,"name":"order"})", .content_type = "application/json"});
  morvalix::testing::TempDir dir;
  const std::string project = dir.path + "/project";
  std::filesystem::create_directories(project + "/api");
  {
    std::ofstream f(project + "/api/requests.http");
    for (int i = 0; i < kRequests; ++i) {
      f << "### order " << i << "\nGET {{base}}/orders/" << i << "\nAccept: application/json\n"
        << "# @expect status == 200\n\n";
    }
    std::ofstream(project + "/http-client.env.json") << nlohmann::json{{"dev", {{"base", upstream.url()}}}}.dump();
  }
  auto server = morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir);
  auto created = server.call("POST", "/v1/projects", nlohmann::json{{"path", project}}.dump());
  if (created.status != 201) {
    state.SkipWithError("server did not come up");
    return;
  }
  const std::string id = nlohmann::json::parse(created.body).at("id");
  const std::string batch = "/v1/projects/" + id + "/api/run-all";

  Getter direct;
  Clock::duration batch_time{}, direct_time{};
  std::int64_t failed = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kRequests; ++i) failed += direct.get(upstream.url() + "/orders/" + std::to_string(i)) ? 0 : 1;
    auto t1 = Clock::now();
    auto r = server.call("POST", batch, "{}");
    auto t2 = Clock::now();
    if (r.status != 200 || nlohmann::json::parse(r.body, nullptr, false).value("passed", 0) != kRequests) ++failed;
    direct_time += t1 - t0;
    batch_time += t2 - t1;
  }
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["batch_ms"] = ms(batch_time);
  state.counters["direct_ms"] = ms(direct_time);
  state.counters["batch_vs_direct"] = ms(direct_time) / ms(batch_time);
  state.counters["failed"] = static_cast<double>(failed);
  if (failed > 0) state.SkipWithError("some requests failed");
}
BENCHMARK(BM_ApiBatch)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
