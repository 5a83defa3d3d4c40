// Importing a memory archive (memorytransfer::Import) of 2k and of 20k
// records (the most one import takes) into a project that already holds
// 10k. The import selects on a read snapshot and then writes once on the
// single writer, and every record is checked against the stored ones
// (deleted, known, duplicate): if that check scanned the stored records,
// ten times the records would cost far more than ten times the time. The
// program prints the 20k import's time as a multiple of the 2k one; it
// should stay at or below 12. Each case also reports the write alone
// (write_s), which must end well within the single writer's 20 s limit.
//
// The History cases import the same records with a revision, a link and a
// usage signal each, as an export writes them: 20k of them are the most
// rows one import takes.
//
// The Repeats case imports the 20k records again, under other ids, into a
// copy that holds them: all are skipped, and each reinforces its stored
// record in the write.
//
// The Neighbours cases import 20k records into an empty project, once in a
// database of that project alone and once beside two projects of 10k
// records each in the same words: the duplicate check weighs only the
// records of the importing project, so the neighbours may cost at most half
// as much again (1.5x).
//
// The Route cases send archives of 2k and 20k records to the real server's
// `POST /v1/memory/import`, each into the project of a new server that an
// import of the same 10k facts (not timed) filled first: the whole import,
// decoding included, must end within the server's 20 s limit on one write,
// or the route fails.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/common/memory_project.h"
#include "bench/common/poster.h"
#include "bench/common/ratio_reporter.h"
#include "server/internal/memorytransfer/memorytransfer.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace {

namespace fs = std::filesystem;
namespace mt = morvalix::memorytransfer;
namespace db = morvalix::store::db;
using morvalix::bench::bench_ctx;
using morvalix::bench::check;

constexpr int kStored = 10000;

// The text of the i-th record of an archive.
std::string note_text(int i) {
  return "Imported note " + std::to_string(i) + ": service " + std::to_string(i % 311) +
         " clears the deploy cache after release " + std::to_string(i / 7);
}

// n records of archive project "A" (mapped to p1): facts the user verified
// and automatic decisions, whose texts share words with the stored ones so
// that the duplicate rules have candidates to weigh. With history, each
// record also brings a revision, a usage signal and (but the first) a link
// to the record before it: four rows a record, so that the largest archive
// is also the most rows one import takes.
mt::Request archive(int n, bool history = false) {
  mt::Request req;
  req.archive.schema_version = mt::Value::Number("1");
  req.archive.projects.push_back({"A", "archived"});
  req.projects["A"] = "p1";
  for (int i = 0; i < n; ++i) {
    const bool decision = i % 2 == 1;
    mt::Row row;
    row["id"] = mt::Value::String("import-" + std::to_string(n) + "-" + std::to_string(i));
    row["scope"] = mt::Value::String("project");
    row["project_id"] = mt::Value::String("A");
    row["kind"] = mt::Value::String(decision ? "decision" : "fact");
    row["status"] = mt::Value::String(decision ? "auto" : "verified");
    row["origin"] = mt::Value::String(decision ? "auto" : "user");
    row["text"] = mt::Value::String(note_text(i));
    row["created_at"] = mt::Value::String("2026-01-01T00:00:00.000000Z");
    req.archive.records.push_back(std::move(row));
    if (!history) continue;
    const std::string id = "import-" + std::to_string(n) + "-" + std::to_string(i);
    mt::Row revision;
    revision["memory_id"] = mt::Value::String(id);
    revision["revision"] = mt::Value::Number("1");
    revision["text"] = mt::Value::String(note_text(i));
    revision["kind"] = mt::Value::String(decision ? "decision" : "fact");
    revision["status"] = mt::Value::String(decision ? "auto" : "verified");
    revision["changed_at"] = mt::Value::String("2026-01-01T00:00:00.000000Z");
    req.archive.revisions.push_back(std::move(revision));
    mt::Row signal;
    signal["memory_id"] = mt::Value::String(id);
    signal["run_id"] = mt::Value::String("run-" + std::to_string(i % 97));
    signal["via"] = mt::Value::String("answer");
    signal["revision"] = mt::Value::Number("1");
    signal["at"] = mt::Value::String("2026-01-02T00:00:00.000000Z");
    signal["file_state"] = mt::Value::String("");
    req.archive.usage_signals.push_back(std::move(signal));
    if (i == 0) continue;
    mt::Row link;
    link["id"] = mt::Value::Number(std::to_string(i));
    link["from_memory"] = mt::Value::String(id);
    link["to_type"] = mt::Value::String("memory");
    link["to_ref"] = mt::Value::String("import-" + std::to_string(n) + "-" + std::to_string(i - 1));
    link["relation"] = mt::Value::String("related");
    link["origin"] = mt::Value::String("auto");
    link["weight"] = mt::Value::Number("0.6428571428571429");
    link["created_at"] = mt::Value::String("2026-01-01T00:00:00.000000Z");
    link["sync_id"] = mt::Value::String("link-" + id);
    req.archive.links.push_back(std::move(link));
  }
  return req;
}

