/*
 * Exercises the storage helpers against real folders and real databases under a temporary
 * directory: the path rule, the preparation of a data folder, the memory archive of a snapshot and
 * the fixture project's path. The database tests share one order: prepareStorage resolves the path
 * and makes its folder, then openStorage opens and migrates the file there. Both snapshot tests
 * close that handle before they read the copy. Tests that touch the disk each make their own
 * folder, so files do not pass between them, while FileSizeLimit changes the whole process for as
 * long as it lives.
 */
#include "server/cmd/server/storage.h"

#include "server/internal/instance/datadir.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <vector>

namespace morvalix::server {
namespace {

namespace fsys = std::filesystem;

// Tests declare it first, so it is destroyed last, after a database handle that still uses the
// folder.
struct TempDir {
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/morvalix-storage-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  // Links inside the folder are removed as links; their targets are not followed.
  ~TempDir() { fsys::remove_all(path); }
  std::string path;
};

TEST(Inside, LexicalRule) {
  struct Case {
    std::string root, path;
    bool in;
  };
  // Only a whole ".." component climbs: "/d/..db/x" stays inside because "..db" is an ordinary
  // name, while "/d/../e/x" ends up at "/e/x". The "/d/subway" case rules out a plain prefix
  // comparison, which would find "/d/sub" in it.
  const Case cases[] = {
      {"/d", "/d", true},          {"/d", "/d/x.db", true},   {"/d", "/d/..db/x", true},
      {"/d", "/d/../e/x", false},  {"/d", "/e/x", false},     {"/d", "/", false},
      {"/d/sub", "/d/subway", false},
  };
  for (const auto& c : cases) EXPECT_EQ(inside(c.root, c.path), c.in) << c.root << " " << c.path;
}

// The path is stored as given; the tests rely on prepareStorage to resolve it.
config with_dirs(const std::string& name, const std::string& data, const std::string& db) {
  config c;
  c.Instance.Name = name;
  c.Instance.DataDir = data;
  c.DatabasePath = db;
  return c;
}

// The cases run in order on one tree, so folders made by an earlier case are still there for later
// ones and for the checks after the loop.
TEST(PrepareStorage, KeepsTheDatabaseInsideItsInstance) {
  TempDir t;
  const std::string stable = t.path + "/morvalix", dev = t.path + "/morvalix-dev";
  fsys::create_directories(stable);
  fsys::create_directories(t.path + "/elsewhere");
  // Makes "link/x.db" look inside the data folder by its text, although it resolves to
  // "elsewhere/x.db" outside it.
  fsys::create_symlink(t.path + "/elsewhere", stable + "/link");

  struct Case {
    std::string name, data, db, err;
  };
  const Case cases[] = {
      {"stable", stable, stable + "/morvalix.db", ""},
      {"stable", stable, stable + "/new/sub/x.db", ""},
      {"stable", stable, stable + "/..db/x.db", ""},
      {"stable", stable, t.path + "/outside.db", "database_path_outside_instance"},
      {"stable", stable, stable + "/link/x.db", "database_path_outside_instance"},
      {"stable", stable, "", "database_path_required"},
      {"dev", dev, stable + "/morvalix.db", "database_path_outside_instance"},
      {"dev", dev, dev + "/morvalix.db", ""},
  };
  for (const auto& c : cases) {
    config cfg = with_dirs(c.name, c.data, c.db);
    auto r = prepareStorage(cfg);
    // An empty err marks a case that must succeed.
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.db << ": " << r.error().message();
      // Compared with the resolved form because the temporary folder may itself be reached through
      // a link.
      EXPECT_EQ(cfg.DatabasePath, *resolvedPath(c.db));
      struct stat st{};
      ASSERT_EQ(::stat(fsys::path(cfg.DatabasePath).parent_path().c_str(), &st), 0);
      EXPECT_FALSE(fsys::exists(cfg.DatabasePath)) << "no database file is created here";
    } else {
      ASSERT_FALSE(r.has_value()) << c.db;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  struct stat st{};
  ASSERT_EQ(::stat((stable + "/new/sub").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: full access for the owner, none
  // for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A dev data folder that links into the stable one is refused before
  // anything is resolved: a data folder is never a link.
  fsys::remove_all(dev);
  // The name has to be free here, since the last table case created this folder and a link cannot
  // replace an existing one.
  fsys::create_directory_symlink(stable, dev);
  config cfg = with_dirs("dev", dev, dev + "/morvalix.db");
  auto r = prepareStorage(cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(instance::ErrDataDirInvalid)) << r.error().message();
}

// Reads the whole file unconverted; a file that cannot be opened gives an empty string.
std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MemoryArchive, ReadsASnapshotWithoutTouchingIt) {
  TempDir t;
  config cfg = with_dirs("stable", t.path, t.path + "/morvalix.db");
  ASSERT_TRUE(prepareStorage(cfg).has_value());
  auto db = openStorage(Context::Background(), cfg);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  const Context ctx = Context::Background();
  ASSERT_TRUE((*db)->DB().Exec(ctx, "INSERT INTO memories(scope, kind, text) VALUES ('global', 'fact', 'kept in the copy')"));
  const std::string snapshot = t.path + "/backups/snap.db";
  fsys::create_directories(t.path + "/backups");
  // SQLite writes a fresh database file here, so the folder must already exist and the target must
  // not hold one.
  ASSERT_TRUE((*db)->DB().Exec(ctx, "VACUUM INTO $1", {snapshot}));
  (*db)->Close();
  const std::string before = bytes_of(snapshot);

  auto archive = memoryArchive(ctx, snapshot);
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_TRUE(archive->starts_with("{\"usage_signals\":[]")) << archive->substr(0, 80);
  EXPECT_NE(archive->find("\"text\":\"kept in the copy\""), std::string::npos);
  EXPECT_EQ(bytes_of(snapshot), before) << "the snapshot stays as it was taken";
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(t.path + "/backups")) names.push_back(e.path().filename().string());
  // Listing the folder also catches side files, such as a write-ahead log left by opening the
  // snapshot.
  EXPECT_EQ(names, std::vector<std::string>{"snap.db"}) << "no copy is left behind";
  EXPECT_FALSE(memoryArchive(ctx, t.path + "/backups/missing.db"));
}

// The largest file the process may write, for as long as it lives: a write
// past it fails (EFBIG) instead of growing the file.
struct FileSizeLimit {
  // Lowers only the soft limit; the hard one stays, so the destructor may raise the soft limit
  // again without privileges.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // The default action of SIGXFSZ ends the process. It is ignored before the limit drops, so an
    // oversized write returns an error instead.
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Undone in reverse order, so the lowered limit is never in force together with the default
  // signal action.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
  }
  rlimit saved{};
  void (*old_handler)(int) = nullptr;
};

// A snapshot whose events outweigh its memory many times over: its archive
// is written while no file of even a tenth of the snapshot's size can be,
// so the snapshot is never copied. Snapshots in WAL mode (a copy of the
// database file) and in rollback mode (VACUUM INTO) both read.
TEST(MemoryArchive, ReadsALargeSnapshotWithoutCopyingIt) {
  TempDir t;
  config cfg = with_dirs("stable", t.path, t.path + "/morvalix.db");
  ASSERT_TRUE(prepareStorage(cfg).has_value());
  auto db = openStorage(Context::Background(), cfg);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  const Context ctx = Context::Background();
  ASSERT_TRUE((*db)->DB().Exec(ctx, "INSERT INTO memories(scope, kind, text) VALUES ('global', 'fact', 'one record')"));
  // Each pad is 512 random bytes as 1024 hex characters, so 20000 rows hold 20,480,000 characters
  // before any row overhead.
  ASSERT_TRUE((*db)->DB().Exec(
      ctx,
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 20000) "
      "INSERT INTO events(event_id, seq, type, envelope, occurred_at) "
      "SELECT 'pad:' || i, 0, 'memory.changed', json_object('pad', hex(randomblob(512))), now() FROM k"));
  fsys::create_directories(t.path + "/backups");
  const std::string rollback = t.path + "/backups/rollback.db";
  ASSERT_TRUE((*db)->DB().Exec(ctx, "VACUUM INTO $1", {rollback}));
  (*db)->Close();
  const std::string wal = t.path + "/backups/wal.db";
  // Copied after Close because SQLite folds the write-ahead log into the main file when the last
  // connection closes, and only that file is copied.
  fsys::copy_file(t.path + "/morvalix.db", wal);
  for (const std::string& snapshot : {rollback, wal}) {
    SCOPED_TRACE(snapshot);
    const auto size = fsys::file_size(snapshot);
    // More than 20,971,520 bytes, which leaves the limit below at 2,097,152 bytes or more.
    ASSERT_GT(size, 20u << 20);
    const std::string before = bytes_of(snapshot);
    // Declared outside the block so the result outlives the limit; the checks then run with normal
    // file sizes.
    Result<std::string> archive = fail("not run");
    {
      FileSizeLimit limit(size / 10);
      archive = memoryArchive(ctx, snapshot);
    }
    ASSERT_TRUE(archive) << archive.error().message();
    EXPECT_NE(archive->find("\"text\":\"one record\""), std::string::npos);
    EXPECT_EQ(bytes_of(snapshot), before);
  }
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(t.path + "/backups")) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"rollback.db", "wal.db"})) << "nothing beside the snapshots";
}

}  // namespace
}  // namespace morvalix::server

