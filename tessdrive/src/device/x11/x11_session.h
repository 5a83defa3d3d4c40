#pragma once

#include <memory>
#include <string>

#include "tessdrive/src/device/device_layer.h"
#include "tessdrive/src/device/x11/x11_layer.h"

namespace morvalix::tessdrive::device::x11 {

// Connects to display `display` with the MIT cookie `cookie`, within the
// exchange limit; ErrHidUnavailable otherwise. Touches in native points
// reach the screen as pixels at `scale` pixels a point.
Result<std::unique_ptr<Session>> open_session(int display, const std::string& cookie, double scale);

// A socket connected to the display's server, or -1. The abstract name comes
// first, as X clients try it: a server in another network namespace can take
// the shared socket file of a display number, never this namespace's name.
int connect_socket(int display);

}  // namespace morvalix::tessdrive::device::x11
