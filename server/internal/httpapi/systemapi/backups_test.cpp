/*
 * Tests the backup routes in two ways. The fixture tests run them over a real backup service with
 * a SQLite file in a temporary folder, so settings, snapshots and copies are checked on disk as
 * well as in the replies. The last test puts a stub that fails on demand behind the same routes,
 * to check how errors become statuses and codes. Requests go straight to the mux and replies land
 * in a recording writer, so no network is involved.
 */
#include "server/internal/httpapi/systemapi/backups.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/fs/fs.h"
#include "tests/support/recording_writer.h"

namespace morvalix::systemapi {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;

// A temporary folder of its own for each test. mkdtemp replaces the XXXXXX in place, hence the
// writable string. Removal takes an error code so that a failed cleanup does not throw out of the
// destructor.
struct Dir {
  fsys::path path;
  Dir() {
    std::string tmpl = (fsys::temp_directory_path() / "backupapi-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Dir() {
    std::error_code ec;
    fsys::remove_all(path, ec);
  }
};

// A failed ASSERT here leaves only this helper; the caller carries on, with the failure recorded.
void make_database(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // WAL mode is stored in the database file, so later connections to it use WAL as well.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES ('kept')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// The routes over a real backup service and a real database file.
class BackupRoutesTest : public ::testing::Test {
 protected:
  // The database is made first, so the service is built over a file that already exists.
  void SetUp() override {
    db_path = (dir.path / "morvalix.db").string();
    make_database(db_path);
    svc = std::shared_ptr<backup::Service>(backup::NewSQLite(dir.path, db_path));
    BackupRoutes(mux, ServiceBackups(svc));
  }

  testing::RecordingWriter call(const std::string& method, const std::string& target, std::string body = "") {
    testing::RecordingWriter w;
    auto r = testing::make_request(method, target, std::move(body));
    mux.serve(w, r);
    return w;
  }
  // Invalid JSON makes parse throw, which gtest reports as a failure of the running test.
  json status_of(const testing::RecordingWriter& w) {
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
    return json::parse(w.body);
  }

  // Declared first so that it is destroyed last: the mux and the service are gone before their
  // folder is removed.
  Dir dir;
  std::string db_path;
  std::shared_ptr<backup::Service> svc;
  http::Mux mux;
};

TEST_F(BackupRoutesTest, SettingsRoundTripAndRefusals) {
  auto first = call("GET", "/v1/backups");
  ASSERT_EQ(first.status, 200) << first.body;
  auto s = status_of(first);
  // The defaults of a service with no saved settings.
  EXPECT_EQ(s["settings"], json::parse(R"({"folder":"","scope":"","time":"03:00","daily":7,"pre_migration":3})"));
  EXPECT_TRUE(s["last_backup"].is_null());
  EXPECT_TRUE(s["copy"]["stale"].get<bool>());

  auto put = call("PUT", "/v1/settings/backups",
                  R"({"folder":"/srv/copies","scope":"memory","time":"4:30","daily":10,"pre_migration":2})");
  ASSERT_EQ(put.status, 200) << put.body;
  // Equal to what was sent except for the time: "4:30" comes back padded as "04:30".
  const json want = json::parse(R"({"folder":"/srv/copies","scope":"memory","time":"04:30","daily":10,"pre_migration":2})");
  EXPECT_EQ(status_of(put)["settings"], want);
  EXPECT_EQ(status_of(call("GET", "/v1/backups"))["settings"], want);
  // Kept on disk: a fresh service reads the same settings.
  EXPECT_EQ(backup::NewSQLite(dir.path, db_path)->settings(),
            (backup::Settings{"/srv/copies", "memory", "04:30", 10, 2}));

  struct Case {
    std::string body;
    std::string code;
  };
  // An absent member fails as its zero value does: no `time` reads as empty text and gives
  // "backup_time_invalid", no `daily` reads as 0 and gives "backup_retention_invalid". The last
  // four rows fail in decoding, before the service sees them, and so share "invalid_request".
  const Case refused[] = {
      {R"({"scope":"partial","time":"03:00","daily":7,"pre_migration":3})", "backup_scope_invalid"},
      {R"({"folder":"copies","time":"03:00","daily":7,"pre_migration":3})", "backup_location_invalid"},
      {R"({"time":"24:00","daily":7,"pre_migration":3})", "backup_time_invalid"},
      {R"({"daily":7,"pre_migration":3})", "backup_time_invalid"},
      {R"({"time":"03:00","daily":0,"pre_migration":3})", "backup_retention_invalid"},
      {R"({"time":"03:00","daily":7,"pre_migration":31})", "backup_retention_invalid"},
      {R"({"time":"03:00","pre_migration":3})", "backup_retention_invalid"},
      {R"({"time":"03:00","daily":"7","pre_migration":3})", "invalid_request"},
      {R"({"time":3,"daily":7,"pre_migration":3})", "invalid_request"},
      {R"(["03:00"])", "invalid_request"},
      {"{", "invalid_request"},
  };
  for (const auto& c : refused) {
    auto w = call("PUT", "/v1/settings/backups", c.body);
    EXPECT_EQ(w.status, 400) << c.body;
    EXPECT_EQ(w.body, "{\"code\":\"" + c.code + "\"}\n") << c.body;
  }
  // None of them changed the settings in force.
  EXPECT_EQ(status_of(call("GET", "/v1/backups"))["settings"], want);
}

TEST_F(BackupRoutesTest, SnapshotOnDemandAndCopyToTheChosenFolder) {
  // Nothing to copy yet.
  auto none = call("POST", "/v1/backups/copy");
  // No folder is chosen at this point either, so this reply also shows that the missing snapshot
  // is reported ahead of the missing folder.
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, "{\"code\":\"backup_required\"}\n");

  auto taken = call("POST", "/v1/backups");
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_FALSE(status_of(taken)["last_backup"].is_null());
  std::vector<fsys::path> snapshots;
  for (const auto& e : fsys::directory_iterator(svc->backups_dir())) snapshots.push_back(e.path());
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_TRUE(snapshots[0].filename().string().starts_with("morvalix-"));
  // Opens the snapshot as a database, since a file with the right name could still be damaged.
  EXPECT_TRUE(backup::QuickCheck(Context::Background(), snapshots[0].string()));

  // No folder chosen.
  auto nowhere = call("POST", "/v1/backups/copy");
  EXPECT_EQ(nowhere.status, 400);
  EXPECT_EQ(nowhere.body, "{\"code\":\"backup_location_required\"}\n");

  const fsys::path dest = dir.path / "copies";
  ASSERT_TRUE(fs::mkdir_all(dest, 0700));
  // `scope` is left out and so reads as empty; the status further down reports it as "full".
  ASSERT_EQ(call("PUT", "/v1/settings/backups",
                 json{{"folder", dest.string()}, {"time", "03:00"}, {"daily", 7}, {"pre_migration", 3}}.dump())
                .status,
            200);
  auto copy = call("POST", "/v1/backups/copy");
  ASSERT_EQ(copy.status, 200) << copy.body;
  // The copy can outlast its request, so the folder is listed only after the copier is done.
  svc->copier().Wait();
  std::vector<std::string> copied;
  for (const auto& e : fsys::directory_iterator(dest)) copied.push_back(e.path().filename().string());
  // Directory iteration has no fixed order. Sorted, "daily" comes before "weekly", which the two
  // name checks below rely on.
  std::sort(copied.begin(), copied.end());
  // One snapshot gives two files: the first copy fills both the daily and the weekly slot.
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_TRUE(copied[0].starts_with("morvalix-full-daily-")) << copied[0];
  EXPECT_TRUE(copied[1].starts_with("morvalix-full-weekly-")) << copied[1];
  EXPECT_TRUE(backup::QuickCheck(Context::Background(), (dest / copied[0]).string()));
  auto after = status_of(call("GET", "/v1/backups"));
  EXPECT_EQ(after["copy"]["folder"], dest.string());
  EXPECT_EQ(after["copy"]["scope"], "full");
  EXPECT_FALSE(after["copy"]["running"].get<bool>());
  // The settings test shows `stale` as true before any copy was made; a finished copy clears it.
  EXPECT_FALSE(after["copy"]["stale"].get<bool>());
  EXPECT_FALSE(after["copy"].contains("error"));
}

// Failures the real service only shows under load or a broken disk.
class Failing final : public Backups {
 public:
  backup::Status status() override { return {}; }
  Result<std::string> take(const Context&) override { return fail("SQLite backup: disk I/O error"); }
  Result<void> copy_now(const Context&) override { return fail(copy_error); }
  // The text matches neither a sentinel nor the "invalid backup time " prefix, so settings_code
  // has to use its fallback.
  Result<void> update(backup::Settings) override { return fail(Error("write backup-settings.json.tmp: no space")); }
  // Public and changeable, so one registered stub can serve every copy case in turn.
  Error copy_error = Error(backup::replica::ErrBusy);
};

TEST(BackupRoutesErrors, MappedToStatusesAndCodes) {
  // Kept under its own type because `copy_error` is not part of the Backups interface.
  auto failing = std::make_shared<Failing>();
  http::Mux mux;
  BackupRoutes(mux, failing);
  auto call = [&](const std::string& method, const std::string& target, std::string body = "") {
    testing::RecordingWriter w;
    auto r = testing::make_request(method, target, std::move(body));
    mux.serve(w, r);
    return w;
  };
  struct Case {
    Error copy_error;
    int status;
    std::string code;
  };
  // The last row is a plain system error without a sentinel, so it must end as the general 500 and
  // not as one of the refusals.
  const Case cases[] = {
      {Error(backup::replica::ErrBusy), 409, "backup_copy_busy"},
      {Error(backup::ErrBackupRequired), 409, "backup_required"},
      {Error(backup::ErrLocationRequired), 400, "backup_location_required"},
      {errno_error("link /data/.copy-1.db", EXDEV), 500, "backup_copy_failed"},
  };
  for (const auto& c : cases) {
    failing->copy_error = c.copy_error;
    auto w = call("POST", "/v1/backups/copy");
    EXPECT_EQ(w.status, c.status) << c.code;
    EXPECT_EQ(w.body, "{\"code\":\"" + c.code + "\"}\n");
  }
  auto take = call("POST", "/v1/backups");
  EXPECT_EQ(take.status, 500);
  EXPECT_EQ(take.body, "{\"code\":\"backup_failed\"}\n");
  // The body is valid, so decoding passes and the refusal can only come from update. A failed
  // write is answered with 400, like the other settings refusals.
  auto put = call("PUT", "/v1/settings/backups", R"({"time":"03:00","daily":7,"pre_migration":3})");
  EXPECT_EQ(put.status, 400);
  EXPECT_EQ(put.body, "{\"code\":\"backup_settings_failed\"}\n");
}

}  // namespace
}  // namespace morvalix::systemapi
