// Schema migration costs: bringing a fresh database up to the current schema
// (baseline, triggers, every migration and both code migrations), and the
// two code migrations over 100k existing memories, each on a copy of a
// database prepared once just before the migration in question. The search
// reindex also runs over 10k memories: its 100k time stays within 15 times
// its 10k time, as a linear reindex does.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "server/internal/store/db/sqlite/pool.h"
#include "server/internal/store/db/sqliteschema/codemig/codemig.h"
#include "server/internal/store/db/sqliteschema/migrate.h"

namespace {

namespace fs = std::filesystem;
namespace schema = morvalix::store::db::sqliteschema;
namespace sql = morvalix::store::db::sqlite;
using morvalix::Context;

constexpr int kMemories = 100000;
constexpr int kFewMemories = 10000;

// Preparing 100k rows takes longer than the default statement limit.
const Context& ctx() {
  static const Context c = Context::Background().with_timeout(std::chrono::minutes(30));
  return c;
}

void check(const morvalix::Result<void>& r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
}

std::unique_ptr<sql::Pool> open(const fs::path& path) {
  auto p = sql::Pool::Open(ctx(), path.string());
  if (!p) throw std::runtime_error("open: " + p.error().message());
  return std::move(*p);
}

// The embedded schema up to (not including) the given migration file.
schema::Schema before(std::string_view path) {
  auto s = schema::Embedded(schema::codemig::Routines());
  std::erase_if(s.files, [&](const schema::File& f) { return f.path.starts_with("sqlite/") && f.path >= path; });
  return s;
}

std::string file_text(std::string_view path) {
  for (const auto& f : schema::EmbeddedFiles()) {
    if (f.path == path) return std::string(f.text);
  }
  throw std::runtime_error("no embedded file " + std::string(path));
}

struct Dir {
  fs::path path;
  Dir() {
    path = fs::temp_directory_path() / ("memory_migrate_bench_" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Dir& dir() {
  static Dir d;
  return d;
}

// A closed database file migrated up to `stop`, holding `count` memories
// with texts of about twenty words. Made once per stop and count.
fs::path prepared(std::string_view stop, int count) {
  fs::path file =
      dir().path / ("template_" + std::string(stop.substr(7, 4)) + "_" + std::to_string(count) + ".sqlite");
  if (fs::exists(file)) return file;
  auto pool = open(file);
  schema::PoolWriter w(*pool);
  check(schema::Migrate(ctx(), w, {}, before(stop)), "migrate");
  // Bulk import: applying keeps the change events out.
  check(pool->Write(ctx(),
                    [count](sql::Tx& tx) -> morvalix::Result<void> {
                      auto r = tx.Exec(ctx(), "UPDATE write_context SET applying=1");
                      if (!r) return morvalix::fail(r.error());
                      r = tx.Exec(ctx(),
                                  "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<$1) "
                                  "INSERT INTO memories(scope,kind,text) SELECT 'global','fact',"
                                  "printf('Memory %d: the build uses ninja and ccache; run ./dev.sh test before "
                                  "pushing changes to the migration runner of project %d', i, i % 97) FROM k",
                                  {count});
                      if (!r) return morvalix::fail(r.error());
                      r = tx.Exec(ctx(), "UPDATE write_context SET applying=0");
                      if (!r) return morvalix::fail(r.error());
                      return {};
                    }),
        "fill");
  pool->Close();
  return file;
}

void BM_MigrateFreshDatabase(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path file = dir().path / ("fresh_" + std::to_string(n++) + ".sqlite");
    auto pool = open(file);
    schema::PoolWriter w(*pool);
    state.ResumeTiming();
    check(schema::Migrate(ctx(), w, {}, schema::Embedded(schema::codemig::Routines())), "migrate");
    state.PauseTiming();
    pool->Close();
    fs::remove(file);
    fs::remove(file.string() + "-wal");
    fs::remove(file.string() + "-shm");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MigrateFreshDatabase)->Unit(benchmark::kMillisecond);

template <class Run>
void code_migration(benchmark::State& state, std::string_view stop, Run run, int count = kMemories) {
  const fs::path tmpl = prepared(stop, count);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path file = dir().path / ("copy_" + std::to_string(n++) + ".sqlite");
    fs::copy_file(tmpl, file, fs::copy_options::overwrite_existing);
    auto pool = open(file);
    schema::PoolWriter w(*pool);
    state.ResumeTiming();
    check(run(ctx(), w, file_text(std::string(stop) + ".sql")), "code migration");
    state.PauseTiming();
    pool->Close();
    fs::remove(file);
    state.ResumeTiming();
  }
  state.counters["memories"] = count;
}

void BM_Reindex100kMemories(benchmark::State& state) {
  code_migration(state, "sqlite/0003_search_terms", schema::codemig::reindex::Run);
}
BENCHMARK(BM_Reindex100kMemories)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Reindex10kMemories(benchmark::State& state) {
  code_migration(state, "sqlite/0003_search_terms", schema::codemig::reindex::Run, kFewMemories);
}
BENCHMARK(BM_Reindex10kMemories)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Backfill100kMemories(benchmark::State& state) {
  code_migration(state, "sqlite/0004_memory_incremental", schema::codemig::incremental::Run);
}
BENCHMARK(BM_Backfill100kMemories)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
