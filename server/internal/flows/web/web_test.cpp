/*
 * Drives the web flow driver against a real Chromium with pages from a local test server, and
 * checks the mapping of browser errors on its own. The fixture builds a browser pool, a service on
 * top of it and two agents of the same actor: one goes into the driver under test, the other reads
 * the page directly, so what a step did is judged by the page and not by the driver's own answer.
 * Tests first open a driver, then usually navigate, and then either call the driver or run a small
 * YAML flow through the real runner and examine its report.
 */
#include "server/internal/flows/web/browser_agent.h"
#include "server/internal/flows/web/web.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/chromium/chrome.h"
#include "server/internal/browser/browsertest/browsertest.h"
#include "server/internal/browser/browsertest/pages.h"
#include "server/internal/flows/flowfile/format/format.h"
#include "server/internal/flows/run/run.h"
#include "server/internal/flows/run/testing/testing.h"
#include "tests/support/process.h"

namespace morvalix::flows::web {
namespace {

using namespace std::chrono_literals;
namespace model = browser::model;
namespace page = browser::page;
namespace command = run::command;

// Used both in the error table and as a refusal of the policy test, so the direct mapping and the
// report of a whole flow are held to the same code.
inline constexpr Sentinel kUserDenied{"browser_user_denied"};

// Wrapping before or after the code must not hide it, and a detail is dropped:
// "browser_blocked_field: password_field" comes out with the message "browser_blocked_field"
// alone. "invalid_request" is in the table because it is mapped although it lacks the "browser_"
// prefix.
TEST(WebFlowError, BrowserCodesBecomeFlowCodesAndTheRestStaysAsItIs) {
  struct Case {
    const char* name;
    Error in;
    std::string code;  // "" when the error must come back unchanged
  };
  const std::vector<Case> cases{
      {"a refused field", model::FieldError("password_field"), "browser_blocked_field"},
      {"a plain code with its detail", Error("browser_blocked_field: password_field"), "browser_blocked_field"},
      {"a wrapped browser error", Error(model::ErrStaleRef).wrap("snapshot"), "browser_stale_ref"},
      {"a crashed page behind a method", Error(model::ErrCrashed).wrap("Runtime.evaluate"), "browser_crashed"},
      {"a refusal of the policy", Error(kUserDenied), "browser_user_denied"},
      {"an invalid request", Error(model::ErrInvalidRequest), "invalid_request"},
      {"a passed deadline", Error(ErrDeadlineExceeded).wrap("Input.dispatchMouseEvent"), ""},
      {"a cancelled run", Error(ErrCanceled), ""},
      {"a transport failure", Error("devtools link: end of file"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error out = flowError(c.in);
    // Unchanged means two things here: the text is the same, and the error has not been turned
    // into a flow error. Deadlines and cancellations belong to this group, so that they can still
    // be told apart from a browser failure.
    if (c.code.empty()) {
      EXPECT_EQ(out.message(), c.in.message());
      EXPECT_EQ(flowfile::as_error(out), nullptr);
      continue;
    }
    // Must be fatal, because the next line dereferences the result; a failure here also ends the
    // remaining cases.
    ASSERT_NE(flowfile::as_error(out), nullptr);
    EXPECT_EQ(flowfile::as_error(out)->code, c.code);
    EXPECT_EQ(out.message(), c.code);
  }
  // A flow error of the driver's own passes through as it is.
  const Error own = flowError(command::FlowError(command::ErrElementNotFound.text));
  // Compares by identity of the sentinel and not only by text, since callers test driver errors
  // with is().
  EXPECT_TRUE(own.is(command::ErrElementNotFound));
}

// Built once on first use and shared by all flows of the process; run_flow hands out its address,
// which stays valid because the object is static.
const flowfile::Parser& parser() {
  static const auto made = flowfile::NewParser(flowfile::format::Schema());
  return *made;
}

// Each test gets its own pool, service and profile folder, so cookies and storage planted by one
// test cannot reach another.
class WebDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing browser ends SetUp here, before anything is built. The test body is then skipped
    // but TearDown still runs, with the pointers below still null.
    ASSERT_FALSE(chromium::chrome::Installation("unused").Find().empty()) << "no chromium on PATH (dev.sh installs it)";
    pool = std::make_unique<chromium::chrome::Pool>(Context::Background(), chromium::chrome::Installation(root),
                                                     browser::ProjectProfiles(root));
    browser::Options o;
    o.Open = browser::PoolOpener(*pool);
    o.Emit = [](std::string_view, const browser::Payload&) {};
    svc = browser::Service::New(std::move(o));
    model::Actor actor;
    actor.Ephemeral = true;
    actor.ProjectID = "p1";
    actor.RunID = "r1";
    actor.Owner = model::Owner{.kind = "thread", .thread_id = "t1"};
    // The driver's agent and the reader are made for the same actor, including its run and owner,
    // which lets the reader work on the tab that the driver opened.
    agent = std::make_shared<BrowserAgent>(svc->ForAgentUsing(actor, browser::PoolOpener(*pool)));
    reader = std::make_unique<browser::Agent>(svc->ForAgentUsing(actor, browser::PoolOpener(*pool)));
  }
  void TearDown() override {
    // Goes from user to provider: the driver first, then the service that opens browsers through
    // the pool, then the pool. The null checks cover a SetUp that stopped early.
    driver.reset();
    if (svc) svc->Close();
    if (pool) pool->Close();
  }

  // A driver on a fresh tab, refused nothing unless the test says so. Its
  // assertions end only this helper: callers wrap it (and `go`) in
  // ASSERT_NO_FATAL_FAILURE, or a Chrome that did not start leaves them
  // driving no driver.
  void open(Policy policy = {}) {
    // Both results need checking, because a driver also comes back when only the viewport failed;
    // an error alone would not mean that there is no driver.
    auto opened = Open(Context::Background().with_timeout(30s), Options{agent, std::move(policy)});
    ASSERT_FALSE(opened.error) << opened.error->message();
    ASSERT_NE(opened.driver, nullptr);
    // A second call within a test replaces the driver and its policy, which the policy test uses
    // for its cases.
    driver = opened.driver;
  }
  void go(const std::string& url) {
    auto r = driver->OpenURL(Context::Background().with_timeout(20s), url);
    ASSERT_TRUE(r) << r.error().message();
  }
  // A value of the driver's page, read as its caller would.
  json::Value eval(const std::string& expr) {
    json::Value out;
    // Goes through the reader with a plain context, so the policy given to open() is not asked and
    // a test can look at the page even while that policy refuses everything.
    auto r = reader->WithPage(Context::Background().with_timeout(10s), driver->Tab(), "read",
                              [&](const Context& c, page::Client& p) -> Result<void> {
                                // awaitPromise lets an expression wait inside the page, for
                                // example for a late event, and returnByValue brings objects and
                                // arrays back as plain JSON. A result without a value, such as
                                // undefined, reads as null.
                                auto v = p.Do(c, "Runtime.evaluate",
                                              {{"expression", expr}, {"returnByValue", true}, {"awaitPromise", true}});
                                if (!v) return fail(v.error());
                                out = (*v)["result"].value("value", json::Value());
                                return {};
                              });
    // Cannot be fatal, since ASSERT macros need a function that returns void; after a failure the
    // caller gets null, and its own comparison usually fails as well.
    EXPECT_TRUE(r) << r.error().message();
    return out;
  }
  // Wraps the steps into a one-file flow held in memory, with `app` as its web address. The steps
  // are pasted under "steps:", so each needs its two-space indent and its newline. A failing step
  // shows only in the returned report, never as a test failure here.
  report::Flow run_flow(const std::string& steps, const std::string& app) {
    run::Config config;
    config.parser = &parser();
    config.driver = driver;
    config.progress = [](const report::Flow&) -> Result<void> { return {}; };
    run::Request req;
    req.file = "main.yaml";
    req.platform = "web";
    req.fs = std::make_shared<run::testing::MemoryFS>(std::map<std::string, std::string, std::less<>>{
        {"main.yaml", "version: 1\nname: Web\napp:\n  web: " + app + "\nsteps:\n" + steps}});
    return run::New(std::move(config)).Run(Context::Background().with_timeout(50s), req);
  }

  // The order of these fields matters: root is computed from tmp, and since members are destroyed
  // in reverse, the temporary folder goes last, after the pool whose profiles lie in it.
  testing::TempDir tmp;
  std::filesystem::path root = std::filesystem::path(tmp.path) / "browser";
  browser::browsertest::PageServer site{browser::browsertest::PagesFolder()};
  std::unique_ptr<chromium::chrome::Pool> pool;
  std::shared_ptr<browser::Service> svc;
  std::shared_ptr<BrowserAgent> agent;
  std::unique_ptr<browser::Agent> reader;
  std::shared_ptr<Driver> driver;
};

// Used as the failure message of the flow tests, so a red run prints the whole report and not just
// the status that differed.
std::string describe(const report::Flow& f) { return report::encode(f); }

TEST_F(WebDriver, OpensItsOwnBlankTabAtTheFixedViewportAndDescribesItself) {
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_FALSE(driver->Tab().empty());
  EXPECT_EQ(eval("location.href"), "about:blank");
  EXPECT_EQ(eval("innerWidth"), 1280);
  EXPECT_EQ(eval("innerHeight"), 800);

  // Filled only when the version read fails; the device record comes back either way, so an empty
  // browser is explained by this error.
  std::optional<Error> err;
  const history::Device d = driver->Device(Context::Background().with_timeout(10s), &err);
  EXPECT_FALSE(err) << err->message();
  EXPECT_EQ(d.id, "chrome-1280x800");
  EXPECT_EQ(d.name, "Chrome");
  // Looks for a part of the text because the version varies, and a headless browser calls itself
  // "HeadlessChrome/", which matches too.
  EXPECT_NE(d.browser.find("Chrome/"), std::string::npos) << d.browser;
  ASSERT_TRUE(d.viewport);
  EXPECT_EQ(d.viewport->width, 1280);
  EXPECT_EQ(d.viewport->height, 800);

  const auto caps = driver->Capabilities();
  // Compares order as well as content, so adding or moving a command in the driver has to be
  // followed here.
  EXPECT_EQ(caps.commands, (std::vector<std::string>{"tree", "tap", "long_press", "type", "swipe", "button", "launch",
                                                     "open_url", "screenshot"}));
  EXPECT_EQ(caps.buttons, (std::vector<std::string>{"back"}));
}

TEST_F(WebDriver, TheLoginFlowPassesAndTheTreeOfAnUnchangedPageReadsTheSameTwice) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string app = site.url("/flow_login.html");
  ASSERT_NO_FATAL_FAILURE(go(app));
  auto first = driver->Tree(Context::Background().with_timeout(10s));
  auto second = driver->Tree(Context::Background().with_timeout(10s));
  ASSERT_TRUE(first && second);
  // Compares the nodes by value, not the pointers: two reads of an unchanged page must build equal
  // trees.
  EXPECT_TRUE(**first == **second);
  const match::Node* email = match::Find(**first, flowfile::Selector{.id = "email"});
  ASSERT_NE(email, nullptr);
  EXPECT_EQ(email->type, "textbox");
  EXPECT_GT(email->frame.w, 0);

