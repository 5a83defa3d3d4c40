/*
 * Runs real Chromium browsers through the engine and checks how projects are kept apart, what a
 * page is held back from, and how guests end when a renderer or browser dies. The fixture gives a
 * test its own home, cache and logging xdg-open, and its open helper hands back guests whose first
 * page is up. Loopback sites keep the request heads they got, so a test can tell what really went
 * over the network. Outcomes that arrive later are polled for up to a deadline, while things that
 * must not happen are given a fixed sleep to show themselves. Process facts come from /proc, which
 * ties the tests to Linux.
 */
#include "apps/desktop/src/native_browser/engine/engine.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/src/native_browser/policy/policy.h"
#include "server/internal/browser/browsertest/browsertest.h"
#include "tests/support/process.h"

namespace morvalix::desktop::native_browser::engine {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using browser::browsertest::Loopback;

Context within(std::chrono::milliseconds d) { return Context::Background().with_timeout(d); }

// Tries f every 20 ms, and once more after the deadline, so a condition that came true during the
// last sleep still counts. With a limit of zero f still runs once.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 6s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// A file that can't be opened reads as an empty string. Streaming to the end matters for /proc,
// whose files report a size of zero.
std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of an expression in the guest's page, promises awaited, run as
// if the user had just clicked (so popups and downloads are not held back).
json::Value eval(Guest& g, const std::string& expr) {
  auto r = g.call(within(10s), "Runtime.evaluate",
                  {{"expression", expr}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}});
  // A failed call gives null, so a comparison with an expected value fails instead of throwing.
  if (!r || !r->contains("result")) return nullptr;
  const auto& v = (*r)["result"];
  // DevTools leaves out "value" for undefined, which therefore reads as null too.
  return v.contains("value") ? v["value"] : json::Value(nullptr);
}

// Judges one copy of the state, so the three conditions hold at the same moment.
bool ready(Guest& g) {
  auto s = g.state();
  return s.attached && s.url == kInitialPage && s.window.has_value();
}

// The reply to Page.navigate doesn't prove that the guest's state has moved on, so this polls for
// it. The match is exact: a redirect would run into the six-second limit and give false.
bool navigate(Guest& g, const std::string& url) {
  if (!g.call(within(10s), "Page.navigate", {{"url", url}})) return false;
  return eventually([&] { return g.state().url == url; });
}

// The inodes of sockets listening on TCP anywhere on this machine.
std::set<std::string> listening_inodes() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(read_all(table));
    std::string line;
    // The first row holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      // The inode is the tenth column; the nine before it are read only to get there, or in the
      // case of the state, to filter on. Each queue pair and timer pair is joined by a colon and
      // so counts as one column.
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // The state is written in hex: 0A is 10, TCP_LISTEN.
      if (state == "0A") out.insert(inode);
    }
  }
  return out;
}

// How many sockets of the process group listen on TCP.
int listeners_of_group(pid_t pgid) {
  // Joins two views by inode: the kernel's table of listening sockets and the descriptors that the
  // group's processes hold. A socket held by two processes counts twice, which makes no difference
  // to a test for zero.
  const auto listening = listening_inodes();
  int n = 0;
  for (int pid : browser::browsertest::LiveGroupMembers(pgid)) {
    std::error_code ec;
    // A process may exit after it was listed; with the error code its missing folder is an empty
    // range, not an exception.
    for (const auto& fd : stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      auto target = stdfs::read_symlink(fd.path(), ec).string();
      // For "socket:[4026]", 13 characters long, the prefix takes 8 and the closing bracket 1,
      // leaving the 4 characters "4026".
      if (target.starts_with("socket:[") && listening.contains(target.substr(8, target.size() - 9))) ++n;
    }
  }
  return n;
}

// The switches of a process. With a display Chromium rewrites its command
// line as one text of space-separated switches; the test's paths hold no space.
std::vector<std::string> cmdline(pid_t pid) {
  std::string text = read_all("/proc/" + std::to_string(pid) + "/cmdline");
  // The usual form separates arguments by NUL, so turning these into spaces lets one split serve
  // both forms.
  std::replace(text.begin(), text.end(), '\0', ' ');
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string arg; in >> arg;) out.push_back(arg);
  return out;
}