namespace morvalix::server {
namespace {

TEST(FillFixturePath, SetsOnlyAnEmptyPath) {
  TempDir t;
  config cfg = with_dirs("stable", t.path, t.path + "/morvalix.db");
  ASSERT_TRUE(prepareStorage(cfg).has_value());
  auto db = openStorage(Context::Background(), cfg);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  // An empty optional stands for SQL NULL. The check is an EXPECT because a gtest ASSERT cannot be
  // used in a function that returns a value.
  auto path_of = [&](const std::string& id) {
    std::optional<std::string> p;
    auto r = (*db)->DB().QueryRow(Context::Background(), "SELECT path FROM projects WHERE id = $1", {id}).Scan(p);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return p;
  };
  ASSERT_FALSE(path_of("f1-test").has_value());
  // Cleans to "/fixture" under the temporary folder, which is never created.
  const std::string missing = t.path + "/fixture/../fixture";
  fillFixturePath(Context::Background(), (*db)->DB(), missing);
  EXPECT_EQ(path_of("f1-test"), t.path + "/fixture");  // absolute and clean, though it does not exist
  fillFixturePath(Context::Background(), (*db)->DB(), t.path + "/other");
  EXPECT_EQ(path_of("f1-test"), t.path + "/fixture");
  (*db)->Close();
}

}  // namespace
}  // namespace morvalix::server
