/*
 * Drives a Gate by hand with made-up observations, without a browser or threads. Each test starts
 * from a page that is ready in every respect, changes one thing, and checks the error code, the
 * token and the counters that come back. Tokens are written out as literals because they are
 * simply the count of successful prepares, so a wrong number also reveals a refused step that used
 * one up.
 */
#include "apps/desktop/src/native_browser/gate/gate.h"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morvalix::desktop::native_browser::gate {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A page that prepare accepts: document, window, attached, no dialog. Tests spoil one member at a
// time, so a refusal has a single cause.
Observation page() {
  return Observation{.bounds = "0,0,1280,800",
                     .document = Document{1, 1},
                     .window = 7,
                     .browser = 3,
                     .attached = true,
                     .dialog = false};
}

PrepareRequest agent(std::string run = "r1", std::string_view action = "click") {
  return request(std::move(run), action, false);
}
// The run "u" has no effect: prepare neither stores nor checks the run of a user request.
PrepareRequest user(std::string_view action = "click") { return request("u", action, true); }

// The code a failed step answered, "" for a success.
template <class T>
std::string code(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

TEST(NativeGate, ActionTextsSetOnlyTheirOwnFlag) {
  EXPECT_TRUE(request("r", "navigate", false).navigate);
  EXPECT_FALSE(request("r", "navigate", false).layout);
  EXPECT_TRUE(request("r", "layout", true).layout);
  // Action texts are compared exactly, capitals included; an unknown one is no error but sets no
  // flag.
  EXPECT_FALSE(request("r", "Navigate", false).navigate);
  EXPECT_FALSE(request("r", "click", false).layout);
}

TEST(NativeGate, TokensCountUpAndOnlyTheLatestAdmits) {
  Gate g;
  auto first = g.prepare(page(), agent());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->admission, "1");
  // Nothing came before to compare with, so the first prepare is no change.
  EXPECT_FALSE(first->changed);
  EXPECT_EQ(g.generation(), 0u);
  EXPECT_EQ(code(g.admit(page(), "1", "Runtime.evaluate")), "");
  // Checked, never used up.
  EXPECT_EQ(code(g.admit(page(), "1", "Runtime.evaluate")), "");
  auto second = g.prepare(page(), agent());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->admission, "2");
  EXPECT_FALSE(second->changed);
  // The gate holds one token, so the second prepare replaced the first although the page stayed
  // the same.
  EXPECT_EQ(code(g.admit(page(), "1", "Runtime.evaluate")), "browser_native_admission_required");
  EXPECT_EQ(code(g.admit(page(), "2", "Runtime.evaluate")), "");
  EXPECT_EQ(code(g.admit(page(), "", "Runtime.evaluate")), "browser_native_admission_required");
  // Compared as bytes, not as numbers.
  EXPECT_EQ(code(g.admit(page(), "02", "Runtime.evaluate")), "browser_native_admission_required");
  // With no admission held even an empty token is refused, before any comparison.
  EXPECT_EQ(code(Gate().admit(page(), "", "Runtime.evaluate")), "browser_native_admission_required");
}

TEST(NativeGate, AChangedPageVoidsTheAdmissionAndRaisesTheGeneration) {
  struct Case {
    const char* name;
    std::function<void(Observation&)> change;
    bool prepare_sees_it;
  } cases[] = {
      {"bounds", [](Observation& o) { o.bounds = "0,0,375,667"; }, true},
      {"document", [](Observation& o) { o.document = Document{1, 2}; }, true},
      {"tracker", [](Observation& o) { o.document = Document{2, 1}; }, true},
      {"window", [](Observation& o) { o.window = 8; }, true},
      {"browser", [](Observation& o) { o.browser = 4; }, true},
      // Not a change of page for prepare, which refuses a detached view or
      // an open dialog on its own; admit refuses the change either way.
      {"attached", [](Observation& o) { o.attached = false; }, false},
      {"dialog", [](Observation& o) { o.dialog = true; }, false},
  };
  // A new Gate for each case keeps the tokens at "1" and "2" and the generation starting from 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    ASSERT_TRUE(g.prepare(page(), agent()));
    Observation now = page();
    c.change(now);
    // admit looks at the dialog before it compares pages, so this case answers with the other
    // code.
    const std::string want = c.name == std::string("dialog") ? "browser_user_control" : "browser_page_changed";
    EXPECT_EQ(code(g.admit(now, "1", "Runtime.evaluate")), want);
    if (!c.prepare_sees_it) continue;
    // The gate still remembers the original page, so the generation goes from 0 to 1. The repeat
    // below compares the changed page with itself and leaves it at 1.
    auto next = g.prepare(now, agent());
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->changed);
    EXPECT_EQ(g.generation(), 1u);
    EXPECT_EQ(code(g.admit(now, "2", "Runtime.evaluate")), "");
    EXPECT_FALSE(g.prepare(now, agent())->changed);
    EXPECT_EQ(g.generation(), 1u);
  }
}

