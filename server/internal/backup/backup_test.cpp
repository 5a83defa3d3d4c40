/*
 * Runs the backup service against real SQLite files in temporary folders, from the settings rules
 * and snapshot names to the loop, the pre-migration hook and a kill halfway through a snapshot.
 * Take and Due are handed their times as arguments, which makes the expected file names and day
 * boundaries exact. Results are judged from outside: by listing the backups folder, by raw SQL on
 * the snapshot files and by the service's status. Copies run in the background, so a test calls
 * Wait on the copier before it reads what a copy did. The loop and kill tests poll a condition
 * with a bounded number of short sleeps.
 */
#include "server/internal/backup/backup.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>

#include "common/fs/fs.h"
#include "common/log/log.h"
#include "server/internal/backup/testutil_test.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/db/sqliteschema/codemig/codemig.h"

namespace morvalix::backup {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::Dir;
using testing::raw_exec;
using testing::raw_int;
using testing::set_mtime;
namespace fsys = std::filesystem;
const Context kCtx = Context::Background();

// Names are sorted because a directory is read in no fixed order and the tests compare whole
// lists. A missing folder gives an empty list, so an empty result does not prove that the folder
// exists.
std::vector<std::string> listing(const fsys::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms end the walk on a failure instead of throwing, which matters where a
  // snapshot is being written or renamed while the folder is listed.
  for (fsys::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(BackupSettings, Validate) {
  struct Case {
    Settings in;
    std::string err;   // empty: valid
    std::string time;  // the stored form when valid
  };
  // Each row's settings are positional: folder, scope, time, daily, pre_migration. For
  // pre_migration 30 passes and 31 fails; for daily the rows show only that 1 and 90 pass and 0
  // fails.
  for (const auto& c : std::vector<Case>{
           {{"", "", "03:00", 7, 3}, "", "03:00"},
           {{"/b", "memory", "3:00", 90, 30}, "", "03:00"},
           {{"/b", "full", "23:59", 1, 1}, "", "23:59"},
           {{"", "disk", "03:00", 7, 3}, "backup_scope_invalid", ""},
           {{"relative", "", "03:00", 7, 3}, "backup_location_invalid", ""},
           {{"", "", "24:00", 7, 3}, "invalid backup time", ""},
           {{"", "", "3:0", 7, 3}, "invalid backup time", ""},
           {{"", "", "03:60", 7, 3}, "invalid backup time", ""},
           {{"", "", "003:00", 7, 3}, "invalid backup time", ""},
           {{"", "", "", 7, 3}, "invalid backup time", ""},
           {{"", "", "03:00", 0, 3}, "backup_retention_invalid", ""},
           {{"", "", "03:00", 7, 31}, "backup_retention_invalid", ""},
       }) {
    // Validate rewrites the time in its argument, so it gets a copy and the row stays usable for
    // the messages.
    Settings s = c.in;
    auto r = Validate(s);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(s.time, c.time);
    } else {
      ASSERT_FALSE(r) << c.in.time;
      EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.err));
    }
  }
}

// A settings file counts as a whole or not at all: the row without "daily" has a valid folder
// "/x", yet the folder stays at its default too. A missing folder or scope is fine and reads as
// empty.
TEST(BackupSettings, LoadKeepsDefaultsForBadFiles) {
  const Settings defaults;
  struct Case {
    std::string file;
    Settings want;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"folder":"/x","scope":"full","time":"4:30","daily":2,"pre_migration":1})", {"/x", "full", "04:30", 2, 1}},
           {R"({"time":"4:30","daily":2,"pre_migration":1})", {"", "", "04:30", 2, 1}},
           {R"({"folder":"/x","time":"4:30","pre_migration":1})", defaults},  // no daily
           {R"({"scope":"disk","time":"4:30","daily":2,"pre_migration":1})", defaults},
           {R"({"folder":"x","time":"4:30","daily":2,"pre_migration":1})", defaults},
           {R"({"time":"4:30","daily":0,"pre_migration":1})", defaults},
           {"not json", defaults},
       }) {
    Dir d;
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the constructor below loads it.
    std::ofstream(d.path / kSettingsFile) << c.file;
    Service svc(d.path, (d.path / "db").string(), {});
    EXPECT_EQ(svc.settings(), c.want) << c.file;
  }
}

