#include "tessdrive/src/core/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace morvalix::tessdrive::core {
namespace {

ScreenGeometry phone(Orientation o) {
  auto g = ScreenGeometry::make(1179, 2556, 3, o);
  EXPECT_TRUE(g);
  return *g;
}

TEST(Orientation, NamesAndWireValues) {
  struct Case {
    Orientation o;
    const char* raw;
    std::uint32_t wire;
    bool landscape;
  };
  const Case cases[] = {
      {Orientation::portrait, "portrait", 1, false},
      {Orientation::portraitUpsideDown, "portrait_upside_down", 2, false},
      {Orientation::landscapeLeft, "landscape_left", 4, true},
      {Orientation::landscapeRight, "landscape_right", 3, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(kAllOrientations[i], c.o);
    EXPECT_EQ(raw_value(c.o), c.raw);
    EXPECT_EQ(orientation(c.raw), c.o);
    EXPECT_EQ(wire_value(c.o), c.wire);
    EXPECT_EQ(orientation_from_wire(c.wire), c.o);
    EXPECT_EQ(is_landscape(c.o), c.landscape);
  }
  for (const char* bad : {"Landscape_left", "landscape", "PORTRAIT", "", "portrait "}) {
    EXPECT_FALSE(orientation(bad)) << bad;
  }
  EXPECT_FALSE(orientation_from_wire(0));
  EXPECT_FALSE(orientation_from_wire(5));
}

TEST(ScreenGeometry, RefusesSizesAndScalesThatAreNotPositive) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    int w, h;
    double scale;
  };
  const Case bad[] = {{0, 10, 1}, {10, 0, 1}, {-1, 10, 1}, {10, 10, 0}, {10, 10, -2}, {10, 10, inf}, {10, 10, NAN}};
  for (const auto& c : bad) {
    auto g = ScreenGeometry::make(c.w, c.h, c.scale, Orientation::portrait);
    ASSERT_FALSE(g) << c.w << "x" << c.h << "@" << c.scale;
    EXPECT_EQ(g.error().number, -32602);
    EXPECT_EQ(g.error().message, "invalid_params");
  }
}

TEST(ScreenGeometry, PointSizeTurnsWithTheOrientation) {
  EXPECT_EQ(phone(Orientation::portrait).point_size(), (PointSize{393, 852}));
  EXPECT_EQ(phone(Orientation::portraitUpsideDown).point_size(), (PointSize{393, 852}));
  EXPECT_EQ(phone(Orientation::landscapeLeft).point_size(), (PointSize{852, 393}));
  EXPECT_EQ(phone(Orientation::landscapeRight).point_size(), (PointSize{852, 393}));
}

TEST(ScreenGeometry, PointsToNativePixelsAndBack) {
  struct Case {
    Orientation o;
    Point point;
    Point native;
  };
  const Case cases[] = {
      {Orientation::portrait, {10, 20}, {30, 60}},
      {Orientation::landscapeLeft, {10, 20}, {60, 2526}},
      {Orientation::landscapeRight, {10, 20}, {1119, 30}},
      {Orientation::portraitUpsideDown, {10, 20}, {1149, 2496}},
      {Orientation::portrait, {0, 0}, {0, 0}},
      {Orientation::portraitUpsideDown, {0, 0}, {1179, 2556}},
      {Orientation::portrait, {392.5, 851.5}, {1177.5, 2554.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(raw_value(c.o)) + " " + std::to_string(c.point.x) + "," + std::to_string(c.point.y));
    const auto g = phone(c.o);
    auto n = g.native_pixel(c.point);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.native);
    EXPECT_EQ(g.point(c.native), c.point);
  }
}

TEST(ScreenGeometry, PointsOffTheScreenAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Orientation o;
    Point p;
    bool ok;
  };
  const Case cases[] = {
      {Orientation::portrait, {393, 0}, false},       {Orientation::portrait, {392.999, 0}, true},
      {Orientation::portrait, {0, 852}, false},       {Orientation::portrait, {-0.5, 10}, false},
      {Orientation::portrait, {10, -0.5}, false},     {Orientation::portrait, {NAN, 10}, false},
      {Orientation::portrait, {10, inf}, false},      {Orientation::landscapeLeft, {851, 392}, true},
      {Orientation::landscapeLeft, {400, 10}, true},  {Orientation::landscapeLeft, {10, 393}, false},
      {Orientation::landscapeRight, {852, 0}, false}, {Orientation::portraitUpsideDown, {393, 851}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(raw_value(c.o)) + " " + std::to_string(c.p.x) + "," + std::to_string(c.p.y));
    auto n = phone(c.o).native_pixel(c.p);
    EXPECT_EQ(n.has_value(), c.ok);
    if (!n) {
      EXPECT_EQ(n.error().message, "invalid_params");
    }
  }
}

TEST(ScreenGeometry, OrientationIsReplacedInPlace) {
  auto g = phone(Orientation::portrait);
  g.orientation = Orientation::landscapeLeft;
  EXPECT_EQ(g.point_size(), (PointSize{852, 393}));
  EXPECT_EQ(g.width(), 1179);
  EXPECT_EQ(*g.native_pixel({10, 20}), (Point{60, 2526}));
}

TEST(TouchPhase, OnlyTheThreeNames) {
  EXPECT_EQ(touch_phase("down"), TouchPhase::down);
  EXPECT_EQ(touch_phase("move"), TouchPhase::move);
  EXPECT_EQ(touch_phase("up"), TouchPhase::up);
  EXPECT_EQ(raw_value(TouchPhase::move), "move");
  for (const char* bad : {"Down", "", "UP", "moved"}) EXPECT_FALSE(touch_phase(bad)) << bad;
}

TEST(TouchState, ThePhaseTable) {
  struct Case {
    const char* name;
    bool held;
    TouchPhase phase;
    bool ok;
    bool held_after;
  };
  const Case cases[] = {
      {"down, none held", false, TouchPhase::down, true, true},
      {"down, held", true, TouchPhase::down, false, true},
      {"move, held", true, TouchPhase::move, true, true},
      {"move, none held", false, TouchPhase::move, false, false},
      {"up, held", true, TouchPhase::up, true, false},
      {"up, none held", false, TouchPhase::up, false, false},
  };
  const Point before{1, 2};
  const Point at{5, 6};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TouchState s;
    if (c.held) s.point = before;
    auto r = s.apply(c.phase, at);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().number, -32602);
    }
    EXPECT_EQ(s.point.has_value(), c.held_after);
    if (s.point) {
      EXPECT_EQ(*s.point, c.ok ? at : before);
    }
  }
}

TEST(TouchState, DownMoveUpLeavesNoPoint) {
  TouchState s;
  EXPECT_FALSE(s.point);
  ASSERT_TRUE(s.apply(TouchPhase::down, {1, 1}));
  ASSERT_TRUE(s.apply(TouchPhase::move, {2, 2}));
  EXPECT_EQ(s.point, (Point{2, 2}));
  ASSERT_TRUE(s.apply(TouchPhase::up, {2, 2}));
  EXPECT_FALSE(s.point);
}

}  // namespace
}  // namespace morvalix::tessdrive::core
