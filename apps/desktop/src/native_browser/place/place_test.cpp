/*
 * Checks that a placement looks the guest up, validates the bounds and then drives the window's
 * layer, and that a still comes back as a usable image. The tests on widget order use a layer that
 * only records its steps, with guests that have a null page put into the registry by hand. The
 * last two tests open real pages and compare the viewport and the decoded still with the bounds
 * given. A window needs a layer attached before a placement can succeed, so the fixture or the
 * test attaches one first.
 */
#include "apps/desktop/src/native_browser/place/place.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/src/native_browser/test_support.h"

namespace morvalix::desktop::native_browser::place {
namespace {

using test::within;

// NaN compares false with every number, so a check written as "refuse what is too small or too
// large" would let it through. The NaN rows below hold the validation to refusing it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NativePlaceBounds, OnlyFiniteBoundsWithinTheRangesAreValid) {
  struct Case {
    const char* name;
    Bounds b;
    bool want;
  };
  // The rows stand on both sides of the limits: width 16384 passes and 16385 fails, x -32768
  // passes and -32769 fails. Sizes must be above 0 but need not be whole. Position and size are
  // judged apart, so y 32768 with height 16384 is valid although the bottom edge lies at 49152.
  const std::vector<Case> cases = {
      {"the interface's area", {0, 40, 800, 600}, true},
      {"width 16384", {0, 0, 16384, 10}, true},
      {"x -32768", {-32768, 0, 10, 10}, true},
      {"y 32768 and height 16384", {0, 32768, 10, 16384}, true},
      {"fractions", {0.5, 0.25, 0.5, 0.5}, true},
      {"width 0", {0, 0, 0, 10}, false},
      {"height -5", {0, 0, 10, -5}, false},
      {"width 16385", {0, 0, 16385, 10}, false},
      {"height 16384.5", {0, 0, 10, 16384.5}, false},
      {"x 32769", {32769, 0, 10, 10}, false},
      {"x -32769", {-32769, 0, 10, 10}, false},
      {"y -32769", {0, -32769, 10, 10}, false},
      {"x NaN", {kNaN, 0, 10, 10}, false},
      {"width NaN", {0, 0, kNaN, 10}, false},
      {"y infinite", {0, kInf, 10, 10}, false},
      {"height infinite", {0, 0, 10, kInf}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.b), c.want) << c.name;
}

TEST(NativePlaceStill, TheAnswersDataBecomesTheStillOnlyWhenUsable) {
  struct Case {
    const char* name;
    json::Value answer;
    std::optional<std::string> want;  // none: "browser_native_screenshot_failed"
  };
  // The limit counts the base64 text without the prefix. 12,582,912 characters carry 9,437,184
  // image bytes, four characters for three bytes, and the accepted result is longer than the limit
  // by the prefix.
  const std::string largest(kMaxStill, 'A');
  // An empty string is still a string, so its row expects the bare prefix and no error. A missing
  // member, a number and null each count as a failed screenshot.
  const std::vector<Case> cases = {
      {"12,582,912 bytes", {{"data", largest}}, std::string(kStillPrefix) + largest},
      {"one more", {{"data", largest + "A"}}, std::nullopt},
      {"no data", json::Value::object(), std::nullopt},
      {"a number", {{"data", 5}}, std::nullopt},
      {"null", {{"data", nullptr}}, std::nullopt},
      {"not an object", json::Value::array({"abc"}), std::nullopt},
      {"empty", {{"data", ""}}, std::string(kStillPrefix)},
      {"other members ignored", {{"data", "/9j/"}, {"other", 1}}, std::string(kStillPrefix) + "/9j/"},
  };
  for (const auto& c : cases) {
    auto got = still_answer(c.answer);
    if (c.want) {
      // ASSERT rather than EXPECT, because the next line dereferences the result; a failure here
      // ends the test and the later rows do not run.
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "browser_native_screenshot_failed") << c.name;
    }
  }
}

// The layer's steps as placement takes them; `fail_at` names the one that fails.
struct Steps : Layer {
  // Steps in the order they were asked for, the failing one included, since step records before it
  // reports the failure.
  std::vector<std::string> done;
  // Matched as a prefix of the step's text, so "size" fails "size ng_a 30x40" whatever the numbers
  // are.
  std::string fail_at;
  Result<void> step(std::string s) {
    // The empty check comes first because every string starts with the empty one: without it the
    // default fail_at would fail each step. The answer is worked out before s is moved into the
    // record.
    const bool failing = !fail_at.empty() && s.starts_with(fail_at);
    done.push_back(std::move(s));
    if (failing) return fail(Error("widget step failed"));
    return {};
  }
  Result<void> hide(const std::string& l) override { return step("hide " + l); }
  Result<void> move(const std::string& l, int x, int y) override {
    return step("move " + l + " " + std::to_string(x) + "," + std::to_string(y));
  }
  Result<void> size(const std::string& l, int w, int h) override {
    return step("size " + l + " " + std::to_string(w) + "x" + std::to_string(h));
  }
  Result<void> show(const std::string& l) override { return step("show " + l); }
};

