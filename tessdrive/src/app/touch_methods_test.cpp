// The touch methods against a recording layer: the native points and pauses
// each stroke carries, the held finger, and what follows a send the device
// refuses.
#include "tessdrive/src/app/touch_methods.h"

#include <chrono>
#include <string>
#include <vector>

#include "tessdrive/src/app/recording_device_test_support.h"

namespace morvalix::tessdrive::app {
namespace {

using device::HIDEvent;
using nlohmann::json;
using test::Call;
using test::error;
using test::kOk;
using test::lists;
using test::Sent;

// The screen the touch tests map points onto, upright unless a test turns it.
struct Record : test::Record {
  // At scale 3 these pixels make 390 × 844 points, so 390 is the first x past the right edge and
  // 844 the first y past the bottom.
  Record() {
    simulator.width = 1170;
    simulator.height = 2532;
    simulator.orientation = 1;
  }
};

// Attaches (unless `attach` is false), then runs the calls in order; each
// answer as JSON (see RecordedDevice::run).
std::vector<json> run(Record& r, const std::vector<Call>& calls, bool attach = true) {
  // The methods are bound to this device's own store, which lives until the calls have run. The
  // sends are kept in the caller's record, so a test can still read them after the device is gone.
  test::RecordedDevice device(r);
  device.table().merge(touch_methods(device.store()));
  return device.run(calls, attach);
}

// Positive when a was sent before b, so the earlier send goes first.
double seconds_between(const Sent& a, const Sent& b) {
  return std::chrono::duration<double>(b.at - a.at).count();
}

// x runs from 1 to 300 and starts over, which keeps even 1802 points inside the 390 wide screen.
// The point at index 1800 is back at x 1.
json points(std::size_t n) {
  json out = json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back({{"x", 1.0 + static_cast<double>(i % 300)}, {"y", 2}});
  return out;
}

// The screen is 390 × 844 points at scale 3.
TEST(TouchMethods, TapChecksItsPointAndDurationAndHoldsTheFingerDown) {
  using V = std::vector<std::vector<HIDEvent>>;
  // The outer list of sends has one entry per send and the inner one that send's events, so the
  // grouping is compared as well as the order. The cases pin the edges: 0 and 389.5 are on the
  // screen, 390 and -0.5 are not, and a duration of 0 or 5.5 is outside 0.001 to 5.
  struct Case {
    const char* name;
    json params;
    json answer;
    V sends;
  } cases[] = {
      {"origin", {{"x", 0}, {"y", 0}}, kOk, V{{HIDEvent::touch_down(0, 0)},
                                              {HIDEvent::touch_down(0, 0), HIDEvent::touch_up(0, 0)}}},
      {"fractions", {{"x", 389.5}, {"y", 843.25}}, kOk,
       V{{HIDEvent::touch_down(389.5, 843.25)},
         {HIDEvent::touch_down(389.5, 843.25), HIDEvent::touch_up(389.5, 843.25)}}},
      {"the point width", {{"x", 390}, {"y", 10}}, error("invalid_params"), {}},
      {"above the screen", {{"x", 10}, {"y", -0.5}}, error("invalid_params"), {}},
      {"no y", {{"x", 10}}, error("invalid_params"), {}},
      {"duration 0", {{"x", 1}, {"y", 1}, {"duration", 0}}, error("invalid_params"), {}},
      {"duration 5.5", {{"x", 1}, {"y", 1}, {"duration", 5.5}}, error("invalid_params"), {}},
      {"extra member", {{"x", 1}, {"y", 1}, {"force", 1}}, error("invalid_params"), {}},
  };
  // A fresh record for each case keeps the sends of one out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    EXPECT_EQ(run(r, {{"tap", c.params}}), std::vector<json>{c.answer});
    EXPECT_EQ(lists(r), c.sends);
  }

