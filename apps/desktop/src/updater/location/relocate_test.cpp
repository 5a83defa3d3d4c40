// The move as the desktop runs it: the commands' rows over an updater whose
// install folder is a temporary one (its services links to the built
// programs), the application data folder the test's, the install folder
// made read-only by a bind in the test thread's own mount namespace (the
// copy tool, started from that thread, sees it too). The App records the
// relaunch and the exit instead of ending the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "apps/desktop/src/background/login/login.h"
#include "apps/desktop/src/commands/updater.h"
#include "apps/desktop/src/updater/install.h"
#include "apps/desktop/src/updater/location/location.h"
#include "apps/desktop/src/updater/location/test_support.h"
#include "apps/desktop/src/updater/package/test_keys.h"
#include "apps/desktop/src/updater/test_app.h"
#include "apps/desktop/src/updater/test_support.h"
#include "common/runtime/instance.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/standin.h"

namespace morvalix::desktop::updater::location {
namespace {

namespace fsys = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::ReadOnlyBind;
using updater::test::EnvGuard;
using updater::test::RecordingApp;

std::string own_version() { return model::Snapshot::running_version(); }

// One desktop: its install folder, the services' runtime over it, an
// updater armed or not, and the two rows.
class Desktop {
 public:
  explicit Desktop(bool armed) {
    for (const char* d : {"/home", "/config", "/data", "/standin"}) fsys::create_directories(tmp_.path + d);
    fsys::create_directories(install_);
    fsys::create_symlink(MORVALIX_SERVER_BIN, install_ / "morvalix-server");
    fsys::create_symlink(MORVALIX_RUNNER_BIN, install_ / "morvalix-runner");
    testing::write_file((install_ / "morvalix-desktop").string(), "#!/bin/sh\n");
    ::chmod((install_ / "morvalix-desktop").c_str(), 0755);
    testing::write_file((install_ / "app.json").string(), R"({"version":")" + own_version() + R"("})");
    fsys::create_directories(install_ / "resources");
    testing::write_file((install_ / "resources" / "index.html").string(), "<!doctype html>");

    Settings s;
    s.identifier = runtime::Instance::resolve("stable", {})->identifier;
    s.production_identifier = armed ? s.identifier : s.identifier + ".other";
    // A feed that answers nothing: the set-up's check fails, which the move
    // does not care about.
    s.feed = json::parse(R"({"baseUrl":"https://127.0.0.1:)" + std::to_string(testing::free_loopback_port()) +
                         R"(/api"})");
    s.pubkey = keys_.pubkey();
    s.install_dir = install_;
    s.arguments = {"--background"};
    identifier_ = s.identifier;
    u_ = std::make_shared<Updater>(s);
    app_->updater = u_;
    table_ = std::make_unique<commands::Table>(commands::location_rows(u_, app_, rt_));
    EXPECT_TRUE(u_->setup());
    EXPECT_EQ(u_->lock()->snapshot.enabled, armed);
  }

  ~Desktop() {
    u_->threads().request_stop();
    u_->threads().join();
    rt_.stop();
  }

  std::pair<bool, std::string> call(const std::string& name) {
    std::optional<std::pair<bool, std::string>> out;
    EXPECT_TRUE(table_->dispatch(name, json::object(),
                                 commands::Resolver([&](bool ok, std::string encoded) { out = {ok, encoded}; }), {}));
    return out.value_or(std::pair{false, std::string("no answer")});
  }

  fsys::path target() const { return root_ / "data" / identifier_ / "app"; }
  std::string log() const {
    const auto file = runtime::Instance::resolve("stable", root_ / "config")->data_dir / "logs" / "updater.log";
    return fsys::exists(file) ? testing::read_file(file.string()) : std::string();
  }
  std::vector<std::vector<std::string>> relaunches() {
    std::lock_guard lock(app_->mu);
    return app_->relaunches;
  }
  // The relaunch of the moved program, and the quit's end with 0.
  void expect_moved_and_quit() {
    EXPECT_EQ(relaunches(),
              (std::vector<std::vector<std::string>>{{(target() / "morvalix-desktop").string(), "--background"}}));
    ASSERT_TRUE(testing::eventually([&] { return !app_->exits_now().empty(); }, 60s));
    EXPECT_EQ(app_->exits_now(), std::vector<int>{0});
  }

