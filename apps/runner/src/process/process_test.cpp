/*
 * Runs real children through start() and checks what the queue delivers, how the child ends and
 * what remains of its group. The usual path is a script wrapped by sh(), started inside run_io,
 * read to its end by drain(), and taken apart by all() and exit_status(). When start() gives no
 * process, the coroutine records the failure and returns before it touches the handle. The group
 * tests also use kill, fork and /proc directly, because the handle cannot show what a grandchild
 * does.
 */
#include "apps/runner/src/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/process/shared.h"
#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/sleep.h"

namespace morvalix::runner::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The error goes into ec rather than an exception, so the loser of a deliver() race can be
// cancelled quietly.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT_EQ(a, b)     \
  do {                         \
    EXPECT_EQ(a, b);           \
    if (!((a) == (b))) co_return; \
  } while (0)

// The last value leaves standard input on the null device; stderr_pipe is not given and keeps its
// default of true.
ProcessSpec sh(std::string script) { return ProcessSpec{"sh", {"-c", std::move(script)}, "/tmp", {}, false}; }

// Everything the child printed, up to and including Exited.
asio::awaitable<std::vector<Output>> drain(Process& p) {
  std::vector<Output> out;
  while (auto o = co_await p.next()) out.push_back(std::move(*o));
  co_return out;
}

// Gives a status only when the last item is Exited and the child ended by itself. A child killed
// by a signal, or one whose wait failed, gives none, so a comparison with 0 fails for it too.
std::optional<int> exit_status(const std::vector<Output>& out) {
  if (out.empty()) return std::nullopt;
  auto* e = std::get_if<Exited>(&out.back());
  if (!e || !e->status || !WIFEXITED(*e->status)) return std::nullopt;
  return WEXITSTATUS(*e->status);
}

// Keeps the queue's order within one kind, but loses how the kinds were mixed; tests that care
// about position index the full list instead.
template <class T>
std::vector<T> all(const std::vector<Output>& out) {
  std::vector<T> v;
  for (const auto& o : out) {
    if (auto* x = std::get_if<T>(&o)) v.push_back(*x);
  }
  return v;
}

TEST(Process, NotFound) {
  testing::run_io([&]() -> asio::awaitable<void> {
    ProcessSpec missing{"/nonexistent/agent-tool", {}, "/tmp", {}, false};
    auto r = co_await start(missing, true);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind, SpawnError::Kind::not_found);
      EXPECT_EQ(r.error().program, "/nonexistent/agent-tool");
    }
    // The shell itself exists here, yet a working directory that does not is reported as the same
    // kind of error.
    ProcessSpec bad_cwd = sh("true");
    bad_cwd.cwd = "/nonexistent/dir";
    auto c = co_await start(bad_cwd, true);
    EXPECT_TRUE(!c && c.error().kind == SpawnError::Kind::not_found);
  }());
}

TEST(Process, StdoutFramesLimitAndLastLine) {
  testing::run_io([&]() -> asio::awaitable<void> {
    // A line of exactly 32 MiB is parsed; one byte more is only counted; the
    // next line and an unterminated last line still arrive.
    auto p = co_await start(sh("head -c 33554432 /dev/zero | tr '\\0' 'x'; echo; "
                               "head -c 33554433 /dev/zero | tr '\\0' 'x'; echo; "
                               "echo '  '; echo '{\"n\":1}'; printf '{\"last\":true}'"),
                            true);
    EXPECT_TRUE(p.has_value());
    if (!p) co_return;
    auto out = co_await drain(*p);
    EXPECT_EQ(exit_status(out), 0);
    // Five items from five lines: Invalid, TooLarge, two Json and Exited. The line of blanks
    // yields nothing.
    CO_ASSERT_EQ(out.size(), 5u);
    // A json message shows that the line of 33554432 bytes got as far as the parser; it fails only
    // because a run of x is not JSON.
    auto* first = std::get_if<framing::Invalid>(&out[0]);
    EXPECT_TRUE(first && first->message.starts_with("json: "));
    auto* big = std::get_if<framing::TooLarge>(&out[1]);
    EXPECT_TRUE(big && big->bytes == 33554433u);
    auto json = all<framing::Json>(out);
    CO_ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0].value["n"], 1);
    EXPECT_EQ(json[1].value["last"], true);
  }());
}