// A fresh copy of the 10k-record project for every import.
struct Target {
  fs::path file;
  std::unique_ptr<db::DB> handle;
  ~Target() {
    if (handle) handle->Close();
    std::error_code ec;
    for (const char* s : {"", "-wal", "-shm"}) fs::remove(file.string() + s, ec);
  }
};

std::unique_ptr<Target> fresh_target(const fs::path& dir, db::DB& base, int round) {
  auto t = std::make_unique<Target>();
  t->file = dir / ("target-" + std::to_string(round) + ".sqlite");
  if (auto r = base.Exec(bench_ctx(), "VACUUM INTO $1", {t->file.string()}); !r) {
    throw std::runtime_error("copy: " + r.error().message());
  }
  db::Config cfg;
  cfg.DatabasePath = t->file.string();
  auto h = db::DB::Open(bench_ctx(), cfg);
  if (!h) throw std::runtime_error("open: " + h.error().message());
  t->handle = std::move(*h);
  return t;
}

void run_import(benchmark::State& state, const fs::path& dir, db::DB& base, int n, bool history = false) {
  const mt::Request req = archive(n, history);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto target = fresh_target(dir, base, ++round);
    state.ResumeTiming();
    // The write alone is what the single writer's limit bounds: from the
    // end of the snapshot's selection to the commit.
    std::chrono::steady_clock::time_point planned;
    auto r = mt::Import(bench_ctx(), *target->handle, req, [&] { planned = std::chrono::steady_clock::now(); });
    const std::chrono::duration<double> write = std::chrono::steady_clock::now() - planned;
    if (!r) throw std::runtime_error(r.error().message());
    if (r->imported + r->skipped != n) throw std::runtime_error("records lost");
    state.counters["imported"] = static_cast<double>(r->imported);
    state.counters["write_s"] = write.count();
    state.PauseTiming();
    if (history) {
      std::int64_t links = 0;
      auto c = target->handle->QueryRow(bench_ctx(), "SELECT count(*) FROM memory_links WHERE sync_id LIKE 'link-%'")
                   .Scan(links);
      if (!c || links != n - 1) throw std::runtime_error("links lost");
    }
    target.reset();
    state.ResumeTiming();
  }
}
void run_import(benchmark::State& state, int n, bool history = false) {
  auto& base = morvalix::bench::memory_project("memory_import_bench", kStored);
  run_import(state, base.dir, *base.handle, n, history);
}
constexpr int kLargest = static_cast<int>(mt::kMaxImportRecords);
static_assert(4 * kLargest - 1 <= static_cast<int>(mt::kMaxImportRows), "the history archive must be admitted");
void BM_Import2k(benchmark::State& state) { run_import(state, kLargest / 10); }
void BM_Import20k(benchmark::State& state) { run_import(state, kLargest); }
BENCHMARK(BM_Import2k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Import20k)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same with every record's revision, link and usage signal: the rows
// after the records are written in batches too, and the links' id checks
// must not cost more per link in a larger archive.
void BM_ImportHistory2k(benchmark::State& state) { run_import(state, kLargest / 10, true); }
void BM_ImportHistory20k(benchmark::State& state) { run_import(state, kLargest, true); }
BENCHMARK(BM_ImportHistory2k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ImportHistory20k)->Unit(benchmark::kMillisecond)->Iterations(2);