  // Without a duration the default of 0.02 s applies. Only a lower bound is checked, since a timer
  // may fire late on a busy machine but not early.
  Record plain;
  EXPECT_EQ(run(plain, {{"tap", {{"x", 1}, {"y", 1}}}}), std::vector<json>{kOk});
  ASSERT_EQ(plain.sends.size(), 2u);
  EXPECT_GE(seconds_between(plain.sends[0], plain.sends[1]), 0.02);

  // The upper limit itself is accepted. The pause is a real one, so this part takes at least five
  // seconds.
  Record longest;
  EXPECT_EQ(run(longest, {{"tap", {{"x", 1}, {"y", 1}, {"duration", 5}}}}), std::vector<json>{kOk});
  ASSERT_EQ(longest.sends.size(), 2u);
  EXPECT_GE(seconds_between(longest.sends[0], longest.sends[1]), 5.0);
}

// The screen's y of 20 becomes the native x, and the native y is 844 - 10 = 834. The down and the
// up must map alike, or the finger would lift somewhere else.
TEST(TouchMethods, ALandscapeScreenPointReachesTheDeviceAsItsNativePoint) {
  Record r;
  r.simulator.orientation = 4;  // landscape left
  EXPECT_EQ(run(r, {{"touch", {{"x", 10}, {"y", 20}, {"phase", "down"}}},
                    {"touch", {{"x", 10}, {"y", 20}, {"phase", "up"}}}}),
            (std::vector<json>{kOk, kOk}));
  EXPECT_EQ(lists(r), (std::vector<std::vector<HIDEvent>>{{HIDEvent::touch_down(20, 834)},
                                                          {HIDEvent::touch_up(20, 834)}}));
}

TEST(TouchMethods, AHeldTouchGoesDownMovesAndUpInOrderAndBlocksGestures) {
  Record r;
  auto at = [](double x, const char* phase) { return json{{"x", x}, {"y", 3}, {"phase", phase}}; };
  const json swipe = {{"from", {{"x", 1}, {"y", 1}}}, {"to", {{"x", 2}, {"y", 2}}}, {"duration", 0.01}};
  const json path = {{"points", points(2)}, {"duration", 0.01}};
  // The first move and up are refused because no finger is down, the second down because one
  // already is, and the three gestures because it is still held. The last tap passes, which shows
  // that the up cleared the state. The six refused calls leave no trace in the sends: four come
  // from the accepted touches and two from the tap.
  EXPECT_EQ(run(r, {{"touch", at(3, "move")},
                    {"touch", at(3, "up")},
                    {"touch", at(3, "down")},
                    {"touch", at(6, "down")},
                    {"tap", {{"x", 1}, {"y", 1}}},
                    {"swipe", swipe},
                    {"touchPath", path},
                    {"touch", at(9, "move")},
                    {"touch", at(12, "move")},
                    {"touch", at(15, "up")},
                    {"tap", {{"x", 1}, {"y", 1}, {"duration", 0.001}}}}),
            (std::vector<json>{error("invalid_params"), error("invalid_params"), kOk, error("invalid_params"),
                               error("invalid_params"), error("invalid_params"), error("invalid_params"), kOk, kOk,
                               kOk, kOk}));
  // The up is sent where it was given, not where the finger was held.
  // In portrait a native point is the screen point. The up is sent where
  // it was given, not where the finger was held.
  EXPECT_EQ(lists(r), (std::vector<std::vector<HIDEvent>>{
                          {HIDEvent::touch_down(3, 3)},
                          {HIDEvent::touch_down(9, 3)},
                          {HIDEvent::touch_down(12, 3)},
                          {HIDEvent::touch_up(15, 3)},
                          {HIDEvent::touch_down(1, 1)},
                          {HIDEvent::touch_down(1, 1), HIDEvent::touch_up(1, 1)},
                      }));
}

// Runs without attaching, so the error that comes back tells which check ran first.
TEST(TouchMethods, APhaseIsCheckedBeforeTheSession) {
  for (const char* phase : {"Down", "", "press"}) {
    SCOPED_TRACE(phase);
    Record r;
    EXPECT_EQ(run(r, {{"touch", {{"x", 1}, {"y", 1}, {"phase", phase}}}}, false),
              std::vector<json>{error("invalid_params")});
  }
  Record r;
  // With a good phase the missing device is reported. The tap's x of -1 is bad as well, but its
  // session is looked up before its point.
  EXPECT_EQ(run(r, {{"touch", {{"x", 1}, {"y", 1}, {"phase", "down"}}}, {"tap", {{"x", -1}, {"y", 1}}}}, false),
            (std::vector<json>{error("not_attached"), error("not_attached")}));
}

TEST(TouchMethods, AFailedSendLiftsTheFingerThereAndForgetsTheTouch) {
  Record r;
  r.fail_at = 2;  // the move
  // The refused move is still recorded, followed by its lift at (6, 6). The last down can succeed
  // only if the state was cleared; with the finger still held at (3, 3) it would be
  // invalid_params.
  EXPECT_EQ(run(r, {{"touch", {{"x", 3}, {"y", 3}, {"phase", "down"}}},
                    {"touch", {{"x", 6}, {"y", 6}, {"phase", "move"}}},
                    {"touch", {{"x", 9}, {"y", 9}, {"phase", "down"}}}}),
            (std::vector<json>{kOk, error("hid_unavailable"), kOk}));
  EXPECT_EQ(lists(r), (std::vector<std::vector<HIDEvent>>{{HIDEvent::touch_down(3, 3)},
                                                          {HIDEvent::touch_down(6, 6)},
                                                          {HIDEvent::touch_up(6, 6)},
                                                          {HIDEvent::touch_down(9, 9)}}));

  Record stroke;
  stroke.fail_at = 2;  // the second step of a swipe
  // 0.05 s makes 3 steps, so the points are x 0, 10, 20 and 30. The send at 10 fails, the one at
  // 20 is not tried, and the tap that follows shows the device is free again.
  EXPECT_EQ(run(stroke, {{"swipe", {{"from", {{"x", 0}, {"y", 0}}}, {"to", {{"x", 30}, {"y", 0}}}, {"duration", 0.05}}},
                         {"tap", {{"x", 1}, {"y", 1}, {"duration", 0.001}}}}),
            (std::vector<json>{error("hid_unavailable"), kOk}));
  ASSERT_EQ(stroke.sends.size(), 5u);  // two steps, the lift, the tap's two
  // The lift is at the end of the stroke, x 30, and not at 10 where the send failed.
  EXPECT_EQ(stroke.sends[2].events, std::vector<HIDEvent>{HIDEvent::touch_up(30, 0)});
}

TEST(TouchMethods, ASwipeStepsSixtyTimesASecondFromOnePointToTheOther) {
  Record quick;
  // 0.001 s × 60 is 0.06, rounded up to one step: the two ends and nothing between.
  const json fast = {{"from", {{"x", 3}, {"y", 6}}}, {"to", {{"x", 30}, {"y", 60}}}, {"duration", 0.001}};
  EXPECT_EQ(run(quick, {{"swipe", fast}}), std::vector<json>{kOk});
  EXPECT_EQ(lists(quick), (std::vector<std::vector<HIDEvent>>{
                              {HIDEvent::touch_down(3, 6)},
                              {HIDEvent::touch_down(30, 60), HIDEvent::touch_up(30, 60)}}));
  EXPECT_GE(seconds_between(quick.sends[0], quick.sends[1]), 0.001);

  Record r;
  EXPECT_EQ(run(r, {{"swipe", {{"from", {{"x", 0}, {"y", 0}}}, {"to", {{"x", 180}, {"y", 0}}}}}}),
            std::vector<json>{kOk});
  // The default 0.3 s at 60 steps a second is 18 steps, so 19 points and as many sends, 10 apart
  // in x.
  ASSERT_EQ(r.sends.size(), 19u);
  for (std::size_t i = 0; i < r.sends.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(r.sends[i].events.empty());
    const auto& step = r.sends[i].events[0];
    EXPECT_EQ(step.kind, HIDEvent::Kind::touch_down);
    // x comes from a fraction such as 7/18 and may be off by rounding; y is 0 at both ends and
    // stays exact.
    EXPECT_NEAR(step.x, 10.0 * static_cast<double>(i), 1e-9);
    EXPECT_EQ(step.y, 0);
    // Each step is due at its own offset from the first: never early.
    EXPECT_GE(seconds_between(r.sends[0], r.sends[i]), static_cast<double>(i) / 60);
  }
  // The final down and the up share one send, which is why there are 19 sends and not 20.
  EXPECT_EQ(r.sends.back().events.size(), 2u);
  EXPECT_EQ(r.sends.back().events[1], HIDEvent::touch_up(180, 0));

  // In turn: an end just past the right edge, a duration over 30, a start without y, and no start
  // at all.
  for (const json& bad : {json{{"from", {{"x", 0}, {"y", 0}}}, {"to", {{"x", 390}, {"y", 0}}}},
                          json{{"from", {{"x", 0}, {"y", 0}}}, {"to", {{"x", 1}, {"y", 0}}}, {"duration", 30.5}},
                          json{{"from", {{"x", 0}}}, {"to", {{"x", 1}, {"y", 0}}}},
                          json{{"to", {{"x", 1}, {"y", 0}}}}}) {
    SCOPED_TRACE(bad.dump());
    Record none;
    EXPECT_EQ(run(none, {{"swipe", bad}}), std::vector<json>{error("invalid_params")});
    // The parameters are checked in full before the stroke begins, so a bad end does not leave a
    // finger down at the start.
    EXPECT_TRUE(none.sends.empty());
  }
}

TEST(TouchMethods, APathTakesTwoTo1801PointsOfExactlyXAndY) {
  // The counts sit on both sides of each limit: 1 and 1802 are refused, 2 and 1801 accepted. With
  // 1801 points in 0.001 s the steps are under a microsecond apart, so this case tests the count
  // and not the pace.
  struct Case {
    const char* name;
    json params;
    json answer;
  } cases[] = {
      {"one point", {{"points", points(1)}}, error("invalid_params")},
      {"1,802 points", {{"points", points(1802)}, {"duration", 0.001}}, error("invalid_params")},
      {"a third key", {{"points", {{{"x", 1}, {"y", 1}}, {{"x", 1}, {"y", 1}, {"z", 1}}}}}, error("invalid_params")},
      {"an object", {{"points", {{"x", 1}, {"y", 1}}}}, error("invalid_params")},
      {"not an object", {{"points", {1, 2}}}, error("invalid_params")},
      {"off the screen", {{"points", {{{"x", 1}, {"y", 1}}, {{"x", 1}, {"y", 844}}}}}, error("invalid_params")},
      {"no points", json::object(), error("invalid_params")},
      {"duration 31", {{"points", points(2)}, {"duration", 31}}, error("invalid_params")},
      {"2 points", {{"points", points(2)}, {"duration", 0.001}}, kOk},
      {"1,801 points", {{"points", points(1801)}, {"duration", 0.001}}, kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    EXPECT_EQ(run(r, {{"touchPath", c.params}}), std::vector<json>{c.answer});
    if (c.answer == kOk) {
      // One send per point, since the up rides with the last down. For 1801 points the up is
      // expected at x 1, where the generated x values have started over.
      ASSERT_EQ(r.sends.size(), c.params["points"].size());
      const auto& last = c.params["points"].back();
      EXPECT_EQ(r.sends.back().events.back(), HIDEvent::touch_up(last["x"].get<double>(), last["y"].get<double>()));
    } else {
      // Covers the path whose first point is good and whose second is off the screen: the first
      // must not be sent either.
      EXPECT_TRUE(r.sends.empty());
    }
  }
}

}  // namespace
}  // namespace morvalix::tessdrive::app