TEST(Process, StderrCutAtCharacterBoundary) {
  testing::run_io([&]() -> asio::awaitable<void> {
    auto p = co_await start(sh("head -c 5000 /dev/zero | tr '\\0' 'a' >&2; echo >&2; "
                               "i=0; while [ $i -lt 2000 ]; do printf '\\342\\202\\254' >&2; i=$((i+1)); done; echo >&2; "
                               "printf 'crlf\\r\\n' >&2; printf 'tail' >&2"),
                            true);
    EXPECT_TRUE(p.has_value());
    if (!p) co_return;
    auto out = co_await drain(*p);
    auto lines = all<Stderr>(out);
    CO_ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, std::string(4096, 'a'));
    // 2000 characters of three bytes make 6000, over the limit of 4096. 1365 of them take 4095
    // bytes, and the one byte left over cannot hold another.
    EXPECT_EQ(lines[1].text.size(), 4095u);  // 1365 three-byte characters
    EXPECT_EQ(lines[1].text.substr(0, 3), "\xe2\x82\xac");
    // The carriage return before the newline is removed with it.
    EXPECT_EQ(lines[2].text, "crlf");
    EXPECT_EQ(lines[3].text, "tail");
  }());
}

// Standard error on the null device: nothing of it arrives, and a child
// that writes much there never blocks on a pipe nobody reads.
TEST(Process, StderrToTheNullDevice) {
  testing::run_io([&]() -> asio::awaitable<void> {
    // A million bytes is far more than a pipe holds by default, so with an unread pipe the child
    // would hang before it reached the echo.
    ProcessSpec spec = sh("head -c 1000000 /dev/zero >&2; echo '{\"n\":1}'");
    spec.stderr_pipe = false;
    auto p = co_await start(spec, true);
    EXPECT_TRUE(p.has_value());
    if (!p) co_return;
    auto out = co_await drain(*p);
    EXPECT_EQ(exit_status(out), 0);
    EXPECT_TRUE(all<Stderr>(out).empty());
    CO_ASSERT_EQ(all<framing::Json>(out).size(), 1u);
  }());
}

TEST(Process, NonUtf8StderrKeepsDraining) {
  testing::run_io([&]() -> asio::awaitable<void> {
    // The bad line comes first; then far more than a pipe holds, which would
    // block the child for ever if the reader had stopped.
    auto p = co_await start(sh("printf 'bad \\377\\376 bytes\\n' >&2; "
                               "i=0; while [ $i -lt 3000 ]; do echo \"line $i with some padding text\" >&2; i=$((i+1)); done; "
                               "echo '{\"done\":true}'"),
                            true);
    EXPECT_TRUE(p.has_value());
    if (!p) co_return;
    auto out = co_await drain(*p);
    auto lines = all<Stderr>(out);
    // One bad line and the 3000 numbered 0 to 2999, which is why the last index below is 3000.
    CO_ASSERT_EQ(lines.size(), 3001u);
    // Each of the two bad bytes becomes a replacement character of its own, and the text around
    // them is kept.
    EXPECT_EQ(lines[0].text, "bad \xef\xbf\xbd\xef\xbf\xbd bytes");
    EXPECT_EQ(lines[3000].text, "line 2999 with some padding text");
    EXPECT_EQ(all<framing::Json>(out).size(), 1u);
    EXPECT_EQ(exit_status(out), 0);
  }());
}

TEST(Process, StdinEnvAndCwd) {
  testing::run_io([&]() -> asio::awaitable<void> {
    // The child reports its input line, variable and directory in one JSON object, so a single
    // frame proves all three.
    ProcessSpec spec = sh("read x; echo \"{\\\"x\\\":\\\"$x\\\",\\\"e\\\":\\\"$RUNNER_T\\\",\\\"d\\\":\\\"$(pwd)\\\"}\"");
    spec.stdin_pipe = true;
    // The same name twice: the later entry must win, as the check for "two" shows.
    spec.env = {{"RUNNER_T", "one"}, {"RUNNER_T", "two"}};
    spec.cwd = "/";
    auto p = co_await start(spec, true);
    EXPECT_TRUE(p.has_value());
    if (!p) co_return;
    EXPECT_TRUE(p->stdin_pipe != nullptr);
    // The newline is what completes the shell's read; the pipe itself stays open while the output
    // is drained.
    EXPECT_TRUE(co_await p->stdin_pipe->write_all("hello\n"));
    auto out = co_await drain(*p);
    auto json = all<framing::Json>(out);
    CO_ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0].value["x"], "hello");
    EXPECT_EQ(json[0].value["e"], "two");
    EXPECT_EQ(json[0].value["d"], "/");
  }());
}

