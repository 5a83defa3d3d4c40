// The server's files and folders against a hostile or careless machine: the
// database is the owner's alone, crash leftovers go at start, backups are
// served, a user's repository cannot make the server run its commands, and
// the data folder is never a shared one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/fs/fs.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Env;
using testing::Process;
using testing::TempDir;
namespace fsys = std::filesystem;

// The schema's CHECK constraints call the server's own SQL functions, which
// the sqlite3 shell lacks; the server ran the full check before publishing,
// and this one still reads every page, index and row of the file.
constexpr const char* kQuickCheck = "PRAGMA ignore_check_constraints=ON; PRAGMA quick_check;";

// Permission bits of a file. When stat fails the result is 07777, which equals none of the modes
// expected here, so a missing file fails the comparison.
mode_t mode_of(const std::string& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Runs a shell script; fails the test on a non-zero exit.
void sh(const std::string& script) {
  EXPECT_EQ(std::system(script.c_str()), 0) << script;
}

// Port 0 lets the system pick a free port for each listener, so servers of parallel tests do not
// collide.
Env addresses() { return Env{{"MORVALIX_ADDR", "127.0.0.1:0"}, {"MORVALIX_MOBILE_ADDR", "127.0.0.1:0"}}; }

// Ends a test with an orderly shutdown. Exit code 0 also shows that the server survived what the
// test did to it.
void stop(testing::StartedServer& s) {
  s.proc->signal(SIGTERM);
  EXPECT_EQ(s.proc->wait(30s), 0) << s.proc->stderr_text();
}

// Plants two leftovers and one finished backup before the first start, then looks at what the
// start removed and at the modes of the database files.
TEST(HardeningFiles, DatabaseFilesAreTheOwnersAloneAndCrashLeftoversGo) {
  TempDir dir;
  const fsys::path data = fsys::path(dir.path) / "morvalix";
  // Made 0700 because the server refuses a data folder that others can write to.
  ASSERT_TRUE(fs::mkdir_all(data / "backups", 0700));
  const fsys::path partial = data / "backups" / "morvalix-20261201-0300.db.4242.partial";
  const fsys::path link = data / ".copy-777.db";
  const fsys::path kept = data / "backups" / "morvalix-20261201-0300.db";
  // All three hold the same text, which is no database, so the cleanup has to tell them apart by
  // name and place: the finished name survives although its content is useless.
  for (const auto& p : {partial, link, kept}) ASSERT_TRUE(fs::write_file_atomic(p, "half"));

  // Whatever the umask, the files come out 0600.
  const mode_t old_mask = ::umask(0);
  // The server process inherits the mask. With 0 nothing is filtered out, so the modes seen below
  // are those the server asked for. The old mask is put back before an assertion can leave the
  // test.
  auto s = testing::start_server(MORVALIX_SERVER_BIN, dir);
  ::umask(old_mask);
  ASSERT_FALSE(s.token.empty()) << s.proc->stderr_text();
  // Checked while the server runs: SQLite normally deletes the -wal and -shm files when the last
  // connection closes, and mode_of would then report 07777.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(mode_of(s.db + suffix), 0600u) << s.db << suffix;
  }
  EXPECT_FALSE(fsys::exists(partial));
  EXPECT_FALSE(fsys::exists(link));
  EXPECT_TRUE(fsys::exists(kept));
  EXPECT_NE(s.proc->stderr_text().find("backup leftover removed"), std::string::npos);
  stop(s);
}

