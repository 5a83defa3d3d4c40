/*
 * Runs the session service end to end: a real loopback listener, a real Chrome, and a DevTools
 * client on the WebSocket route. Each test builds its own Proxy and starts sessions, whose grants
 * hold a URL and a token; dialling that URL with the token is what brings a browser up. Outcomes
 * are then read from the socket, the tab service, the saver's record and the process groups. The
 * server runs on its own thread, so records shared with the callbacks sit behind one mutex. Tabs
 * and process exits arrive asynchronously, which is why the tests poll with a deadline. Without
 * Chromium they skip.
 */
#include "server/internal/browser/sessions/sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "server/internal/browser/browsertest/browsertest.h"
#include "server/internal/browser/browsertest/devtools_client.h"
#include "server/internal/browser/browsertest/pages.h"
#include "server/internal/httpapi/server/server.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace morvalix::browser::sessions {
namespace {

using namespace std::chrono_literals;
using browsertest::DevToolsClient;
using browsertest::PageServer;

// Polls every 20 ms until the process group has no live member, so Chrome's helper processes count
// as well as the one launched. Callers pass the launched pid as the group id. There is no last
// look after the deadline, so a zero window returns false unchecked.
bool group_gone(pid_t pgid, std::chrono::milliseconds within) {
  for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
    if (browsertest::LiveGroupMembers(pgid).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Calls f about every 50 ms and once more after the deadline, so a condition that turns true
// during the last sleep still counts. f runs many times and must be repeatable: 20 s allows up to
// about 400 calls.
template <class F>
bool eventually(F f, std::chrono::milliseconds within = 20s) {
  for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// The route on a real listener, the sessions over a tab service and a
// throwaway Chrome per session; the saver records what it is given.
struct Proxy {
  // The only folder handed to the service as a file root, so uploads are judged against it.
  testing::TempDir roots;
  PageServer site{browsertest::PagesFolder()};
  std::shared_ptr<browser::Service> tabs;
  std::shared_ptr<Service> svc;
  // Guards chromes and saved, which the callbacks fill while a test reads them. save_held is
  // outside it and has to be set before any save can start.
  std::mutex mu;
  // Pids in launch order, successful launches only, so index 0 is the first browser that really
  // started.
  std::vector<pid_t> chromes;
  std::vector<std::pair<std::string, std::string>> saved;  // thread, jpeg
  std::atomic<bool> save_fails{false};
  // Set: the saver waits for it to be fulfilled (a store that hangs).
  std::shared_future<void> save_held;
  // Declared before the server and listener made from it; members are destroyed in reverse order,
  // so it outlives both.
  httpserver::Network net;
  http::Mux mux;
  std::unique_ptr<httpserver::Server> server;
  std::unique_ptr<httpserver::Listener> listener;
  std::thread serving;
  std::string addr;

  // The order matters: the listener comes first because its address goes into the service's
  // options and from there into each grant's URL. The serving thread starts last, when the route
  // is already in place.
  Proxy() {
    tabs = browser::Service::New(browser::Options{});
    // Port 0 lets the system pick a free port, so the real address is known only after listening.
    auto l = httpserver::listenLoopback(net, "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener = std::move(*l);
    addr = listener->address();
    Options o;
    o.Addr = addr;
    o.FileRoots = {roots.path};
    o.Tabs = tabs;
    // Records the pid of each browser that starts. A failed launch is passed on unchanged and
    // leaves no entry.
    o.Launch = [this](const Context& ctx) -> Result<std::unique_ptr<chromium::chrome::Process>> {
      auto p = chromium::chrome::Temp(ctx, chromium::chrome::Installation("unused").Find());
      if (p) {
        std::lock_guard lock(mu);
        chromes.push_back((*p)->Pid());
      }
      return p;
    };
    // Checks for the forced failure first, then waits, and only then locks. Waiting with mu held
    // would block a test that reads the records while a save hangs.
    o.Save = [this](const Context&, const std::string& thread, const std::string& jpeg)
        -> Result<attachments::AttachmentRef> {
      if (save_fails) return fail(Error("attachments unavailable"));
      if (save_held.valid()) save_held.wait();
      std::lock_guard lock(mu);
      saved.emplace_back(thread, jpeg);
      return attachments::AttachmentRef{"att_1", std::string(kFailureShotName), std::string(kFailureShotMime),
                                        static_cast<std::int64_t>(jpeg.size()), "image"};
    };
    svc = Service::New(Context::Background(), std::move(o));
    // The handler keeps its own shared_ptr, so the service lives as long as the route that calls
    // it.
    mux.handle("GET /v1/browser/cdp/{session}", [s = svc](http::ResponseWriter& w, http::Request& r) {
      s->ServeHTTP(w, r);
    });
    server = std::make_unique<httpserver::Server>(net, mux.handler());
    serving = std::thread([this] { (void)server->serve(*listener); });
  }
  // Sessions close before the tab service they were given, and the server is shut down before the
  // join, since the thread leaves only when serve returns. Some tests have already closed svc, so
  // Close has to accept a second call.
  ~Proxy() {
    svc->Close();
    tabs->Close();
    server->shutdown(1s);
    serving.join();
  }
  // Gives -1 when fewer than i + 1 browsers have started, which lets a test assert that none did.
  pid_t chrome(std::size_t i) {
    std::lock_guard lock(mu);
    return i < chromes.size() ? chromes[i] : -1;
  }
  // Lists tabs as an agent of that run would see them. Project p1 and thread t1 are fixed,
  // matching what the tests that use this pass to StartSession.
  std::vector<model::Tab> run_tabs(const std::string& run) {
    model::Actor a{.ProjectID = "p1", .RunID = run, .Owner = {.kind = "thread", .thread_id = "t1", .run_id = run}};
    return tabs->ForAgent(a).Tabs();
  }
};

// Uses the same lookup as the launch callback, so a test goes ahead only where a launch can find a
// binary.
bool chromium_missing() { return chromium::chrome::Installation("unused").Find().empty(); }

TEST(BrowserSessions, GrantsOneTokenPerSessionUntilClosed) {
  if (chromium_missing()) GTEST_SKIP() << "no chromium on PATH";
  Proxy p;
  auto g = p.svc->StartSession("run_1", "p1", "t1", "developer");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->CDP, "ws://" + p.addr + "/v1/browser/cdp/run_1");
  // 32 random bytes, base64url without padding.
  EXPECT_EQ(g->Token.size(), 43u);
  // 256 bits at 6 per character fill 42 characters and leave 4 bits for a 43rd. This alphabet has
  // - and _ where plain base64 has + and /.
  EXPECT_EQ(g->Token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(p.svc->StartSession("run_1", "p1", "t1", "developer"), g) << "a second start reuses the session";
  auto other = p.svc->StartSession("run_2", "p1", "t1", "developer");
  ASSERT_TRUE(other);
  EXPECT_NE(other->Token, g->Token);
  // Ending an unknown session as failed is no error; it just yields no pictures.
  EXPECT_TRUE(p.svc->EndSession("unknown", true).empty());
  p.svc->Close();
  EXPECT_FALSE(p.svc->StartSession("run_3", "p1", "t1", "developer"));
}

TEST(BrowserSessions, RouteRefusesPagesWrongTokensAndUnknownSessions) {
  if (chromium_missing()) GTEST_SKIP() << "no chromium on PATH";
  Proxy p;
  auto g = p.svc->StartSession("run_1", "p1", "t1", "developer");
  ASSERT_TRUE(g);
  struct Case {
    std::string name, url, token;
    std::map<std::string, std::string> headers;
    int status;
    std::string code;
  };
  // Each case departs from a good dial in one respect, so the status can be pinned on it. The
  // origin case carries the right token and still gets 403; the made-up token has the right length
  // of 43, the cut one has 42.
  const Case cases[] = {
      {"a page's origin, even with the token", g->CDP, g->Token, {{"Origin", "http://127.0.0.1:1"}}, 403,
       "origin_forbidden"},
      {"no token", g->CDP, "", {}, 401, "auth_invalid"},
      {"another session's kind of token", g->CDP, std::string(43, 'A'), {}, 401, "auth_invalid"},
      {"a token one character short", g->CDP, g->Token.substr(1), {}, 401, "auth_invalid"},
      {"unknown session", "ws://" + p.addr + "/v1/browser/cdp/run_9", g->Token, {}, 404,
       "browser_session_not_found"},
  };
  for (const auto& c : cases) {
    auto d = DevToolsClient::Dial(c.url, c.token, c.headers);
    EXPECT_EQ(d.status, c.status) << c.name;
    // The code is searched for with its quotes, so part of a longer code does not match.
    EXPECT_NE(d.body.find("\"" + c.code + "\""), std::string::npos) << c.name << ": " << d.body;
  }
  // StartSession has already succeeded here, so -1 also shows that granting a session launches
  // nothing by itself.
  EXPECT_EQ(p.chrome(0), -1) << "no refused request starts a browser";
  // A plain GET with the token is no WebSocket.
  auto plain = testing::request(p.addr, "GET", "/v1/browser/cdp/run_1", {{"Authorization", "Bearer " + g->Token}});
  // The token is right, so the request gets past the 401 and fails only for not being an upgrade.
  EXPECT_EQ(plain.status, 400) << plain.body;
}

TEST(BrowserSessions, RelaysFiltersAndTakesCreatedTargetsAsTabs) {
  if (chromium_missing()) GTEST_SKIP() << "no chromium on PATH";
  Proxy p;
  // The temporary stream closes at the end of this statement, so the content is on disk before
  // Chrome is told to use the file.
  std::ofstream(p.roots.path + "/report.txt") << "report";
  auto g = p.svc->StartSession("run_1", "p1", "t1", "developer");
  ASSERT_TRUE(g);
  auto d = DevToolsClient::Dial(g->CDP, g->Token);
  ASSERT_EQ(d.status, 101) << d.body;
  auto& c = *d.client;

  auto version = c.Call("Browser.getVersion");
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_NE((*version)["result"].value("product", "").find("Chrome"), std::string::npos) << version->dump();

  auto closed = c.Call("Browser.close");
  ASSERT_TRUE(closed) << closed.error().message();
  // A refusal comes back as a JSON-RPC error in the reply, so the call itself succeeds and the
  // error has to be read from the body.
  EXPECT_EQ((*closed)["error"].value("code", 0), kRefusedCode) << closed->dump();
  EXPECT_EQ((*closed)["error"].value("message", ""), kMethodForbidden);
  auto alive = c.Call("Browser.getVersion");
  ASSERT_TRUE(alive) << alive.error().message();
  EXPECT_TRUE(alive->contains("result")) << "the browser lives on";

  auto created = c.Call("Target.createTarget", {{"url", p.site.url("/upload.html")}});
  ASSERT_TRUE(created) << created.error().message();
  const std::string target = (*created)["result"].value("targetId", "");
  ASSERT_FALSE(target.empty()) << created->dump();
  // The reply to createTarget can arrive before the service has taken the target, hence the
  // polling.
  ASSERT_TRUE(eventually([&] { return p.run_tabs("run_1").size() == 1; })) << "the new target became a tab";
  auto tab = p.run_tabs("run_1").at(0);
  EXPECT_EQ(tab.test_status, "running");
  EXPECT_EQ(tab.context, "session");
  EXPECT_EQ(tab.owner.run_id, "run_1");
  EXPECT_EQ(tab.owner.label, "developer");
  EXPECT_TRUE(p.run_tabs("run_2").empty());

  // The client's own session on the page: uploads only from under the roots.
  auto attached = c.Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
  ASSERT_TRUE(attached) << attached.error().message();
  // With flatten, page traffic shares the one socket and carries this id, which the event check
  // below relies on.
  const std::string session = (*attached)["result"].value("sessionId", "");
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(c.LoadedWithin(session, p.site.url("/upload.html"), 20s));
  auto input = c.Evaluate(session, "document.querySelector('#report')", false);
  ASSERT_TRUE(input) << input.error().message();
  const auto node = (*input)["objectId"];
  // Both uploads use the same node and session, so the path alone decides which one is refused.
  auto outside = c.Call("DOM.setFileInputFiles", {{"files", {"/etc/hostname"}}, {"objectId", node}}, session);
  ASSERT_TRUE(outside);
  EXPECT_EQ((*outside)["error"].value("message", ""), kFileOutsideRoots) << outside->dump();
  auto inside =
      c.Call("DOM.setFileInputFiles", {{"files", {p.roots.path + "/report.txt"}}, {"objectId", node}}, session);
  ASSERT_TRUE(inside);
  EXPECT_TRUE(inside->contains("result")) << inside->dump();

  // Events of the server's own attachment never reach the client.
  for (const auto& ev : c.Events()) {
    // Browser-level events have no sessionId; one that names a session must name the client's own.
    const std::string s = ev.value("sessionId", "");
    EXPECT_TRUE(s.empty() || s == session) << ev.dump();
  }

  // Not JSON-RPC: answered, and the link goes on.
  ASSERT_TRUE(c.Send(R"({"id":77})"));
  // The message has an id but no method, so it is sent raw and its reply read with Next. Echoing
  // 77 lets a client match the error to its request.
  auto bad = c.Next(10s);
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["id"], 77);
  EXPECT_TRUE(bad->contains("error"));
}

TEST(BrowserSessions, FailedEndSavesTheLastPictureAndEndsChromeUnderAnOpenClient) {
  if (chromium_missing()) GTEST_SKIP() << "no chromium on PATH";
  Proxy p;
  auto g = p.svc->StartSession("job_1", "p1", "t1", "Verifier");
  ASSERT_TRUE(g);
  auto d = DevToolsClient::Dial(g->CDP, g->Token);
  ASSERT_EQ(d.status, 101) << d.body;
  auto created = d.client->Call("Target.createTarget", {{"url", p.site.url("/landing.html")}});
  ASSERT_TRUE(created && created->contains("result"));
  ASSERT_TRUE(eventually([&] { return p.run_tabs("job_1").size() == 1; }));
  // The client saw its page load, as a check's tool would before failing.
  auto attached =
      d.client->Call("Target.attachToTarget", {{"targetId", (*created)["result"]["targetId"]}, {"flatten", true}});
  ASSERT_TRUE(attached && attached->contains("result"));
  ASSERT_TRUE(d.client->LoadedWithin((*attached)["result"].value("sessionId", ""), p.site.url("/landing.html"), 20s));
  const pid_t pid = p.chrome(0);
  // Without a real pid the process group check below would prove nothing.
  ASSERT_GT(pid, 0);

  auto refs = p.svc->EndSession("job_1", true);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].name, "browser-failure.jpg");
  EXPECT_EQ(refs[0].mime, "image/jpeg");
  {
    std::lock_guard lock(p.mu);
    ASSERT_EQ(p.saved.size(), 1u);
    EXPECT_EQ(p.saved[0].first, "t1");
    // FF D8 is the marker that starts every JPEG.
    EXPECT_TRUE(p.saved[0].second.starts_with("\xFF\xD8")) << "a JPEG";
  }
  EXPECT_TRUE(group_gone(pid, 2s)) << "the client still held its socket";
  EXPECT_TRUE(d.client->ClosedWithin(5s));
  auto tabs = p.run_tabs("job_1");
  ASSERT_EQ(tabs.size(), 1u) << "a finished test tab stays listed";
  EXPECT_EQ(tabs[0].test_status, "failed");
  auto again = DevToolsClient::Dial(g->CDP, g->Token);
  // The token was good before the end, so 404 and not 401 shows that the session itself is gone.
  EXPECT_EQ(again.status, 404);
  EXPECT_TRUE(p.svc->EndSession("job_1", true).empty()) << "once";
}

// A check can fail as soon as its page loads, while this side is still
// taking the client's target as a tab: the picture must come all the same.
TEST(BrowserSessions, AFailedEndRightAfterTheClientsTargetStillHasItsPicture) {
  if (chromium_missing()) GTEST_SKIP() << "no chromium on PATH";
  Proxy p;
  auto g = p.svc->StartSession("job_2", "p1", "t2", "Verifier");
  ASSERT_TRUE(g);
  auto d = DevToolsClient::Dial(g->CDP, g->Token);
  ASSERT_EQ(d.status, 101) << d.body;
  auto created = d.client->Call("Target.createTarget", {{"url", p.site.url("/landing.html")}});
  ASSERT_TRUE(created && created->contains("result"));
  // Nothing waits for the tab or the page load here, unlike the test above, so EndSession has to
  // catch up with the target by itself.
  auto refs = p.svc->EndSession("job_2", true);
  ASSERT_EQ(refs.size(), 1u);
  std::lock_guard lock(p.mu);
  ASSERT_EQ(p.saved.size(), 1u);
  EXPECT_EQ(p.saved[0].first, "t2");
}

// A failed end still saving its picture when its caller stopped waiting:
// closing the service (as the server does before its stores go) waits for
// that end, so the saver is done with the store by the time Close returns.
TEST(BrowserSessions, CloseWaitsForAnEndItsCallerGaveUpOn) {
  if (chromium_missing()) GTEST_SKIP() << "no chromium on PATH";
  Proxy p;
  std::promise<void> release;
  // Set before the session starts, so the saver sees it without a lock. A shared future stays
  // valid after a wait, so more than one save could wait on it.
  p.save_held = release.get_future().share();
  auto g = p.svc->StartSession("job_1", "p1", "t1", "Verifier");
  ASSERT_TRUE(g);
  auto d = DevToolsClient::Dial(g->CDP, g->Token);
  ASSERT_EQ(d.status, 101) << d.body;
  auto created = d.client->Call("Target.createTarget", {{"url", p.site.url("/landing.html")}});
  ASSERT_TRUE(created && created->contains("result"));
  ASSERT_TRUE(eventually([&] { return p.run_tabs("job_1").size() == 1; }));
  auto attached =
      d.client->Call("Target.attachToTarget", {{"targetId", (*created)["result"]["targetId"]}, {"flatten", true}});
  ASSERT_TRUE(attached && attached->contains("result"));
  ASSERT_TRUE(d.client->LoadedWithin((*attached)["result"].value("sessionId", ""), p.site.url("/landing.html"), 20s));

  // The saver is stuck on the promise, so the 2 s run out and the caller gets an empty list while
  // the inner call goes on. The lambda's own shared_ptr keeps the service alive for that call.
  auto refs = browser::EndSession([s = p.svc](const std::string& id, bool failed) { return s->EndSession(id, failed); },
                                  "job_1", true, 2s);
  EXPECT_TRUE(refs.empty()) << "the caller gave up while the picture was being saved";
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    p.svc->Close();
    closed = true;
  });
  // Gives Close time to return too early. A slow closer thread cannot make the check below fail,
  // because closed is then still false.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(closed.load()) << "Close returned while an end was still saving";
  // Has to come before the join: Close waits for the end, the end waits for the saver, and the
  // saver waits for this promise.
  release.set_value();
  closer.join();
  std::lock_guard lock(p.mu);
  EXPECT_EQ(p.saved.size(), 1u) << "the end finished before Close returned";
}