// The runner's sockets (its link to the server above all) are not
// close-on-exec; a child must get none of them.
TEST(Process, ChildInheritsOnlyItsStandardStreams) {
  // Made without SOCK_CLOEXEC, so a plain fork and exec would pass it on to the child.
  const int leaked = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // A number below 3 would name one of the child's own standard streams, and the check in the
  // script would then prove nothing.
  ASSERT_GE(leaked, 3);
  testing::run_io([&]() -> asio::awaitable<void> {
    const std::string fd = std::to_string(leaked);
    auto p = co_await start(sh("if [ -e /proc/self/fd/" + fd + " ]; then echo '{\"fd\":\"open\"}'; else echo '{\"fd\":\"closed\"}'; fi"), false);
    EXPECT_TRUE(p.has_value());
    if (!p) co_return;
    auto json = all<framing::Json>(co_await drain(*p));
    CO_ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0].value["fd"], "closed");
  }());
  ::close(leaked);
}

TEST(Process, BackgroundGrandchildIsSweptWithTheGroup) {
  testing::run_io([&]() -> asio::awaitable<void> {
    const auto begin = Clock::now();
    auto p = co_await start(sh("sleep 30 & echo '{}'"), true);
    EXPECT_TRUE(p.has_value());
    if (!p) co_return;
    auto out = co_await drain(*p);
    // The background sleep inherited standard output, and Exited comes only after that stream is
    // drained. Finishing in under 5 s instead of 30 therefore means the sweep ended the sleep.
    EXPECT_LT(Clock::now() - begin, 5s);
    EXPECT_TRUE(std::holds_alternative<Exited>(out.back()));
    EXPECT_FALSE(group_running(static_cast<int>(p->pid())));  // nothing of the group runs

    // Without the sweep the grandchild keeps standard output open and the
    // exit waits for it.
    auto q = co_await start(sh("sleep 30 & echo '{}'"), false);
    EXPECT_TRUE(q.has_value());
    if (!q) co_return;
    // Reaping and draining are separate: the shell is already reaped here, while its grandchild
    // still holds the stream open.
    EXPECT_TRUE(co_await q->wait_exit(5000ms));
    auto first = co_await q->next();
    EXPECT_TRUE(first && std::holds_alternative<framing::Json>(*first));
    // The outer optional tells whether next() finished at all, the inner one is next()'s own
    // answer.
    std::optional<std::optional<Output>> early;
    EXPECT_FALSE(co_await transport::within(300ms, transport::into(early, q->next())));
    ::kill(-static_cast<pid_t>(q->pid()), SIGKILL);
    // With the grandchild killed the stream ends and Exited arrives, which also shows that the
    // next() cut off above did not swallow an item.
    auto last = co_await q->next();
    EXPECT_TRUE(last && std::holds_alternative<Exited>(*last));
  }());
}

// What an unswept child left in its group (a chat run's tool) is killed at
// the runner's shutdown, signals it ignores or not.
TEST(Process, LiveGroupsEndAtShutdown) {
  testing::run_io([&]() -> asio::awaitable<void> {
    // Ignored signals stay ignored across exec, so the sleep survives INT and TERM and only a
    // SIGKILL ends it. Its output goes to the null device, so it does not hold the child's streams
    // open.
    auto p = co_await start(sh("(trap '' INT TERM; exec sleep 30) >/dev/null 2>&1 & echo '{}'"), false);
    EXPECT_TRUE(p.has_value());
    if (!p) co_return;
    EXPECT_TRUE(co_await p->wait_exit(5000ms));
    const int pgid = static_cast<int>(p->pid());
    // The leader has been reaped, but the group lives on through the sleep and keeps the leader's
    // pid as its id.
    EXPECT_TRUE(group_running(pgid));
    end_live_groups();
    bool gone = false;
    // The kill takes effect a little later, so this polls for up to 200 times 10 ms, about 2 s.
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = !group_running(pgid);
      if (!gone) co_await sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
  }());
}

// A group whose members are all zombies is over, though kill(2) still finds
// them: where init reaps orphans late, waiting for them to vanish would hold
// every sweep for its whole bound.
TEST(Process, ZombiesDoNotKeepAGroupRunning) {
  // Parent and child both call setpgid, so the group exists by the time this returns, whichever of
  // the two runs first.
  auto own_group = [](bool stay) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      if (stay) ::pause();
      ::_exit(0);
    }
    ::setpgid(pid, pid);
    return pid;
  };
  // This child exits at once and is not waited for until the end of the test, so it stays a zombie
  // in between.
  const pid_t dead = own_group(false);
  const pid_t live = own_group(true);
  auto state = [](pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    // The command name stands in parentheses and may contain spaces or parentheses itself, so the
    // last one is searched for. In "1234 (sh) Z" it is at index 8, and the state letter follows at
    // 10.
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
  };
  // Waits up to 500 times 2 ms, about 1 s, for the exit to show; the checks below mean nothing
  // before the child is a zombie.
  for (int i = 0; i < 500 && state(dead) != 'Z'; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(state(dead), 'Z');
  // Signal 0 only asks whether the group can be found, and a zombie still counts for that;
  // group_running() has to tell the difference.
  EXPECT_EQ(::kill(-dead, 0), 0);
  EXPECT_FALSE(group_running(dead));
  EXPECT_TRUE(group_running(live));
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  ::waitpid(dead, nullptr, 0);
  // Both children are reaped now, so these ask about groups that no longer exist at all.
  EXPECT_FALSE(group_running(live));
  EXPECT_FALSE(group_running(dead));
}