TEST(NativeGate, ControlMovesTheGuestAndVoidsTheAdmission) {
  Gate g;
  ASSERT_TRUE(g.prepare(page(), agent()));
  EXPECT_EQ(*g.control("take"), 1u);
  EXPECT_TRUE(g.user_control());
  // The take dropped the token, and while the user has control the answer names that rather than a
  // missing admission.
  EXPECT_EQ(code(g.admit(page(), "1", "Runtime.evaluate")), "browser_user_control");
  EXPECT_EQ(code(g.prepare(page(), agent())), "browser_user_control");
  // A take while the user holds the guest still counts.
  EXPECT_EQ(*g.control("take"), 2u);
  auto mine = g.prepare(page(), user());
  ASSERT_TRUE(mine);
  // The agent's refused prepare in between used up no number, so this is 2, not 3.
  EXPECT_EQ(mine->admission, "2");
  EXPECT_TRUE(mine->changed);  // the revision moved since the last prepare
  EXPECT_EQ(code(g.admit(page(), "2", "Input.dispatchMouseEvent")), "");
  EXPECT_EQ(*g.control("hand_back"), 3u);
  EXPECT_FALSE(g.user_control());
  // With control handed back there is no admission at all, so both old tokens get the code for a
  // missing one.
  EXPECT_EQ(code(g.admit(page(), "1", "Runtime.evaluate")), "browser_native_admission_required");
  EXPECT_EQ(code(g.admit(page(), "2", "Runtime.evaluate")), "browser_native_admission_required");
  auto after = g.prepare(page(), agent());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->changed);
  // This prepare is the fourth to succeed, so it issues the token "4" used at the end.
  EXPECT_FALSE(g.prepare(page(), agent())->changed);

  EXPECT_EQ(code(g.control("grab")), "invalid_request");
  // An unknown action is turned down before anything moves: the revision stays, and below the
  // token still works.
  EXPECT_EQ(g.revision(), 3u);
  EXPECT_EQ(code(g.admit(page(), "4", "Runtime.evaluate")), "");
}

TEST(NativeGate, AnAgentAdmissionDoesNotServeTheUser) {
  Gate g;
  ASSERT_TRUE(g.prepare(page(), agent()));
  // A user request without control is refused, but for layout.
  EXPECT_EQ(code(g.prepare(page(), user("click"))), "browser_user_control");
  // The user's layout prepare takes the place of the agent's admission, though control hasn't
  // moved.
  auto layout = g.prepare(page(), user("layout"));
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->admission, "2");
  ASSERT_TRUE(g.control("take"));
  // While the user holds the guest only the user's own admission works.
  ASSERT_TRUE(g.prepare(page(), user()));
  EXPECT_EQ(code(g.admit(page(), "3", "Runtime.evaluate")), "");
  ASSERT_TRUE(g.control("take"));
  // A second take voids the user's own token as well, so the user must prepare again.
  EXPECT_EQ(code(g.admit(page(), "3", "Runtime.evaluate")), "browser_user_control");
}

TEST(NativeGate, AStoppedRunGetsNoMoreAdmissions) {
  Gate g;
  ASSERT_TRUE(g.prepare(page(), agent("r1")));
  // A user prepare leaves the run to be stopped as it was.
  ASSERT_TRUE(g.control("take"));
  ASSERT_TRUE(g.prepare(page(), user()));
  // The latest agent run is still r1, since the user's prepare didn't replace it.
  ASSERT_TRUE(g.control("stop"));
  EXPECT_FALSE(g.user_control());
  EXPECT_EQ(code(g.prepare(page(), agent("r1"))), "browser_user_control");
  ASSERT_TRUE(g.prepare(page(), agent("r2")));
  // A later stop bars the then latest run instead.
  ASSERT_TRUE(g.control("stop"));
  EXPECT_EQ(code(g.prepare(page(), agent("r2"))), "browser_user_control");
  // Only one run is barred at a time: stopping r2 lets r1 in again.
  EXPECT_TRUE(g.prepare(page(), agent("r1")));

  // Nothing prepared for an agent yet: a stop bars no run.
  Gate fresh;
  ASSERT_TRUE(fresh.control("stop"));
  // The bar stays unset rather than becoming an empty text, so even a run with an empty name gets
  // through.
  EXPECT_TRUE(fresh.prepare(page(), agent("")));
}

