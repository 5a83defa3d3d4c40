#include "apps/desktop/src/lifecycle/process/environment.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "apps/desktop/src/lifecycle/process/child.h"
#include "tests/support/process.h"
#include "tests/support/standin.h"

namespace morvalix::desktop::lifecycle::process::environment {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// The s suffix builds the string with its full length; as a plain C string it would end at the
// leading NUL and be empty.
const std::string kMark = "\0MORVALIX_ENV_BEGIN\0"s;

TEST(EnvironmentParse, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    Env want;  // besides PATH
  };
  // Concatenated into the successful cases because parse() rejects an environment without PATH;
  // the failing ones each break one other rule or leave PATH out.
  const std::string path = "PATH=/bin\0"s;
  const Case cases[] = {
      {"start-up noise with = before the marker", "hello A=B\n"s + kMark + path + "X=1\0"s, true, {{"X", "1"}}},
      {"value keeps =, spaces and line ends", kMark + path + "V=a=b c\nd\0"s, true, {{"V", "a=b c\nd"}}},
      {"later definition wins", kMark + path + "V=1\0V=2\0"s, true, {{"V", "2"}}},
      {"exported function and dotted names skipped",
       kMark + path + "BASH_FUNC_f%%=() {  echo\n}\0MY.VAR=1\0FOO-BAR=2\0OK_1=y\0"s, true, {{"OK_1", "y"}}},
      {"entry without = skipped", kMark + path + "junk\0"s, true, {}},
      {"no marker", path, false, {}},
      {"nothing after the marker", kMark, false, {}},
      {"no final NUL", kMark + "PATH=/bin"s, false, {}},
      {"no PATH", kMark + "HOME=/h\0"s, false, {}},
      {"not UTF-8", kMark + path + "X=\xff\0"s, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.bytes);
    // An assertion, since the lines below read either the error or the value and need the outcome
    // to be the expected one.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (!c.ok) {
      EXPECT_TRUE(r.error().is(ErrShellEnvInvalid));
      continue;
    }
    Env want = c.want;
    // These successful cases carry no HOME, so parse() uses an empty home and PATH becomes
    // "/bin:/.local/bin:/.claude/local:/.opencode/bin".
    want["PATH"] = install_path("", "/bin");
    EXPECT_EQ(*r, want);
  }
}

TEST(EnvironmentParse, PathGetsTheInstallFoldersOfHome) {
  // HOME comes before PATH here, but the order does not matter: parse() looks both up after
  // reading every entry.
  auto r = parse(kMark + "HOME=/home/a\0PATH=/usr/bin\0"s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("PATH"), "/usr/bin:/home/a/.local/bin:/home/a/.claude/local:/home/a/.opencode/bin");
}

TEST(EnvironmentInstallPath, Table) {
  struct Case {
    const char* home;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/home/a", "/usr/bin", "/usr/bin:/home/a/.local/bin:/home/a/.claude/local:/home/a/.opencode/bin"},
      // Present ones stay where they are; a Homebrew folder is left alone and none is added.
      {"/home/a", "/usr/bin:/opt/homebrew/bin",
       "/usr/bin:/opt/homebrew/bin:/home/a/.local/bin:/home/a/.claude/local:/home/a/.opencode/bin"},
      {"/h", "/h/.opencode/bin:/h/.local/bin:/opt/homebrew/bin:/h/.claude/local",
       "/h/.opencode/bin:/h/.local/bin:/opt/homebrew/bin:/h/.claude/local"},
      {"/h", "/bin:/h/.claude/local:/usr/bin", "/bin:/h/.claude/local:/usr/bin:/h/.local/bin:/h/.opencode/bin"},
      // A prefix of an entry is not the entry.
      {"/h", "/h/.local/bin/x", "/h/.local/bin/x:/h/.local/bin:/h/.claude/local:/h/.opencode/bin"},
  };
  // Missing folders are added at the end in a fixed order, whatever order the present ones have.
  for (const auto& c : cases) EXPECT_EQ(install_path(c.home, c.path), c.want) << c.path;
}