  testing::TempDir tmp_;
  fsys::path root_ = tmp_.path;
  EnvGuard home_{"HOME", root_.string() + "/home"};
  EnvGuard config_{"XDG_CONFIG_HOME", root_.string() + "/config"};
  EnvGuard data_{"XDG_DATA_HOME", root_.string() + "/data"};
  EnvGuard shell_{"SHELL", "/bin/sh"};
  EnvGuard connection_{"MORVALIX_CONNECTION_FILE", std::nullopt};
  EnvGuard instance_{"MORVALIX_INSTANCE", "stable"};
  EnvGuard standin_{"MORVALIX_STANDIN_DIR", root_.string() + "/standin"};
  updater::test::Keys keys_;
  fsys::path install_ = root_ / "opt" / "morvalix";
  lifecycle::Runtime rt_{install_};
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::string identifier_;
  std::shared_ptr<Updater> u_;
  std::unique_ptr<commands::Table> table_;
};

pid_t child_pid(lifecycle::Runtime& rt, bool runner) {
  auto parts = rt.parts();
  std::lock_guard lock(parts->slot_mu);
  if (!parts->slot) return -1;
  const auto& child = runner ? parts->slot->backend.runner_child : parts->slot->backend.server_child;
  return child ? child->pid() : -1;
}

TEST(Relocate, ArmedOnAReadOnlyFolderItMovesChecksRelaunchesAndQuitsRunnerFirst) {
  Desktop d(true);
  d.rt_.start();
  d.rt_.watch();
  ASSERT_TRUE(testing::eventually([&] { return d.rt_.status().phase == "ready" && !d.rt_.launching(); }, 120s))
      << d.rt_.status().error.value_or("");
  const pid_t runner = child_pid(d.rt_, true);
  const pid_t server = child_pid(d.rt_, false);
  ASSERT_GT(runner, 0);
  ASSERT_GT(server, 0);
  const auto old_program = d.install_ / "morvalix-desktop";
  ASSERT_TRUE(background::login::set_login_item(d.identifier_, true, old_program));

  ReadOnlyBind bind(d.install_);
  if (!bind.error().empty()) GTEST_SKIP() << bind.error();
  EXPECT_EQ(d.call("relocate_status"), std::pair(true, std::string("true")));
  EXPECT_EQ(d.call("relocate_app"), std::pair(true, std::string("null")));

  EXPECT_TRUE(check_copy(d.install_, d.target())) << check_copy(d.install_, d.target()).error().message();
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(partial(d.target()))));
  bool runner_first = false;
  ASSERT_TRUE(testing::eventually(
      [&] {
        if (testing::process_ended(runner) && !testing::process_ended(server)) runner_first = true;
        return !d.app_->exits_now().empty();
      },
      60s));
  EXPECT_TRUE(runner_first);
  EXPECT_TRUE(testing::process_ended(server));
  d.expect_moved_and_quit();
  // The next login starts the moved copy.
  auto entry = background::login::agent_path(d.identifier_);
  ASSERT_TRUE(entry);
  EXPECT_EQ(testing::read_file(entry->string()), background::login::entry((d.target() / "morvalix-desktop").string()));
  EXPECT_EQ(d.log(), "");
  // The old folder stays where it was.
  EXPECT_TRUE(fsys::exists(old_program));
}

TEST(Relocate, AnEqualOrNewerCopyThereIsStartedWithoutACopy) {
  for (const std::string& version : {own_version(), std::string("99.0.0"), own_version() + "+build.7"}) {
    Desktop d(true);
    fsys::create_directories(d.target());
    testing::write_file((d.target() / "app.json").string(), R"({"version":")" + version + R"("})");
    testing::write_file((d.target() / "marker").string(), version);
    ReadOnlyBind bind(d.install_);
    if (!bind.error().empty()) GTEST_SKIP() << bind.error();
    EXPECT_EQ(d.call("relocate_app"), std::pair(true, std::string("null"))) << version;
    EXPECT_EQ(testing::read_file((d.target() / "marker").string()), version);
    EXPECT_FALSE(fsys::exists(d.target() / "morvalix-desktop")) << version;
    d.expect_moved_and_quit();
    // No login item was on, and none is made.
    EXPECT_FALSE(*background::login::login_item(d.identifier_));
  }
}

