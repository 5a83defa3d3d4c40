// A position on a simulator's screen, in points.
#pragma once

namespace morvalix::tessdrive::core {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

}  // namespace morvalix::tessdrive::core