TEST(Process, TerminateEscalatesAndReportsAlreadyGone) {
  testing::run_io([&]() -> asio::awaitable<void> {
    // The ready line is printed after the trap is set; a SIGTERM sent earlier could end the shell
    // and give stopped instead of killed.
    auto p = co_await start(sh("trap '' TERM; echo '{\"ready\":1}'; while :; do sleep 0.05; done"), true);
    EXPECT_TRUE(p.has_value());
    if (!p) co_return;
    auto ready = co_await p->next();  // the trap is set once this arrives
    EXPECT_TRUE(ready && std::holds_alternative<framing::Json>(*ready));
    const auto begin = Clock::now();
    auto t = co_await p->terminate(SIGTERM, 300ms);
    EXPECT_EQ(t, Termination::killed);
    // The full grace must pass before SIGKILL, so a quicker end would mean that the first signal
    // was not given its time.
    EXPECT_GE(Clock::now() - begin, 300ms);
    EXPECT_TRUE(p->has_exited());
    // The child was reaped by the first call, so this one has nothing left to signal.
    auto again = co_await p->terminate(SIGTERM, 300ms);
    EXPECT_EQ(again, Termination::already_gone);

    auto q = co_await start(sh("while :; do sleep 0.05; done"), true);
    EXPECT_TRUE(q.has_value());
    if (!q) co_return;
    // No trap here, so SIGINT ends the loop well within the grace and no SIGKILL is needed.
    auto stopped = co_await q->terminate(SIGINT, 2000ms);
    EXPECT_EQ(stopped, Termination::stopped);
  }());
}

TEST(Process, ExitSeenBeforeLastItemsAndDropLeavesChildRunning) {
  testing::run_io([&]() -> asio::awaitable<void> {
    auto p = co_await start(sh("echo '{\"a\":1}'; echo '{\"b\":2}'"), true);
    EXPECT_TRUE(p.has_value());
    if (!p) co_return;
    EXPECT_TRUE(co_await p->wait_exit(5000ms));
    EXPECT_TRUE(p->has_exited());
    // The exit was seen before anything was read, yet both lines must still be in the queue, with
    // Exited after them.
    auto out = co_await drain(*p);
    EXPECT_EQ(all<framing::Json>(out).size(), 2u);
    EXPECT_EQ(exit_status(out), 0);

    pid_t pid = 0;
    {
      auto q = co_await start(sh("sleep 30"), true);
      EXPECT_TRUE(q.has_value());
      if (!q) co_return;
      // Kept outside the block because the handle, and pid() with it, is gone after it.
      pid = static_cast<pid_t>(q->pid());
    }
    co_await sleep_for(50ms);
    EXPECT_EQ(::kill(pid, 0), 0);  // still running after the handle is gone
    ::kill(-pid, SIGKILL);
    co_await sleep_for(200ms);  // the pump reaps it
  }());
}

TEST(Process, Deliver) {
  testing::run_io([&]() -> asio::awaitable<void> {
    // The first argument is the work: true when it ends first, false when the stop does.
    EXPECT_TRUE(co_await deliver(sleep_for(1ms), sleep_for(1s)));
    EXPECT_FALSE(co_await deliver(sleep_for(1s), sleep_for(1ms)));
  }());
}

TEST(StderrLine, LossyAndBounded) {
  EXPECT_EQ(stderr_line("ok"), "ok");
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  EXPECT_EQ(stderr_line("a\xff" "b"), "a\xef\xbf\xbd" "b");
  // 4095 plus a two-byte character is 4097, one too many, so the whole character goes and 4095
  // remain. With 4094 the sum is exactly 4096 and it is kept.
  EXPECT_EQ(stderr_line(std::string(4095, 'a') + "\xc3\xa9").size(), 4095u);
  EXPECT_EQ(stderr_line(std::string(4094, 'a') + "\xc3\xa9").size(), 4096u);
}

}  // namespace
}  // namespace morvalix::runner::process
