// Start of morvalix-server up to its "listening" record: cold on an empty
// data folder (what a user waits for when the desktop starts the first time)
// and on a folder whose database is already up to date (every later start).
// Beside them, in the same run, the schema's own SQL applied to an empty
// file in one transaction by plain SQLite with the server's SQL functions
// registered (the files call them): the floor a cold start is measured
// against, and held to (at most 1.2 x). The three alternate, round by
// round; the argument is the number of rounds (15).
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bound.h"
#include "common/time/time.h"
#include "server/internal/store/db/sqlfn/sqlite.h"
#include "server/internal/store/db/sqliteschema/migrate.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> server_env(const std::string& dir) {
  return {{"XDG_CONFIG_HOME", dir}, {"MORVALIX_ADDR", "127.0.0.1:0"}, {"MORVALIX_MOBILE_ADDR", "127.0.0.1:0"}};
}

// Polls standard error every millisecond: the test helper's 10 ms steps
// would swamp the start of an up-to-date database.
bool wait_listening(morvalix::testing::Process& p, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (p.stderr_text().find("INFO listening") != std::string::npos) return true;
    if (p.wait(0ms)) return false;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// One start to listening and a clean stop; the time to listening, or a
// negative value when the server did not start.
double start_once(const std::string& dir) {
  const auto t0 = Clock::now();
  morvalix::testing::Process p(MORVALIX_SERVER_BIN, server_env(dir));
  const bool up = wait_listening(p, 30s);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  p.signal(SIGTERM);
  p.wait(10s);
  return up ? took : -1;
}

// Every schema file in the order a fresh database receives them: the
// baseline and trigger files, then the numbered migrations.
std::string schema_sql() {
  std::string sql;
  auto files = morvalix::store::db::sqliteschema::Embedded().files;
  for (bool numbered : {false, true}) {
    for (const auto& f : files) {
      if (f.path.starts_with("sqlite/") != numbered || !f.path.ends_with(".sql")) continue;
      sql.append(f.text);
      sql.append("\n;\n");
    }
  }
  return sql;
}

// The plain apply's seconds, or a negative value when the schema failed.
double plain_apply_once(const std::string& sql) {
  morvalix::testing::TempDir dir;
  const auto t0 = Clock::now();
  sqlite3* db = nullptr;
  sqlite3_open((std::filesystem::path(dir.path) / "db.sqlite").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=1;", nullptr, nullptr,
               nullptr);
  auto functions = morvalix::store::db::sqlfn::Register(db, [] { return morvalix::timefmt::now(); });
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  sqlite3_close(db);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  if (rc != SQLITE_OK) {
    std::fprintf(stderr, "schema did not apply: %s\n", err ? err : "?");
    sqlite3_free(err);
    return -1;
  }
  return took;
}

void print_times(const char* what, const std::vector<double>& secs) {
  const auto [lo, hi] = std::minmax_element(secs.begin(), secs.end());
  std::printf("%-26s median %7.1f ms, spread %7.1f..%7.1f ms\n", what, 1000 * morvalix::bench::median(secs), 1000 * *lo,
              1000 * *hi);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string sql = "BEGIN;\n" + schema_sql() + "COMMIT;\n";
  morvalix::testing::TempDir settled;
  if (start_once(settled.path) < 0) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  std::vector<double> cold, plain, warm, ratios;
  for (int r = 0; r < rounds; ++r) {
    // The order turns each round, so neither side always runs first.
    double c = 0, p = 0;
    if (r % 2 == 0) {
      c = [] { morvalix::testing::TempDir dir; return start_once(dir.path); }();
      p = plain_apply_once(sql);
    } else {
      p = plain_apply_once(sql);
      c = [] { morvalix::testing::TempDir dir; return start_once(dir.path); }();
    }
    const double w = start_once(settled.path);
    if (c < 0 || p < 0 || w < 0) {
      std::fprintf(stderr, "round %d failed (cold %.3f, plain %.3f, up to date %.3f)\n", r, c, p, w);
      return 1;
    }
    cold.push_back(c);
    plain.push_back(p);
    warm.push_back(w);
    ratios.push_back(c / p);
  }
  print_times("cold start to listening", cold);
  print_times("plain schema apply", plain);
  print_times("up-to-date start", warm);
  // The start beyond the schema: the process itself, storage preparation,
  // the migration bookkeeping, wiring every service and their recovery.
  return morvalix::bench::Bound{"cold start <= 1.2 x the plain schema apply, measured in the same run", 1.2}.report(
      ratios);
}
