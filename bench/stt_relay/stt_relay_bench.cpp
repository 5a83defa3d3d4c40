// Transcriptions per second of a 1 MiB body through the real server's
// `POST /v1/stt/transcriptions` (its key in a real gnome-keyring, the
// endpoint a loopback stand-in answering at once), against libcurl posting
// the same audio straight to the stand-in in the same run. Both sides keep
// their connections; requests alternate so both see the same machine load.
// Reported: each side's rate and relay/direct (the relay should keep 0.7 of
// the direct rate: what it adds is one more loopback hop, the settings load
// and the body's decode and encode).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>

#include "bench/common/poster.h"
#include "tests/support/http_standin.h"
#include "tests/support/keyring.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBodyBytes = 1u << 20;
constexpr const char* kKey = "sk-bench-abcdefghijkl";

// Base64 text of random audio bytes, `n` characters long.
std::string audio_text(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(7);
  std::string s(n, 'A');
  for (auto& c : s) c = kAlphabet[rng() % 64];
  return s;
}

void BM_SttRelay(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  morvalix::testing::Keyring keyring;
  morvalix::testing::HttpStandin upstream;
  upstream.keep_requests(false);
  upstream.fallback({.status = 200, .body = R"({"text":"hello"})", .content_type = "application/json"});
  morvalix::testing::TempDir dir;
  auto env = keyring.env();
  env["MORVALIX_OPENROUTER_URL"] = upstream.url();
  auto server = morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir, env);
  if (!keyring.ok() || server.call("PUT", "/v1/settings/stt", std::string(R"({"key":")") + kKey + "\"}").status != 200) {
    state.SkipWithError("server or keyring did not come up");
    return;
  }

  // The client's body is 1 MiB; the direct post carries the same audio in the
  // body the relay sends on.
  const std::string head = R"({"data":")", tail = R"(","format":"wav"})";
  const std::string data = audio_text(kBodyBytes - head.size() - tail.size());
  const std::string relay_body = head + data + tail;
  const std::string direct_body =
      R"({"model":"x-ai/grok-stt-1.0","input_audio":{"data":")" + data + R"(","format":"wav"}})";
  morvalix::bench::Poster relay("http://" + server.addr + "/v1/stt/transcriptions", server.token, "application/json");
  morvalix::bench::Poster direct(upstream.url() + "/api/v1/audio/transcriptions", kKey, "application/json");

  Clock::duration relay_time{}, direct_time{};
  std::int64_t n = 0, failed = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    failed += direct.post(direct_body) == 200 ? 0 : 1;
    auto t1 = Clock::now();
    failed += relay.post(relay_body) == 200 ? 0 : 1;
    auto t2 = Clock::now();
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
  state.counters["failed"] = static_cast<double>(failed);
  if (failed > 0) state.SkipWithError("some posts failed");
}
BENCHMARK(BM_SttRelay)->Unit(benchmark::kMillisecond)->Iterations(500)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
