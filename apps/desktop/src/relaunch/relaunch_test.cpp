/*
 * Runs after_exit against real processes. A sleep plays the old desktop, and a small shell script
 * plays the new one and records its pid, session and arguments. The spawned shell is a child of
 * the test process, so both tests can wait for it and read its exit status.
 */
#include "apps/desktop/src/relaunch/relaunch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/standin.h"

extern char** environ;

namespace morvalix::desktop::relaunch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t spawn_sleep() {
  char sh[] = "sleep";
  char secs[] = "30";
  char* argv[] = {sh, secs, nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  return pid;
}

// The new program starts only after the old process is gone, with every
// argument whole: paths with quotes and spaces are parameters, not script.
TEST(Relaunch, TheProgramStartsOnceThePidEndedWithItsArgumentsWhole) {
  testing::TempDir root;
  const fs::path dir = fs::path(root.path) / "it's a \"dir\"";
  fs::create_directories(dir);
  const fs::path program = dir / "morvalix desktop";
  {
    std::ofstream out(program);
    out << "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$(ps -o sid= -p $$ | tr -d ' ')\" \"$@\" > \"${0%/*}/out.tmp\"\n"
           "mv \"${0%/*}/out.tmp\" \"${0%/*}/out\"\n";
  }
  fs::permissions(program, fs::perms::owner_all);
  const pid_t old = spawn_sleep();
  ASSERT_GT(old, 0);
  // The empty last argument must arrive as an empty line, and $(touch x) must stay text: a shell
  // that ran it would leave a file x behind.
  const std::vector<std::string> args{"--background", "a 'b' \"c\" $(touch x) ; d", ""};
  auto shell = after_exit(old, program, args);
  ASSERT_TRUE(shell) << shell.error().message();

  // The shell looks every 0.2 seconds, so this spans several of its checks.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(fs::exists(dir / "out")) << "started while the old process ran";
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  int status = 0;
  // A killed child remains a zombie, on which kill -0 still succeeds, until it is reaped here;
  // only then does the shell go on.
  ASSERT_EQ(::waitpid(old, &status, 0), old);

  ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir / "out"); }, 10s));
  std::istringstream lines(read(dir / "out"));
  std::string pid, sid, line;
  std::getline(lines, pid);
  std::getline(lines, sid);
  // The program replaced the waiting shell, which led a session of its own.
  EXPECT_EQ(pid, std::to_string(*shell));
  EXPECT_EQ(sid, std::to_string(*shell));
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  EXPECT_EQ(got, args);
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
  EXPECT_EQ(::waitpid(*shell, &status, 0), *shell);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Relaunch, AMissingProgramFailsInTheShellNotHere) {
  testing::TempDir root;
  // No Linux pid is this high, so the first kill -0 fails and the exec follows at once.
  auto shell = after_exit(999999999, fs::path(root.path) / "absent", {});
  ASSERT_TRUE(shell) << shell.error().message();
  int status = 0;
  ASSERT_EQ(::waitpid(*shell, &status, 0), *shell);
  EXPECT_TRUE(WIFEXITED(status));
  // The shell's own status for a command it cannot find.
  EXPECT_EQ(WEXITSTATUS(status), 127);
}

}  // namespace
}  // namespace morvalix::desktop::relaunch