bool gone(pid_t pid, std::chrono::milliseconds limit) {
  // Signal 0 only asks whether the process exists. A zombie still does, so true means it was
  // reaped as well, and a refusal for lack of permission doesn't count as gone.
  return eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, limit);
}

// The environment is changed before the engine is made, so that browsers started later inherit it,
// and is put back only after the engine has closed. The engine is the last member, hence destroyed
// before the temporary folder its cache lies in.
class NativeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(chromium::chrome::Installation("unused").Find().empty()) << "no chromium on PATH";
    // A home of the test's own, and an xdg-open ahead of the system's that
    // logs every call: nothing a page does may start it or write there.
    home = stdfs::path(tmp.path) / "home";
    bin = stdfs::path(tmp.path) / "bin";
    stdfs::create_directories(home);
    stdfs::create_directories(bin);
    opener_log = stdfs::path(tmp.path) / "xdg-open.log";
    // The log comes into being with the first call, so its mere existence proves that something
    // was opened.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$@\" >> '" << opener_log.string() << "'\n";
    // Without the execute bit a PATH search would pass over this script and find the system's.
    stdfs::permissions(bin / "xdg-open", stdfs::perms::owner_all);
    // A std::string can't be built from a null pointer, so an unset variable is held as empty
    // text.
    saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    Options o;
    o.cache = stdfs::path(tmp.path) / "cache" / "app";
    // The application's own page rule, so the tests exercise the real policy rather than a stub.
    o.page_allowed = policy::page_url;
    engine = std::make_unique<Engine>(std::move(o));
  }
  void TearDown() override {
    // GoogleTest runs this even after a failed SetUp, when there is no engine. A test may also
    // have closed the engine already, so a second close has to be harmless.
    if (engine) engine->close();
    ::setenv("HOME", saved_home.c_str(), 1);
    ::setenv("PATH", saved_path.c_str(), 1);
  }

  // Gives null if the engine refuses, so callers must assert on the result. A guest that doesn't
  // get ready in time is still returned, with the failure recorded.
  std::shared_ptr<Guest> open(const std::string& project) {
    auto g = engine->open(within(30s), project);
    EXPECT_TRUE(g) << g.error().message();
    if (!g) return nullptr;
    EXPECT_TRUE(eventually([&] { return ready(**g); })) << "guest not ready: " << (*g)->state().navigations << " "
                                                        << (*g)->state().url << " " << (*g)->state().attached << " "
                                                        << (*g)->state().window.has_value();
    return *g;
  }

  morvalix::testing::TempDir tmp;
  stdfs::path home, bin, opener_log;
  std::string saved_home, saved_path;
  std::unique_ptr<Engine> engine;
};

TEST(NativeEngineDirectory, AgentsFolderPerProjectDigest) {
  const auto a = directory("/c/app", "p1");
  // The digest is spelled out because another scheme would send existing projects to new, empty
  // profiles.
  EXPECT_EQ(a, stdfs::path("/c/app/cef/Agents-f64551fcd6f07823cb87971cfb91446425da18286b3ab1ef935e0cbd7a69f68a"));
  EXPECT_EQ(directory("/c/app", "p1"), a);
  EXPECT_NE(directory("/c/app", "p2"), a);
  // Any project id is a name of 64 hex digits: nothing of it reaches the path.
  EXPECT_EQ(directory("/c/app", "../../x").parent_path(), stdfs::path("/c/app/cef"));
  // "Agents-" is 7 characters, followed by the 64 digits.
  EXPECT_EQ(directory("/c/app", "../../x").filename().string().size(), 7u + 64u);
}

