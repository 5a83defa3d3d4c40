/*
 * Runs locate() and capture_streams_blocking() against small shell scripts in a temporary folder
 * and checks the results and the exact error texts. The fixture makes that folder before a test
 * and removes it afterwards. The tests change PATH and an override variable, which belong to the
 * whole process, so TearDown resets them and tests of one process cannot run side by side.
 */
#include "apps/runner/src/probe/probe.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace morvalix::runner::probe {
namespace {

namespace fs = std::filesystem;

class ProbeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("probe-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    const char* p = std::getenv("PATH");
    old_path_ = p ? p : "";
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("MORVALIX_PROBE_TEST_BIN");
    fs::remove_all(root_);
  }
  fs::path script(const fs::path& rel, const std::string& body, bool exec = true) {
    auto p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement. Linux refuses to execute a file
    // that is still open for writing, so the script must be closed before a test starts it.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), exec ? 0755 : 0644);
    return p;
  }
  fs::path root_;
  std::string old_path_;
};

TEST_F(ProbeDir, LocateSkipsFoldersAndNonExecutables) {
  fs::create_directories(root_ / "a" / "tool");                 // a folder named like the tool
  script("b/tool", "echo no", /*exec=*/false);                    // not executable
  auto good = script("c/tool", "echo yes");
  fs::create_directories(root_ / "d");
  fs::create_symlink(good, root_ / "d" / "linked");
  ::setenv("PATH", ((root_ / "a").string() + ":" + (root_ / "b").string() + ":" + (root_ / "c").string() + ":" +
                    (root_ / "d").string()).c_str(), 1);
  // The override variable is unset here, so PATH decides: a/tool is a folder, b/tool has mode
  // 0644, and c/tool is the first match.
  auto r = locate("tool", "MORVALIX_PROBE_TEST_BIN");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (root_ / "c" / "tool").string());
  // A link is accepted when its target qualifies, and its own path is returned.
  auto l = locate("linked", nullptr);
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (root_ / "d" / "linked").string());
  auto missing = locate("absent-tool", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "absent-tool not found on PATH");
}

TEST_F(ProbeDir, OverrideIsTakenUncheckedAndFailsAtCapture) {
  ::setenv("MORVALIX_PROBE_TEST_BIN", "/nonexistent/tool", 1);
  ::setenv("PATH", "", 1);
  auto r = locate("tool", "MORVALIX_PROBE_TEST_BIN");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "/nonexistent/tool");
  auto c = capture_streams_blocking(*r, {"--version"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "/nonexistent/tool --version failed: No such file or directory");
}

TEST_F(ProbeDir, CaptureOutcomes) {
  // The byte 0xFF never occurs in valid UTF-8, so it comes back as U+FFFD, the bytes EF BF BD. The
  // newline before it stays, because trimming touches the ends only.
  auto ok = script("ok", "printf '  1.2.3\\n\\n\\n'; echo warn >&2; printf '\\377' >&2");
  auto r = capture_streams_blocking(ok.string(), {"--version"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "1.2.3");
  EXPECT_EQ(r->err, "warn\n\xEF\xBF\xBD");

  auto two = script("two", "exit 2");
  auto f = capture_streams_blocking(two.string(), {});
  ASSERT_FALSE(f);
  // Two spaces: one ends the description of a command without arguments, the other precedes
  // "failed".
  EXPECT_EQ(f.error().text(), two.string() + "  failed: exit Some(2)");

  // The shell kills itself, so it ends by a signal and has no exit code to report.
  auto killed = script("killed", "kill -9 $$");
  auto k = capture_streams_blocking(killed.string(), {"a", "b"});
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().text(), killed.string() + " a b failed: exit None");
}

// A probed tool gets the runner's standard streams' stand-ins and nothing
// else: the runtime's sockets are not close-on-exec.
TEST_F(ProbeDir, ToolInheritsNoOtherDescriptor) {
  const int leaked = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(leaked, 3);
  auto tool = script("tool", "if [ -e /proc/self/fd/" + std::to_string(leaked) + " ]; then echo open; else echo closed; fi");
  auto r = capture_streams_blocking(tool.string(), {});
  ::close(leaked);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "closed");
}

TEST_F(ProbeDir, HangingToolTimesOutAndIsKilled) {
  auto pidfile = root_ / "pid";
  auto slow = script("slow", "echo $$ > " + pidfile.string() + "; sleep 30");
  const auto start = std::chrono::steady_clock::now();
  auto r = capture_streams_blocking(slow.string(), {}, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), slow.string() + "  timed out");
  std::ifstream in(pidfile);
  int pid = 0;
  in >> pid;
  // Signal 0 only asks whether a process exists. With pid 0 it would ask about the test's own
  // group and succeed; an unreaped child would still count as existing.
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0);  // gone (and reaped)
}

}  // namespace
}  // namespace morvalix::runner::probe