  const report::Flow f = run_flow(
      "  - launch: {}\n"
      "  - type: {into: {id: email}, text: user}\n"
      "  - type: {into: {id: email}, text: '@example.com'}\n"
      "  - tap: Login\n"
      "  - see: Welcome\n"
      "  - not_see: Error\n"
      "  - screenshot: welcome\n",
      app);
  ASSERT_EQ(f.status, "passed") << describe(f);
  // Typing appends to what the field holds.
  EXPECT_EQ(eval("document.getElementById('email').value"), "user@example.com");
  ASSERT_EQ(f.artifacts.size(), 1u) << describe(f);
  ASSERT_TRUE(f.artifacts[0].bytes);
  // Decoding the image proves its real size: exactly the 1280x800 viewport, neither the full page
  // nor a scaled picture.
  auto png = browser::browsertest::DecodePNG(*f.artifacts[0].bytes);
  ASSERT_TRUE(png) << "not a PNG";
  EXPECT_EQ(png->width, 1280);
  EXPECT_EQ(png->height, 800);
}

// The wheel delta is start minus end: from y 600 to y 200 gives dy = 600 - 200 = 400, a scroll
// down as when a finger drags the content up. The event lies at the start point, and dx is 0
// because x does not change.
TEST_F(WebDriver, ASwipeIsOneWheelTurnAtItsStart) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(go(site.url("/flow_events.html")));
  auto r = driver->Swipe(Context::Background().with_timeout(10s), {640, 600}, {640, 200});
  ASSERT_TRUE(r) << r.error().message();
  // Waits 200 ms inside the page before reading, because wheel events may reach its listeners
  // after the command has returned. The exact comparison also fails if the swipe were split into
  // several events.
  const json::Value got = eval(
      "new Promise(r => setTimeout(() => r(recorded.filter(e => e.type === 'wheel')"
      ".map(e => [e.x, e.y, e.dx, e.dy])), 200))");
  EXPECT_EQ(got, json::Value::parse("[[640, 600, 0, 400]]")) << got.dump();
}

