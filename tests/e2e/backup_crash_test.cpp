// A kill -9 of the real server while it writes a snapshot: the snapshots
// taken earlier and the database itself must come through whole, and the
// next start must go on normally.
//
// The snapshot is the one the server takes before applying pending schema
// migrations: a database that holds the user's tables but no schema yet has
// every migration pending. SQLite is reached through dlopen, because this
// test binary links only the test support library.
#include <dlfcn.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/fs/fs.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;
using testing::Process;
using testing::TempDir;

// The few SQLite entry points the test needs, loaded at run time.
class SQLite {
 public:
  SQLite() {
    lib_ = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) return;
    open_ = reinterpret_cast<decltype(open_)>(::dlsym(lib_, "sqlite3_open"));
    exec_ = reinterpret_cast<decltype(exec_)>(::dlsym(lib_, "sqlite3_exec"));
    close_ = reinterpret_cast<decltype(close_)>(::dlsym(lib_, "sqlite3_close"));
    free_ = reinterpret_cast<decltype(free_)>(::dlsym(lib_, "sqlite3_free"));
  }
  ~SQLite() {
    if (lib_ != nullptr) ::dlclose(lib_);
  }
  bool ok() const { return open_ && exec_ && close_ && free_; }

  // Runs sql and returns the first column of the last row (or the error text).
  std::string run(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    if (open_(path.c_str(), &db) != SQLITE_OK) {
      close_(db);
      return "<open failed>";
    }
    std::string last = "<no row>";
    char* msg = nullptr;
    int rc = exec_(
        db, sql.c_str(),
        [](void* out, int n, char** cols, char**) {
          if (n > 0) *static_cast<std::string*>(out) = cols[0] != nullptr ? cols[0] : "NULL";
          return 0;
        },
        &last, &msg);
    if (rc != SQLITE_OK) last = std::string("<error: ") + (msg != nullptr ? msg : "?") + ">";
    free_(msg);
    close_(db);
    return last;
  }

 private:
  void* lib_ = nullptr;
  int (*open_)(const char*, sqlite3**) = nullptr;
  int (*exec_)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**) = nullptr;
  int (*close_)(sqlite3*) = nullptr;
  void (*free_)(void*) = nullptr;
};

std::vector<std::string> listing(const fsys::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fsys::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A .partial snapshot that already holds data.
bool writing_snapshot(const fsys::path& backups) {
  for (const auto& n : listing(backups)) {
    std::error_code ec;
    if (n.ends_with(".partial") && fsys::file_size(backups / n, ec) > 0 && !ec) return true;
  }
  return false;
}

TEST(BackupCrash, KillDuringSnapshotKeepsEarlierSnapshotsAndTheDatabase) {
  SQLite sql;
  ASSERT_TRUE(sql.ok()) << "libsqlite3 could not be loaded";
  TempDir dir;
  const fsys::path data = fsys::path(dir.path) / "morvalix";
  const fsys::path backups = data / "backups";
  const std::string db = (data / "morvalix.db").string();
  ASSERT_TRUE(fs::mkdir_all(backups, 0700));

  // The user's data: large enough that writing a snapshot of it takes a while.
  ASSERT_EQ(sql.run(db,
                    "PRAGMA journal_mode=WAL;"
                    "CREATE TABLE legacy(id INTEGER PRIMARY KEY, b BLOB);"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
                    "INSERT INTO legacy(b) SELECT randomblob(256 * 1024) FROM n;"
                    "CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES ('kept');"
                    "SELECT COUNT(*) FROM legacy;"),
            "600");
  // Snapshots from earlier days.
  const std::vector<std::string> earlier = {"morvalix-20261201-0300.db", "pre-migration-20261130-0300.db"};
  std::vector<std::string> earlier_bytes;
  for (const auto& name : earlier) {
    auto path = (backups / name).string();
    ASSERT_EQ(sql.run(path, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('" + name + "'); SELECT v FROM t;"), name);
    earlier_bytes.push_back(*fs::read_file(path));
  }

  const std::map<std::string, std::string> env = {
      {"XDG_CONFIG_HOME", dir.path}, {"MORVALIX_ADDR", "127.0.0.1:0"}, {"MORVALIX_MOBILE_ADDR", "127.0.0.1:0"}};
  {
    Process server(MORVALIX_SERVER_BIN, env);
    bool caught = false;
    for (int i = 0; i < 60000; ++i) {
      if (writing_snapshot(backups)) {
        caught = true;
        break;
      }
      // Serving, or gone, without a snapshot under way: nothing left to catch.
      if (i % 50 == 0 && (server.wait(0ms) || server.stderr_text().find("INFO listening") != std::string::npos)) break;
      std::this_thread::sleep_for(1ms);
    }
    server.signal(SIGKILL);
    auto status = server.wait(10s);
    ASSERT_TRUE(caught) << "the server wrote no pre-migration snapshot before migrating\n" << server.stderr_text();
    ASSERT_TRUE(status);
  }

  // The earlier snapshots are untouched and sound.
  for (std::size_t i = 0; i < earlier.size(); ++i) {
    auto path = (backups / earlier[i]).string();
    EXPECT_EQ(*fs::read_file(path), earlier_bytes[i]) << earlier[i];
    EXPECT_EQ(sql.run(path, "PRAGMA quick_check"), "ok") << earlier[i];
  }
  // Nothing half-written was published under a snapshot name.
  for (const auto& n : listing(backups)) {
    if (n.ends_with(".db")) {
      EXPECT_EQ(sql.run((backups / n).string(), "PRAGMA quick_check"), "ok") << n;
    }
  }
  // The database holds all of the user's data.
  EXPECT_EQ(sql.run(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sql.run(db, "SELECT COUNT(*) FROM legacy"), "600");
  EXPECT_EQ(sql.run(db, "SELECT body FROM notes"), "kept");

  // The next start snapshots again, migrates and serves.
  Process again(MORVALIX_SERVER_BIN, env);
  ASSERT_TRUE(again.wait_for_stderr("INFO listening", 120s)) << again.stderr_text();
  auto names = listing(backups);
  auto published = std::count_if(names.begin(), names.end(), [](const std::string& n) {
    return n.starts_with("pre-migration-") && n.ends_with(".db") && n != "pre-migration-20261130-0300.db";
  });
  EXPECT_EQ(published, 1);
  EXPECT_EQ(*fs::read_file(backups / earlier[0]), earlier_bytes[0]);
  EXPECT_EQ(sql.run(db, "SELECT COUNT(*) FROM legacy"), "600");
  again.signal(SIGTERM);
  EXPECT_TRUE(again.wait(30s));
}

}  // namespace
}  // namespace morvalix::e2e
