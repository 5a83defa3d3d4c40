/*
 * Checks the input layer from its pure functions up to a real guest. The first tests compare
 * shortcut reading, the payload and key naming with tables of expected values. The monitor fixture
 * installs a forwarder whose hooks write to a locked list, so its order and queue limit can be
 * observed. One test runs this binary again without a display to see start-up refused. The last
 * fixture opens a guest and reads the hand-over events from its peer.
 */
#include "apps/desktop/src/native_browser/input/input.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/src/native_browser/link/link.h"
#include "apps/desktop/src/native_browser/test_support.h"
#include "tests/support/process.h"

// The process's environment, copied below to build the child's.
extern char** environ;

namespace morvalix::desktop::native_browser::input {
namespace {

using test::eventually;
using test::within;

// One row of the table; an empty `want` means the press is no shortcut and `read` returns nothing.
struct ReadCase {
  const char* name;
  Press press;
  std::optional<Shortcut> want;
};

// The flags of a Press run ctrl, super, alt, shift, so {"b", true, false, false, true} is
// Ctrl+Shift+B. Two keys change on the way: "b" with Shift comes out as "B", and "Return" as
// "Enter". The rows that want nothing show that the match on modifiers is exact: Ctrl+W is a
// shortcut, but adding Shift or Alt makes it none.
TEST(NativeInputRead, EveryRowOfTheShortcutTableInLinuxKeys) {
  const std::string g = "ng_a";
  auto cut = [&](const char* key, bool shift, bool control) { return Shortcut{g, key, shift, control}; };
  // Ctrl stands for the application's Command, Super for its Control, Alt for its Option.
  const std::vector<ReadCase> cases = {
      {"ctrl+[", {"[", true, false, false, false}, cut("[", false, false)},
      {"ctrl+]", {"]", true, false, false, false}, cut("]", false, false)},
      {"ctrl+l", {"l", true, false, false, false}, cut("l", false, false)},
      {"ctrl+r", {"r", true, false, false, false}, cut("r", false, false)},
      {"ctrl+t", {"t", true, false, false, false}, cut("t", false, false)},
      {"ctrl+w", {"w", true, false, false, false}, cut("w", false, false)},
      {"ctrl+shift+w", {"w", true, false, false, true}, std::nullopt},
      {"ctrl+shift+b", {"b", true, false, false, true}, cut("B", true, false)},
      {"ctrl+shift+return", {"Return", true, false, false, true}, cut("Enter", true, false)},
      {"ctrl+b", {"b", true, false, false, false}, std::nullopt},
      {"ctrl+return", {"Return", true, false, false, false}, std::nullopt},
      {"ctrl+x", {"x", true, false, false, false}, std::nullopt},
      {"ctrl+shift+x", {"x", true, false, false, true}, std::nullopt},
      {"super+b", {"b", false, true, false, false}, cut("b", false, true)},
      {"super+shift+b", {"b", false, true, false, true}, std::nullopt},
      {"super+return", {"Return", false, true, false, false}, std::nullopt},
      {"super+w", {"w", false, true, false, false}, std::nullopt},
      {"ctrl+super+b", {"b", true, true, false, false}, std::nullopt},
      {"alt+ctrl+w", {"w", true, false, true, false}, std::nullopt},
      {"alt+super+b", {"b", false, true, true, false}, std::nullopt},
      {"w alone", {"w", false, false, false, false}, std::nullopt},
      {"ctrl with no character", {"", true, false, false, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.press, g), c.want) << c.name;
  }
}

// Both flags stay false, so the key alone decides the answer here.
TEST(NativeInputRead, OnlyHistoryReloadAndCloseTakeTheGuest) {
  for (auto [key, want] : {std::pair{"[", true}, {"]", true}, {"r", true}, {"w", true}, {"l", false}, {"t", false},
                           {"B", false}, {"Enter", false}, {"b", false}}) {
    EXPECT_EQ(takes(Shortcut{"ng_a", key, false, false}), want) << key;
  }
}

// Compared as raw text rather than parsed, so a change in member order or spacing fails too.
TEST(NativeInputRead, AShortcutIsTheEventsPayloadInItsMemberOrder) {
  EXPECT_EQ((Shortcut{"ng_a", "w", false, false}).json(), R"({"guest":"ng_a","key":"w","shift":false,"control":false})");
  EXPECT_EQ((Shortcut{"ng_b-1", "B", true, false}).json(), R"({"guest":"ng_b-1","key":"B","shift":true,"control":false})");
}

// The keycode decides `code`, while the keyval decides `key` and the text: keycode 38 gives "KeyA"
// and 0x41 for both "a" and "A". Enter types "\r", but Tab and Backspace type nothing. In the last
// row keycode 200 has no known place, so `code` is empty, while 0x51 still comes from the letter
// q.
TEST(NativeInputKeys, KeysGetTheirDomNamesCodesAndVirtualKeys) {
  struct Case {
    std::uint16_t keycode;
    unsigned keyval;
    Key want;
  };
  const std::vector<Case> cases = {
      {38, GDK_KEY_a, {"a", "KeyA", 0x41, "a"}},
      {38, GDK_KEY_A, {"A", "KeyA", 0x41, "A"}},
      {10, GDK_KEY_1, {"1", "Digit1", 0x31, "1"}},
      {10, GDK_KEY_exclam, {"!", "Digit1", 0x31, "!"}},
      {65, GDK_KEY_space, {" ", "Space", 0x20, " "}},
      {36, GDK_KEY_Return, {"Enter", "Enter", 0x0D, "\r"}},
      {104, GDK_KEY_KP_Enter, {"Enter", "NumpadEnter", 0x0D, "\r"}},
      {22, GDK_KEY_BackSpace, {"Backspace", "Backspace", 0x08, ""}},
      {23, GDK_KEY_Tab, {"Tab", "Tab", 0x09, ""}},
      {9, GDK_KEY_Escape, {"Escape", "Escape", 0x1B, ""}},
      {113, GDK_KEY_Left, {"ArrowLeft", "ArrowLeft", 0x25, ""}},
      {119, GDK_KEY_Delete, {"Delete", "Delete", 0x2E, ""}},
      {34, GDK_KEY_bracketleft, {"[", "BracketLeft", 0xDB, "["}},
      {37, GDK_KEY_Control_L, {"Control", "ControlLeft", 0x11, ""}},
      {50, GDK_KEY_Shift_L, {"Shift", "ShiftLeft", 0x10, ""}},
      {71, GDK_KEY_F5, {"F5", "F5", 0x74, ""}},
      // A layout that puts a letter elsewhere keeps the letter's key code.
      {200, GDK_KEY_q, {"q", "", 0x51, "q"}},
  };
  // Compared field by field so that a failure names the wrong member along with its keycode.
  for (const auto& c : cases) {
    const Key k = key_of(c.keycode, c.keyval);
    EXPECT_EQ(k.key, c.want.key) << c.keycode;
    EXPECT_EQ(k.code, c.want.code) << c.keycode;
    EXPECT_EQ(k.windows, c.want.windows) << c.keycode;
    EXPECT_EQ(k.text, c.want.text) << c.keycode;
  }
}

// The forwarder's queue, with the window's side recorded.
class NativeInputMonitor : public ::testing::Test {
 protected:
  // `install` takes the default display's keymap, so GTK must have opened a display before any
  // test of this suite runs.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under desktop_session.sh"; }
  void SetUp() override {
    // These hooks record at once on the forwarder's thread instead of passing to a main loop,
    // hence the lock in `record` and `got`.
    auto m = install(Hooks{.focus = [this] { record("focus"); },
                           .emit = [this](std::string_view name, std::string payload) {
                             record(std::string(name) + " " + payload);
                           }});
    ASSERT_TRUE(m) << m.error().message();
    monitor = *m;
  }
  void record(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
  // Returns a copy, so the caller can compare it while the forwarder goes on recording.
  std::vector<std::string> got() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
  // Last: it goes first, its forwarder joined before what it records to.
  std::shared_ptr<Monitor> monitor;
};

TEST_F(NativeInputMonitor, TheForwarderFocusesTheViewThenEmitsEachShortcut) {
  EXPECT_NE(monitor->keymap(), nullptr);
  ASSERT_TRUE(monitor->offer({"ng_a", "w", false, false}));
  ASSERT_TRUE(monitor->offer({"ng_a", "b", false, true}));
  // `offer` returns before the hooks have run, so the test polls. Each shortcut leaves two
  // entries, one for the focus and one for the event, so two make 4.
  ASSERT_TRUE(eventually([&] { return got().size() == 4; }));
  EXPECT_EQ(got(), (std::vector<std::string>{
                       "focus", R"(native-browser-shortcut {"guest":"ng_a","key":"w","shift":false,"control":false})",
                       "focus", R"(native-browser-shortcut {"guest":"ng_a","key":"b","shift":false,"control":true})"}));
}

TEST_F(NativeInputMonitor, AHeldForwarderTakesSixtyFourAndRefusesTheNext) {
  // The forwarder is held first so that nothing drains while the queue fills; otherwise the
  // refusal would depend on timing.
  monitor->hold(true);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(monitor->offer({"ng_a", "t", false, false})) << i;
  // The 65th offer: the queue already holds kShortcutQueue = 64.
  EXPECT_FALSE(monitor->offer({"ng_a", "t", false, false}));
  EXPECT_TRUE(got().empty());
  monitor->hold(false);
  // All 64 accepted shortcuts come through with two records each, 128 in total; the refused one
  // leaves none.
  ASSERT_TRUE(eventually([&] { return got().size() == 128; }));
  EXPECT_TRUE(monitor->offer({"ng_a", "t", false, false}));
}

// Without a display there is no keymap to read keys by: the host's start
// fails before any link exists. Run in a child of its own with no display,
// since this process may have opened one already.
TEST(NativeInputInstall, WithoutADisplayTheHostDoesNotStart) {
  // The variable marks the child. The parent takes this branch, starts the child and returns; the
  // child skips it and does the real checks.
  if (std::getenv("MORVALIX_TEST_NO_DISPLAY") == nullptr) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      // Entries are split at the first "=", so a value may hold more of them: "A=b=c" gives A the
      // value "b=c".
      const std::string kv = *e;
      if (const auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Both go, since GTK can open either an X11 or a Wayland display.
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    env["MORVALIX_TEST_NO_DISPLAY"] = "1";
    // Limits the child to this one test.
    env["GTEST_FILTER"] = "NativeInputInstall.WithoutADisplayTheHostDoesNotStart";
    // A sharded run's shard would leave the one case out of the child.
    env.erase("GTEST_SHARD_INDEX");
    env.erase("GTEST_TOTAL_SHARDS");
    env.erase("GTEST_SHARD_STATUS_FILE");
    morvalix::testing::Process child(std::filesystem::read_symlink("/proc/self/exe").string(), env);
    // 42: the child ran this test and it held (a child that ran nothing ends 0).
    EXPECT_EQ(child.wait(60s), std::optional<int>(42)) << child.stderr_text();
    return;
  }
  ASSERT_FALSE(gtk_init_check(nullptr, nullptr));
  // The hooks are left empty because the call is expected to fail before it needs them.
  EXPECT_EQ(install({}).error().message(), "browser_native_input_unavailable");
  NativeBrowser native;
  auto views = std::make_shared<test::LoopViews>("/nonexistent");
  // The same error must come back through the link's start, and `native.input` must stay null.
  auto started = link::start(native, link::Deps{nullptr, views, native.registry, link::guest_actions()},
                             [] { return true; });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "browser_native_input_unavailable");
  EXPECT_EQ(native.input, nullptr);
  // _Exit skips the flushing of stdio, so without this buffered failure text would not reach the
  // parent.
  std::fflush(nullptr);
  // Ends the child here, past the normal exit path. An ASSERT that fails above returns earlier, so
  // 42 is reached only when every check has held.
  std::_Exit(::testing::Test::HasFailure() ? 1 : 42);
}

// Hand-overs of a real guest, its events read off the peer.
class NativeInputTake : public test::GuestTest {
 protected:
  // Returns null after recording the failure, because ASSERT macros cannot be used in a function
  // that returns a value; callers assert on the pointer.
  std::shared_ptr<Guest> open_guest(const std::string& id) {
    auto r = open(id, "p1");
    if (!r) {
      ADD_FAILURE() << "open: " << r.error().message();
      return nullptr;
    }
    return *registry.get(id);
  }
  // The "Native.userInput" params queued since the last look.
  std::vector<std::string> inputs() {
    std::vector<std::string> out;
    // Drains the whole queue and drops everything that is not a "Native.userInput" event, so each
    // call sees only what came since the last.
    while (auto o = peer.take()) {
      if (auto* e = std::get_if<nativehost::Event>(&*o); e && e->method == "Native.userInput") out.push_back(e->params);
    }
    return out;
  }
};

TEST_F(NativeInputTake, TheFirstTouchOfAPreparedGuestHandsItOverOnce) {
  auto g = open_guest("ng_take");
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->prepare(within(6s), "r1", "act", false));
  (void)inputs();
  // The first hand-over of this guest carries revision 1.
  take(*g, "native");
  EXPECT_EQ(inputs(), std::vector<std::string>{R"({"revision":1,"input_type":"native"})"});
  // The user holds it and no admission is outstanding: nothing more.
  take(*g, "native");
  // A different input type makes no difference: the guest is already the user's, so no event is
  // queued.
  take(*g, "native_shortcut");
  EXPECT_TRUE(inputs().empty());
  // The agent's admission went with the hand-over.
  auto act = g->cdp(Cdp{"Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", 1}, {"y", 1}}, "1"});
  ASSERT_FALSE(act);
  EXPECT_EQ(act.error().message(), "browser_user_control");
  // A fresh admission is voided by the next touch, one revision on.
  ASSERT_TRUE(g->prepare(within(6s), "u", "act", true));
  take(*g, "dialog");
  EXPECT_EQ(inputs(), std::vector<std::string>{R"({"revision":2,"input_type":"dialog"})"});
}

TEST_F(NativeInputTake, AGuestThatIsGoneIsNotTaken) {
  auto g = open_guest("ng_gone");
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->prepare(within(6s), "r1", "act", false));
  // Closed after it was prepared, so only its being gone can keep `take` quiet.
  g->closed();
  (void)inputs();
  take(*g, "native");
  EXPECT_TRUE(inputs().empty());
  // A guest that is gone is no failure: `take` leaves the peer open.
  EXPECT_FALSE(peer.closed());
}

}  // namespace
}  // namespace morvalix::desktop::native_browser::input
