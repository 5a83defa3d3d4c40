/*
 * Exercises spawning and both ways of stopping against real /bin/sh and /bin/sleep processes.
 * Where a script sets a trap or starts a helper, the test first reads a line the script prints
 * afterwards, so the signal cannot arrive too early. Elapsed time then tells an early return from
 * a full grace period, and the wait status tells a kill from a normal exit.
 */
#include "apps/desktop/src/lifecycle/process/child.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/standin.h"

namespace morvalix::desktop::lifecycle::process {
namespace {

using namespace std::chrono_literals;

// Reads byte by byte so that nothing past the line end is taken from the pipe; the end of the
// output also ends the line.
std::string read_line(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s.push_back(c);
  return s;
}

TEST(Child, LeadsItsOwnGroupWithExactlyTheGivenEnvironment) {
  // The shell prints its pid, its group id and two variables. Equal first numbers prove it leads
  // its group, and "unset" proves HOME did not leak in from the test's environment.
  auto c = Child::spawn("/bin/sh", {"sh", "-c", "echo $$ $(ps -o pgid= -p $$) \"$ONLY\" \"${HOME-unset}\""},
                        {{"ONLY", "x y"}, {"PATH", "/usr/bin:/bin"}}, Stream::pipe, Stream::discard);
  ASSERT_TRUE(c) << c.error().message();
  const std::string line = read_line(c->peek_out());
  const std::string pid = std::to_string(c->pid());
  EXPECT_EQ(line, pid + " " + pid + " x y unset");
  c->wait();
  ASSERT_TRUE(c->status());
  EXPECT_TRUE(WIFEXITED(*c->status()));
}

TEST(Child, MissingProgramFailsToStart) {
  auto c = Child::spawn("/nonexistent/prog", {"prog"}, {}, Stream::discard, Stream::discard);
  EXPECT_FALSE(c);
}

// A service that ignores SIGTERM and has started a helper of its own: the
// whole group is killed once the grace period is over, not earlier.
TEST(Child, StopKillsATermIgnoringGroupAfterTheGrace) {
  // An ignored signal stays ignored across fork and exec, so the sleep started after the trap
  // survives SIGTERM too and only SIGKILL ends it.
  auto c = Child::spawn("/bin/sh", {"sh", "-c", "trap '' TERM; sleep 60 & echo $!; wait"}, {{"PATH", "/usr/bin:/bin"}},
                        Stream::pipe, Stream::discard);
  ASSERT_TRUE(c) << c.error().message();
  const pid_t helper = std::stoi(read_line(c->peek_out()));
  const pid_t leader = c->pid();
  const auto start = std::chrono::steady_clock::now();
  stop(*c, kStopGrace);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kStopGrace);
  EXPECT_LT(took, kStopGrace + 2s);
  // The kill is sent before stop returns, but a loaded machine can take a
  // while to run the dying processes to their end.
  EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(leader); }, 5s));
  EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(helper); }, 5s));
  ASSERT_TRUE(c->status());
  EXPECT_TRUE(WIFSIGNALED(*c->status()));
}

TEST(Child, StopReturnsAsSoonAsTheChildEnds) {
  auto c = Child::spawn("/bin/sleep", {"sleep", "60"}, {}, Stream::discard, Stream::discard);
  ASSERT_TRUE(c);
  const auto start = std::chrono::steady_clock::now();
  stop(*c, kStopGrace);
  // The grace is 8 s, so ending within 2 s shows that stop() noticed the exit while polling.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The child was reaped inside stop(), so this answer comes from the stored status.
  auto done = c->exited();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
}

TEST(Child, StopGracefullyNeverKills) {
  auto c = Child::spawn("/bin/sh", {"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"},
                        {{"PATH", "/usr/bin:/bin"}}, Stream::pipe, Stream::discard);
  ASSERT_TRUE(c);
  ASSERT_EQ(read_line(c->peek_out()), "ready");
  auto r = stop_gracefully(*c, 300ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrUpdateStopTimeout));
  auto done = c->exited();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  // With no grace the deadline has already passed, the polling loop is skipped and SIGKILL follows
  // SIGTERM directly.
  stop(*c, 0ms);
  EXPECT_TRUE(c->status());

  auto quick = Child::spawn("/bin/sleep", {"sleep", "60"}, {}, Stream::discard, Stream::discard);
  ASSERT_TRUE(quick);
  EXPECT_TRUE(stop_gracefully(*quick, 5s));
  // Already ended: success again without a signal.
  EXPECT_TRUE(stop_gracefully(*quick, 5s));
}

}  // namespace
}  // namespace morvalix::desktop::lifecycle::process
