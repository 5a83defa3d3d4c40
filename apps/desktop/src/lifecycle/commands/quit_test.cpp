#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/src/connection/connection.h"
#include "apps/desktop/src/lifecycle/commands/commands.h"
#include "apps/desktop/src/lifecycle/health/health.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/standin.h"
#include "tests/support/env.h"

namespace morvalix::desktop::lifecycle::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct CountingApp : App {
  void exit(int status) override {
    last = status;
    ++exits;
  }
  std::atomic<int> exits{0};
  std::atomic<int> last{-1};
};

// The quit of a desktop whose pair has a chat run in flight: the real
// server and runner, started as the desktop starts them, and a stand-in
// `claude` on the login shell's PATH that forks a child ignoring SIGINT and
// SIGTERM; the stand-in itself ignores them too while the file
// "leader-ignores" exists, and otherwise ends at the runner's SIGINT, leaving
// its child behind in its group.
class Quit : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("desktop-quit-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* d : {"bin", "home", "tools", "standin"}) fs::create_directories(root_ / d);
    fs::create_symlink(MORVALIX_SERVER_BIN, root_ / "bin" / "morvalix-server");
    fs::create_symlink(MORVALIX_RUNNER_BIN, root_ / "bin" / "morvalix-runner");
    const auto claude = root_ / "tools" / "claude";
    // Only a run carries an MCP token; the probes go straight through.
    std::ofstream(claude) << "#!/bin/sh\n"
                          << "if [ -n \"${MORVALIX_MCP_TOKEN:-}\" ]; then\n"
                          << "  (trap '' INT TERM; exec sleep 300) >/dev/null 2>&1 < /dev/null &\n"
                          << "  [ -f \"$MORVALIX_STANDIN_DIR/leader-ignores\" ] && trap '' INT TERM\n"
                          << "  echo $! >> \"$MORVALIX_STANDIN_DIR/forked\"\n"
                          << "fi\n"
                          << "exec " << MORVALIX_STANDIN_PATH << "/claude \"$@\"\n";
    fs::permissions(claude, fs::perms::owner_all);
    // Where a user's own tools come from: the login shell's start-up file.
    std::ofstream(root_ / "home" / ".profile") << "export PATH=" << (root_ / "tools").string() << ":$PATH\n";
    saved_.save({"HOME", "XDG_CONFIG_HOME", "SHELL", "MORVALIX_CONNECTION_FILE", "MORVALIX_INSTANCE",
                             "MORVALIX_STANDIN_DIR"});
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("MORVALIX_STANDIN_DIR", (root_ / "standin").c_str(), 1);
    ::unsetenv("MORVALIX_CONNECTION_FILE");
    ::unsetenv("MORVALIX_INSTANCE");
  }
  void TearDown() override {
    // Whatever a failed check left behind.
    for (const auto& line : lines(root_ / "standin" / "forked")) ::kill(std::stoi(line), SIGKILL);
    saved_.restore();
    fs::remove_all(root_);
  }
  static std::vector<std::string> lines(const fs::path& p) {
    std::vector<std::string> out;
    std::stringstream s(testing::read_file(p));
    for (std::string l; std::getline(s, l);) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
  testing::Response call(const std::string& method, const std::string& target, const std::string& body) {
    auto c = connection::read();
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return {};
    return testing::request(c->addr, method, target,
                            {{"Authorization", "Bearer " + c->token}, {"Content-Type", "application/json"}}, body);
  }

  fs::path root_;
  morvalix::testing::SavedEnv saved_;

  void quit_with_a_run_in_flight();
};

void Quit::quit_with_a_run_in_flight() {
  Runtime rt(root_ / "bin");
  rt.start();
  ASSERT_TRUE(testing::eventually([&] { return !rt.launching() && rt.status().phase != "starting"; }, 120s));
  ASSERT_EQ(rt.status().phase, "ready") << rt.status().error.value_or("");
  std::optional<health::Health> h;
  ASSERT_TRUE(testing::eventually([&] {
    auto got = health::health();
    if (got && got->runner) h = *got;
    return h.has_value();
  }, 60s));
  // Just after the runner links, the server can still be busy with what the
  // link itself set off; the baseline is the count once that has settled.
  std::string last;
  EXPECT_TRUE(testing::eventually([&] {
    auto idle = quit_status();
    last = idle ? std::to_string(*idle) : idle.error().message();
    return idle && *idle == 0;
  }, 30s)) << "quit status: " << last;

  // The runner finds the stand-in when it detects its providers; a run
  // started before that is refused, so the start is tried until it is taken.
  auto thread = call("PUT", "/v1/threads/t1", R"({"project_id":"drafts","provider":"claude","title":"quit"})");
  ASSERT_EQ(thread.status / 100, 2) << thread.body;
  ASSERT_TRUE(testing::eventually([&] {
    auto r = call("POST", "/v1/runs",
                  R"({"client_request_id":"q-1","thread_id":"t1","provider":"claude","text":"hello"})");
    return r.status == 202 && fs::exists(root_ / "standin" / "role-runs" / "1" / "pid");
  }, 60s));
  const pid_t tool = std::stoi(testing::read_file(root_ / "standin" / "role-runs" / "1" / "pid"));
  ASSERT_TRUE(testing::eventually([&] { return !lines(root_ / "standin" / "forked").empty(); }, 10s));
  const auto forked = lines(root_ / "standin" / "forked");
  EXPECT_FALSE(testing::process_ended(tool));

  auto busy = quit_status();
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_EQ(*busy, 1u);

  const auto server = static_cast<pid_t>(h->server.pid);
  const auto runner = static_cast<pid_t>(h->runner->pid);
  auto app = std::make_shared<CountingApp>();
  confirm_quit(app, rt);
  // The runner is gone while the server still runs: the server is told to
  // stop only after the runner ended.
  bool runner_first = false;
  ASSERT_TRUE(testing::eventually([&] {
    if (testing::process_ended(runner) && !testing::process_ended(server)) runner_first = true;
    return app->exits.load() > 0;
  }, 40s));
  EXPECT_TRUE(runner_first);
  EXPECT_EQ(app->last.load(), 0);
  EXPECT_TRUE(testing::process_ended(server));
  EXPECT_TRUE(testing::process_ended(runner));
  EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(tool); }, 5s));
  for (const auto& pid : forked) {
    EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(std::stoi(pid)); }, 5s)) << "forked child " << pid;
  }
  confirm_quit(app, rt);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(app->exits.load(), 1);
}

TEST_F(Quit, AToolIgnoringTheStopAndItsChildAreGone) {
  std::ofstream(root_ / "standin" / "leader-ignores");
  quit_with_a_run_in_flight();
}

TEST_F(Quit, AChildLeftInTheGroupOfAToolThatEndedIsGone) { quit_with_a_run_in_flight(); }

}  // namespace
}  // namespace morvalix::desktop::lifecycle::commands
