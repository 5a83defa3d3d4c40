// What keeping a run costs beside writing its pictures: a run of 60 steps
// saved after each step, each save adding one step and one 200 KiB picture
// (the record grows, the earlier pictures are passed over as written),
// against writing the same 60 pictures with fs::write_file_atomic alone,
// taken in turns in the same run on the same disk. The history takes at
// most twice the time of the bare writes (ratio = history / writes <= 2).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fs/fs.h"
#include "server/internal/flows/history/history.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/db/sqliteschema/codemig/codemig.h"

namespace {

namespace stdfs = std::filesystem;
namespace history = morvalix::flows::history;
namespace report = morvalix::flows::report;
using namespace morvalix;
using Clock = std::chrono::steady_clock;

constexpr int kSteps = 60;
// 204,800 bytes, so the 60 pictures of one run come to 12,288,000 bytes.
constexpr std::size_t kPicture = 200 * 1024;
// Turns are run inside a single benchmark iteration, and the per-run means below divide by this
// number.
constexpr int kTurns = 3;
constexpr double kMostRatio = 2.0;
const Context kCtx = Context::Background();

history::Run started(const std::string& id) {
  history::Run r;
  r.file = "login.yaml";
  r.name = "Login";
  r.status = std::string(report::kRunning);
  // Sets an empty list explicitly, because keep_run appends through run.steps-> and needs a list
  // to be there.
  r.steps = std::vector<report::Step>{};
  r.id = id;
  // Names the project row that the benchmark inserts before the first save.
  r.project_id = "p1";
  r.source = "login.yaml";
  r.hash = std::string(64, 'a');
  r.platform = "web";
  r.device = {.id = "chrome-1280x800", .name = "Chrome", .browser = "", .viewport = history::Viewport{1280, 800},
              .os_version = ""};
  r.actor = {.kind = "user"};
  r.started_at = timefmt::now();
  return r;
}

// One run saved after each of its steps; false when a save fails.
bool keep_run(history::Store& store, const std::string& id, const std::vector<std::shared_ptr<const std::string>>& pngs,
              Clock::duration& took) {
  history::Run run = started(id);
  // The clock starts after the initial record is built; making the steps and appending them is
  // timed along with the saves.
  const auto t0 = Clock::now();
  for (int i = 0; i < kSteps; ++i) {
    const std::string ref = fmt::format("screenshot-{}", i + 1);
    report::Step s;
    s.command = "tap";
    s.status = std::string(report::kPassed);
    s.duration_ms = 40;
    s.input = std::make_shared<const json::Ordered>(json::Ordered{{"text", fmt::format("Item {}", i)}});
    s.shot = ref;
    run.steps->push_back(std::move(s));
    // Adds a shared pointer, not a copy of the picture. The list is not cleared between saves, so
    // the last save is handed 60 artifacts, and the 60 saves together see 1,830 entries for 60 new
    // pictures.
    run.artifacts.push_back({ref, pngs[static_cast<std::size_t>(i)]});
    // The first 59 saves carry the running status; the last one, at i = 59, stores the run as
    // passed.
    if (i + 1 == kSteps) run.status = std::string(report::kPassed);
    // Leaving here skips the addition to took, so a failed run adds no time; the caller records
    // the failure.
    if (!store.Save(kCtx, run)) return false;
  }
  took += Clock::now() - t0;
  return true;
}

bool write_pictures(const stdfs::path& dir, const std::vector<std::shared_ptr<const std::string>>& pngs,
                    Clock::duration& took) {
  // The folder is made before the clock starts, so the time covers the file writes alone.
  if (!fs::mkdir_all(dir, 0700)) return false;
  const auto t0 = Clock::now();
  for (int i = 0; i < kSteps; ++i) {
    if (!fs::write_file_atomic(dir / fmt::format("screenshot-{}.png", i + 1), *pngs[static_cast<std::size_t>(i)])) {
      return false;
    }
  }
  took += Clock::now() - t0;
  return true;
}

void BM_SavedRunAgainstItsPictures(benchmark::State& state) {
  // The process id keeps benchmarks running at the same time out of each other's folder.
  const stdfs::path dir = stdfs::temp_directory_path() / ("flow_history_bench_" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  store::db::Config cfg;
  cfg.DatabasePath = (dir / "db.sqlite").string();
  cfg.CodeMigrations = store::db::sqliteschema::codemig::Routines();
  auto db = store::db::DB::Open(kCtx, cfg);
  if (!db) throw std::runtime_error(db.error().message());
  if (auto r = (*db)->Exec(kCtx, "INSERT INTO projects(id, name) VALUES ('p1', 'one')"); !r) {
    throw std::runtime_error(r.error().message());
  }
  history::Store store = history::New(**db, dir / "flows");
  std::vector<std::shared_ptr<const std::string>> pngs;
  // Picture i is filled with the byte value i, so the 60 pictures have the same size but different
  // contents. They are built once and shared by the turns, outside the timed parts.
  for (int i = 0; i < kSteps; ++i) pngs.push_back(std::make_shared<const std::string>(kPicture, static_cast<char>(i)));

  Clock::duration history_time{}, write_time{};
  bool wrong = false;
  // Counts on across turns and gives each one a new run id (fr_0, fr_1, fr_2) and a new plain
  // folder, so no turn finds pictures left by an earlier one.
  int n = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn, ++n) {
      wrong |= !keep_run(store, fmt::format("fr_{}", n), pngs, history_time);
      wrong |= !write_pictures(dir / "plain" / std::to_string(n), pngs, write_time);
    }
  }
  // Divides the summed times, so a longer turn weighs more than it would in a mean of per-turn
  // ratios.
  const double ratio = std::chrono::duration<double>(history_time) / std::chrono::duration<double>(write_time);
  // Dividing by kTurns alone is right because the benchmark is registered with one iteration; more
  // iterations would need to be counted here too.
  const auto per_run_ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / kTurns;
  };
  state.counters["history_ms_per_run"] = per_run_ms(history_time);
  state.counters["writes_ms_per_run"] = per_run_ms(write_time);
  state.counters["ratio"] = ratio;
  (*db)->Close();
  // The database is closed before its folder is removed. With the error code, a failed removal
  // does not throw and the results are still reported.
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  if (wrong) state.SkipWithError("a save or a picture write failed");
  // A ratio of exactly 2.0 passes; 2.1 is reported as an error.
  if (ratio > kMostRatio) state.SkipWithError("keeping a run takes more than twice its bare picture writes");
}
BENCHMARK(BM_SavedRunAgainstItsPictures)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