TEST(HardeningFiles, BackupRoutesSnapshotSettingsAndCopies) {
  TempDir dir;
  auto s = testing::start_server(MORVALIX_SERVER_BIN, dir);
  ASSERT_FALSE(s.token.empty()) << s.proc->stderr_text();

  auto status = s.call("GET", "/v1/backups");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_TRUE(json::parse(status.body)["last_backup"].is_null());

  // Taken within the request: the answer already names the backup, and the folder then holds
  // exactly one file, with no partial one beside it.
  auto taken = s.call("POST", "/v1/backups");
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_FALSE(json::parse(taken.body)["last_backup"].is_null());
  std::vector<fsys::path> snapshots;
  for (const auto& e : fsys::directory_iterator(s.data_dir + "/backups")) snapshots.push_back(e.path());
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_TRUE(snapshots[0].filename().string().starts_with("morvalix-")) << snapshots[0];
  EXPECT_EQ(testing::sql(snapshots[0].string(), kQuickCheck), "ok");
  // An empty database would pass the quick check as well; a filled migrations table shows that the
  // server's schema was copied.
  EXPECT_EQ(testing::sql(snapshots[0].string(), "SELECT count(*) > 0 FROM schema_migrations;"), "1");

  // Settings round-trip, and a copy lands in the chosen folder.
  TempDir dest;
  // The whole object is compared after the round trip, so a field that is dropped, added or
  // changed on the way fails the test.
  const json settings = {{"folder", dest.path}, {"scope", "full"}, {"time", "04:15"}, {"daily", 5}, {"pre_migration", 2}};
  auto put = s.call("PUT", "/v1/settings/backups", settings.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(json::parse(s.call("GET", "/v1/backups").body)["settings"], settings);
  auto bad = s.call("PUT", "/v1/settings/backups", R"({"folder":"relative","time":"04:15","daily":5,"pre_migration":2})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"code\":\"backup_location_invalid\"}\n");

  // The answer does not wait for the files, hence the polling below, up to about 10 s (200 times
  // 50 ms).
  auto copy = s.call("POST", "/v1/backups/copy");
  ASSERT_EQ(copy.status, 200) << copy.body;
  std::vector<std::string> copied;
  for (int i = 0; i < 200 && copied.size() < 2; ++i) {
    // Each pass lists the folder afresh; without the reset one file seen twice would count as two.
    // Names not ending in `.db` are passed over.
    copied.clear();
    for (const auto& e : fsys::directory_iterator(dest.path)) {
      const std::string n = e.path().filename().string();
      if (n.ends_with(".db")) copied.push_back(n);
    }
    if (copied.size() < 2) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(copied.size(), 2u);
  for (const auto& n : copied) {
    EXPECT_TRUE(n.starts_with("morvalix-full-daily-") || n.starts_with("morvalix-full-weekly-")) << n;
    EXPECT_EQ(testing::sql(dest.path + "/" + n, kQuickCheck), "ok") << n;
  }
  // Both files can be in place before the server marks the copy as finished, so the end of the job
  // is awaited separately, for about 5 s, before its folder and error are read.
  json after;
  for (int i = 0; i < 100; ++i) {
    after = json::parse(s.call("GET", "/v1/backups").body);
    if (!after["copy"]["running"].get<bool>()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(after["copy"]["folder"], dest.path);
  EXPECT_FALSE(after["copy"].contains("error")) << after.dump();
  stop(s);
}

// Sets a trap in a repository's own git config, lets the server inspect, register and list it, and
// expects the trap not to have sprung.
TEST(HardeningFiles, ARepositorysOwnFilterNeverRunsFromTheServer) {
  TempDir dir, repos;
  const std::string repo = repos.path + "/hostile";
  const std::string marker = repos.path + "/filter-ran";
  // The order matters: the commit is made while filter `x` has no command, so the setup does not
  // create the marker itself. The name and email are passed by -c so that no git identity is
  // needed on the machine. "one" and "two" both make 4-byte files, so the size gives the change
  // away to nobody.
  sh("set -e; git init -q -b main '" + repo + "'; cd '" + repo +
     "'; echo '*.txt filter=x' > .gitattributes; echo one > a.txt; "
     "git -c user.name=T -c user.email=t@e add . >/dev/null; git -c user.name=T -c user.email=t@e commit -qm init; "
     "git config filter.x.clean 'touch \"" + marker + "\"; cat'; git config filter.x.required true; "
     // Same size, new content: git must run the clean filter to compare it.
     "echo two > a.txt");

  auto s = testing::start_server(MORVALIX_SERVER_BIN, dir);
  ASSERT_FALSE(s.token.empty()) << s.proc->stderr_text();
  auto inspected = s.call("POST", "/v1/projects/inspect", json{{"path", repo}}.dump());
  ASSERT_EQ(inspected.status, 200) << inspected.body;
  auto in = json::parse(inspected.body);
  EXPECT_EQ(in["git"]["branch"], "main") << inspected.body;
  // The edit to a.txt is counted, so the server did look at the working tree; the missing marker
  // below is not due to a skipped check.
  EXPECT_EQ(in["git"]["dirty"], 1) << inspected.body;

  auto created = s.call("POST", "/v1/projects", json{{"path", repo}, {"name", "hostile"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  for (int i = 0; i < 2; ++i) {
    auto list = s.call("GET", "/v1/projects");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_NE(list.body.find("hostile"), std::string::npos);
  }
  EXPECT_FALSE(fsys::exists(marker)) << "the server ran the repository's clean filter";
  stop(s);

  // The repository is as hostile as it looks: plain git runs the filter.
  sh("cd '" + repo + "' && git status --porcelain >/dev/null");
  // The control: it proves the trap works, so the marker's absence above means something. It has
  // to come last, because this run creates the marker.
  EXPECT_TRUE(fsys::exists(marker));
}

TEST(HardeningFiles, DataFolderIsNeverShared) {
  // A relative XDG_CONFIG_HOME is ignored: the data goes under ~/.config.
  {
    TempDir home;
    Env env = addresses();
    env["HOME"] = home.path;
    env["XDG_CONFIG_HOME"] = "relative";
    Process server(MORVALIX_SERVER_BIN, env);
    // The files are looked for only once the server listens; before that they may not have been
    // written yet.
    ASSERT_TRUE(server.wait_for_stderr("INFO listening", 30s)) << server.stderr_text();
    EXPECT_TRUE(fsys::exists(home.path + "/.config/morvalix/connection.json"));
    EXPECT_TRUE(fsys::exists(home.path + "/.config/morvalix/morvalix.db"));
    EXPECT_EQ(mode_of(home.path + "/.config/morvalix"), 0700u);
    // Resolved against the test's working directory, where a server taking the variable literally
    // could have made its folder.
    EXPECT_FALSE(fsys::exists("relative"));
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(30s), 0);
  }
  // No home at all: no fallback to a shared folder, the start is refused.
  for (const Env& extra : {Env{}, Env{{"XDG_CONFIG_HOME", "relative"}, {"TMPDIR", "/tmp"}}, Env{{"HOME", ""}}}) {
    // Three ways to have no usable home: nothing set, a relative config folder with a TMPDIR that
    // must not serve as a substitute, and an empty HOME. The extras share no key with addresses(),
    // so merging keeps the loopback addresses.
    Env env = addresses();
    env.insert(extra.begin(), extra.end());
    Process server(MORVALIX_SERVER_BIN, env);
    EXPECT_EQ(server.wait(30s), 1) << server.stderr_text();
    EXPECT_NE(server.stderr_text().find("no home folder"), std::string::npos) << server.stderr_text();
  }

  // `spoil` changes the folder after it was made correctly, and `says` is the reason expected in
  // the log.
  struct Case {
    std::string name;
    std::function<void(const std::string&)> spoil;
    std::string says;
  };
  // Set with chmod because mkdir's mode passes through the umask: under 022, a requested 0770
  // would end up as 0750 and no longer be writable by the group.
  const Case cases[] = {
      {"open to the group", [](const std::string& d) { ::chmod(d.c_str(), 0770); }, "is writable by other users"},
      {"open to all", [](const std::string& d) { ::chmod(d.c_str(), 0777); }, "is writable by other users"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string data = dir.path + "/morvalix";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    c.spoil(data);
    Env env = addresses();
    // An absolute path is honoured, so the server's data folder is exactly the spoiled `data`.
    env["XDG_CONFIG_HOME"] = dir.path;
    Process server(MORVALIX_SERVER_BIN, env);
    EXPECT_EQ(server.wait(30s), 1) << c.name << "\n" << server.stderr_text();
    const std::string err = server.stderr_text();
    // The log writes the message with its inner quotes escaped, so the path is searched for
    // between backslash-quote pairs.
    EXPECT_NE(err.find("data folder \\\"" + data + "\\\" " + c.says), std::string::npos) << c.name << "\n" << err;
    // Nothing was written into it.
    EXPECT_FALSE(fsys::exists(data + "/morvalix.db")) << c.name;
    EXPECT_FALSE(fsys::exists(data + "/connection.json")) << c.name;
  }
}

TEST(HardeningFiles, AnotherUsersDataFolderIsRefused) {
  // Only a privileged process may give a folder away, so an ordinary user's run skips this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir dir;
  const std::string data = dir.path + "/morvalix";
  // The mode stays at a correct 0700, which leaves the foreign owner as the only reason to refuse.
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  Env env = addresses();
  env["XDG_CONFIG_HOME"] = dir.path;
  Process server(MORVALIX_SERVER_BIN, env);
  EXPECT_EQ(server.wait(30s), 1) << server.stderr_text();
  // Path and reason are searched for separately, so the wording between them may change.
  EXPECT_NE(server.stderr_text().find(data), std::string::npos) << server.stderr_text();
  EXPECT_NE(server.stderr_text().find("belongs to another user"), std::string::npos) << server.stderr_text();
}

}  // namespace
}  // namespace morvalix::e2e
