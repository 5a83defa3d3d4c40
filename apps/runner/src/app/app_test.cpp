// Runs the real morvalix-runner with no server: it waits on the back-off and
// stops at once, with status 0, on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "apps/runner/src/process/process.h"
#include "apps/runner/src/testing/io.h"

namespace morvalix::runner::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Runner, WaitsForServerAndStopsOnSigterm) {
  char tmpl[] = "/tmp/runner-app-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(tmpl);
  process::ProcessSpec spec{MORVALIX_BINARY_DIR "/apps/runner/morvalix-runner", {}, home, {}, false};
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
  // 0.5 s, 1 s, 2 s between the attempts.
  EXPECT_GE(at[1] - at[0], 450ms);
  EXPECT_GE(at[2] - at[1], 950ms);
  EXPECT_GE(at[3] - at[2], 1950ms);
  EXPECT_LT(at[3] - at[2], 3500ms);

  EXPECT_EQ(how, process::Termination::stopped);
  EXPECT_LT(stop_took, 1s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace morvalix::runner::app