// The largest archive once more, under other ids, into a copy that holds it
// already: every record repeats a stored one, so the write reinforces each
// of them instead of inserting it.
void BM_Import20kRepeats(benchmark::State& state) {
  auto& base = morvalix::bench::memory_project("memory_import_bench", kStored);
  const mt::Request first = archive(kLargest);
  mt::Request again = first;
  for (mt::Row& row : again.archive.records) row["id"] = mt::Value::String("again-" + row["id"].text);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto target = fresh_target(base.dir, *base.handle, 100 + ++round);
    auto filled = mt::Import(bench_ctx(), *target->handle, first);
    if (!filled || filled->imported != kLargest) throw std::runtime_error("the first import did not go in");
    state.ResumeTiming();
    std::chrono::steady_clock::time_point planned;
    auto r = mt::Import(bench_ctx(), *target->handle, again, [&] { planned = std::chrono::steady_clock::now(); });
    const std::chrono::duration<double> write = std::chrono::steady_clock::now() - planned;
    if (!r) throw std::runtime_error(r.error().message());
    if (r->skipped != kLargest) throw std::runtime_error("a repeat went in");
    state.counters["write_s"] = write.count();
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Import20kRepeats)->Unit(benchmark::kMillisecond)->Iterations(2);

// A database of the empty project p1 and, when neighbours is set, the
// projects p2 and p3 of 10k records each whose texts are the archive's own:
// every probe token of an imported record is held there many times over.
struct Neighbourhood {
  fs::path dir;
  std::unique_ptr<db::DB> handle;
  ~Neighbourhood() {
    if (handle) handle->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Neighbourhood& neighbourhood(bool neighbours) {
  static std::unique_ptr<Neighbourhood> made[2];
  auto& n = made[neighbours ? 1 : 0];
  if (n) return *n;
  n = std::make_unique<Neighbourhood>();
  n->dir = fs::temp_directory_path() /
           ("memory_import_neighbours_" + std::to_string(::getpid()) + (neighbours ? "_two" : "_none"));
  fs::create_directories(n->dir);
  db::Config cfg;
  cfg.DatabasePath = (n->dir / "db.sqlite").string();
  auto h = db::DB::Open(bench_ctx(), cfg);
  if (!h) throw std::runtime_error("open: " + h.error().message());
  n->handle = std::move(*h);
  auto exec = [&](const std::string& sql, std::initializer_list<db::Arg> args = {}) {
    auto r = n->handle->Exec(bench_ctx(), sql, db::Args(args.begin(), args.size()));
    if (!r) throw std::runtime_error(sql + ": " + r.error().message());
  };
  exec("INSERT INTO projects(id, name) VALUES ('p1', 'importing')");
  if (!neighbours) return *n;
  for (const char* project : {"p2", "p3"}) {
    exec("INSERT INTO projects(id, name) VALUES ($1, $1)", {project});
    mt::Request req = archive(kStored);
    req.projects["A"] = project;
    for (mt::Row& row : req.archive.records) row["id"] = mt::Value::String(project + row["id"].text);
    auto r = mt::Import(bench_ctx(), *n->handle, req);
    if (!r || r->imported != kStored) throw std::runtime_error("neighbours did not go in");
  }
  return *n;
}

void run_neighbours(benchmark::State& state, bool neighbours) {
  auto& base = neighbourhood(neighbours);
  run_import(state, base.dir, *base.handle, kLargest);
}
void BM_Import20kAlone(benchmark::State& state) { run_neighbours(state, false); }
void BM_Import20kBesideNeighbours(benchmark::State& state) { run_neighbours(state, true); }
BENCHMARK(BM_Import20kAlone)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Import20kBesideNeighbours)->Unit(benchmark::kMillisecond)->Iterations(2);

// The stored facts of memory_project as an archive of project "A".
mt::Request stored_facts(int n) {
  mt::Request req;
  req.archive.schema_version = mt::Value::Number("1");
  req.archive.projects.push_back({"A", "stored"});
  for (int i = 1; i <= n; ++i) {
    mt::Row row;
    row["id"] = mt::Value::String("stored-" + std::to_string(i));
    row["scope"] = mt::Value::String("project");
    row["project_id"] = mt::Value::String("A");
    row["kind"] = mt::Value::String(i <= morvalix::bench::kRules ? "rule" : "fact");
    row["status"] = mt::Value::String("verified");
    row["origin"] = mt::Value::String("user");
    row["text"] = mt::Value::String(
        i % 2 == 0 ? "Fact " + std::to_string(i) + ": the deploy script clears the cache before migration " +
                         std::to_string(i % 89)
                   : "Bilgi " + std::to_string(i) + ": dağıtım betiği göç " + std::to_string(i % 97) +
                         " öncesinde önbelleği temizler");
    req.archive.records.push_back(std::move(row));
  }
  return req;
}

std::string body_of(const mt::Request& req, const std::string& project) {
  return R"({"archive":)" + mt::Encode(req.archive) + R"(,"projects":{"A":")" + project + R"("}})";
}

void run_route(benchmark::State& state, int n) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (auto _ : state) {
    state.PauseTiming();
    // A server of its own for every import, as the direct imports have a
    // fresh copy: the records of an earlier round would share every token
    // with this one's and so give the duplicate check more to weigh.
    morvalix::testing::TempDir dir;
    auto server = morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir, {{"XDG_RUNTIME_DIR", dir.path}});
    const fs::path folder = fs::path(dir.path) / "project";
    fs::create_directories(folder);
    auto made = server.call("POST", "/v1/projects", R"({"path":")" + folder.string() + R"(","name":"project"})");
    const auto at = made.body.find(R"("id":")");
    if (made.status / 100 != 2 || at == std::string::npos) {
      state.SkipWithError("project not created");
      return;
    }
    const std::string project = made.body.substr(at + 6, made.body.find('"', at + 6) - at - 6);
    morvalix::bench::Poster poster("http://" + server.addr + "/v1/memory/import", server.token, "application/json");
    if (poster.post(body_of(stored_facts(kStored), project)) != 200) {
      state.SkipWithError("the stored records did not go in");
      return;
    }
    const std::string body = body_of(archive(n), project);
    state.ResumeTiming();
    const long status = poster.post(body);
    state.PauseTiming();
    if (status != 200) {
      state.SkipWithError(("the import failed: " + std::to_string(status) + " " + poster.answer()).c_str());
      return;
    }
    if (poster.answer().find(R"("imported":)" + std::to_string(n)) == std::string::npos) {
      state.SkipWithError(("not every record went in: " + poster.answer()).c_str());
      return;
    }
    state.ResumeTiming();
  }
}
void BM_Route2k(benchmark::State& state) { run_route(state, kLargest / 10); }
void BM_Route20k(benchmark::State& state) { run_route(state, kLargest); }
BENCHMARK(BM_Route2k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Route20k)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double small = reporter.ms["BM_Import2k"];
  const double large = reporter.ms["BM_Import20k"];
  if (small > 0) std::printf("20k import / 2k import: %.2fx (limit 12x)\n", large / small);
  const double history_small = reporter.ms["BM_ImportHistory2k"];
  const double history_large = reporter.ms["BM_ImportHistory20k"];
  if (history_small > 0) {
    std::printf("with revisions, links and signals: 20k import / 2k import: %.2fx (limit 12x)\n",
                history_large / history_small);
  }
  const double alone = reporter.ms["BM_Import20kAlone"];
  const double beside = reporter.ms["BM_Import20kBesideNeighbours"];
  if (alone > 0) std::printf("20k import beside two 10k projects / alone: %.2fx (limit 1.5x)\n", beside / alone);
  const double route_small = reporter.ms["BM_Route2k"];
  const double route_large = reporter.ms["BM_Route20k"];
  if (route_small > 0) {
    std::printf("route: 20k import / 2k import: %.2fx (limit 12x)\n", route_large / route_small);
  }
  return 0;
}
