// Runs the real morvalix-runner with no server: it waits on the back-off and
// stops at once, with status 0, on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "apps/runner/src/process/process.h"
#include "apps/runner/src/testing/io.h"
#include "tests/support/paths.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvalix::runner::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Runner, WaitsForServerAndStopsOnSigterm) {
  char tmpl[] = "/tmp/runner-app-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(tmpl);
  process::ProcessSpec spec{std::string(MORVALIX_BINARY_DIR) + "/bin/morvalix-runner", {}, home, {}, false};
  spec.env = {{"XDG_CONFIG_HOME", home.string()}, {"MORVALIX_INSTANCE", "dev"}};
  // The connection file is the instance's own (the child inherits this).
  ::unsetenv("MORVALIX_CONNECTION_FILE");

  std::vector<std::string> lines;
  std::vector<Clock::time_point> at;
  std::optional<int> status;
  process::Termination how{};
  Clock::duration stop_took{};
  testing::run_io([&]() -> asio::awaitable<void> {
    auto p = co_await process::start(spec, true);
    EXPECT_TRUE(p.has_value());
    if (!p) co_return;
    while (lines.size() < 4) {
      auto o = co_await p->next();
      if (!o) break;
      // Provider detection's own lines (tools missing here) come first.
      if (auto* e = std::get_if<process::Stderr>(&*o); e && e->text.starts_with("runner: waiting")) {
        lines.push_back(e->text);
        at.push_back(Clock::now());
      }
    }
    const auto begin = Clock::now();
    how = co_await p->terminate(SIGTERM, 3000ms);
    stop_took = Clock::now() - begin;
    while (auto o = co_await p->next()) {
      if (auto* e = std::get_if<process::Exited>(&*o)) status = e->status;
    }
  }());
  std::filesystem::remove_all(home);

  ASSERT_EQ(lines.size(), 4u);
  const std::string want = "runner: waiting for server (connection file " + (home / "morvalix-dev" / "connection.json").string() +
                           ": No such file or directory)";
  for (const auto& l : lines) EXPECT_EQ(l, want);
  // 0.5 s, 1 s, 2 s between the attempts. The times are when this side read
  // each line: a line read late (a busy machine, the sanitizers) shortens
  // the gap after it, hence the margin.
  EXPECT_GE(at[1] - at[0], 400ms);
  EXPECT_GE(at[2] - at[1], 900ms);
  EXPECT_GE(at[3] - at[2], 1900ms);
  EXPECT_LT(at[3] - at[2], 3500ms);

  EXPECT_EQ(how, process::Termination::stopped);
  EXPECT_LT(stop_took, 1s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// Whether pid names a process that still runs (a zombie waiting for its
// reaper does not).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(Runner, StopsAtOnceWhileAToolHangsInDetection) {
  char tmpl[] = "/tmp/runner-app-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(tmpl);
  const auto pids = home / "pids";
  // A stand-in `claude` that notes its pid and that of a child, then hangs
  // whatever it is asked.
  const auto tool = home / "claude";
  {
    std::ofstream f(tool);
    f << "#!/bin/sh\necho $$ >> '" << pids.string() << "'\nsleep 300 &\necho $! >> '" << pids.string()
      << "'\nwait\n";
  }
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(home / "ws");
  process::ProcessSpec spec{std::string(MORVALIX_BINARY_DIR) + "/bin/morvalix-runner", {}, home, {}, false};
  spec.env = {{"XDG_CONFIG_HOME", home.string()},
              {"MORVALIX_INSTANCE", "dev"},
              {"MORVALIX_CLAUDE_BIN", tool.string()},
              {"MORVALIX_CODEX_BIN", (home / "no-codex").string()},
              {"MORVALIX_WORKSPACE", (home / "ws").string()},
              {"PATH", (home / "ws").string() + ":/usr/bin:/bin"}};
  auto read_pids = [&] {
    std::vector<pid_t> out;
    std::ifstream f(pids);
    for (pid_t p; f >> p;) out.push_back(p);
    return out;
  };

  std::optional<int> status;
  Clock::duration stop_took{};
  std::vector<std::string> lines;
  testing::run_io([&]() -> asio::awaitable<void> {
    auto p = co_await process::start(spec, true);
    EXPECT_TRUE(p.has_value());
    if (!p) co_return;
    // Detection has started the tool (its probes run side by side).
    for (int i = 0; i < 500 && read_pids().size() < 4; ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_GE(read_pids().size(), 4u);
    const auto begin = Clock::now();
    ::kill(static_cast<pid_t>(p->pid()), SIGTERM);
    while (auto o = co_await p->next()) {
      if (auto* e = std::get_if<process::Stderr>(&*o)) lines.push_back(e->text);
      if (auto* e = std::get_if<process::Exited>(&*o)) {
        status = e->status;
        stop_took = Clock::now() - begin;
      }
    }
  }());

  EXPECT_LT(stop_took, 2s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // It never went on to the link.
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("runner: waiting for server")) << l;
  // Nothing the detection started is left running.
  const auto started = read_pids();
  for (pid_t pid : started) EXPECT_FALSE(running(pid)) << "pid " << pid << " still runs";
  for (pid_t pid : started) ::kill(pid, SIGKILL);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace morvalix::runner::app