TEST(BackupSettings, UpdateWritesTheFileAndAppliesIt) {
  Dir d;
  // The test does not create the "data" folder itself, so a successful Update also shows that a
  // missing data directory is no obstacle.
  Service svc(d.path / "data", (d.path / "db").string(), {});
  // A refused record must leave the settings in force untouched, which the next line checks
  // against the defaults.
  ASSERT_FALSE(svc.Update({"rel", "", "03:00", 7, 3}));
  EXPECT_EQ(svc.settings(), Settings{});
  ASSERT_TRUE(svc.Update({"/backups", "memory", "5:15", 10, 2}));
  EXPECT_EQ(svc.settings(), (Settings{"/backups", "memory", "05:15", 10, 2}));
  // An exact text match, so the order of the keys and the padded time ("5:15" stored as "05:15")
  // are part of what is checked.
  EXPECT_EQ(*fs::read_file(d.path / "data" / kSettingsFile),
            R"({"folder":"/backups","scope":"memory","time":"05:15","daily":10,"pre_migration":2})");
  struct stat st{};
  ASSERT_EQ(::stat((d.path / "data" / kSettingsFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Gives each test its own folder with a small database and a service whose clock the test
// controls.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // WAL mode is recorded in the database file, so later connections to it use the log as well.
    // The 'kept' row is the mark that tests look for in a snapshot to see that its content came
    // along.
    db_path = (dir.path / "morvalix.db").string();
    raw_exec(db_path,
             "PRAGMA journal_mode=WAL; CREATE TABLE runs(id TEXT, ended_at TEXT); CREATE TABLE notes(body TEXT);"
             "INSERT INTO notes VALUES ('kept');");
  }
  // Replaces any clock in the options with one that reads the `now` member at each call, so a test
  // can move time by assigning to it. The lambda holds the fixture's address, so the service must
  // not outlive the fixture.
  std::unique_ptr<Service> service(Service::Options opts = {}) {
    opts.clock = [this] { return now; };
    return std::make_unique<Service>(dir.path, db_path, std::move(opts));
  }

  // Declared first so that it is in place before the other members and outlasts them. Snapshot
  // names and the due test work in local time, while the expectations are written in UTC.
  testing::PinUTC utc;
  Dir dir;
  std::string db_path;
  timefmt::Time now = at("2026-12-17T10:00:00Z");
};

TEST_F(BackupTest, SnapshotNamesPruningAndContent) {
  auto svc = service();
  // Keeping two daily snapshots makes the third Take below the first one that has to prune.
  ASSERT_TRUE(svc->Update({"", "", "03:00", 2, 3}));
  auto first = svc->Take(kCtx, false, at("2026-12-17T10:00:05Z"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(fsys::path(*first).filename(), "morvalix-20261217-1000.db");
  EXPECT_EQ(raw_int(*first, "SELECT COUNT(*) FROM notes WHERE body = 'kept'"), 1);

  // The same minute again: seconds and nanoseconds keep name order time order.
  auto second = svc->Take(kCtx, false, at("2026-12-17T10:00:40.5Z"));
  ASSERT_TRUE(second);
  // The plain minute name was taken, so the long form is used. It sorts after "1000.db" because
  // '.' comes before '4', and before "1001.db" because '0' comes before '1'.
  EXPECT_EQ(fsys::path(*second).filename(), "morvalix-20261217-100040.500000000.db");
  auto third = svc->Take(kCtx, false, at("2026-12-17T10:01:00Z"));
  ASSERT_TRUE(third);
  // daily = 2: the oldest went.
  EXPECT_THAT(listing(svc->backups_dir()),
              ::testing::ElementsAre("morvalix-20261217-100040.500000000.db", "morvalix-20261217-1001.db"));

  // Pre-migration snapshots have their own prefix and count.
  auto pre = svc->Take(kCtx, true, at("2026-12-17T11:00:00Z"));
  ASSERT_TRUE(pre);
  EXPECT_EQ(fsys::path(*pre).filename(), "pre-migration-20261217-1100.db");
  // Two daily snapshots plus this one: it neither counts towards the daily limit of 2 nor pushes a
  // daily snapshot out.
  EXPECT_EQ(listing(svc->backups_dir()).size(), 3u);
  struct stat st{};
  ASSERT_EQ(::stat(svc->backups_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(BackupTest, FailedVerificationPublishesNothing) {
  // The check is handed the ".partial" path, which shows that verification comes before the file
  // gets its final name. When it fails the partial file must go too, hence the empty folder
  // expected below.
  auto svc = service({.check = [](const Context&, const std::string& path) -> Result<void> {
    EXPECT_TRUE(path.ends_with(".partial")) << path;
    return fail(Error("SQLite quick_check: *** in database main ***"));
  }});
  EXPECT_FALSE(svc->Take(kCtx, true, at("2026-12-16T10:00:00Z")));
  EXPECT_THAT(listing(svc->backups_dir()), ::testing::IsEmpty());
}

TEST_F(BackupTest, QuickCheck) {
  auto small = dir.path / "small.db";
  // One byte short of the 100-byte header, so the file is refused on its size.
  std::ofstream(small) << std::string(99, 'x');
  auto r = QuickCheck(kCtx, small.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid SQLite backup: missing database header");
  EXPECT_FALSE(QuickCheck(kCtx, (dir.path / "missing.db").string()));
  EXPECT_FALSE(QuickCheck(kCtx, dir.path.string()));

  auto garbage = dir.path / "garbage.db";
  // Long enough to get past the header test, so this refusal has to come from SQLite itself, as
  // the message prefix shows.
  std::ofstream(garbage) << std::string(8192, 'g');
  auto g = QuickCheck(kCtx, garbage.string());
  ASSERT_FALSE(g);
  EXPECT_THAT(g.error().message(), ::testing::StartsWith("SQLite quick_check: "));

  // Moves anything still in the write-ahead log into the main file, so that the check reads a
  // database complete in one file.
  raw_exec(db_path, "PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_TRUE(QuickCheck(kCtx, db_path));
}

TEST_F(BackupTest, DueFollowsTheDayAndTheConfiguredTime) {
  struct Case {
    std::string name;
    std::vector<const char*> snapshots;  // modification times of morvalix-*.db files
    const char* started;
    const char* now;
    std::string time;
    bool want;
  };
  // On the day of the start only the grace period counts: 10:04:59 is 299 seconds in and not due,
  // 10:05:00 is 300 seconds in and due. On a later day the configured time decides, so 02:59 is
  // too early for 03:00. The "3:00" rows guard the text comparison: unpadded, "10:00" would sort
  // before "3:00" and the snapshot would not be due.
  for (const auto& c : std::vector<Case>{
           {"first minutes after start", {}, "2026-12-17T10:00:00Z", "2026-12-17T10:04:59Z", "03:00", false},
           {"5 minutes after start, no snapshot today", {}, "2026-12-17T10:00:00Z", "2026-12-17T10:05:00Z", "03:00", true},
           {"snapshot from yesterday, before start", {"2026-12-16T03:00:00Z"}, "2026-12-17T10:00:00Z",
            "2026-12-17T10:05:00Z", "03:00", true},
           {"snapshot today", {"2026-12-17T03:00:00Z"}, "2026-12-17T10:00:00Z", "2026-12-17T23:59:00Z", "03:00",
            false},
           {"past midnight before the time", {"2026-12-17T10:05:00Z"}, "2026-12-17T10:00:00Z", "2026-12-18T02:59:00Z",
            "03:00", false},
           {"past midnight at the time", {"2026-12-17T10:05:00Z"}, "2026-12-17T10:00:00Z", "2026-12-18T03:00:00Z",
            "03:00", true},
           {"one-digit hour is compared padded", {"2026-12-17T10:05:00Z"}, "2026-12-17T10:00:00Z",
            "2026-12-18T10:00:00Z", "3:00", true},
           {"one-digit hour, not yet", {"2026-12-17T10:05:00Z"}, "2026-12-17T10:00:00Z", "2026-12-18T02:00:00Z",
            "3:00", false},
       }) {
    Dir d;
    Service svc(d.path, db_path, {});
    // Going through Update matters, since that is where "3:00" becomes "03:00".
    ASSERT_TRUE(svc.Update({"", "", c.time, 7, 3}));
    fsys::create_directories(svc.backups_dir());
    int i = 0;
    for (auto* t : c.snapshots) {
      auto p = svc.backups_dir() / ("morvalix-snap" + std::to_string(i++) + ".db");
      // Neither the name nor the content holds a date, so Due can only learn the day from the
      // modification time. That time is set after the stream has closed, as a later write would
      // change it again.
      std::ofstream(p) << "x";
      set_mtime(p, at(t));
    }
    // Pre-migration snapshots never count as the day's snapshot.
    auto pre = svc.backups_dir() / "pre-migration-x.db";
    std::ofstream(pre) << "x";
    // Dated at the row's own `now`, so the rows that expect true would fail if this file were
    // counted.
    set_mtime(pre, at(c.now));
    EXPECT_EQ(svc.Due(at(c.now), at(c.started)), c.want) << c.name;
  }
}

TEST_F(BackupTest, DailySnapshotGoesToTheCopierAndStatusReportsIt) {
  Dir dest;
  auto svc = service();
  EXPECT_TRUE(svc->status().copy.stale);
  EXPECT_FALSE(svc->status().last_backup);
  auto none = svc->CopyNow(kCtx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "backup_required");
  ASSERT_TRUE(svc->Take(kCtx, true, now));
  EXPECT_FALSE(svc->CopyNow(kCtx));  // only a pre-migration snapshot: still backup_required

  // Without a folder a snapshot is still taken, and no copy runs.
  ASSERT_TRUE(svc->Take(kCtx, false, now));
  // Without this wait the next line could pass merely because a copy had not finished yet.
  svc->copier().Wait();
  EXPECT_FALSE(svc->status().copy.last_copy);

  ASSERT_TRUE(svc->Update({dest.path.string(), "", "03:00", 7, 3}));
  // An hour on from the earlier snapshot, which gives this one a minute name of its own.
  ASSERT_TRUE(svc->Take(kCtx, false, now + 1h));
  svc->copier().Wait();
  auto st = svc->status();
  EXPECT_EQ(st.copy.error, "");
  EXPECT_FALSE(st.copy.stale);
  EXPECT_TRUE(st.last_backup);
  EXPECT_EQ(listing(dest.path).size(), 2u);  // daily and weekly

  // Settings pointing elsewhere make the last copy stale.
  ASSERT_TRUE(svc->Update({dest.path.string(), "memory", "03:00", 7, 3}));
  // Only the scope differs from the settings the copy was made with, and that alone is enough to
  // make it stale.
  EXPECT_TRUE(svc->status().copy.stale);
  auto json = EncodeStatus(svc->status());
  EXPECT_THAT(json, ::testing::StartsWith(R"({"copy":{"last_copy":")"));
  EXPECT_THAT(json, ::testing::HasSubstr(R"("stale":true},"settings":{"folder":)"));

  // The call succeeds because it only starts the copy. The failure shows up in the status once the
  // copier has finished.
  ASSERT_TRUE(svc->CopyNow(kCtx));
  svc->copier().Wait();
  EXPECT_EQ(svc->status().copy.error, "backup_copy_failed");  // no memory exporter in this test
}

// With a run open, skipping the checkpoint is a normal result, false rather than an error. With
// idle true nothing else has the database open, so the checkpoint is not busy and reports true.
TEST_F(BackupTest, CheckpointOnlyWhenIdle) {
  auto svc = service();
  auto busy = svc->Checkpoint(kCtx, false);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  auto idle = svc->Checkpoint(kCtx, true);
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_TRUE(*idle);
}

TEST_F(BackupTest, LoopSnapshotsWhenDueAndLogsFailures) {
  // Every reading of the clock moves it a minute on: the first tick is still
  // within five minutes of the start, later ones are due.
  std::mutex mu;
  // The lambda keeps its own time in `t` and changes it on each call, hence `mutable`. The lock is
  // needed because the loop reads the clock on a worker thread.
  auto clock = [&, t = at("2026-12-17T10:00:00Z")]() mutable {
    std::lock_guard lock(mu);
    t += 1min;
    return t;
  };
  // Written by the test thread and read by the check on the worker, so it has to be atomic.
  std::atomic<bool> broken{true};
  std::vector<std::string> lines;
  // The sink is global and refers to locals of this test, so it must be taken out again before
  // they go out of scope.
  log::set_sink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  Service svc(dir.path, db_path,
              {.clock = clock,
               .check = [&](const Context& ctx, const std::string& p) -> Result<void> {
                 if (broken) return fail(Error("SQLite quick_check: broken"));
                 return QuickCheck(ctx, p);
               },
               .tick = 5ms});
  threads::Workers ticks("test", 1, false);
  auto stop = svc.Start(kCtx, ticks);
  auto logged = [&] {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("ERROR daily backup failed error=\"SQLite quick_check: broken\"") != std::string::npos;
    });
  };
  // Gives up after 2000 sleeps of a millisecond, so a loop that never logs fails the test instead
  // of hanging it.
  for (int i = 0; i < 2000 && !logged(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(logged());
  // A failed snapshot leaves nothing dated today, so a later tick tries again.
  broken = false;
  // Counts only published files, because a ".partial" may be in the folder while a tick is still
  // writing.
  auto snapshots = [&] {
    auto names = listing(svc.backups_dir());
    return std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".db"); });
  };
  for (int i = 0; i < 2000 && snapshots() == 0; ++i) std::this_thread::sleep_for(1ms);
  // Waits for a tick under way, so nothing is still logging for this loop when the sink is removed
  // on the next line.
  stop();
  log::set_sink(nullptr);
  // At least one, not exactly one: ticks go on until the loop has stopped, so the count depends on
  // timing.
  EXPECT_GE(snapshots(), 1);
}

// ---- the pre-migration hook on a real database open ----

Result<std::unique_ptr<store::db::DB>> open_db(const std::string& path, Service& svc) {
  store::db::Config cfg;
  cfg.DatabasePath = path;
  cfg.CodeMigrations = store::db::sqliteschema::codemig::Routines();
  // Passes the service's hook to the database open, as a start of the server would need it: an
  // error from the hook makes the open fail. The service is held by reference and must live
  // through the call.
  std::vector<store::db::Hook> hooks = {[&svc](const Context& ctx) { return svc.BeforeMigration(ctx); }};
  return store::db::DB::Open(kCtx, cfg, hooks);
}

TEST(BackupBeforeMigration, SnapshotExistsBeforeTheFirstMigration) {
  Dir d;
  auto path = (d.path / "old.db").string();
  raw_exec(path, "CREATE TABLE legacy(v TEXT); INSERT INTO legacy VALUES ('x');");
  Service svc(d.path, path, {});
  auto db = open_db(path, svc);
  ASSERT_TRUE(db) << db.error().message();
  (*db)->Close();
  auto files = listing(svc.backups_dir());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0], ::testing::StartsWith("pre-migration-"));
  auto snap = (svc.backups_dir() / files[0]).string();
  // Taken before anything was migrated: the old table, no migration record.
  EXPECT_EQ(raw_int(snap, "SELECT COUNT(*) FROM legacy"), 1);
  EXPECT_EQ(raw_int(snap, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'schema_migrations'"), 0);
  svc.copier().Wait();
  EXPECT_FALSE(svc.copier().status().last_copy);  // never copied

  // Nothing pending on the next open: no second snapshot.
  auto again = open_db(path, svc);
  ASSERT_TRUE(again) << again.error().message();
  (*again)->Close();
  // The count is still 1 because the first open left no migration pending, so the hook had no
  // reason to write another file.
  EXPECT_EQ(listing(svc.backups_dir()).size(), 1u);
}

TEST(BackupBeforeMigration, NewDatabaseGetsNoSnapshot) {
  Dir d;
  auto path = (d.path / "new.db").string();
  Service svc(d.path, path, {});
  auto db = open_db(path, svc);
  ASSERT_TRUE(db) << db.error().message();
  (*db)->Close();
  // The open has to succeed as well: a database without tables of its own has nothing to save, and
  // that is not a failure of the hook.
  EXPECT_THAT(listing(svc.backups_dir()), ::testing::IsEmpty());
}

TEST(BackupBeforeMigration, FailedSnapshotRefusesToMigrate) {
  Dir d;
  auto path = (d.path / "old.db").string();
  raw_exec(path, "CREATE TABLE legacy(v TEXT);");
  // A regular file with the folder's name makes it impossible to create the backups folder, which
  // forces the snapshot to fail.
  std::ofstream(d.path / "backups") << "a file where the folder should be";
  Service svc(d.path, path, {});
  auto db = open_db(path, svc);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().message(), ::testing::HasSubstr("migration_backup_failed: refusing to migrate: "));
  // The message carries the cause after the code, yet the error must still match the sentinel, so
  // callers can test for it without parsing text.
  EXPECT_TRUE(db.error().is(ErrMigrationBackup));
  // The refusal must come before the first change: no migration record has been written to the old
  // database.
  EXPECT_EQ(raw_int(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'schema_migrations'"), 0);
}

// ---- a crash in the middle of a snapshot ----

TEST_F(BackupTest, KillDuringSnapshotKeepsEarlierSnapshotsAndTheDatabase) {
  // Large enough that VACUUM INTO takes a while.
  raw_exec(db_path,
           "CREATE TABLE filler(b BLOB);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
           "INSERT INTO filler SELECT randomblob(256 * 1024) FROM n;");
  auto svc = service();
  auto earlier = svc->Take(kCtx, false, at("2026-12-16T03:00:00Z"));
  ASSERT_TRUE(earlier) << earlier.error().message();
  // Kept in memory so that the file can be compared byte for byte after the kill and again after
  // the restart.
  auto earlier_bytes = fs::read_file(*earlier);
  ASSERT_TRUE(earlier_bytes);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child builds its own service and SQLite handles, because a connection must not be carried
  // across a fork. It leaves through _exit so that it neither returns into the remaining tests nor
  // runs the parent's exit handlers.
  if (pid == 0) {
    Service child(dir.path, db_path, {});
    auto r = child.Take(Context::Background(), false, at("2026-12-17T03:00:00Z"));
    ::_exit(r ? 0 : 1);
  }
  // Wait for the snapshot's partial file to hold data, then kill -9.
  bool seen = false;
  // The 400 blobs of 256 KiB add up to about 100 MiB, which gives this poll time to catch the file
  // while it grows.
  for (int i = 0; i < 20000 && !seen; ++i) {
    for (auto& n : listing(svc->backups_dir())) {
      std::error_code ec;
      // The file can be renamed between the listing and this call. file_size then returns the
      // largest possible value, which is above 0, so the error code has to be tested too.
      if (n.ends_with(".partial") && fsys::file_size(svc->backups_dir() / n, ec) > 0 && !ec) seen = true;
    }
    if (!seen) std::this_thread::sleep_for(1ms);
  }
  ::kill(pid, SIGKILL);
  // The child is killed and reaped before the assertions, so a failed one leaves no process
  // behind.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(seen) << "the snapshot finished before it could be interrupted";
  // Tells a child ended by the signal from one that finished its snapshot and exited by itself.
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(*fs::read_file(*earlier), *earlier_bytes);
  EXPECT_TRUE(QuickCheck(kCtx, *earlier));
  for (auto& n : listing(svc->backups_dir())) {
    // Whatever got published is whole; a leftover is only ever a .partial.
    if (n.ends_with(".db")) {
      EXPECT_TRUE(QuickCheck(kCtx, (svc->backups_dir() / n).string())) << n;
    }
  }
  // The source is checked as well as the snapshots: all 400 rows and the marked note must have
  // survived the kill.
  EXPECT_EQ(raw_int(db_path, "SELECT COUNT(*) FROM filler"), 400);
  EXPECT_EQ(raw_int(db_path, "SELECT COUNT(*) FROM notes WHERE body = 'kept'"), 1);
  EXPECT_EQ(testing::raw_text(db_path, "PRAGMA integrity_check"), "ok");

  // The next snapshot succeeds beside the leftover.
  auto next = svc->Take(kCtx, false, at("2026-12-17T03:01:00Z"));
  ASSERT_TRUE(next) << next.error().message();

  // The next start clears the half-written file away.
  svc.reset();
  // The old service is gone by now, so no snapshot can be under way while NewSQLite removes
  // partial files.
  auto restarted = NewSQLite(dir.path, db_path);
  for (auto& n : listing(restarted->backups_dir())) EXPECT_FALSE(n.ends_with(".partial")) << n;
  EXPECT_EQ(*fs::read_file(*earlier), *earlier_bytes);
}

TEST(BackupLeftovers, StartRemovesPartialSnapshotsAndCopyLinksOnly) {
  testing::Dir dir;
  const fsys::path backups = dir.path / "backups";
  ASSERT_TRUE(fs::mkdir_all(backups, 0700));
  struct Case {
    fsys::path path;
    bool removed;
  };
  // Each kind of leftover stands beside near misses: a partial file without a snapshot prefix, a
  // link name with an extra ending, and a proper partial name in the data directory instead of
  // backups. Name and folder must both fit before a file is removed.
  const Case cases[] = {
      {backups / "morvalix-20261217-0300.db.123456.partial", true},
      {backups / "pre-migration-20261217-0300.db.9.partial", true},
      {backups / "morvalix-20261217-0300.db", false},
      {backups / "notes.partial", false},
      {dir.path / ".copy-4242.db", true},
      {dir.path / ".copy-4242.db-journal", false},
      {dir.path / "morvalix.db", false},
      {dir.path / "morvalix-20261217-0300.db.1.partial", false},
  };
  for (const auto& c : cases) ASSERT_TRUE(fs::write_file_atomic(c.path, "x")) << c.path;
  // A folder of a matching name is never removed.
  ASSERT_TRUE(fs::mkdir_all(dir.path / ".copy-7.db", 0700));

  // Making the service is enough to trigger the removal; no tick or snapshot is needed.
  auto svc = NewSQLite(dir.path, (dir.path / "morvalix.db").string());
  for (const auto& c : cases) {
    std::error_code ec;
    EXPECT_EQ(!fsys::exists(c.path, ec), c.removed) << c.path;
  }
  EXPECT_TRUE(fsys::is_directory(dir.path / ".copy-7.db"));
  // Nothing is left to remove the second time, and a missing backups folder is no error.
  EXPECT_EQ(RemoveLeftovers(dir.path), 0);
  testing::Dir empty;
  EXPECT_EQ(RemoveLeftovers(empty.path), 0);
}

}  // namespace
}  // namespace morvalix::backup