TEST_F(WebDriver, ALongPressHoldsAndAlwaysLetsGo) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string app = site.url("/flow_events.html");
  ASSERT_NO_FATAL_FAILURE(go(app));
  auto r = driver->LongPress(Context::Background().with_timeout(10s), {100, 100});
  ASSERT_TRUE(r) << r.error().message();
  json::Value got = eval("recorded.filter(e => e.type !== 'wheel').map(e => [e.type, e.t])");
  ASSERT_EQ(got.size(), 2u) << got.dump();
  EXPECT_EQ(got[0][0], "mousedown");
  EXPECT_EQ(got[1][0], "mouseup");
  // The hold is 600 ms; the 10 ms of slack allows for the page stamping the two events with
  // slightly different delays.
  EXPECT_GE(got[1][1].get<double>() - got[0][1].get<double>(), 590.0);

  // The step's deadline passes during the hold: the step fails with it, and
  // the button still goes up.
  eval("recorded.length = 0");
  // 0.3 seconds is half of the 600 ms hold, so the deadline is sure to pass while the button is
  // down. The release therefore has to work although the step's own context has ended.
  const report::Flow f = run_flow("  - long_press: {point: {x: 100, y: 100}}\n    timeout: 0.3\n", app);
  EXPECT_EQ(f.status, "failed") << describe(f);
  ASSERT_TRUE(f.steps && !f.steps->empty());
  EXPECT_EQ((*f.steps)[0].code, "step_timeout") << describe(f);
  // Waits for a release that may arrive after the flow has returned. The list must hold exactly
  // one pair: a missing "mouseup" would leave the button pressed for later steps.
  got = eval("new Promise(r => setTimeout(() => r(recorded.map(e => e.type)), 300))");
  EXPECT_EQ(got, json::Value::parse(R"(["mousedown", "mouseup"])")) << got.dump();
}