// Guests with no page behind them: placement moves only their widgets.
class NativePlace : public ::testing::Test {
 protected:
  // The null page makes the guest's constructor skip its change callback. Snapshot and close_view
  // do use the page, so these tests must not reach them.
  void SetUp() override {
    views = std::make_shared<test::LoopViews>("/nonexistent");
    // The guest takes a copy of the fixture's peer, and the lookup test relies on a close of the
    // original being seen through that copy.
    guest = std::make_shared<Guest>("ng_a", "p1", nullptr, views, peer);
    ASSERT_TRUE(registry.insert(guest));
    window.attach(steps);
  }
  // Success becomes the empty string, so a placement that wrongly succeeds shows up as a plain
  // mismatch with the expected code.
  std::string code(const Result<void>& r) { return r ? std::string() : r.error().message(); }

  std::shared_ptr<test::LoopViews> views;
  Peer peer;
  Registry registry;
  std::shared_ptr<Guest> guest;
  std::shared_ptr<Steps> steps = std::make_shared<Steps>();
  Window window;
};

TEST_F(NativePlace, BoundsMoveSizeAndShowInThatOrderAndNoneHides) {
  ASSERT_TRUE(place(registry, window, "ng_a", Bounds{0, 40, 800, 600}));
  // The whole list is compared, so an extra step or another order fails too. Showing last means
  // the view appears already at its new place and size.
  EXPECT_EQ(steps->done, (std::vector<std::string>{"move ng_a 0,40", "size ng_a 800x600", "show ng_a"}));
  steps->done.clear();
  ASSERT_TRUE(place(registry, window, "ng_a", std::nullopt));
  EXPECT_EQ(steps->done, std::vector<std::string>{"hide ng_a"});
}

TEST_F(NativePlace, TheFirstFailingStepEndsItAndTheStepsBeforeStay) {
  struct Case {
    const char* fail_at;
    std::vector<std::string> done;
  };
  // Nothing is rolled back: when "size" fails the move stays done and show is not tried.
  const std::vector<Case> cases = {
      {"move", {"move ng_a 10,20"}},
      {"size", {"move ng_a 10,20", "size ng_a 30x40"}},
      {"show", {"move ng_a 10,20", "size ng_a 30x40", "show ng_a"}},
  };
  for (const auto& c : cases) {
    steps->done.clear();
    steps->fail_at = c.fail_at;
    // The layer's own message, "widget step failed", does not reach the caller; whichever step
    // fails, the code is the same.
    EXPECT_EQ(code(place(registry, window, "ng_a", Bounds{10, 20, 30, 40})), "browser_native_place_failed") << c.fail_at;
    EXPECT_EQ(steps->done, c.done) << c.fail_at;
  }
  steps->done.clear();
  steps->fail_at = "hide";
  EXPECT_EQ(code(place(registry, window, "ng_a", std::nullopt)), "browser_native_place_failed");
  // Without a window every placement fails at its first step.
  window.detach();
  // fail_at is still "hide", which matches no step of a placement with bounds, so this failure
  // comes from the missing layer.
  EXPECT_EQ(code(place(registry, window, "ng_a", Bounds{10, 20, 30, 40})), "browser_native_place_failed");
  EXPECT_EQ(code(place(registry, window, "ng_a", std::nullopt)), "browser_native_place_failed");
}

