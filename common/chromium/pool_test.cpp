/*
 * Runs the browser pool against a real Chromium found on PATH and checks three promises: handles
 * for one key share a process, a crashed process is replaced, and an idle one stops while its
 * profile stays usable. A rule maps each key to a profile folder under the fixture's temporary
 * root. Processes are observed from outside, by pid and by their DevTools connection, so the
 * helpers poll with a time limit.
 */
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/chromium/chrome.h"
#include "server/internal/browser/browsertest/browsertest.h"
#include "tests/support/process.h"

namespace morvalix::chromium::chrome {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

Context within(std::chrono::milliseconds d) { return Context::Background().with_timeout(d); }

constexpr Sentinel ErrRefused{"refused key"};

// Each key's profile in a folder of its own under `root`.
ProfileRule folders(const stdfs::path& root) {
  return [root](const std::string& key) -> Result<stdfs::path> {
    auto dir = root / key;
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) return fail(Error(ec.message()));
    return dir;
  };
}

// True once the pool has stopped and reaped the process.
bool ended(pid_t pid, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    // Signal 0 delivers nothing and only probes the pid. A killed child that nobody has waited for
    // still holds its pid, so the probe keeps succeeding until the reap; ESRCH proves both steps.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The connection learns of a browser's death a little after the kill, so this polls until it
// reports its end or the limit passes.
bool link_ends(cdp::Connection& conn, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (conn.Ended()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class ChromePool : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a machine without Chromium
  // reports this one message.
  void SetUp() override { ASSERT_FALSE(Installation("unused").Find().empty()) << "no chromium on PATH"; }
  testing::TempDir tmp;
  // Built from `tmp`, so it must stay declared after it: members are initialised in declaration
  // order.
  stdfs::path root = stdfs::path(tmp.path) / "browser";
};

TEST_F(ChromePool, OneProcessPerKeyOnTheProfileItsRuleNames) {
  std::vector<std::string> asked;
  // The rule captures `asked` by reference, so the vector is declared before the pool and outlives
  // it.
  Pool pool(Context::Background(), Installation(root), [&](const std::string& key) -> Result<stdfs::path> {
    asked.push_back(key);
    if (key == "refused") return fail(Error(ErrRefused));
    auto dir = root / ("k-" + key);
    stdfs::create_directories(dir);
    return dir;
  });
  auto a = pool.Open(within(30s), "p1");
  ASSERT_TRUE(a) << a.error().message();
  auto b = pool.Open(within(30s), "p1");
  ASSERT_TRUE(b) << b.error().message();
  auto c = pool.Open(within(30s), "p2");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(a->Pid(), b->Pid());
  EXPECT_NE(a->Pid(), c->Pid());
  // The rule is asked only when a process starts.
  EXPECT_EQ(asked, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_TRUE(stdfs::exists(root / "k-p1" / "Default")) << "the browser did not take the rule's folder";
  // Closing a handle leaves the process to the others.
  a->Close();
  EXPECT_TRUE(b->Conn().Call(within(10s), "Browser.getVersion"));

  // The rule's refusal is the answer as it stands.
  auto refused = pool.Open(within(5s), "refused");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrRefused));

  const pid_t p1 = b->Pid(), p2 = c->Pid();
  pool.Close();
  EXPECT_TRUE(ended(p1, 1s));
  EXPECT_TRUE(ended(p2, 1s));
  // Even a key served before is refused once the pool is closed.
  auto after = pool.Open(within(5s), "p1");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(ErrPoolClosed));
}

TEST_F(ChromePool, CrashedProcessIsStartedAfresh) {
  Pool pool(Context::Background(), Installation(root), folders(root));
  auto first = pool.Open(within(30s), "p1");
  ASSERT_TRUE(first) << first.error().message();
  const pid_t old_pid = first->Pid();
  ASSERT_EQ(::kill(old_pid, SIGKILL), 0);
  // Without this wait the next Open could run before the crash shows on the connection. `first`
  // stays open throughout, so a handle still held on the dead process must not block its
  // replacement.
  ASSERT_TRUE(link_ends(first->Conn(), 5s));

  auto again = pool.Open(within(30s), "p1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->Pid(), old_pid);
  auto v = again->Conn().Call(within(10s), "Browser.getVersion");
  EXPECT_TRUE(v) << v.error().message();
}

TEST_F(ChromePool, IdleStopKeepsTheProfile) {
  // Max-Age makes the cookie persistent; a session cookie would not be expected to outlive the
  // browser process. The space after the path in "GET /set " matches that path exactly.
  browser::browsertest::Loopback site([](const std::string& head) {
    if (head.starts_with("GET /set ")) {
      return browser::browsertest::Loopback::ok("text/html", "<p>set</p>", "Set-Cookie: kept=yes; Max-Age=3600; Path=/\r\n");
    }
    return browser::browsertest::Loopback::ok("text/html", "<p>hello</p>");
  });
  PoolOptions opts;
  // One second of idle time fits well inside the 10s the test later waits for the process to end.
  opts.idle = 1s;
  Pool pool(Context::Background(), Installation(root), folders(root), opts);

  // The handle lives only inside this lambda, so each visit ends with it released and the idle
  // time can start. The pid is returned by value for checks made afterwards.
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
    // Requests for other paths are skipped, and if /check was fetched more than once the last
    // request decides.
    if (head.starts_with("GET /check ")) sent = head.find("Cookie: kept=yes") != std::string::npos;
  }
  EXPECT_TRUE(sent) << "the restarted browser did not send the cookie";
}

}  // namespace
}  // namespace morvalix::chromium::chrome