TEST_F(WebDriver, ALaunchThatClearsStateClearsOnlyTheAppsOrigin) {
  ASSERT_NO_FATAL_FAILURE(open());
  // Cookies ignore ports: the other origin has a host of its own.
  std::string other = site.url("/flow_events.html");
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  const std::string app = site.url("/flow_login.html");
  // Ends with document.cookie so that eval returns what was stored, which proves the planting
  // before the test relies on it.
  const std::string plant = "document.cookie = 'c=1; path=/'; localStorage.setItem('k', 'v'); document.cookie";
  ASSERT_NO_FATAL_FAILURE(go(other));
  EXPECT_EQ(eval(plant), "c=1");
  ASSERT_NO_FATAL_FAILURE(go(app));
  EXPECT_EQ(eval(plant), "c=1");

  // Without clear_state the launch only navigates.
  ASSERT_TRUE(driver->Launch(Context::Background().with_timeout(20s), app, false));
  // Reads as cookie, bar, number of stored keys: "c=1|1" means both survived, while "|0" further
  // down means both are gone.
  EXPECT_EQ(eval("document.cookie + '|' + localStorage.length"), "c=1|1");

  auto r = driver->Launch(Context::Background().with_timeout(20s), app, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(eval("location.href"), app);
  EXPECT_EQ(eval("document.cookie + '|' + localStorage.length"), "|0");
  // Goes back to the other host to show that its cookie and key outlived the clearing; wiping the
  // whole profile would pass the checks above but fail here.
  ASSERT_NO_FATAL_FAILURE(go(other));
  EXPECT_EQ(eval("document.cookie + '|' + localStorage.getItem('k')"), "c=1|v");
}

TEST_F(WebDriver, TypingNeedsTheFocusedElementInTheSnapshotAndOnlyBackIsAButton) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(go(site.url("/flow_long.html")));
  // A field near the top has its line in the snapshot.
  EXPECT_EQ(eval("document.getElementById('first').focus(); document.activeElement.id"), "first");
  auto early = driver->Type(Context::Background().with_timeout(20s), "early");
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_EQ(eval("document.getElementById('first').value"), "early");
  // The one past the snapshot's budget has none.
  EXPECT_EQ(eval("document.getElementById('last').focus(); document.activeElement.id"), "last");
  auto typed = driver->Type(Context::Background().with_timeout(20s), "late");
  // Fatal because error() is read next. The element does have the focus, so the refusal comes from
  // its missing line in the snapshot and not from a lack of focus.
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().is(command::ErrElementNotFound)) << typed.error().message();
  EXPECT_EQ(eval("document.getElementById('last').value"), "");

  auto home = driver->Button(Context::Background().with_timeout(5s), "home");
  ASSERT_FALSE(home);
  EXPECT_TRUE(home.error().is(command::ErrUnsupportedOnPlatform));

  // Gives the tab a history entry after the long page, so that "back" has a known place to return
  // to.
  ASSERT_NO_FATAL_FAILURE(go(site.url("/flow_login.html")));
  auto back = driver->Button(Context::Background().with_timeout(20s), "back");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(eval("location.pathname"), "/flow_long.html");
}

