#include "tessdrive/src/core/geometry.h"

#include <cmath>
#include <cstddef>

namespace morvalix::tessdrive::core {
namespace {

constexpr std::array<std::string_view, 4> kOrientationNames = {"portrait", "portrait_upside_down", "landscape_left",
                                                               "landscape_right"};
constexpr std::array<std::string_view, 3> kPhaseNames = {"down", "move", "up"};

}  // namespace

std::string_view raw_value(Orientation o) { return kOrientationNames[static_cast<std::size_t>(o)]; }

std::optional<Orientation> orientation(std::string_view raw) {
  for (auto o : kAllOrientations) {
    if (raw_value(o) == raw) return o;
  }
  return std::nullopt;
}

std::optional<Orientation> orientation_from_wire(std::uint32_t wire) {
  for (auto o : kAllOrientations) {
    if (wire_value(o) == wire) return o;
  }
  return std::nullopt;
}

bool is_landscape(Orientation o) { return o == Orientation::landscapeLeft || o == Orientation::landscapeRight; }

std::uint32_t wire_value(Orientation o) { return kOrientationWireValues[static_cast<std::size_t>(o)]; }

RPCResult<ScreenGeometry> ScreenGeometry::make(int width, int height, double scale, Orientation orientation) {
  if (width <= 0 || height <= 0 || !std::isfinite(scale) || scale <= 0) return refuse(HelperCode::invalidParams);
  return ScreenGeometry(width, height, scale, orientation);
}

PointSize ScreenGeometry::point_size() const {
  const double w = width_;
  const double h = height_;
  if (is_landscape(orientation)) return {h / scale_, w / scale_};
  return {w / scale_, h / scale_};
}

RPCResult<Point> ScreenGeometry::native_pixel(Point from) const {
  const PointSize size = point_size();
  if (!std::isfinite(from.x) || !std::isfinite(from.y) || from.x < 0 || from.y < 0 || from.x >= size.width ||
      from.y >= size.height) {
    return refuse(HelperCode::invalidParams);
  }
  const double w = width_;
  const double h = height_;
  const double px = from.x * scale_;
  const double py = from.y * scale_;
  switch (orientation) {
    case Orientation::portrait:
      return Point{px, py};
    case Orientation::portraitUpsideDown:
      return Point{w - px, h - py};
    case Orientation::landscapeLeft:
      return Point{py, h - px};
    case Orientation::landscapeRight:
      return Point{w - py, px};
  }
  return refuse(HelperCode::invalidParams);
}

Point ScreenGeometry::point(Point n) const {
  const double w = width_;
  const double h = height_;
  switch (orientation) {
    case Orientation::portrait:
      return {n.x / scale_, n.y / scale_};
    case Orientation::portraitUpsideDown:
      return {(w - n.x) / scale_, (h - n.y) / scale_};
    case Orientation::landscapeLeft:
      return {(h - n.y) / scale_, n.x / scale_};
    case Orientation::landscapeRight:
      return {n.y / scale_, (w - n.x) / scale_};
  }
  return n;
}

std::string_view raw_value(TouchPhase p) { return kPhaseNames[static_cast<std::size_t>(p)]; }

std::optional<TouchPhase> touch_phase(std::string_view raw) {
  for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (kPhaseNames[i] == raw) return static_cast<TouchPhase>(i);
  }
  return std::nullopt;
}

RPCResult<void> TouchState::apply(TouchPhase phase, Point at) {
  const bool held = point.has_value();
  switch (phase) {
    case TouchPhase::down:
      if (held) return refuse(HelperCode::invalidParams);
      point = at;
      return {};
    case TouchPhase::move:
      if (!held) return refuse(HelperCode::invalidParams);
      point = at;
      return {};
    case TouchPhase::up:
      if (!held) return refuse(HelperCode::invalidParams);
      point.reset();
      return {};
  }
  return refuse(HelperCode::invalidParams);
}

}  // namespace morvalix::tessdrive::core