TEST_F(NativePlace, TheGuestIsLookedUpAndCheckedBeforeTheBounds) {
  // Width 0 makes these bounds invalid. Paired with an unknown guest or a disconnected one, they
  // show which check answers first.
  const Bounds bad{0, 0, 0, 10};
  EXPECT_EQ(code(place(registry, window, "ng_a", bad)), "invalid_request");
  EXPECT_EQ(code(place(registry, window, "ng_missing", Bounds{0, 0, 10, 10})), "browser_not_found");
  EXPECT_EQ(code(place(registry, window, "ng_missing", bad)), "browser_not_found");
  EXPECT_TRUE(steps->done.empty());
  // A guest whose host connection ended, then one that closed.
  peer.close();
  EXPECT_EQ(code(place(registry, window, "ng_a", bad)), "browser_native_host_disconnected");
  // A fresh peer, because the fixture's is closed by now; the guest's own closed state is then the
  // one reason for the refusal.
  auto other = std::make_shared<Guest>("ng_b", "p1", nullptr, views, Peer());
  ASSERT_TRUE(registry.insert(other));
  // Called on the guest directly, so it stays in the registry and is found but not live.
  // Registry::close would also remove it, and the answer would be "browser_not_found".
  other->closed();
  EXPECT_EQ(code(place(registry, window, "ng_b", std::nullopt)), "browser_native_host_disconnected");
  // Stills follow the same lookup and liveness order. These guests have no page, so the refusal
  // has to come before one is needed.
  auto still_of = [&](const std::string& id) {
    auto r = still(registry, id);
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(still_of("ng_missing"), "browser_not_found");
  EXPECT_EQ(still_of("ng_a"), "browser_native_host_disconnected");
  EXPECT_EQ(still_of("ng_b"), "browser_native_host_disconnected");
  EXPECT_TRUE(steps->done.empty());
}

// Real guests: the page follows its placement, the still shows its viewport.
class NativePlaceStillOfAPage : public test::GuestTest {};

TEST_F(NativePlaceStillOfAPage, APlacementLaysThePageOutAtTheShownSize) {
  auto opened = open("ng_laid", "p1");
  ASSERT_TRUE(opened) << opened.error().message();
  auto g = *registry.get("ng_laid");
  Window window;
  // This layer resizes no widget, so the page can reach 800x600 only if the placement itself
  // passes the size on to the page.
  auto steps = std::make_shared<Steps>();
  window.attach(steps);
  ASSERT_TRUE(place(registry, window, "ng_laid", Bounds{0, 40, 800, 600}));
  EXPECT_EQ(g->snapshot().bounds, "0,40,800,600");
  // Asks the page for its own viewport. A failed call gives an empty string, which equals no size,
  // so the polling below simply tries again.
  auto inner = [&] {
    auto r = g->page->engine_call(within(5s), "Runtime.evaluate",
                                  {{"expression", "innerWidth + 'x' + innerHeight"}, {"returnByValue", true}});
    return r ? (*r)["result"].value("value", std::string()) : std::string();
  };
  EXPECT_TRUE(test::eventually([&] { return inner() == "800x600"; })) << inner();
  // Hidden, it keeps its layout and the bounds the gate last saw.
  ASSERT_TRUE(place(registry, window, "ng_laid", std::nullopt));
  EXPECT_EQ(g->snapshot().bounds, "0,40,800,600");
  EXPECT_EQ(inner(), "800x600");
}

TEST_F(NativePlaceStillOfAPage, AStillIsAJpegOfTheViewAtItsSize) {
  auto opened = open("ng_still", "p1");
  ASSERT_TRUE(opened) << opened.error().message();
  Window window;
  window.attach(std::make_shared<Steps>());
  ASSERT_TRUE(place(registry, window, "ng_still", Bounds{0, 40, 640, 480}));
  // Takes a still and returns the pixel size of its image, or 0x0 when it cannot be had or
  // decoded.
  auto size_of = [&]() -> std::pair<int, int> {
    auto got = still(registry, "ng_still");
    if (!got) {
      // This marks the test failed at once, even if a later attempt of the polling succeeds: a
      // still of a live guest may have the old size but may not fail.
      ADD_FAILURE() << got.error().message();
      return {0, 0};
    }
    EXPECT_TRUE(got->starts_with(kStillPrefix));
    gsize n = 0;
    guchar* bytes = g_base64_decode(got->c_str() + kStillPrefix.size(), &n);
    // Naming the type makes the loader refuse other image formats, which then come out as 0x0.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
    std::pair<int, int> size{0, 0};
    if (gdk_pixbuf_loader_write(loader, bytes, n, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
      // The loader owns the image, so its size is read before the loader is released.
      if (GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader)) {
        size = {gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image)};
      }
    }
    g_object_unref(loader);
    g_free(bytes);
    return size;
  };
  // Keeps the latest attempt for the failure message. The still is polled because the page may not
  // yet have taken the new size.
  std::pair<int, int> last;
  EXPECT_TRUE(test::eventually([&] { return (last = size_of()) == std::pair{640, 480}; }))
      << last.first << "x" << last.second;
  // Its page crashed: the guest is no longer live.
  auto g = *registry.get("ng_still");
  (void)g->page->engine_call(within(5s), "Page.crash");
  ASSERT_TRUE(test::eventually([&] { return !g->live(); }));
  auto after = still(registry, "ng_still");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "browser_native_host_disconnected");
}

}  // namespace
}  // namespace morvalix::desktop::native_browser::place
