// Uploads per second of a 4000 x 3000 PNG through the real server's
// `POST /v1/clips` (raw body, new bytes every time so that no upload is a
// duplicate), against decoding the same PNG with libpng alone in the same
// run; the two alternate so both see the same machine load. Reported: each
// side's rate and upload/decode (the upload should keep 0.6 of the decode
// rate: on top of the decode it hashes, writes the file and inserts a row).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <png.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/poster.h"
#include "server/internal/clips/imagetest/imagetest.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Source {
  const std::string* data;
  std::size_t at = 0;
};

void read_fn(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<Source*>(png_get_io_ptr(png));
  if (s->data->size() - s->at < n) png_error(png, "short");
  std::memcpy(out, s->data->data() + s->at, n);
  s->at += n;
}

// The plain libpng decode of the whole image, row by row.
bool decode(const std::string& data, std::vector<unsigned char>& row) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Source src{&data};
  bool ok = false;
  if (!setjmp(png_jmpbuf(png))) {
    png_set_read_fn(png, &src, read_fn);
    png_read_info(png, info);
    png_read_update_info(png, info);
    row.resize(png_get_rowbytes(png, info));
    const png_uint_32 h = png_get_image_height(png, info);
    for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, row.data(), nullptr);
    png_read_end(png, nullptr);
    ok = true;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

void BM_ClipUpload(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  morvalix::testing::TempDir dir;
  auto server = morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir, {{"XDG_RUNTIME_DIR", dir.path}});
  if (server.call("GET", "/v1/clips").status != 200) {
    state.SkipWithError("server did not come up");
    return;
  }
  const std::string png = morvalix::clips::imagetest::PNG(4000, 3000, 1);
  morvalix::bench::Poster poster("http://" + server.addr + "/v1/clips?kind=screenshot", server.token, "image/png");
  std::vector<unsigned char> row;
  Clock::duration upload_time{}, decode_time{};
  std::int64_t n = 0, failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string body = morvalix::clips::imagetest::WithText(png, std::to_string(n));
    state.ResumeTiming();
    auto t0 = Clock::now();
    failed += decode(body, row) ? 0 : 1;
    auto t1 = Clock::now();
    failed += poster.post(body) == 201 ? 0 : 1;
    auto t2 = Clock::now();
    decode_time += t1 - t0;
    upload_time += t2 - t1;
    ++n;
  }
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double upload_rate = static_cast<double>(n) / secs(upload_time);
  const double decode_rate = static_cast<double>(n) / secs(decode_time);
  state.counters["png_bytes"] = static_cast<double>(png.size());
  state.counters["upload_per_s"] = upload_rate;
  state.counters["decode_per_s"] = decode_rate;
  state.counters["upload_vs_decode"] = upload_rate / decode_rate;
  state.counters["failed"] = static_cast<double>(failed);
  if (failed > 0) state.SkipWithError("some uploads failed");
}
BENCHMARK(BM_ClipUpload)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