TEST(BrowserSessions, PassedOrUnsavedEndsKeepNoPicture) {
  if (chromium_missing()) GTEST_SKIP() << "no chromium on PATH";
  Proxy p;
  // One flag drives both sides of a round: false ends job_pass as passed with a working saver,
  // true ends job_fail as failed with a saver that errors.
  for (const bool save_fails : {false, true}) {
    p.save_fails = save_fails;
    // An ended test tab stays listed for its run, so each round needs its own id for the count of
    // one to hold.
    const std::string id = save_fails ? "job_fail" : "job_pass";
    auto g = p.svc->StartSession(id, "p1", "t1", "Verifier");
    ASSERT_TRUE(g);
    auto d = DevToolsClient::Dial(g->CDP, g->Token);
    ASSERT_EQ(d.status, 101) << d.body;
    ASSERT_TRUE(d.client->Call("Target.createTarget", {{"url", p.site.url("/landing.html")}}));
    ASSERT_TRUE(eventually([&] { return p.run_tabs(id).size() == 1; }));
    // Passed: nothing saved; failed with a saver that fails: nothing returned.
    EXPECT_TRUE(p.svc->EndSession(id, save_fails).empty()) << id;
    // A lost picture does not change the verdict: the tab still reads failed.
    EXPECT_EQ(p.run_tabs(id).at(0).test_status, save_fails ? "failed" : "passed");
  }
  std::lock_guard lock(p.mu);
  EXPECT_TRUE(p.saved.empty());
}

TEST(BrowserSessions, CloseEndsEveryLiveChrome) {
  if (chromium_missing()) GTEST_SKIP() << "no chromium on PATH";
  Proxy p;
  // Holds the clients beyond their loop round, so all three sockets are still open when Close
  // runs.
  std::vector<std::unique_ptr<DevToolsClient>> clients;
  for (const char* id : {"a", "b", "c"}) {
    auto g = p.svc->StartSession(id, "p1", "t1", "developer");
    ASSERT_TRUE(g);
    auto d = DevToolsClient::Dial(g->CDP, g->Token);
    ASSERT_EQ(d.status, 101) << d.body;
    clients.push_back(std::move(d.client));
  }
  p.svc->Close();
  // Each group gets its own 2 s window, and i follows launch order, one browser per session.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(group_gone(p.chrome(i), 2s)) << i;
}

}  // namespace
}  // namespace morvalix::browser::sessions