TEST(EnvironmentOutput, ResultsAndFailures) {
  const Env env{{"PATH", "/usr/bin:/bin"}};
  auto ok = output({"/bin/sh", "-c", "echo out; echo err >&2"}, env, 5);
  ASSERT_TRUE(ok);
  // Only standard output comes back; "err" went to /dev/null.
  EXPECT_EQ(*ok, "out\n");

  // A non-zero exit status discards the output already printed, so the caller gets the error and
  // not "x".
  auto failed = output({"/bin/sh", "-c", "echo x; exit 3"}, env, 5);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(ErrProcessFailed));

  auto missing = output({"/nonexistent/x"}, env, 5);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrProcessStartFailed));

  auto big = output({"/bin/sh", "-c", "head -c 2000000 /dev/zero; true"}, env, 5);
  // The reader stops at the limit and closes the pipe; head then dies of
  // SIGPIPE but the shell's own status is what counts.
  ASSERT_TRUE(big) << big.error().message();
  // The last read is cut to the room left, so the result is exactly 1048576 of the 2000000 bytes.
  EXPECT_EQ(big->size(), kOutputLimit);
}

TEST(EnvironmentOutput, HangingCommandTimesOutAndIsStopped) {
  const auto start = std::chrono::steady_clock::now();
  // SIGTERM is ignored, so the call lasts the 1 s deadline plus the 100 ms grace before SIGKILL,
  // well below the 3 s bound and far from the 30 s sleep.
  auto r = output({"/bin/sh", "-c", "trap '' TERM; echo $$ > /dev/null; sleep 30"}, {{"PATH", "/usr/bin:/bin"}}, 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrProcessTimeout));
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
}

// The shell ends well but leaves a process of its group holding the pipe:
// the caller still returns at its deadline, and the group is stopped.
TEST(EnvironmentOutput, AGrandchildHoldingThePipeTimesOutAndIsStopped) {
  testing::TempDir dir;
  const std::string pid_file = dir.path + "/grandchild.pid";
  const auto start = std::chrono::steady_clock::now();
  // With sh -c, the argument after the command becomes $0, which passes the file's path without
  // quoting it into the script. The background sleep inherits standard output, so the pipe stays
  // open after the shell has exited with 0.
  auto r = output({"/bin/sh", "-c", "sleep 30 & echo $! > \"$0\"; echo started", pid_file}, {{"PATH", "/usr/bin:/bin"}},
                  1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrProcessTimeout));
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  const pid_t grandchild = std::stoi(testing::read_file(pid_file));
  // The shell was already reaped when the deadline passed, so this shows that the group is
  // signalled even after its leader is gone.
  EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(grandchild); }, 5s));
}

// A stand-in login shell: start-up text, then the real command.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("capture-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // Left empty when SHELL is not set, so that TearDown can remove the variable instead of
    // setting it to an empty string.
    if (const char* s = std::getenv("SHELL")) saved_ = s;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("SHELL", saved_->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
    std::filesystem::remove_all(dir_);
  }
  // Writes the body as an executable script and returns its path for SHELL. capture() starts it
  // with -lc and the command, which a body passes on through "$@".
  std::string shell(const std::string& body) {
    auto p = dir_ / "shell";
    std::ofstream(p) << "#!/bin/sh\n" << body;
    // Without the execute permission the spawn would fail before any output could be parsed.
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p.string();
  }
  std::filesystem::path dir_;
  std::optional<std::string> saved_;
};

TEST_F(Capture, RunsTheLoginShellAndParsesItsEnvironment) {
  ::setenv("SHELL", shell("echo 'welcome A=B'\nexport CAPTURED='a=b'\nexec /bin/sh \"$@\"\n").c_str(), 1);
  auto r = capture();
  ASSERT_TRUE(r) << r.error().message();
  // The greeting also contains "A=B" but is printed before the marker, and the value keeps its own
  // '='.
  EXPECT_EQ(r->at("CAPTURED"), "a=b");
  EXPECT_NE(r->at("PATH").find("/.local/bin"), std::string::npos);
}

TEST_F(Capture, BashExportedFunctionsDoNotFailTheCapture) {
  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "no /bin/bash";
  ::setenv("SHELL", shell("exec /bin/bash -c 'f() { echo hi; }; export -f f; exec /bin/bash \"$@\"' bash \"$@\"\n").c_str(),
           1);
  auto r = capture();
  ASSERT_TRUE(r) << r.error().message();
  // Bash exports the function under a name containing '%', which parse() skips while keeping the
  // rest.
  EXPECT_FALSE(r->contains("BASH_FUNC_f%%"));
}

TEST_F(Capture, NoPathIsInvalid) {
  ::setenv("SHELL", shell("printf '\\0MORVALIX_ENV_BEGIN\\0HOME=/h\\0'\n").c_str(), 1);
  // This script ignores its arguments and exits normally with a valid marker and a final NUL, so
  // the missing PATH is what makes the capture fail.
  auto r = capture();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrShellEnvInvalid));
}

}  // namespace
}  // namespace morvalix::desktop::lifecycle::process::environment