TEST_F(NativeEngine, OneBrowserPerProjectOnAPipeAndItsOwnProfile) {
  Loopback site([](const std::string& head) {
    // The space after the path ends the match, so a longer path such as /settings gets no cookie.
    if (head.starts_with("GET /set ")) {
      return Loopback::ok("text/html", "<p>set</p>", "Set-Cookie: kept=yes; Max-Age=3600; Path=/\r\n");
    }
    return Loopback::ok("text/html", "<p>hello</p>");
  });
  auto a = open("p1");
  auto b = open("p1");
  auto c = open("p2");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->pid(), b->pid());
  EXPECT_NE(a->pid(), c->pid());
  EXPECT_NE(a->target(), b->target());
  EXPECT_NE(a->number(), b->number());
  // The server's session is not the engine's.
  EXPECT_NE(a->server_session(), a->engine_session());

  const auto args = cmdline(a->pid());
  const std::string profile = "--user-data-dir=" + directory(stdfs::path(tmp.path) / "cache" / "app", "p1").string();
  EXPECT_NE(std::find(args.begin(), args.end(), "--remote-debugging-pipe"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), profile), args.end());
  // A debugging port could be reached by other local processes, which a pipe can't. The socket
  // count below backs this up by looking at behaviour, not switches.
  for (const auto& arg : args) EXPECT_FALSE(arg.starts_with("--remote-debugging-port")) << arg;
  EXPECT_EQ(listeners_of_group(a->pid()), 0);
  struct stat st{};
  // "--user-data-dir=" is 16 characters long; what follows is the path.
  ASSERT_EQ(::stat(profile.substr(16).c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may enter the folder, which holds the
  // project's cookies.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // One project's guests share cookies; another project's never see them.
  ASSERT_TRUE(navigate(*a, site.url("/set")));
  // The cookie must be stored before the other two guests ask, so the order of these navigations
  // matters.
  ASSERT_TRUE(navigate(*b, site.url("/check-b")));
  ASSERT_TRUE(navigate(*c, site.url("/check-c")));
  std::string head_b, head_c;
  for (const auto& h : site.heads()) {
    if (h.starts_with("GET /check-b ")) head_b = h;
    if (h.starts_with("GET /check-c ")) head_c = h;
  }
  EXPECT_NE(head_b.find("Cookie: kept=yes"), std::string::npos) << head_b;
  EXPECT_EQ(head_c.find("kept=yes"), std::string::npos) << head_c;

  // After the engine closes, no browser of it is left.
  const pid_t p1 = a->pid(), p2 = c->pid();
  // The process ids were read beforehand, and the guests are still held, so their state can be
  // asked for after the browsers are gone.
  engine->close();
  EXPECT_TRUE(gone(p1, 5s));
  EXPECT_TRUE(gone(p2, 5s));
  EXPECT_TRUE(a->state().ended);
}

TEST_F(NativeEngine, PagesStayOnTheWebAndOpenNothingElse) {
  Loopback site([](const std::string&) {
    return Loopback::ok("text/html",
                        "<a id=blank target=_blank href=/blank-target>x</a>"
                        "<a id=mail href='mailto:a@x.test'>m</a>"
                        "<a id=dl download=f.txt href='data:text/plain,hello'>d</a>"
                        "<a id=odd href='morvalix-odd:thing'>o</a>");
  });
  auto g = open("p1");
  ASSERT_TRUE(g);
  const std::string home_page = site.url("/");
  ASSERT_TRUE(navigate(*g, home_page));

  // The address leads to the test's own site, so if it were let through a GET /cred would show up
  // among the heads.
  const std::string cred = "http://u:p@127.0.0.1:" + std::to_string(site.port()) + "/cred";
  for (const std::string& to : {std::string("file:///etc/passwd"), cred, std::string("morvalix-odd:thing"),
                                std::string("mailto:a@x.test")}) {
    // A dumped JSON string is also a valid script literal, quotes and escapes included. The
    // closing 1 gives the expression a plain value to return.
    eval(*g, "location.href = " + json::Value(to).dump() + "; 1");
    // A refused navigation gives this test nothing to wait for. Afterwards both the engine's
    // record and the page's own address must be unchanged.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(g->state().url, home_page) << to;
    EXPECT_EQ(eval(*g, "location.href"), home_page) << to;
  }

  auto click = [&](const std::string& id) { eval(*g, "document.getElementById('" + id + "').click(); 1"); };
  click("blank");
  click("mail");
  click("odd");
  click("dl");
  // A popup may be refused at once, giving null, or opened and then closed; the page waits 1.5
  // seconds before it looks, so either passes.
  EXPECT_EQ(eval(*g, "new Promise(r => { const w = window.open('/popup'); "
                     "setTimeout(() => r(w === null || w.closed), 1500); })"),
            true);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(g->state().url, home_page);
  for (const auto& h : site.heads()) {
    EXPECT_FALSE(h.starts_with("GET /cred ")) << h;
    EXPECT_FALSE(h.starts_with("GET /popup ")) << h;
    EXPECT_FALSE(h.starts_with("GET /blank-target ")) << h;
  }
  EXPECT_FALSE(stdfs::exists(opener_log)) << read_all(opener_log);
  // The download is nowhere under HOME (Chromium's own crash-report folder
  // may be there, the file is not).
  EXPECT_FALSE(stdfs::exists(home / "Downloads"));
  for (const auto& e : stdfs::recursive_directory_iterator(home)) {
    if (!e.is_regular_file()) continue;
    EXPECT_FALSE(e.path().filename().string().starts_with("f")) << e.path();
    // Searching the contents for the downloaded text also finds a copy saved under another name.
    EXPECT_EQ(read_all(e.path()).find("hello"), std::string::npos) << e.path();
  }

  for (const std::string name : {"geolocation", "camera", "notifications"}) {
    EXPECT_EQ(eval(*g, "navigator.permissions.query({name: '" + name + "'}).then(s => s.state)"), "denied") << name;
  }
  EXPECT_EQ(eval(*g, "Notification.permission"), "denied");
  EXPECT_EQ(eval(*g, "navigator.userAgent.includes('Headless')"), false);
  // Keeps the loop from passing merely because no request carried the header.
  bool saw_agent = false;
  for (const auto& h : site.heads()) {
    auto at = h.find("User-Agent: ");
    if (at == std::string::npos) continue;
    saw_agent = true;
    EXPECT_EQ(h.substr(at, h.find("\r\n", at) - at).find("Headless"), std::string::npos) << h;
  }
  EXPECT_TRUE(saw_agent);
  // The script world of the server's page checks exists in the page.
  auto worlds = g->call(within(10s), "Page.createIsolatedWorld",
                        {{"frameId", g->target()}, {"worldName", std::string(kWorldName)}});
  // Chromium gives a page's main frame the same id as its target, which is why the target serves
  // as the frame id.
  EXPECT_TRUE(worlds);
}

TEST_F(NativeEngine, ACrashOrAKilledBrowserEndsItsGuestsOnce) {
  auto a = open("p1");
  auto b = open("p1");
  ASSERT_TRUE(a && b);
  // Atomic because the callbacks may run on another thread than the one that polls here.
  std::atomic<int> a_closed = 0, b_closed = 0;
  a->on_closed([&] { ++a_closed; });
  b->on_closed([&] { ++b_closed; });

  // The renderer goes before it can answer: the call's outcome says nothing.
  (void)a->engine_call(within(5s), "Page.crash");
  EXPECT_TRUE(eventually([&] { return a_closed == 1; }, 5s));
  EXPECT_TRUE(a->state().ended);
  // Both guests live in one browser, so the crash of one page's renderer must leave the other
  // usable.
  EXPECT_EQ(b_closed, 0);
  EXPECT_TRUE(ready(*b));

  const pid_t old = b->pid();
  // This time the whole browser dies, without a chance to say goodbye.
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return b_closed == 1; }, 5s));
  b->close();
  a->close();
  // Time for a wrongly repeated callback to arrive: closing a guest that has already ended must
  // not report it again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a_closed, 1);
  EXPECT_EQ(b_closed, 1);

  auto again = open("p1");
  ASSERT_TRUE(again);
  // The killed browser must not be handed out again; the evaluation then proves that the new one
  // answers.
  EXPECT_NE(again->pid(), old);
  EXPECT_EQ(eval(*again, "1 + 1"), 2);
}

}  // namespace
}  // namespace morvalix::desktop::native_browser::engine
