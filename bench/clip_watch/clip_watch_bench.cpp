// One scan of the screenshot watcher over a "Screenshots" folder of 1,000
// images saved before the period began (so each one's status is taken and
// it is turned down by its birth time), against a bare
// readdir and statx loop over the same folder in the same run; the two
// alternate, each first in every other round. Reported: each side's time a
// pass and scan/bare (the watcher should stay within 1.5 of the bare loop:
// it starts no process and reads no file that is not a candidate).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apps/desktop/src/clips/watch/watch.h"
#include "server/internal/clips/imagetest/imagetest.h"
#include "tests/support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace watch = morvalix::desktop::clips::watch;

std::size_t bare(const fs::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return 0;
  std::size_t n = 0;
  while (const struct dirent* e = ::readdir(d)) {
    struct statx st {};
    if (::statx(::dirfd(d), e->d_name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                STATX_TYPE | STATX_SIZE | STATX_BTIME | STATX_MTIME, &st) == 0 &&
        S_ISREG(st.stx_mode)) {
      ++n;
    }
  }
  ::closedir(d);
  return n;
}

void BM_ClipWatchScan(benchmark::State& state) {
  morvalix::testing::TempDir dir;
  const fs::path pictures = fs::path(dir.path) / "Pictures";
  const fs::path shots = pictures / "Screenshots";
  fs::create_directories(shots);
  const std::string png = morvalix::clips::imagetest::PNG(64, 48, 1);
  for (int i = 0; i < 1000; ++i) std::ofstream(shots / ("Screenshot-" + std::to_string(i) + ".png")) << png;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  watch::Watcher watcher(watch::now());
  std::size_t uploads = 0;
  const watch::Upload upload = [&](const std::string&, std::string_view) -> morvalix::Result<nlohmann::ordered_json> {
    ++uploads;
    return nlohmann::ordered_json::object();
  };
  const watch::FindFolder find = [&] { return watch::pick_folder(pictures, {}); };
  Clock::duration scan_time{}, bare_time{};
  std::int64_t n = 0, failed = 0;
  std::size_t seen = 0;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool scan = (side == 0) == (n % 2 == 0);
      const auto t0 = Clock::now();
      if (scan) {
        failed += watch::scan(watcher, upload, find) ? 0 : 1;
        scan_time += Clock::now() - t0;
      } else {
        seen = bare(shots);
        bare_time += Clock::now() - t0;
      }
    }
    ++n;
  }
  const auto us = [&](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
  state.counters["files"] = static_cast<double>(seen);
  state.counters["scan_us"] = us(scan_time);
  state.counters["bare_us"] = us(bare_time);
  state.counters["scan_vs_bare"] = us(scan_time) / us(bare_time);
  state.counters["uploads"] = static_cast<double>(uploads);
  if (failed > 0 || uploads > 0 || seen != 1000 || !watcher.folder || !watcher.folder->dedicated) state.SkipWithError("the scan did not see the folder");
}
BENCHMARK(BM_ClipWatchScan)->Unit(benchmark::kMicrosecond)->Iterations(300)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
