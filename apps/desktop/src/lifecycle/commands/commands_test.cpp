/*
 * Runs the commands on a Runtime whose program folder lies under a temporary root, so no real
 * services are involved. The fixture points the configuration at that root, and the tests set the
 * runtime's shared state or write a connection record there, then check the results and error
 * codes. The quit ends on another thread, so its test waits for the exit with a deadline.
 */
#include "apps/desktop/src/lifecycle/commands/commands.h"
#include "tests/support/env.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace morvalix::desktop::lifecycle::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records exits in atomics, because the exit comes from the thread that stops the services while
// the test reads them. last is stored before exits is raised, so a test that sees the count also
// sees its status; it starts at -1, so a 0 proves a call. defer_quit is not overridden, so quits
// go ahead.
struct CountingApp : App {
  void exit(int status) override {
    last = status;
    ++exits;
  }
  std::atomic<int> exits{0};
  std::atomic<int> last{-1};
};

class LifecycleCommands : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes running at the same time apart. The variables
  // are saved before they are changed, so that TearDown can put them back.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("lifecycle-commands-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    saved_.save({"XDG_CONFIG_HOME", "MORVALIX_CONNECTION_FILE", "MORVALIX_INSTANCE"});
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::unsetenv("MORVALIX_CONNECTION_FILE");
    ::unsetenv("MORVALIX_INSTANCE");
    data_ = root_ / "config" / "morvalix";
    fs::create_directories(data_);
  }
  void TearDown() override {
    saved_.restore();
    fs::remove_all(root_);
  }
  void write_connection(const std::string& text, fs::perms perms) {
    const auto p = data_ / "connection.json";
    std::ofstream(p) << text;
    // Set after writing, because a new file's mode depends on the umask.
    fs::permissions(p, perms);
  }

  fs::path root_;
  fs::path data_;
  morvalix::testing::SavedEnv saved_;
};

TEST_F(LifecycleCommands, StatusNoticeAndUpdateFlags) {
  Runtime rt(root_ / "bin");
  {
    // Writes the status directly, under its mutex, to stand for a crash and an update without
    // running a service.
    auto parts = rt.parts();
    std::lock_guard lock(parts->status_mu);
    parts->status.notice = "crashed";
    parts->status.updated = true;
    parts->status.updated_from = "0.1.25";
  }
  // A quit under way: the restart only clears the notice.
  rt.parts()->stopping->store(true);
  restart_services(rt);
  EXPECT_FALSE(rt.launching());
  auto s = runtime_status(rt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->notice, std::nullopt);
  EXPECT_TRUE(s->updated);

  ASSERT_TRUE(acknowledge_update(rt));
  s = runtime_status(rt);
  EXPECT_FALSE(s->updated);
  // Acknowledging lowers the flag but keeps the version updated from.
  EXPECT_EQ(s->updated_from, "0.1.25");
}

TEST_F(LifecycleCommands, ConfirmQuitExitsOnceAndLeavesAPairItDoesNotOwn) {
  Runtime rt(root_ / "bin");
  auto app = std::make_shared<CountingApp>();
  confirm_quit(app, rt);
  // Finds stopping already true and returns without a second stop.
  confirm_quit(app, rt);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (app->exits.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Waits on after the first exit, so that a wrong second one has time to show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app->exits.load(), 1);
  EXPECT_EQ(app->last.load(), 0);
  EXPECT_TRUE(rt.parts()->stopping->load());
  // A later start does nothing.
  rt.start();
  EXPECT_FALSE(rt.launching());
}

TEST_F(LifecycleCommands, ConnectionInfoAndQuitStatusAnswerCodesNotValues) {
  const std::string token(64, 'a');
  struct Case {
    std::string text;
    fs::perms perms;
    std::string want;  // empty: the record
  };
  // The other cases each change one thing in the first: an address outside loopback, a file that
  // group and others can read, which answers as if no server ran, and a token that is too short.
  const Case cases[] = {
      {R"({"addr":"127.0.0.1:7317","token":")" + token + R"("})", fs::perms::owner_read | fs::perms::owner_write, ""},
      {R"({"addr":"192.168.1.5:7317","token":")" + token + R"("})", fs::perms::owner_read | fs::perms::owner_write,
       "connection_not_loopback"},
      {R"({"addr":"127.0.0.1:7317","token":")" + token + R"("})",
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
       "server_not_running"},
      {R"({"addr":"127.0.0.1:7317","token":"short"})", fs::perms::owner_read | fs::perms::owner_write,
       "connection_invalid"},
  };
  for (const auto& c : cases) {
    write_connection(c.text, c.perms);
    auto got = connection_info();
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->addr, "127.0.0.1:7317");
      EXPECT_EQ(got->token, token);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.want) << c.text;
    }
  }
  fs::remove(data_ / "connection.json");
  auto none = connection_info();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "server_not_running");
  // No server: the request's code, never zero.
  auto q = quit_status();
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "server_not_running");
}

TEST_F(LifecycleCommands, OpenBackupsNeedsAnInstance) {
  ::setenv("MORVALIX_INSTANCE", "nightly", 1);
  auto r = open_backups();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "instance_invalid");
  // The instance name is refused before any folder is made.
  EXPECT_FALSE(fs::exists(data_ / "backups"));
}

}  // namespace
}  // namespace morvalix::desktop::lifecycle::commands
