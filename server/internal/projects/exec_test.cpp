#include "server/internal/projects/exec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "server/internal/projects/test_repo.h"
#include "tests/support/process.h"

// g++ 12 warns about std::stop_source's own constructor (it passes *this).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace morvalix::projects {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

ExecRequest sh(std::string script) {
  return ExecRequest{"sh", {"-c", std::move(script)}, current_environment()};
}

bool process_gone(pid_t pid, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (morvalix::testing::process_ended(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(RunProgram, CapturesOutputAndExitStatus) {
  auto r = run_program({}, 5s, sh("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "exit status 3");
  EXPECT_EQ(r.status.error().code(), 3);

  auto ok = run_program({}, 5s, sh("head -c 300000 /dev/zero"));
  EXPECT_TRUE(ok.status);
  EXPECT_EQ(ok.out.size(), 300000u);
}

TEST(RunProgram, KeepsOutputUpToItsCapAndDrainsTheRest) {
  // 4 MiB through a pipe the server stops keeping at 100 bytes: the program
  // still runs to its end (it never blocks on a full pipe).
  ExecRequest req = sh("head -c 4194304 /dev/zero; printf done >&2");
  req.max_out = 100;
  auto r = run_program({}, 10s, req);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.out.size(), 100u);
  EXPECT_TRUE(r.out_cut);
  EXPECT_EQ(r.err, "done");
  req.max_out = 8u << 20;
  r = run_program({}, 10s, req);
  EXPECT_EQ(r.out.size(), 4u << 20);
  EXPECT_FALSE(r.out_cut);
}

TEST(RunProgram, PassesExactlyTheGivenEnvironment) {
  auto r = run_program({}, 5s, ExecRequest{"/usr/bin/env", {}, {"A=1", "B=two"}});
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.out, "A=1\nB=two\n");
}

TEST(RunProgram, RunsInTheGivenFolder) {
  TempDir dir;
  ExecRequest req = sh("pwd");
  req.dir = dir.path().string();
  auto r = run_program({}, 5s, req);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunProgram, StartFailureIsAnError) {
  auto r = run_program({}, 5s, ExecRequest{"morvalix-no-such-program", {}, current_environment()});
  ASSERT_FALSE(r.status);
  EXPECT_NE(r.status.error().message().find("exec: \"morvalix-no-such-program\""), std::string::npos);
}

TEST(RunProgram, LimitKillsTheWholeProcessGroup) {
  TempDir dir;
  auto pidfile = dir.path() / "pid";
  auto start = std::chrono::steady_clock::now();
  // The shell starts a background sleeper and waits: both must die.
  auto r = run_program({}, 300ms, sh("sleep 30 & echo $! > " + pidfile.string() + "; echo partial; wait"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().is(ErrDeadlineExceeded));
  EXPECT_TRUE(r.out.empty());
  EXPECT_LT(took, 3s);
  pid_t pid = 0;
  std::ifstream(pidfile) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_gone(pid, 2s));
}

TEST(RunProgram, OutputBound) {
  TempDir dir;
  auto pidfile = dir.path() / "pid";
  // One byte past the bound ends the whole group at once, helpers included.
  ExecRequest over = sh("sleep 30 & echo $! > " + pidfile.string() + "; head -c 100001 /dev/zero; wait");
  over.max_out = 100000;
  over.past_max = PastMax::fail;
  auto start = std::chrono::steady_clock::now();
  auto r = run_program({}, 20s, over);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().is(ErrOutputLimit));
  EXPECT_TRUE(r.out.empty());
  pid_t pid = 0;
  std::ifstream(pidfile) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_gone(pid, 2s));

  // Exactly at the bound is a success; standard error is cut, not fatal.
  ExecRequest at = sh("head -c 300000 /dev/zero >&2; head -c 100000 /dev/zero");
  at.max_out = 100000;
  at.past_max = PastMax::fail;
  auto ok = run_program({}, 20s, at);
  ASSERT_TRUE(ok.status) << ok.status.error().message();
  EXPECT_EQ(ok.out.size(), 100000u);
  EXPECT_EQ(ok.err.size(), 100000u);

  // Without a bound nothing is cut.
  auto all = run_program({}, 20s, sh("head -c 3000000 /dev/zero"));
  ASSERT_TRUE(all.status);
  EXPECT_EQ(all.out.size(), 3000000u);
}

TEST(RunProgram, ChildLeadsItsOwnSession) {
  // Session leader without a terminal: nothing it starts can stop on, or
  // prompt through, the server's terminal, and the group kill reaches all.
  auto r = run_program({}, 5s, sh("echo $$ $(ps -o sid= -p $$) $(ps -o pgid= -p $$)"));
  ASSERT_TRUE(r.status) << r.err;
  std::istringstream in(r.out);
  long pid = 0, sid = 0, pgid = 0;
  in >> pid >> sid >> pgid;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(pgid, pid);
}

TEST(RunProgram, ChildReapedElsewhereEndsPromptly) {
  // With SIGCHLD ignored the kernel reaps children itself; the end is still
  // seen at once, and the lost exit status is not reported as success.
  auto old = ::signal(SIGCHLD, SIG_IGN);
  auto start = std::chrono::steady_clock::now();
  auto r = run_program({}, 10s, sh("echo done"));
  ::signal(SIGCHLD, old);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "wait: exit status lost");
}

TEST(RunProgram, StopCancels) {
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = run_program(src.get_token(), 30s, sh("sleep 30"));
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().is(ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  std::stop_source already;
  already.request_stop();
  auto r2 = run_program(already.get_token(), 30s, sh("echo never"));
  ASSERT_FALSE(r2.status);
  EXPECT_TRUE(r2.status.error().is(ErrCanceled));
}

TEST(RunProgram, OutputHeldOpenAfterExitIsGivenUpAfterTheDrain) {
  TempDir dir;
  auto pidfile = dir.path() / "pid";
  auto start = std::chrono::steady_clock::now();
  auto r = run_program({}, 20s, sh("sleep 5 & echo $! > " + pidfile.string() + "; echo hi"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kOutputDrain);
  EXPECT_LT(took, 4s);
  ASSERT_FALSE(r.status);
  EXPECT_NE(r.status.error().message().find("output still open"), std::string::npos);
  pid_t pid = 0;
  std::ifstream(pidfile) >> pid;
  if (pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace morvalix::projects
