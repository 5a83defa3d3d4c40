// A page of a large SQLite table through the database screen's route: POST
// .../rows with limit 500 and one "contains" filter on a 1,000,000-row table,
// against the floor of the same SELECT and COUNT run through the SQLite C API
// in the same process. The route opens its own connection, reads the columns,
// renders the cells and encodes JSON on top; it must keep at least 0.5x the
// floor's speed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/common/ratio_reporter.h"
#include "server/internal/dbtool/dbtool.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace {

constexpr int kRows = 1000000;
// Starts with a dotted capital İ while the names in the table start with a plain I, so LIKE alone
// would match nothing; a match depends on fold() bringing both to the same letters. If it does,
// the numbers from 1 to 1,000,000 that begin with 4 match: 111,111 rows.
constexpr const char* kNeedle = "İtem 4";

// The steps build on each other: the table and .env exist before the server starts and the project
// is added, and the route needs the ids the server returns. Members are destroyed in reverse
// order, so the server goes before the folder it works in.
struct Fixture {
  morvalix::testing::TempDir dir;
  std::string project, file, route;
  morvalix::testing::StartedServer server;

  Fixture() {
    project = dir.path + "/project";
    std::filesystem::create_directories(project);
    file = project + "/app.db";
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // The recursive query counts i from 1 to kRows and one INSERT stores the rows, so they share a
    // single transaction. Row 100 becomes 'Item 100', n = 100 % 97 = 3, 'note for row 100'.
    sqlite3_exec(db,
                 ("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, n INTEGER, note TEXT);"
                  "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
                  std::to_string(kRows) +
                  ") INSERT INTO items SELECT i, 'Item ' || i, i % 97, 'note for row ' || i FROM s;")
                     .c_str(),
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::ofstream(project + "/.env") << "APP_DB=app.db\n";
    server = morvalix::testing::start_server(MORVALIX_SERVER_BIN, dir);
    auto created = server.call("POST", "/v1/projects", nlohmann::json{{"path", project}}.dump());
    const std::string id = nlohmann::json::parse(created.body).at("id");
    auto list = nlohmann::json::parse(server.call("GET", "/v1/projects/" + id + "/db/connections").body);
    // Takes the first connection listed for the project, so another database in this folder could
    // change which one is measured.
    route = "/v1/projects/" + id + "/db/" + list["connections"][0]["id"].get<std::string>() + "/rows";
  }
};

Fixture& fixture() {
  // Built on the first call and shared by both benchmarks, which therefore read the same file.
  static Fixture f;
  return f;
}

void fold_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // NULL stays NULL, so LIKE yields NULL for it and the row is left out.
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  std::string out = morvalix::dbtool::fold(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])));
  // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because out dies on return.
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

void BM_RowsRoute(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string body = nlohmann::json{
      {"table", "items"},
      {"limit", 500},
      {"filters", {{{"column", "name"}, {"op", "contains"}, {"value", kNeedle}}}}}.dump();
  std::int64_t total = 0;
  for (auto _ : state) {
    auto r = f.server.call("POST", f.route, body);
    if (r.status != 200) {
      state.SkipWithError(r.body.c_str());
      return;
    }
    // Parsing the whole response is inside the timed loop and counts towards the route's time.
    total = nlohmann::json::parse(r.body)["total"];
  }
  state.counters["total"] = static_cast<double>(total);
}
BENCHMARK(BM_RowsRoute)->Unit(benchmark::kMillisecond);

void BM_SelectAndCount(benchmark::State& state) {
  Fixture& f = fixture();
  // The needle is folded once here and the column per row in SQL. It holds no %, _ or backslash,
  // so it needs no escaping for LIKE.
  const std::string pattern = "%" + morvalix::dbtool::fold(kNeedle) + "%";
  const char* where = " WHERE fold(CAST(\"name\" AS TEXT)) LIKE ? ESCAPE '\\'";
  std::int64_t total = 0;
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // Functions belong to a connection, so fold is registered after each open and before the
    // statements that use it are prepared.
    sqlite3_create_function_v2(db, "fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, fold_fn, nullptr, nullptr,
                               nullptr);
    for (const std::string& sql : {std::string("SELECT * FROM \"items\"") + where + " ORDER BY \"id\" LIMIT 500 OFFSET 0",
                                  std::string("SELECT COUNT(*) FROM \"items\"") + where}) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
      sqlite3_bind_text(st, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(st) == SQLITE_ROW) {
        // Asking for text makes SQLite convert the integer columns too, so each cell of the page
        // is really read.
        for (int i = 0; i < sqlite3_column_count(st); ++i) benchmark::DoNotOptimize(sqlite3_column_text(st, i));
        // The page query puts ids here, but the COUNT runs last and its single row leaves the
        // match count in total.
        total = sqlite3_column_int64(st, 0);
      }
      // sqlite3_close refuses to close a connection that still has open statements.
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
  }
  state.counters["total"] = static_cast<double>(total);
}
BENCHMARK(BM_SelectAndCount)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the table and starts the server now, so that the first benchmark does not pay for it.
  fixture();
  std::printf("table: %d rows, filter contains %s\n", kRows, kNeedle);
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double route = reporter.ms["BM_RowsRoute"];
  const double floor = reporter.ms["BM_SelectAndCount"];
  // Speed is the inverse of time, hence floor / route: 100 ms against 160 ms prints 0.625x. The
  // guard prints 0 when the route has no time.
  std::printf("\nroute %.2f ms, C API %.2f ms: the route runs at %.3fx the C API's speed (floor 0.5x)\n", route, floor,
              route > 0 ? floor / route : 0.0);
  benchmark::Shutdown();
  return 0;
}
