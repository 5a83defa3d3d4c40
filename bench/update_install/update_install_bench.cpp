// The install of a 200 MiB update archive (a gzip tar of 2,000 files of
// little compressible data, with the three programs and app.json): the
// updater's unpack beside the install folder, its checks, syncfs and the
// exchange of the two folders, against `tar -xzf` of the same archive into
// a fresh folder followed by one `sync -f`, in the same run; the two
// alternate, each first in every other round. Reported: each side's
// seconds per install and updater/tar (at most 1.3).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/desktop/src/updater/swap/swap.h"
#include "tests/support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fsys = std::filesystem;
namespace swap = morvalix::desktop::updater::swap;
namespace package = morvalix::desktop::updater::package;

constexpr int kFiles = 2000;
constexpr std::size_t kFileBytes = (std::size_t{200} << 20) / kFiles;
constexpr const char* kPrograms[] = {"morvalix-desktop", "morvalix-server", "morvalix-runner"};

void write(const fsys::path& p, const std::string& text, bool program = false) {
  std::ofstream(p, std::ios::binary) << text;
  if (program) fsys::permissions(p, fsys::perms::owner_all | fsys::perms::group_exec | fsys::perms::others_exec);
}

// Bytes gzip can hardly shrink, so the archive stays near 200 MiB.
std::string noise(std::uint64_t seed) {
  std::string out(kFileBytes, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1);
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

void BM_UpdateInstall(benchmark::State& state) {
  morvalix::testing::TempDir root;
  const fsys::path base(root.path);
  const auto tree = base / "tree";
  for (int d = 0; d < 20; ++d) fsys::create_directories(tree / ("part" + std::to_string(d)));
  for (int i = 0; i < kFiles; ++i) {
    write(tree / ("part" + std::to_string(i % 20)) / ("file" + std::to_string(i)), noise(i));
  }
  for (const char* p : kPrograms) write(tree / p, "#!/bin/sh\n", true);
  write(tree / "app.json", R"({"version":"9.9.9"})");
  const auto archive_file = base / "update.tar.gz";
  if (!run("tar -C '" + tree.string() + "' -czf '" + archive_file.string() + "' .")) {
    state.SkipWithError("tar could not make the archive");
    return;
  }
  fsys::remove_all(tree);
  package::Archive archive;
  archive.file = morvalix::fs::Fd(::open(archive_file.c_str(), O_RDONLY | O_CLOEXEC));
  archive.size = fsys::file_size(archive_file);

  const auto install = base / "opt" / "morvalix";
  Clock::duration ours{}, tars{};
  int failed = 0;
  int round = 0;
  for (auto _ : state) {
    fsys::remove_all(base / "opt");
    fsys::create_directories(install);
    for (const char* p : kPrograms) write(install / p, "#!/bin/sh\n", true);
    const auto fresh = base / ("fresh" + std::to_string(round));
    fsys::create_directories(fresh);
    auto updater_side = [&] {
      const auto t0 = Clock::now();
      auto prepared = swap::unpack(archive, install, "9.9.9");
      if (!prepared || !swap::exchange(*prepared, install)) ++failed;
      ours += Clock::now() - t0;
    };
    auto tar_side = [&] {
      const auto t0 = Clock::now();
      if (!run("tar -xzf '" + archive_file.string() + "' -C '" + fresh.string() + "' && sync -f '" + fresh.string() +
               "'")) {
        ++failed;
      }
      tars += Clock::now() - t0;
    };
    if (round % 2 == 0) {
      updater_side();
      tar_side();
    } else {
      tar_side();
      updater_side();
    }
    state.PauseTiming();
    fsys::remove_all(fresh);
    fsys::remove_all(base / "opt");
    state.ResumeTiming();
    ++round;
  }
  const auto secs = [&](Clock::duration d) { return std::chrono::duration<double>(d).count() / round; };
  state.counters["archive_mib"] = static_cast<double>(archive.size) / (1 << 20);
  state.counters["updater_s"] = secs(ours);
  state.counters["tar_s"] = secs(tars);
  state.counters["updater_vs_tar"] = secs(ours) / secs(tars);
  state.counters["failed"] = failed;
}

BENCHMARK(BM_UpdateInstall)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