TEST(NativeGate, ReadinessAndDialogs) {
  Gate g;
  Observation blank = page();
  blank.document.reset();
  EXPECT_EQ(code(g.prepare(blank, agent("r1", "click"))), "browser_native_not_ready");
  // A page without a document can be navigated, and that is all: the same token is refused for
  // another method, and for the right method in other capitals.
  auto nav = g.prepare(blank, agent("r1", "navigate"));
  ASSERT_TRUE(nav);
  EXPECT_EQ(code(g.admit(blank, nav->admission, "Page.navigate")), "");
  EXPECT_EQ(code(g.admit(blank, nav->admission, "Runtime.evaluate")), "browser_native_not_ready");
  EXPECT_EQ(code(g.admit(blank, nav->admission, "page.navigate")), "browser_native_not_ready");

  Observation no_window = page();
  no_window.window.reset();
  // Navigation excuses a missing document but not a missing window.
  EXPECT_EQ(code(g.prepare(no_window, agent("r1", "navigate"))), "browser_native_not_ready");
  Observation detached = page();
  detached.attached = false;
  EXPECT_EQ(code(g.prepare(detached, agent())), "browser_native_not_ready");

  Observation dialog = page();
  dialog.dialog = true;
  ASSERT_TRUE(g.control("take"));
  EXPECT_EQ(code(g.prepare(dialog, user())), "browser_user_control");
  // An open dialog blocks even the user, who has control here, and even a layout.
  EXPECT_EQ(code(g.prepare(dialog, user("layout"))), "browser_user_control");
  ASSERT_TRUE(g.control("hand_back"));
  auto ok = g.prepare(page(), agent());
  ASSERT_TRUE(ok);
  EXPECT_EQ(code(g.admit(dialog, ok->admission, "Page.navigate")), "browser_user_control");
  // Failed prepares issued nothing.
  EXPECT_EQ(ok->admission, "2");
}

TEST(NativeGate, CountersStopAtTheirMaximum) {
  {
    // The admission counter runs out: nothing changes.
    Gate g;
    // One below the maximum leaves room for exactly one more admission, whose token is 2 to the
    // 64th minus 1.
    g.set_counters(kMax - 1, 0, 0);
    auto last = g.prepare(page(), agent());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->admission, "18446744073709551615");
    EXPECT_EQ(code(g.prepare(page(), agent())), "browser_native_admission_exhausted");
    // The refused prepare left the earlier token in force.
    EXPECT_EQ(code(g.admit(page(), "18446744073709551615", "Runtime.evaluate")), "");
    // A change of page still raises the generation before the counter refuses.
    Observation moved = page();
    moved.bounds = "1,1,1,1";
    EXPECT_EQ(code(g.prepare(moved, agent())), "browser_native_admission_exhausted");
    EXPECT_EQ(g.generation(), 1u);
    // The page admitted earlier is still the one compared with, so the refused change didn't
    // replace it.
    EXPECT_EQ(code(g.admit(page(), "18446744073709551615", "Runtime.evaluate")), "");
  }
  {
    // The generation runs out: no admission is issued.
    Gate g;
    g.set_counters(0, 0, kMax);
    // Succeeds at the maximum because a first prepare reports no change and so needs no new
    // generation.
    ASSERT_TRUE(g.prepare(page(), agent()));
    Observation moved = page();
    moved.browser = 9;
    EXPECT_EQ(code(g.prepare(moved, agent())), "browser_native_admission_exhausted");
    EXPECT_EQ(g.generation(), kMax);
    EXPECT_EQ(code(g.admit(page(), "1", "Runtime.evaluate")), "");
    // The generation is checked before the admission counter is raised, so a token "2" was never
    // issued.
    EXPECT_EQ(code(g.admit(page(), "2", "Runtime.evaluate")), "browser_native_admission_required");
  }
  {
    // The revision runs out: control changes nothing, but a stop's bar.
    Gate g;
    g.set_counters(0, kMax, 0);
    ASSERT_TRUE(g.prepare(page(), agent("r1")));
    EXPECT_EQ(code(g.control("take")), "browser_native_admission_exhausted");
    EXPECT_FALSE(g.user_control());
    EXPECT_EQ(g.revision(), kMax);
    // The failed take left control and token as they were, so the agent can go on.
    EXPECT_EQ(code(g.admit(page(), "1", "Runtime.evaluate")), "");
    EXPECT_EQ(code(g.control("stop")), "browser_native_admission_exhausted");
    EXPECT_EQ(code(g.admit(page(), "1", "Runtime.evaluate")), "");
    // The stop failed too, and its token still admits calls, but run r1 was barred before the
    // revision was checked and gets no new admission.
    EXPECT_EQ(code(g.prepare(page(), agent("r1"))), "browser_user_control");
  }
}

}  // namespace
}  // namespace morvalix::desktop::native_browser::gate
