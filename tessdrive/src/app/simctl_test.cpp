// The tool runner with real child processes.
#include "tessdrive/src/app/simctl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/process.h"

namespace morvalix::tessdrive::app {
namespace {

using namespace std::chrono_literals;

// The diagnostics a run wrote, read from a file standing for the helper's stderr.
struct Diagnostics {
  Diagnostics() { fd = ::open((dir.path + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }
  ~Diagnostics() { ::close(fd); }
  std::string text() const {
    std::ifstream in(dir.path + "/stderr");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  ::morvalix::testing::TempDir dir;
  int fd = -1;
};

TEST(Simctl, RunsTheToolAndReadsItsStatus) {
  ::signal(SIGPIPE, SIG_IGN);  // as the helper does
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::string> input;
    bool ok;
    const char* diagnostics;  // a part of what reached the helper's stream
  } cases[] = {
      {"status 0", {"true"}, std::nullopt, true, ""},
      {"status 1 with a message", {"sh", "-c", "echo no pasteboard >&2; exit 1"}, std::nullopt, false, "no pasteboard"},
      // The whole input, then its end: cat finishes only after both.
      {"input to its end", {"sh", "-c", "test \"$(wc -c)\" -eq 300000"}, std::string(300000, 'x'), true, ""},
      {"the environment given", {"sh", "-c", "test \"$MORVALIX_TOOL_TEST\" = set"}, std::nullopt, true, ""},
      // Output goes nowhere: not to the diagnostics.
      {"output dropped", {"sh", "-c", "echo out; echo err >&2"}, std::nullopt, true, "err"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnostics d;
    auto r = run_tool(c.argv, {"MORVALIX_TOOL_TEST=set"}, c.input, 2000ms, d.fd);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrToolFailed));
    }
    EXPECT_NE(d.text().find(c.diagnostics), std::string::npos) << d.text();
    EXPECT_EQ(d.text().find("out\n"), std::string::npos);
  }
}

TEST(Simctl, AToolThatNeverExitsIsKilledAtTheLimit) {
  Diagnostics d;
  const auto start = std::chrono::steady_clock::now();
  auto r = run_tool({"sleep", "30"}, {}, std::nullopt, 500ms, d.fd);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrToolFailed));
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
}

TEST(Simctl, AChildLeftBehindDoesNotHoldTheRun) {
  ::signal(SIGPIPE, SIG_IGN);
  // Like xclip: the tool exits while a child of its own keeps its stderr.
  Diagnostics d;
  const auto start = std::chrono::steady_clock::now();
  auto r = run_tool({"sh", "-c", "sleep 5 & echo served >&2; exit 0"}, {}, std::string("text"), 2000ms, d.fd);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Simctl, AToolThatCannotStartIsAnErrorOfItsOwn) {
  Diagnostics d;
  auto r = run_tool({"/nonexistent/morvalix-tool"}, {}, std::nullopt, 2000ms, d.fd);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrToolFailed));
}

TEST(Simctl, AToolThatLeavesItsInputUnreadIsJudgedByItsStatus) {
  ::signal(SIGPIPE, SIG_IGN);
  // Input that fits the pipe may be taken by it before the tool exits, or
  // meet a closed pipe after: either way the outcome is the status's.
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::size_t bytes;
    bool ok;
  } cases[] = {
      {"status 0, a few bytes", {"true"}, 4, true},
      {"status 0, more than a pipe holds", {"true"}, 1'000'000, true},
      {"status 1, more than a pipe holds", {"false"}, 1'000'000, false},
      {"its input closed, then it runs on", {"sh", "-c", "exec 0<&-; sleep 0.05; exit 3"}, 1'000'000, false},
      {"part of it read", {"sh", "-c", "head -c 10 >/dev/null"}, 1'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int run = 0; run < 10; ++run) {
      Diagnostics d;
      auto r = run_tool(c.argv, {}, std::string(c.bytes, 'x'), 2000ms, d.fd);
      ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
      if (!r) {
        EXPECT_TRUE(r.error().is(ErrToolFailed)) << r.error().message();
      }
    }
  }
}

}  // namespace
}  // namespace morvalix::tessdrive::app
