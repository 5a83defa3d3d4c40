// Uploads per second of a 10 MiB PNG through the desktop's clip upload (the
// connection file read afresh, the listener proven, a fresh connection every
// time) to the real server's `POST /v1/clips`, against libcurl posting the
// same kind of body to the same route over one kept-alive connection in the
// same run; the two alternate, each first in every other round, so both see the same machine load. Every body
// is new (no upload is a duplicate). Reported: each side's rate and
// desktop/curl (the desktop's road should keep 0.9 of plain libcurl: the
// server's work on 10 MiB outweighs a proof and a connect).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "apps/desktop/src/clips/upload/upload.h"
#include "bench/common/poster.h"
#include "server/internal/clips/imagetest/imagetest.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace clips = morvalix::desktop::clips;

// A PNG of just under the clip limit, unlike every other one made here.
std::string body(const std::string& png, std::int64_t n) {
  const std::string tag = std::to_string(n) + "-";
  const std::size_t room = clips::kMaxClipBytes - png.size() - 64 - tag.size();
  return morvalix::clips::imagetest::WithText(png, tag + std::string(room, 'p'));
}

void BM_ClipUploadDesktop(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  morvalix::testing::TempDir dir;
  auto server = morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir, {{"XDG_RUNTIME_DIR", dir.path}});
  if (server.call("GET", "/v1/clips").status != 200) {
    state.SkipWithError("server did not come up");
    return;
  }
  ::setenv("MORVALIX_CONNECTION_FILE", server.conn_file.c_str(), 1);
  const std::string png = morvalix::clips::imagetest::PNG(1000, 750, 1);
  morvalix::bench::Poster poster("http://" + server.addr + "/v1/clips?kind=screenshot", server.token, "image/png");
  Clock::duration desktop_time{}, curl_time{};
  std::int64_t n = 0, failed = 0;
  std::size_t size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string mine = body(png, 2 * n);
    const std::string theirs = body(png, 2 * n + 1);
    size = mine.size();
    state.ResumeTiming();
    // Which goes first swaps every round: the second upload of a pair meets
    // the first one's file still being written back.
    for (int side = 0; side < 2; ++side) {
      const bool desktop = (side == 0) == (n % 2 == 0);
      const auto t0 = Clock::now();
      if (desktop) {
        failed += clips::upload(mine, clips::kKindScreenshot) ? 0 : 1;
        desktop_time += Clock::now() - t0;
      } else {
        failed += poster.post(theirs) == 201 ? 0 : 1;
        curl_time += Clock::now() - t0;
      }
    }
    ++n;
  }
  ::unsetenv("MORVALIX_CONNECTION_FILE");
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double desktop_rate = static_cast<double>(n) / secs(desktop_time);
  const double curl_rate = static_cast<double>(n) / secs(curl_time);
  state.counters["body_bytes"] = static_cast<double>(size);
  state.counters["desktop_per_s"] = desktop_rate;
  state.counters["curl_per_s"] = curl_rate;
  state.counters["desktop_vs_curl"] = desktop_rate / curl_rate;
  state.counters["failed"] = static_cast<double>(failed);
  if (failed > 0) state.SkipWithError("some uploads failed");
}
BENCHMARK(BM_ClipUploadDesktop)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
