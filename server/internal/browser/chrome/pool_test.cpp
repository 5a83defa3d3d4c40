/*
 * Runs Pool against a real Chromium: shared and separate processes, refused ids, a restart after a
 * kill, and an idle stop that keeps cookies. Each test has its own root in a temporary folder. The
 * helpers ended and link_ends poll up to a limit, because the end of a process shows only some
 * time after its cause. The idle test serves its own pages and reads the recorded request heads to
 * learn what the browser sent.
 */
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/browser/browsertest/browsertest.h"
#include "server/internal/browser/chrome/chrome.h"
#include "tests/support/process.h"

namespace morvalix::browser::chrome {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

Context within(std::chrono::milliseconds d) { return Context::Background().with_timeout(d); }

// True once the pool has stopped and reaped the process.
bool ended(pid_t pid, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    // Signal 0 sends nothing and only asks whether the pid exists. A child that has exited but is
    // not yet reaped still exists, so ESRCH proves the reaping as well.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Watches the connection instead of the pid, since a killed child keeps its pid until it is
// reaped.
bool link_ends(cdp::Connection& conn, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (conn.Ended()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class ChromePool : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a missing browser is reported as
  // such and not as a failed Open.
  void SetUp() override { ASSERT_FALSE(Installation("unused").Find().empty()) << "no chromium on PATH"; }
  testing::TempDir tmp;
  stdfs::path root = stdfs::path(tmp.path) / "browser";
};

TEST_F(ChromePool, OneProcessPerProjectAndOnlySafeIds) {
  Pool pool(Context::Background(), Installation(root));
  auto a = pool.Open(within(30s), "p1");
  ASSERT_TRUE(a) << a.error().message();
  auto b = pool.Open(within(30s), "p1");
  ASSERT_TRUE(b) << b.error().message();
  auto c = pool.Open(within(30s), "p2");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(a->Pid(), b->Pid());
  EXPECT_NE(a->Pid(), c->Pid());
  // Closing a handle leaves the process to the others.
  a->Close();
  EXPECT_TRUE(b->Conn().Call(within(10s), "Browser.getVersion"));

  struct stat st{};
  ASSERT_EQ(::stat((root / "profiles" / "p1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted where a profile would go is not followed.
  stdfs::create_symlink(tmp.path, root / "profiles" / "planted");
  // The name itself passes the id check, so the refusal has to come from opening the profile
  // folder.
  auto planted = pool.Open(within(30s), "planted");
  EXPECT_FALSE(planted);

  // The 101 letters are one over the limit, and the 100 used below are exactly at it. The last
  // entry gives its length as 2 so that the NUL byte stays in the string.
  for (const std::string& bad : std::vector<std::string>{"../x", "", "a/b", "p.1", std::string(101, 'a'), std::string("p\0", 2)}) {
    auto r = pool.Open(within(5s), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(ErrInvalidRequest)) << bad;
  }
  EXPECT_TRUE(pool.Open(within(30s), std::string(100, 'a')));

  const pid_t p1 = b->Pid(), p2 = c->Pid();
  pool.Close();
  // The handles b and c are still open: closing the pool stops the processes without waiting for
  // their users.
  EXPECT_TRUE(ended(p1, 1s));
  EXPECT_TRUE(ended(p2, 1s));
  auto after = pool.Open(within(5s), "p1");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(ErrPoolClosed));
}

TEST_F(ChromePool, CrashedProcessIsStartedAfresh) {
  Pool pool(Context::Background(), Installation(root));
  auto first = pool.Open(within(30s), "p1");
  ASSERT_TRUE(first) << first.error().message();
  const pid_t old_pid = first->Pid();
  ASSERT_EQ(::kill(old_pid, SIGKILL), 0);
  // Open reuses a process that still looks alive, so the kill has to show before the next call.
  ASSERT_TRUE(link_ends(first->Conn(), 5s));

  auto again = pool.Open(within(30s), "p1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->Pid(), old_pid);
  auto v = again->Conn().Call(within(10s), "Browser.getVersion");
  EXPECT_TRUE(v) << v.error().message();
}

TEST_F(ChromePool, IdleStopKeepsTheProfile) {
  browsertest::Loopback site([](const std::string& head) {
    if (head.starts_with("GET /set ")) {
      // Max-Age makes the cookie persistent, so it can outlive the process; one without a lifetime
      // would belong to the session.
      return browsertest::Loopback::ok("text/html", "<p>set</p>", "Set-Cookie: kept=yes; Max-Age=3600; Path=/\r\n");
    }
    return browsertest::Loopback::ok("text/html", "<p>hello</p>");
  });
  PoolOptions opts;
  // The sweep then looks every 250 ms, so the stop is due about 1.25 s after the last close, well
  // inside the 10 s allowed below.
  opts.idle = 1s;
  Pool pool(Context::Background(), Installation(root), opts);

  // The handle is local and closes on return, which brings the user count to zero as the idle stop
  // requires; only the pid gets out.
  auto visit = [&](const std::string& path) -> Result<pid_t> {
    auto h = pool.Open(within(30s), "p1");
    if (!h) return fail(h.error());
    auto page = cdp::NewPage(within(10s), h->Conn());
    if (!page) return fail(page.error());
    auto nav = h->Conn().Call(within(10s), "Page.navigate", {{"url", site.url(path)}}, page->session);
    if (!nav) return fail(nav.error());
    return h->Pid();
  };
  auto first = visit("/set");
  ASSERT_TRUE(first) << first.error().message();
  // No handle is open now: the process stops after the idle time.
  ASSERT_TRUE(ended(*first, 10s));

  auto second = visit("/check");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*second, *first);
  bool sent = false;
  for (const auto& head : site.heads()) {
    // The browser may ask for other things on its own, such as an icon, so the heads are searched
    // for this path.
    if (head.starts_with("GET /check ")) sent = head.find("Cookie: kept=yes") != std::string::npos;
  }
  EXPECT_TRUE(sent) << "the restarted browser did not send the cookie";
}

}  // namespace
}  // namespace morvalix::browser::chrome
