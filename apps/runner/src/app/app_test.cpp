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
  // A stand-in `claude` that tells its version, and otherwise notes its pid
  // and that of a child, then hangs whatever it is asked.
  const auto tool = home / "claude";
  {
    std::ofstream f(tool);
    f << "#!/bin/sh\n[ \"$1\" = --version ] && { echo 2.0.1; exit 0; }\necho $$ >> '" << pids.string()
      << "'\nsleep 300 &\necho $! >> '" << pids.string() << "'\nwait\n";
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

// The runner's standard error lines up to the first that starts with
// `until`, with when each was read; at most `within`.
struct StartLog {
  std::vector<std::string> lines;
  std::vector<Clock::time_point> at;
  Clock::time_point started;
};

StartLog start_log(const std::filesystem::path& home, const std::filesystem::path& claude, std::string_view until,
                   std::chrono::seconds within) {
  std::filesystem::create_directories(home / "ws");
  process::ProcessSpec spec{std::string(MORVALIX_BINARY_DIR) + "/bin/morvalix-runner", {}, home, {}, false};
  spec.env = {{"XDG_CONFIG_HOME", home.string()},
              {"MORVALIX_INSTANCE", "dev"},
              {"MORVALIX_CLAUDE_BIN", claude.string()},
              {"MORVALIX_WORKSPACE", (home / "ws").string()},
              {"PATH", (home / "ws").string() + ":/bin"}};
  ::unsetenv("MORVALIX_CONNECTION_FILE");
  StartLog log;
  testing::run_io([&]() -> asio::awaitable<void> {
    log.started = Clock::now();
    auto p = co_await process::start(spec, true);
    EXPECT_TRUE(p.has_value());
    if (!p) co_return;
    asio::steady_timer limit(co_await asio::this_coro::executor, within);
    limit.async_wait([&](boost::system::error_code ec) {
      if (!ec) ::kill(static_cast<pid_t>(p->pid()), SIGKILL);
    });
    while (auto o = co_await p->next()) {
      auto* e = std::get_if<process::Stderr>(&*o);
      if (!e) continue;
      log.lines.push_back(e->text);
      log.at.push_back(Clock::now());
      if (e->text.starts_with(until)) break;
    }
    limit.cancel();
    co_await p->terminate(SIGTERM, 3000ms);
    while (co_await p->next()) {
    }
  }());
  return log;
}

std::ptrdiff_t index_of(const std::vector<std::string>& lines, std::string_view prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(prefix)) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

TEST(Runner, LogsToolVersionsFirstAndGoesOnWithoutThem) {
  char tmpl[] = "/tmp/runner-app-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(tmpl);
  const auto tool = home / "claude";
  std::ofstream(tool) << "#!/bin/sh\n[ \"$1\" = --version ] && { printf ' 2.0.1\\nbuild 7\\n'; exit 0; }\n"
                         "[ \"$1\" = auth ] && { echo '{\"loggedIn\":true}'; exit 0; }\nexit 1\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);

  // The link's first line comes after detection.
  const auto found = start_log(home, tool, "runner: waiting", 60s);
  const auto claude = index_of(found.lines, "runner: claude ");
  const auto codex = index_of(found.lines, "runner: codex ");
  const auto waiting = index_of(found.lines, "runner: waiting");
  ASSERT_GE(claude, 0) << ::testing::PrintToString(found.lines);
  EXPECT_EQ(found.lines[claude], "runner: claude 2.0.1 (" + tool.string() + ")");
  // No codex on this PATH; the line comes second and start-up goes on.
  ASSERT_EQ(codex, claude + 1) << ::testing::PrintToString(found.lines);
  EXPECT_EQ(found.lines[codex], "runner: codex not found on PATH");
  EXPECT_GT(waiting, codex) << ::testing::PrintToString(found.lines);

  // A tool that never answers is given the probe limit and no more.
  std::ofstream(tool) << "#!/bin/sh\nexec sleep 300\n";
  const auto hung = start_log(home, tool, "runner: opencode", 60s);
  const auto timed_out = index_of(hung.lines, "runner: " + tool.string() + " --version timed out");
  ASSERT_GE(timed_out, 0) << ::testing::PrintToString(hung.lines);
  EXPECT_GE(hung.at[timed_out] - hung.started, 9500ms);
  EXPECT_LT(hung.at[timed_out] - hung.started, 20s);
  EXPECT_EQ(index_of(hung.lines, "runner: codex not found on PATH"), timed_out + 1);
  // Detection follows (its own probes of this tool time out in turn).
  EXPECT_GT(index_of(hung.lines, "runner: opencode disabled"), timed_out + 1) << ::testing::PrintToString(hung.lines);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace morvalix::runner::app