// A pre-release of the own version is older: replaced, once the new copy
// passed its check; a leftover partial copy goes first.
TEST(Relocate, AnOlderCopyAndALeftoverPartialAreReplaced) {
  Desktop d(true);
  fsys::create_directories(d.target() / "sub");
  testing::write_file((d.target() / "app.json").string(), R"({"version":")" + own_version() + R"(-beta.1"})");
  testing::write_file((d.target() / "marker").string(), "old");
  // A link out of the old copy: removing the copy must not follow it.
  const auto outside = d.root_ / "outside";
  fsys::create_directories(outside);
  testing::write_file((outside / "keep").string(), "keep");
  fsys::create_directory_symlink(outside, d.target() / "sub" / "out");
  fsys::create_directories(partial(d.target()) / "half");
  testing::write_file((partial(d.target()) / "half" / "junk").string(), "junk");

  ReadOnlyBind bind(d.install_);
  if (!bind.error().empty()) GTEST_SKIP() << bind.error();
  EXPECT_EQ(d.call("relocate_app"), std::pair(true, std::string("null")));
  EXPECT_TRUE(check_copy(d.install_, d.target())) << check_copy(d.install_, d.target()).error().message();
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(partial(d.target()))));
  EXPECT_EQ(version_at(d.target()), semver::parse(own_version()).value());
  EXPECT_EQ(testing::read_file((outside / "keep").string()), "keep");
  d.expect_moved_and_quit();
}

// A copy that fails its check (the copy tool takes a pipe along, the check
// takes nothing but files, folders and links) stays partial, and the older
// copy it was to replace is untouched.
TEST(Relocate, ACopyThatFailsItsCheckLeavesTheOlderCopyInPlace) {
  Desktop d(true);
  ASSERT_EQ(::mkfifo((d.install_ / "resources" / "pipe").c_str(), 0644), 0) << std::strerror(errno);
  fsys::create_directories(d.target());
  testing::write_file((d.target() / "app.json").string(), R"({"version":"0.0.1-old"})");
  ReadOnlyBind bind(d.install_);
  if (!bind.error().empty()) GTEST_SKIP() << bind.error();
  EXPECT_EQ(d.call("relocate_app"), std::pair(false, std::string("relocate_failed")));
  const auto log = d.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(" relocate: the copy: \"resources/pipe\" is not a file, folder or link\n"), std::string::npos)
      << log;
  EXPECT_EQ(testing::read_file((d.target() / "app.json").string()), R"({"version":"0.0.1-old"})");
  EXPECT_TRUE(fsys::exists(partial(d.target()) / "morvalix-desktop"));
  EXPECT_TRUE(d.relaunches().empty());
  EXPECT_TRUE(d.app_->exits_now().empty());
}

TEST(Relocate, AReadOnlyDataFolderFailsWithOneLogLineOfTheCopysMessage) {
  Desktop d(true);
  fsys::create_directories(d.target().parent_path());
  fsys::create_directories(d.target());
  testing::write_file((d.target() / "app.json").string(), R"({"version":"0.0.1-old"})");
  ReadOnlyBind bind(d.install_);
  if (!bind.error().empty()) GTEST_SKIP() << bind.error();
  ReadOnlyBind data(d.root_ / "data");
  if (!data.error().empty()) GTEST_SKIP() << data.error();
  EXPECT_EQ(d.call("relocate_app"), std::pair(false, std::string("relocate_failed")));
  const auto log = d.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(" relocate: cp: "), std::string::npos) << log;
  EXPECT_NE(log.find(std::strerror(EROFS)), std::string::npos) << log;
  // The older copy stays, nothing starts and nothing quits.
  EXPECT_EQ(testing::read_file((d.target() / "app.json").string()), R"({"version":"0.0.1-old"})");
  EXPECT_TRUE(d.relaunches().empty());
  EXPECT_TRUE(d.app_->exits_now().empty());
  EXPECT_FALSE(d.rt_.parts()->stopping->load());
}

TEST(Relocate, AWritableFolderNeedsNoMove) {
  Desktop d(true);
  EXPECT_EQ(d.call("relocate_status"), std::pair(true, std::string("false")));
  EXPECT_EQ(d.call("relocate_app"), std::pair(false, std::string("relocate_not_needed")));
  EXPECT_FALSE(fsys::exists(d.target().parent_path()));
  EXPECT_TRUE(d.relaunches().empty());
  EXPECT_EQ(d.log(), "");
}

TEST(Relocate, UnarmedTheStatusIsFalseButTheMoveIsDoneWhenAsked) {
  Desktop d(false);
  ReadOnlyBind bind(d.install_);
  if (!bind.error().empty()) GTEST_SKIP() << bind.error();
  EXPECT_EQ(d.call("relocate_status"), std::pair(true, std::string("false")));
  EXPECT_EQ(d.call("relocate_app"), std::pair(true, std::string("null")));
  EXPECT_TRUE(check_copy(d.install_, d.target())) << check_copy(d.install_, d.target()).error().message();
  d.expect_moved_and_quit();
}

}  // namespace
}  // namespace morvalix::desktop::updater::location
