// A device's accessibility elements read over D-Bus: the app's tree on the
// accessibility bus that the device's session bus names (org.a11y.Bus),
// walked with GDBus rather than libatspi, which binds one bus per process
// while the helper serves several devices.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error/error.h"

namespace morvalix::tessdrive::device::x11 {

// A read stops here: a hostile or hung app can hold neither the reading
// thread nor the helper's memory.
struct ReadLimits {
  int depth = 64;
  int elements = 20'000;
  std::chrono::milliseconds time{5000};
};

// The elements of the app `pid` as nested raw elements ("type", "AXLabel",
// "AXValue", "AXUniqueId", "frame" in points, "enabled", "visible",
// "children"), its application element the one root. ErrNotReady while
// the app is not on the accessibility bus; an error naming the limit when
// one is reached.
Result<nlohmann::json> read_accessibility(const std::string& session_bus, pid_t pid, const ReadLimits& limits);

}  // namespace morvalix::tessdrive::device::x11
