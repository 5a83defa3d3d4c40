// A 256 MiB signed update archive from a TLS stand-in on loopback, fetched
// and verified by the updater's download (streamed into an unnamed file,
// hashed as it comes, the minisign signature checked), against libcurl
// writing the same archive to a file over the same kind of connection in
// the same run; the two alternate, each first in every other round. The
// stand-in serves from a process of its own, so the peak resident memory
// measured here is the downloader's alone. Reported: each side's MiB/s,
// desktop/curl (at least 0.7), and the peak resident set of the downloads
// (below 64 MiB).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "apps/desktop/src/updater/package/package.h"
#include "apps/desktop/src/updater/package/test_keys.h"
#include "tests/support/http_standin.h"
#include "tests/support/process.h"
#include "tests/support/test_ca.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace package = morvalix::desktop::updater::package;

constexpr std::size_t kArchiveBytes = std::size_t{256} << 20;
constexpr std::size_t kChunk = std::size_t{1} << 20;

// The archive's bytes, the same in both processes, made a chunk at a time.
void chunk(std::string& out, std::size_t index) {
  out.resize(kChunk);
  std::uint64_t x = 0x9e3779b97f4a7c15ull * (index + 1);
  for (std::size_t i = 0; i < kChunk; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
}

// Serves the archive at "/archive" until its parent closes the pipe.
struct Server {
  pid_t pid = -1;
  std::string url;
  int hold = -1;

  explicit Server(const morvalix::testing::TestCa& ca) {
    int ready[2], alive[2];
    if (::pipe(ready) != 0 || ::pipe(alive) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(alive[1]);
      std::string archive;
      archive.reserve(kArchiveBytes);
      std::string part;
      for (std::size_t i = 0; i < kArchiveBytes / kChunk; ++i) {
        chunk(part, i);
        archive += part;
      }
      morvalix::testing::HttpStandin standin(morvalix::testing::StandinTls{ca.cert_file(), ca.key_file()});
      standin.keep_requests(false);
      standin.fallback({.body = std::move(archive), .content_type = "application/octet-stream"});
      const std::string u = standin.url();
      (void)!::write(ready[1], u.data(), u.size());
      ::close(ready[1]);
      char c;
      while (::read(alive[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(alive[0]);
    hold = alive[1];
    char buf[256];
    ssize_t n;
    while ((n = ::read(ready[0], buf, sizeof buf)) > 0) url.append(buf, static_cast<std::size_t>(n));
    ::close(ready[0]);
  }
  ~Server() {
    if (hold >= 0) ::close(hold);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

std::size_t to_file(char* data, std::size_t size, std::size_t n, void* out) {
  return std::fwrite(data, size, n, static_cast<std::FILE*>(out)) * size;
}

void BM_UpdateDownload(benchmark::State& state) {
  if (sodium_init() < 0) {
    state.SkipWithError("no libsodium");
    return;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  morvalix::testing::TempDir dir;
  morvalix::testing::TestCa ca;
  Server server(ca);
  if (server.url.empty()) {
    state.SkipWithError("the stand-in did not start");
    return;
  }
  morvalix::desktop::updater::test::Keys keys;
  crypto_generichash_state h;
  crypto_generichash_init(&h, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::string part;
  for (std::size_t i = 0; i < kArchiveBytes / kChunk; ++i) {
    chunk(part, i);
    crypto_generichash_update(&h, reinterpret_cast<const unsigned char*>(part.data()), part.size());
  }
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&h, digest, sizeof digest);
  const package::Offer offer{"9.9.9", server.url + "/archive", keys.sign_digest(digest), {}};
  package::Options options;
  options.current_version = "1.0.0";
  options.ca_file = ca.ca_file();
  options.updates_dir = dir.path + "/updates";
  options.limit = std::uint64_t{1} << 30;

  const std::string plain = dir.path + "/plain.bin";
  Clock::duration desktop_time{}, curl_time{};
  std::int64_t n = 0, failed = 0;
  long peak_kib = 0;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool desktop = (side == 0) == (n % 2 == 0);
      if (desktop) {
        // The peak from here on is this download's.
        std::ofstream("/proc/self/clear_refs") << "5";
        const auto t0 = Clock::now();
        auto got = package::download(options, offer, keys.pubkey());
        desktop_time += Clock::now() - t0;
        failed += got && got->size == kArchiveBytes ? 0 : 1;
        peak_kib = std::max(peak_kib, status_kib("VmHWM:"));
      } else {
        std::FILE* f = std::fopen(plain.c_str(), "wb");
        CURL* c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_URL, offer.url.c_str());
        curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_file);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
        const auto t0 = Clock::now();
        const bool ok = curl_easy_perform(c) == CURLE_OK;
        std::fclose(f);
        curl_time += Clock::now() - t0;
        curl_easy_cleanup(c);
        failed += ok ? 0 : 1;
      }
    }
    ++n;
  }
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double mib = static_cast<double>(kArchiveBytes) / (1 << 20);
  const double desktop_rate = mib * static_cast<double>(n) / secs(desktop_time);
  const double curl_rate = mib * static_cast<double>(n) / secs(curl_time);
  state.counters["desktop_mib_s"] = desktop_rate;
  state.counters["curl_mib_s"] = curl_rate;
  state.counters["desktop_vs_curl"] = desktop_rate / curl_rate;
  state.counters["peak_rss_mib"] = static_cast<double>(peak_kib) / 1024;
  state.counters["failed"] = static_cast<double>(failed);
  if (failed > 0) state.SkipWithError("some downloads failed");
}
BENCHMARK(BM_UpdateDownload)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
