/*
 * Checks how the browser executable is looked up and how a temporary browser is started, used and
 * torn down. The lookup runs on made-up folders, the failed starts on shell scripts posing as the
 * browser, and the remaining tests on a real Chromium. Those save the pid and profile path before
 * Close, then check that the process group and the folder are gone.
 */
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/chromium/chrome.h"
#include "server/internal/browser/browsertest/browsertest.h"
#include "tests/support/process.h"

namespace morvalix::chromium::chrome {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// The script line is filler: the lookup judges a candidate by its file type and execute
// permission, not its content.
void touch(const stdfs::path& p, stdfs::perms perms) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  stdfs::permissions(p, perms);
}

TEST(ChromeFind, FirstExecutableByNameThenByFolder) {
  testing::TempDir tmp;
  const stdfs::path a = stdfs::path(tmp.path) / "a", b = stdfs::path(tmp.path) / "b";
  const auto exec = stdfs::perms::owner_all;
  const auto plain = stdfs::perms::owner_read | stdfs::perms::owner_write;
  touch(a / "google-chrome", exec);
  touch(a / "chromium", plain);                    // not executable
  stdfs::create_directories(a / "chromium-browser");  // a folder, not a program
  touch(b / "google-chrome-stable", exec);
  touch(b / "chromium", exec);

  // With both folders listed, "chromium" is rejected in `a` for its mode and found in `b` before
  // "google-chrome" is tried. With `a` alone, "chromium-browser" fails too, being a folder, which
  // leaves "google-chrome".
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      // The name comes first: chromium in the later folder beats google-chrome in the earlier.
      {a.string() + ":" + b.string(), (b / "chromium").string()},
      {a.string(), (a / "google-chrome").string()},
      {"", ""},
      {(stdfs::path(tmp.path) / "none").string(), ""},
      // Relative entries (the working folder) are never searched.
      {"a:b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FindOn(c.path), c.want) << c.path;
}

// gtest's ASSERT macros need a function returning void, so this can only record the failure;
// callers must stop on an empty result themselves.
std::string chrome_exe() {
  auto exe = Installation("unused").Find();
  EXPECT_FALSE(exe.empty()) << "no chromium on PATH (dev.sh installs it)";
  return exe;
}

Context within(std::chrono::milliseconds d) { return Context::Background().with_timeout(d); }

// SIGKILL is delivered asynchronously: members of the group may take a few
// milliseconds to die after Close has sent it.
bool group_gone(pid_t pgid) {
  for (auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;) {
    // Close reaps only the group's leader, so the helpers' end has to be polled for.
    if (browser::browsertest::LiveGroupMembers(pgid).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ChromeTemp, WithoutAnExecutableIsMissing) {
  // An empty path is refused before a profile folder is made or a process started.
  auto r = Temp(within(5s), "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrChromeMissing));
}

TEST(ChromeTemp, ProgramThatNeverAnswersIsGivenUp) {
  testing::TempDir tmp;
  struct Case {
    std::string script;
    const Sentinel* want;
  } cases[] = {
      {"exit 1", &cdp::ErrBrowserCrashed},
      // Holds the pipe open without a word: the start's deadline ends it.
      {"exec sleep 30", &ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    const auto exe = stdfs::path(tmp.path) / "fake-chrome";
    // The temporary stream closes at the end of this statement. Linux refuses to execute a file
    // still open for writing.
    std::ofstream(exe) << "#!/bin/sh\n" << c.script << "\n";
    stdfs::permissions(exe, stdfs::perms::owner_all);
    const auto start = std::chrono::steady_clock::now();
    auto r = Temp(within(1s), exe.string());
    ASSERT_FALSE(r) << c.script;
    EXPECT_TRUE(r.error().is(*c.want)) << c.script << ": " << r.error().message();
    // The silent script uses up the 1s context, then the whole close grace, as it never answers
    // Browser.close either; the last second is slack.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s + kCloseGrace + 1s) << c.script;
  }
}

TEST(ChromeTemp, AnswersAndLeavesNothingBehindAfterClose) {
  auto exe = chrome_exe();
  ASSERT_FALSE(exe.empty());
  auto proc = Temp(within(30s), exe);
  ASSERT_TRUE(proc) << proc.error().message();
  auto& p = **proc;
  const auto profile = p.Profile();
  struct stat st{};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may enter the profile.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto version = p.Conn().Call(within(10s), "Browser.getVersion");
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_NE((*version)["product"].get<std::string>().find("Chrome/"), std::string::npos) << version->dump();
  EXPECT_TRUE(p.Alive());

  // The child starts in its own session, so its pid is also its process group id.
  const pid_t pid = p.Pid();
  EXPECT_FALSE(browser::browsertest::LiveGroupMembers(pid).empty());
  p.Close();
  EXPECT_FALSE(p.Alive());
  EXPECT_TRUE(group_gone(pid));
  EXPECT_FALSE(stdfs::exists(profile));
}

TEST(ChromeTemp, KilledBrowserFailsTheCallInFlightAsCrashed) {
  auto exe = chrome_exe();
  ASSERT_FALSE(exe.empty());
  auto proc = Temp(within(30s), exe);
  ASSERT_TRUE(proc) << proc.error().message();
  auto& p = **proc;
  auto page = cdp::NewPage(within(10s), p.Conn());
  ASSERT_TRUE(page) << page.error().message();

  // The call runs on another thread so this one can kill the browser meanwhile. The promise needs
  // 5s, so the call is still open after the 300ms wait below.
  auto call = std::async(std::launch::async, [&] {
    return p.Conn().Call(within(20s), "Runtime.evaluate",
                         {{"expression", "new Promise(r => setTimeout(() => r(1), 5000))"}, {"awaitPromise", true}},
                         page->session);
  });
  // Let the evaluation start before the browser dies under it.
  ASSERT_EQ(call.wait_for(300ms), std::future_status::timeout);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(p.Pid(), SIGKILL), 0);
  // One second is well short of both the 5s promise and the 20s call limit, so neither can be what
  // ended the call.
  ASSERT_EQ(call.wait_for(1s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(cdp::ErrBrowserCrashed)) << r.error().message();
  EXPECT_FALSE(p.Alive());

  const pid_t pid = p.Pid();
  const auto profile = p.Profile();
  // Close still has work after a crash: it skips Browser.close on the ended connection, kills any
  // helpers left in the group, reaps the leader and removes the profile.
  p.Close();
  EXPECT_TRUE(group_gone(pid));
  EXPECT_FALSE(stdfs::exists(profile));
}

}  // namespace
}  // namespace morvalix::chromium::chrome