// The policy refuses through the permission attached to the context, and the step has to fail with
// the code of that refusal.
TEST_F(WebDriver, EveryPageActionAsksTheCallersPolicy) {
  struct Case {
    const char* name;
    Error refusal;
    std::string code;
  };
  const std::vector<Case> cases{
      {"the user says no", Error(kUserDenied), "browser_user_denied"},
      {"a credential field", model::FieldError("password_field"), "browser_blocked_field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    bool refuse = false;
    // The callback refers to locals of this loop pass, so the driver must not be used after the
    // pass ends; the next open() or TearDown replaces or drops it.
    ASSERT_NO_FATAL_FAILURE(open([&](const Context& ctx, const std::string&, const std::string& action) {
      asked.push_back(action);
      return page::WithPermission(ctx, [&](const Context&, const model::Intent&) -> Result<void> {
        if (refuse) return fail(c.refusal);
        return {};
      });
    }));
    const std::string app = site.url("/flow_login.html");
    ASSERT_NO_FATAL_FAILURE(go(app));
    // Switched on only after the page has loaded, so opening and navigating succeed and the tap is
    // the first step to be refused.
    refuse = true;
    const report::Flow f = run_flow("  - tap: Login\n", app);
    EXPECT_EQ(f.status, "failed") << describe(f);
    ASSERT_TRUE(f.steps && !f.steps->empty());
    EXPECT_EQ((*f.steps)[0].code, c.code) << describe(f);
    // Still empty, so the refused tap had no effect on the page; a failed status alone would not
    // show that.
    EXPECT_EQ(eval("document.getElementById('result').textContent"), "");
    // The policy is asked even before the tab exists, so "open" comes first.
    EXPECT_EQ(asked.front(), "open");
    EXPECT_NE(std::find(asked.begin(), asked.end(), "click"), asked.end());
    EXPECT_NE(std::find(asked.begin(), asked.end(), "snapshot"), asked.end());
  }
}

}  // namespace
}  // namespace morvalix::flows::web
