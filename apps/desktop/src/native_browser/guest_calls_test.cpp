/*
 * Exercises a guest's prepare, cdp and control calls against a running browser page, and checks
 * which calls pass, which are refused and with which code. A test opens a guest, takes an
 * admission from prepare and hands it to cdp along with the method; browser events land at the
 * peer, where the fixture picks them up. Calls made straight on the guest's page carry no
 * admission, so they set pages up and give the answer to compare with. The devtools' sent counter
 * tells whether a call reached the browser. A new prepare voids the admission before it, so the
 * order of prepares matters.
 */
#include <signal.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/src/native_browser/native_browser.h"
#include "apps/desktop/src/native_browser/policy/policy.h"
#include "apps/desktop/src/native_browser/test_support.h"
#include "common/chromium/jpeg.h"
#include "server/internal/browser/browsertest/pages.h"
#include "tests/support/process.h"

namespace morvalix::desktop::native_browser {
namespace {

namespace cdp = chromium::cdp;

using test::eventually;
using test::within;

// Success gives an empty string, so comparing with an expected code also fails when the call
// unexpectedly succeeds.
std::string code(const Result<json::Value>& r) { return r ? std::string() : r.error().message(); }

// Node ids are the session's bindings, handed out afresh by each getDocument.
json::Value without_node_ids(json::Value v) {
  // Works on its own copy and recurses through objects and arrays, so ids go at every depth. For
  // example {"nodeId":5,"children":[{"nodeId":6,"parentId":5,"nodeName":"P"}]} becomes
  // {"children":[{"nodeName":"P"}]}, and two reads of an unchanged page then compare equal.
  if (v.is_object()) {
    v.erase("nodeId");
    v.erase("parentId");
    for (auto& [k, m] : v.items()) m = without_node_ids(m);
  } else if (v.is_array()) {
    for (auto& m : v) m = without_node_ids(m);
  }
  return v;
}

// Takes the size from the PNG header without decoding the image: after the 8-byte signature come a
// chunk's length and type, 4 bytes each, then the width at offset 16 and the height at offset 20.
// Anything shorter than those 24 bytes, or without the signature, gives {0, 0}, which matches no
// real viewport.
std::pair<int, int> png_size(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be = [&](std::size_t at) {
    // Each byte goes through unsigned char because a plain char may be signed: a byte of 0x80 or
    // more would then turn negative and set all the higher bits. The bytes 00 00 03 20 give 3 *
    // 256 + 32 = 800.
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  return {static_cast<int>(be(16)), static_cast<int>(be(20))};
}

// The tests' two ways to the browser: Guest::cdp, which goes through the gate with an admission,
// and the page's own call, which does not. The helpers from direct to value use the second, so
// reading the page leaves the current admission as it was.
class NativeGuestCalls : public test::GuestTest {
 protected:
  // Hides the base's open and fixes its second argument. A failure is recorded here and comes back
  // as null, so each test asserts the pointer before using it.
  std::shared_ptr<Guest> open(const std::string& id) {
    auto r = GuestTest::open(id, "p1");
    if (!r) {
      ADD_FAILURE() << "open: " << r.error().message();
      return nullptr;
    }
    return *registry.get(id);
  }
  // The guest on a page of the page server, loaded, through its own gate.
  std::shared_ptr<Guest> open_at(const std::string& id, const std::string& path) {
    // A fatal assertion inside navigate leaves navigate only: the test is then marked failed, but
    // the guest is still returned.
    auto g = open(id);
    if (!g) return nullptr;
    navigate(*g, pages.url(path));
    return g;
  }
  // Takes an admission of its own for the navigation, which voids whatever token the test held
  // before. A test therefore takes its token after the last navigate.
  void navigate(Guest& g, const std::string& url) {
    auto token = g.prepare(within(6s), "r1", "navigate", false);
    ASSERT_TRUE(token) << token.error().message();
    auto nav = g.cdp({"Page.navigate", {{"url", url}}, (*token)["admission"]});
    ASSERT_TRUE(nav) << nav.error().message();
    wait_loaded(g, url);
  }
  // Until `url` has loaded whole: a page still loading changes under the
  // next prepare, and its token is then refused "browser_page_changed".
  void wait_loaded(Guest& g, const std::string& url) {
    // Polls until the address and the ready state match in one string, such as "data:text/html,x
    // complete". Both are needed: the old page may be complete while the new one has not
    // committed, and the new address shows before its loading ends. A failed call counts as not
    // yet, since the script context can vanish midway.
    EXPECT_TRUE(eventually([&] {
      auto state = g.page->call(within(5s), "Runtime.evaluate",
                                {{"expression", "location.href + ' ' + document.readyState"}, {"returnByValue", true}});
      return state && (*state)["result"]["value"] == url + " complete";
    }));
  }
  // Each call is a new prepare, so it voids the token returned by the call before. If the prepare
  // fails, the failure is recorded and the empty string returned, which act methods refuse.
  std::string admission(Guest& g) {
    auto p = g.prepare(within(6s), "r1", "act", false);
    EXPECT_TRUE(p) << p.error().message();
    return p ? (*p)["admission"].get<std::string>() : std::string();
  }
  // For calls that must succeed: an error is recorded as a test failure and a null value returned,
  // so the test goes on to its own checks.
  json::Value direct(Guest& g, std::string_view method, json::Value params = json::Value::object()) {
    auto r = g.page->call(within(10s), method, std::move(params));
    EXPECT_TRUE(r) << method << ": " << r.error().message();
    return r ? *r : json::Value();
  }
  // For polling across a navigation, where the page's context may be gone.
  json::Value try_value(Guest& g, const std::string& expression) {
    // Unlike value, a failed call here records nothing and gives null, which the next poll may
    // replace.
    auto r = g.page->call(within(5s), "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    return r ? (*r)["result"]["value"] : json::Value();
  }
  json::Value value(Guest& g, const std::string& expression) {
    return direct(g, "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}})["result"]["value"];
  }
  // Empties the peer's queue without waiting. Whatever is not an event is thrown away as well, so
  // nothing taken here can be looked at later.
  std::vector<nativehost::Event> drain() {
    std::vector<nativehost::Event> out;
    while (auto r = peer.take()) {
      if (auto* e = std::get_if<nativehost::Event>(&*r)) out.push_back(*e);
    }
    return out;
  }
  // The next event of the method the peer holds for the guest, waiting up to 10 s.
  std::optional<nativehost::Event> next_event(const std::string& method) {
    // Keeps the first match and drops everything else drained with it, later events of the same
    // method included. Ask for events in the order they are expected, and drain first when an
    // older one of the same method could still be queued.
    std::optional<nativehost::Event> found;
    eventually(
        [&] {
          for (auto& e : drain()) {
            if (!found && e.method == method) found = e;
          }
          return found.has_value();
        },
        10s);
    return found;
  }

  browser::browsertest::PageServer pages{browser::browsertest::PagesFolder()};
};

TEST_F(NativeGuestCalls, BringToFrontIsAnsweredHere) {
  auto g = open("ng_front");
  ASSERT_TRUE(g);
  // The counter is compared again after the loop: equal values show that the guest made up the
  // empty reply itself, whether the token was missing, plausible or nonsense.
  const auto sent = g->devtools()->sent();
  for (std::string token : {"", "1", "stale"}) {
    auto r = g->cdp({"Page.bringToFront", json::Value::object(), token});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, json::Value::object());
  }
  EXPECT_EQ(g->devtools()->sent(), sent);
}

TEST_F(NativeGuestCalls, FreeMethodsPassTheBrowsersResultOnWhateverTheAdmission) {
  auto g = open_at("ng_free", "/controls.html");
  ASSERT_TRUE(g);
  // No token at all, and one that no prepare has handed out: these methods must answer alike with
  // both.
  for (std::string token : {"", "999"}) {
    SCOPED_TRACE(token);
    auto doc = g->cdp({"DOM.getDocument", {{"depth", -1}}, token});
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(without_node_ids(*doc), without_node_ids(direct(*g, "DOM.getDocument", {{"depth", -1}})));
    // The root is asked for again because the getDocument calls above have renewed the ids. The
    // button's id is then used both through the gate and directly, with no getDocument in between
    // that would make it void.
    const auto root = direct(*g, "DOM.getDocument")["root"]["nodeId"];
    const auto button = direct(*g, "DOM.querySelector", {{"nodeId", root}, {"selector", "#press"}})["nodeId"];
    auto box = g->cdp({"DOM.getBoxModel", {{"nodeId", button}}, token});
    ASSERT_TRUE(box) << box.error().message();
    EXPECT_EQ(*box, direct(*g, "DOM.getBoxModel", {{"nodeId", button}}));
    for (std::string method : {"Accessibility.getFullAXTree", "Page.getLayoutMetrics", "Page.getNavigationHistory"}) {
      auto r = g->cdp({method, json::Value::object(), token});
      ASSERT_TRUE(r) << method << ": " << r.error().message();
      EXPECT_EQ(*r, direct(*g, method)) << method;
    }
  }

  // Screenshots as the browser encoded them, at the viewport's size.
  const auto metrics = direct(*g, "Page.getLayoutMetrics")["cssVisualViewport"];
  // The browser's numbers are read as doubles and cut to whole pixels, to compare with the integer
  // sizes in the image headers.
  const std::pair<int, int> viewport{metrics["clientWidth"].get<double>(), metrics["clientHeight"].get<double>()};
  auto jpeg = g->cdp({"Page.captureScreenshot", {{"format", "jpeg"}, {"quality", 80}}, ""});
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  auto jpeg_bytes = cdp::DecodeBase64((*jpeg)["data"].get<std::string>());
  ASSERT_TRUE(jpeg_bytes);
  EXPECT_EQ(chromium::JPEGSize(*jpeg_bytes), viewport);
  auto png = g->cdp({"Page.captureScreenshot", {{"format", "png"}}, "stale"});
  ASSERT_TRUE(png) << png.error().message();
  auto png_bytes = cdp::DecodeBase64((*png)["data"].get<std::string>());
  ASSERT_TRUE(png_bytes);
  EXPECT_EQ(png_size(*png_bytes), viewport);

  // A screencast: each frame comes once the one before it is acknowledged.
  ASSERT_TRUE(g->cdp({"Page.enable", json::Value::object(), ""}));
  (void)value(*g,
              "setInterval(() => { document.body.style.background ="
              " '#' + Math.floor(Math.random() * 4096).toString(16).padStart(3, '0'); }, 30); 1");
  (void)drain();
  // The timer above changes the background every 30 ms because a page that paints nothing new
  // gives no further frames. The drain before this line leaves only events from here on for
  // next_event.
  ASSERT_TRUE(g->cdp({"Page.startScreencast", {{"format", "jpeg"}, {"everyNthFrame", 1}}, ""}));
  double last = 0;
  for (int i = 0; i < 3; ++i) {
    auto frame = next_event("Page.screencastFrame");
    ASSERT_TRUE(frame) << "frame " << i;
    EXPECT_EQ(frame->guest_id, "ng_free");
    // As the server reads it: a number stored unsigned.
    auto params = json::Value::parse(frame->params);
    // Kept as the parsed JSON value and sent back unchanged in the acknowledgement. Without that
    // acknowledgement the next round would wait for a frame that does not come.
    const auto number = params["sessionId"];
    ASSERT_TRUE(number.is_number_unsigned());
    const double at = params["metadata"]["timestamp"].get<double>();
    // In order; a busy browser may stamp two frames of one compositor tick alike.
    EXPECT_GE(at, last);
    last = at;
    auto ack = g->cdp({"Page.screencastFrameAck", {{"sessionId", number}}, ""});
    ASSERT_TRUE(ack) << ack.error().message();
  }
  EXPECT_TRUE(g->cdp({"Page.stopScreencast", json::Value::object(), ""}));
}

TEST_F(NativeGuestCalls, ACancelledCallEndsAtOnceThoughTheBrowserNeverAnswers) {
  auto g = open_at("ng_cancel", "/controls.html");
  ASSERT_TRUE(g);
  const std::string token = admission(*g);
  auto [ctx, cancel] = Context::Background().with_cancel();
  // The init capture gives the thread its own copy of the context. A structured binding such as
  // ctx cannot be relied on in a plain capture with every compiler.
  auto pending = std::async(std::launch::async, [&, ctx = ctx] {
    return g->cdp(ctx, {"Runtime.evaluate", {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}}, token});
  });
  // The promise never settles, so neither does the call.
  ASSERT_EQ(pending.wait_for(500ms), std::future_status::timeout);
  // Measured from just before the cancel. One second is far below the 8 s or more that an
  // unanswered call takes to time out by itself, so a pass means that the cancel ended it.
  const auto cancelled = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
  EXPECT_EQ(code(pending.get()), "context canceled");
  // A context that has ended sends nothing at all.
  const auto sent = g->devtools()->sent();
  // The new admission is taken between the two readings of the counter, so the equality also
  // requires that a prepare adds nothing to it. The token is current, which leaves the ended
  // context as the reason for the refusal.
  EXPECT_EQ(code(g->cdp(ctx, {"Runtime.evaluate", {{"expression", "1"}}, admission(*g)})), "context canceled");
  EXPECT_EQ(g->devtools()->sent(), sent);
  // The guest goes on answering.
  auto two = g->cdp(Context::Background(),
                    {"Runtime.evaluate", {{"expression", "1+1"}, {"returnByValue", true}}, admission(*g)});
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ((*two)["result"]["value"], 2);
}

TEST_F(NativeGuestCalls, ActMethodsGoOnlyWithTheCurrentAdmission) {
  auto g = open_at("ng_act", "/controls.html");
  ASSERT_TRUE(g);
  // Both refusals must come before anything is sent. The page is read only after the counter has
  // been compared, because that read is a browser call too.
  const auto sent = g->devtools()->sent();
  EXPECT_EQ(code(g->cdp({"Runtime.evaluate", {{"expression", "window.clicks.push('x')"}}, ""})),
            "browser_native_admission_required");
  EXPECT_EQ(code(g->cdp({"Input.insertText", {{"text", "x"}}, "999"})), "browser_native_admission_required");
  EXPECT_EQ(g->devtools()->sent(), sent);
  EXPECT_EQ(value(*g, "window.clicks.length"), 0);

  const std::string token = admission(*g);
  // A trusted click at the button's centre.
  const auto root = direct(*g, "DOM.getDocument")["root"]["nodeId"];
  const auto button = direct(*g, "DOM.querySelector", {{"nodeId", root}, {"selector", "#press"}})["nodeId"];
  // A content quad is eight numbers, x and y for each of four corners in turn, so indexes 0 and 1
  // are one corner and 4 and 5 the one opposite. With 10,20, 110,20, 110,50, 10,50 the centre is
  // (10+110)/2 = 60 and (20+50)/2 = 35.
  const auto quad = (*g->cdp({"DOM.getBoxModel", {{"nodeId", button}}, ""}))["model"]["content"];
  const double x = (quad[0].get<double>() + quad[4].get<double>()) / 2;
  const double y = (quad[1].get<double>() + quad[5].get<double>()) / 2;
  // A click needs both events at the same point. They share one token, which shows that a call
  // does not use an admission up.
  for (std::string type : {"mousePressed", "mouseReleased"}) {
    auto r = g->cdp({"Input.dispatchMouseEvent",
                     {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}},
                     token});
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(value(*g, "JSON.stringify(window.clicks)"), "[true]");

  // Typing into a focused input.
  const auto field = direct(*g, "DOM.querySelector", {{"nodeId", root}, {"selector", "#field"}})["nodeId"];
  ASSERT_TRUE(g->cdp({"DOM.focus", {{"nodeId", field}}, token}));
  // Only the keyDown carries text, so the pair types one "a". The insertText that follows adds its
  // string at the caret, which is why the field ends with "a" before the "h".
  ASSERT_TRUE(g->cdp({"Input.dispatchKeyEvent", {{"type", "keyDown"}, {"key", "a"}, {"text", "a"}}, token}));
  ASSERT_TRUE(g->cdp({"Input.dispatchKeyEvent", {{"type", "keyUp"}, {"key", "a"}}, token}));
  ASSERT_TRUE(g->cdp({"Input.insertText", {{"text", "h\xc3\xa9llo"}}, token}));
  EXPECT_EQ(value(*g, "document.getElementById('field').value"), "ah\xc3\xa9llo");

  // Script, as the browser answers it.
  auto two = g->cdp({"Runtime.evaluate", {{"expression", "1+1"}}, token});
  ASSERT_TRUE(two) << two.error().message();
  // The extra parentheses keep the macro from splitting the braced value at its commas. The
  // comparison is of the whole reply, so any field added or lost on the way would show.
  EXPECT_EQ(*two, (json::Value{{"result", {{"type", "number"}, {"value", 2}, {"description", "2"}}}}));
  // A script that throws is still an answered call: the exception travels inside the result and
  // not as an error code.
  auto thrown = g->cdp({"Runtime.evaluate", {{"expression", "throw new Error('no')"}}, token});
  ASSERT_TRUE(thrown) << thrown.error().message();
  EXPECT_TRUE(thrown->contains("exceptionDetails"));
  // The object id stands for the button found above, so the function called on it runs with the
  // button as this and returns its id.
  auto object = g->cdp({"DOM.resolveNode", {{"nodeId", button}}, ""});
  ASSERT_TRUE(object) << object.error().message();
  auto id = g->cdp({"Runtime.callFunctionOn",
                    {{"objectId", (*object)["object"]["objectId"]},
                     {"functionDeclaration", "function() { return this.id; }"},
                     {"returnByValue", true}},
                    token});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ((*id)["result"]["value"], "press");

  // The viewport of a phone.
  ASSERT_TRUE(g->cdp({"Emulation.setDeviceMetricsOverride",
                      {{"width", 375}, {"height", 667}, {"deviceScaleFactor", 1}, {"mobile", false}},
                      token}));
  EXPECT_EQ(value(*g, "innerWidth"), 375);

  // A second prepare voids the first token.
  const std::string next = admission(*g);
  EXPECT_NE(next, token);
  EXPECT_EQ(code(g->cdp({"Runtime.evaluate", {{"expression", "1"}}, token})), "browser_native_admission_required");
  EXPECT_TRUE(g->cdp({"Runtime.evaluate", {{"expression", "1"}}, next}));
}

TEST_F(NativeGuestCalls, NavigationsAreActsAndThePolicysToRefuse) {
  auto g = open_at("ng_nav", "/controls.html");
  ASSERT_TRUE(g);
  // Page events are sent only with this domain enabled. The drain after it drops what is left of
  // the first page, so the frameNavigated awaited below belongs to the navigation under test.
  ASSERT_TRUE(g->cdp({"Page.enable", json::Value::object(), ""}));
  (void)drain();
  const std::string url = pages.url("/landing.html");
  EXPECT_EQ(code(g->cdp({"Page.navigate", {{"url", url}}, ""})), "browser_native_admission_required");
  auto nav = g->cdp({"Page.navigate", {{"url", url}}, admission(*g)});
  ASSERT_TRUE(nav) << nav.error().message();
  EXPECT_TRUE(nav->contains("frameId"));
  EXPECT_TRUE(nav->contains("loaderId"));
  auto committed = next_event("Page.frameNavigated");
  ASSERT_TRUE(committed);
  EXPECT_EQ(json::Value::parse(committed->params)["frame"]["url"], url);
  wait_loaded(*g, url);

  navigate(*g, "data:text/html,<title>inline</title>");
  EXPECT_EQ(value(*g, "document.title"), "inline");

  // One token serves all the refusals below. Since they answer with their own codes and not with
  // an admission error, the admission is seen to survive a refused command.
  const std::string token = admission(*g);
  for (std::string refused : {"javascript:alert(1)", "file:///etc/passwd", "about:blank#x"}) {
    EXPECT_EQ(code(g->cdp({"Page.navigate", {{"url", refused}}, token})), "invalid_request") << refused;
  }
  EXPECT_EQ(code(g->cdp({"Page.printToPDF", json::Value::object(), token})), "browser_native_command_forbidden");
  // The same evaluate passes elsewhere without targetId. Naming a target is refused even when it
  // is the guest's own.
  EXPECT_EQ(code(g->cdp({"Runtime.evaluate", {{"expression", "1"}, {"targetId", g->page->target()}}, token})),
            "browser_native_command_forbidden");
}

TEST_F(NativeGuestCalls, TheGateFollowsTheRealPage) {
  // Opened without a navigation, because navigate would take the first admission and the numbers
  // checked below would be off by one.
  auto g = open("ng_gate");
  ASSERT_TRUE(g);
  auto first = g->prepare(within(6s), "r1", "act", false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (json::Value{{"admission", "1"}, {"changed", false}, {"generation", 0}}));

  // New bounds: the admission no longer holds, and the next prepare says so.
  g->set_bounds("10,20,1280,800");
  // Token "1" is still the latest one handed out, so the code is the changed page and not a
  // missing admission. The next prepare reports that change once and counts the generation up from
  // 0 to 1.
  EXPECT_EQ(code(g->cdp({"Runtime.evaluate", {{"expression", "1"}}, "1"})), "browser_page_changed");
  auto second = g->prepare(within(6s), "r1", "act", false);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (json::Value{{"admission", "2"}, {"changed", true}, {"generation", 1}}));

  // A navigation changes the document.
  navigate(*g, pages.url("/landing.html"));
  const std::string token = admission(*g);
  // The token is good for this navigation and is then outdated by it: the document it was given
  // for is gone.
  ASSERT_TRUE(g->cdp({"Page.navigate", {{"url", pages.url("/controls.html")}}, token}));
  ASSERT_TRUE(eventually([&] { return try_value(*g, "document.title") == "Controls"; }));
  EXPECT_EQ(code(g->cdp({"Runtime.evaluate", {{"expression", "1"}}, token})), "browser_page_changed");

  // An open alert leaves the guest to the user until it is answered.
  const std::string before = admission(*g);
  (void)value(*g, "setTimeout(() => alert('hi'), 0); 1");
  // The alert was started from a timer so that the evaluate could return first. Called directly,
  // alert would block the script, and the evaluate with it, until the dialog was closed.
  ASSERT_TRUE(eventually([&] { return g->page->state().dialog; }));
  EXPECT_EQ(code(g->prepare(within(6s), "r1", "act", false)), "browser_user_control");
  EXPECT_EQ(code(g->prepare(within(6s), "u", "layout", true)), "browser_user_control");
  EXPECT_EQ(code(g->cdp({"Runtime.evaluate", {{"expression", "1"}}, before})), "browser_user_control");
  // The engine's own session has the dialog's domain enabled.
  ASSERT_TRUE(g->page->engine_call(within(5s), "Page.handleJavaScriptDialog", {{"accept", true}}));
  ASSERT_TRUE(eventually([&] { return !g->page->state().dialog; }));
  const std::string after = admission(*g);
  EXPECT_TRUE(g->cdp({"Runtime.evaluate", {{"expression", "1"}}, after}));

  // Control moves the guest and voids the admission.
  auto take = g->control("take");
  ASSERT_TRUE(take) << take.error().message();
  EXPECT_EQ(*take, (json::Value{{"revision", 1}}));
  EXPECT_EQ(code(g->cdp({"Runtime.evaluate", {{"expression", "1"}}, after})), "browser_user_control");
  EXPECT_EQ(code(g->prepare(within(6s), "r1", "act", false)), "browser_user_control");
  // The revision counts control changes in both directions: 1 for the take, 2 for the hand-back.
  // The unknown action below is refused.
  EXPECT_EQ(*g->control("hand_back"), (json::Value{{"revision", 2}}));
  EXPECT_EQ(code(g->control("grab")), "invalid_request");
  // Handing back does not revive the old token. Here the answer is a missing admission, so the
  // caller has to prepare again.
  EXPECT_EQ(code(g->cdp({"Runtime.evaluate", {{"expression", "1"}}, after})), "browser_native_admission_required");

  // The test's own pointer keeps the guest object alive after the registry has let it go, so calls
  // on it still answer, now with the disconnected code, even for a method that needs no admission.
  registry.close("ng_gate");
  EXPECT_EQ(code(g->prepare(within(6s), "r1", "act", false)), "browser_native_host_disconnected");
  EXPECT_EQ(code(g->control("take")), "browser_native_host_disconnected");
  EXPECT_EQ(code(g->cdp({"Page.getLayoutMetrics", json::Value::object(), ""})), "browser_native_host_disconnected");
}

TEST_F(NativeGuestCalls, AHandOverQueuedBeforeACallTakesEffectBeforeItsSend) {
  auto g = open("ng_order");
  ASSERT_TRUE(g);
  const std::string token = admission(*g);
  const auto sent = g->devtools()->sent();
  views->hold(true);
  // With the views held, the three calls pile up in the order they were started. The sleep gives
  // the take time to queue first, and the second one lets the other two queue before the hold
  // ends.
  auto take = std::async(std::launch::async, [&] { return g->control("take"); });
  std::this_thread::sleep_for(100ms);
  auto act = std::async(std::launch::async, [&] { return g->cdp({"Runtime.evaluate", {{"expression", "1"}}, token}); });
  auto free =
      std::async(std::launch::async, [&] { return g->cdp({"Page.getLayoutMetrics", json::Value::object(), ""}); });
  std::this_thread::sleep_for(100ms);
  views->hold(false);
  EXPECT_EQ(*take.get(), (json::Value{{"revision", 1}}));
  EXPECT_EQ(code(act.get()), "browser_user_control");
  EXPECT_TRUE(free.get());
  // One message more, for the layout metrics: the act was stopped by the take queued ahead of it,
  // although its token was current when it was called.
  EXPECT_EQ(g->devtools()->sent(), sent + 1);
}

TEST_F(NativeGuestCalls, APrepareWaitsForTheFramesOfAPageNotYetReady) {
  auto g = open("ng_wait");
  ASSERT_TRUE(g);
  g->set_bounds("");
  // Empty bounds leave the guest not ready, so the prepare stays pending instead of failing. Once
  // bounds arrive it ends with admission "1": the waiting used no number up.
  auto waiting = std::async(std::launch::async, [&] { return g->prepare(within(6s), "r1", "act", false); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  g->set_bounds("0,0,1280,800");
  auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["admission"], "1");

  // Never ready: the caller's limit ends it; a closed guest ends it at once.
  g->set_bounds("");
  EXPECT_EQ(code(g->prepare(within(300ms), "r1", "act", false)), "browser_native_not_ready");
  // The limit of 30 s is far away, so the closing is what ends this wait. The sleep lets the
  // prepare start waiting first.
  auto closing = std::async(std::launch::async, [&] { return g->prepare(within(30s), "r1", "act", false); });
  std::this_thread::sleep_for(100ms);
  g->closed();
  EXPECT_EQ(code(closing.get()), "browser_native_host_disconnected");
}

TEST_F(NativeGuestCalls, FailuresOfTheBrowserAndTheGuestAnswerTheirCodes) {
  auto g = open_at("ng_fail", "/controls.html");
  ASSERT_TRUE(g);
  const std::string token = admission(*g);

  // Closed while its step waits for the main thread.
  views->hold(true);
  // The method needs no admission, so the closing is the only thing here that can make it fail.
  auto waiting =
      std::async(std::launch::async, [&] { return g->cdp({"Page.getLayoutMetrics", json::Value::object(), ""}); });
  std::this_thread::sleep_for(200ms);
  g->closed();
  views->hold(false);
  EXPECT_EQ(code(waiting.get()), "browser_native_host_disconnected");

  auto h = open_at("ng_fail2", "/controls.html");
  ASSERT_TRUE(h);
  const std::string t2 = admission(*h);
  // An entry id the history does not have: the browser itself refuses it, and its error comes out
  // under one general code.
  EXPECT_EQ(code(h->cdp({"Page.navigateToHistoryEntry", {{"entryId", 987654}}, t2})), "cef_protocol_error");
  const auto start = std::chrono::steady_clock::now();
  // No context is given here, so the call's own limit applies, which the bounds below place
  // between 8 and 10 s.
  EXPECT_EQ(code(h->cdp({"Runtime.evaluate", {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}}, t2})),
            "cef_timeout");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 10s);
  // Still usable after a timeout.
  EXPECT_TRUE(h->cdp({"Runtime.evaluate", {{"expression", "1"}}, t2}));

  // The script never settles, so the call is still open when the process is killed 300 ms later.
  // The answer has to be the closed code, well before the time limit could produce the other one.
  auto killed = std::async(std::launch::async, [&] {
    return h->cdp({"Runtime.evaluate", {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}}, t2});
  });
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(h->page->pid(), SIGKILL), 0);
  EXPECT_EQ(code(killed.get()), "cef_closed");
}

}  // namespace
}  // namespace morvalix::desktop::native_browser
