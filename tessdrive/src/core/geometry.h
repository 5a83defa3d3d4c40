// Screen value types of the helper: the four interface orientations with
// their wire numbers, and the conversion between points (what callers speak,
// in the screen's current orientation) and native pixels (the panel's grid,
// which never turns). Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tessdrive/src/core/point.h"
#include "tessdrive/src/core/rpc_failure.h"

namespace morvalix::tessdrive::core {

enum class Orientation { portrait, portraitUpsideDown, landscapeLeft, landscapeRight };

// Every case, in declaration order.
inline constexpr std::array<Orientation, 4> kAllOrientations = {
    Orientation::portrait, Orientation::portraitUpsideDown, Orientation::landscapeLeft, Orientation::landscapeRight};

// The numbers in which the simulator's screen reports its orientation, by
// case: landscape left is 4 and landscape right 3, not the other way round.
inline constexpr std::array<std::uint32_t, 4> kOrientationWireValues = {1, 2, 4, 3};

// "portrait", "portrait_upside_down", "landscape_left", "landscape_right".
std::string_view raw_value(Orientation o);
// Exactly one of the four names, letter case included.
std::optional<Orientation> orientation(std::string_view raw);
// The case whose wire value is `wire`.
std::optional<Orientation> orientation_from_wire(std::uint32_t wire);
bool is_landscape(Orientation o);
std::uint32_t wire_value(Orientation o);

struct PointSize {
  double width = 0;
  double height = 0;
  bool operator==(const PointSize&) const = default;
};

class ScreenGeometry {
 public:
  // invalid_params unless both sides are positive and the scale positive and finite.
  static RPCResult<ScreenGeometry> make(int width, int height, double scale, Orientation orientation);

  int width() const { return width_; }
  int height() const { return height_; }
  double scale() const { return scale_; }
  // Replaced in place by a rotation; the pixel grid never swaps.
  Orientation orientation = Orientation::portrait;

  // The size in points in the current orientation, unrounded.
  PointSize point_size() const;
  // The native pixel under a point; invalid_params for a point off the
  // screen, the right and bottom edges included.
  RPCResult<Point> native_pixel(Point from) const;
  // The point over a native pixel; no bounds are checked.
  Point point(Point from_native_pixel) const;

 private:
  ScreenGeometry(int width, int height, double scale, Orientation o)
      : orientation(o), width_(width), height_(height), scale_(scale) {}
  int width_;
  int height_;
  double scale_;
};

enum class TouchPhase { down, move, up };

// "down", "move", "up".
std::string_view raw_value(TouchPhase p);
// Exactly one of the three names.
std::optional<TouchPhase> touch_phase(std::string_view raw);

// The one finger the method "touch" drives on an attached simulator.
struct TouchState {
  // In native points; none while no finger is down.
  std::optional<Point> point;

  // down needs no finger held, move and up need one; a refused phase is
  // invalid_params and leaves the state as it was.
  RPCResult<void> apply(TouchPhase phase, Point at);
};

}  // namespace morvalix::tessdrive::core
