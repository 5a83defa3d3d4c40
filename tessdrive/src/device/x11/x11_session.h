#pragma once

#include <memory>
#include <string>

#include "tessdrive/src/device/device_layer.h"
#include "tessdrive/src/device/x11/x11_layer.h"

namespace morvalix::tessdrive::device::x11 {

// Connects to display `display` with the MIT cookie `cookie`, within the
// exchange limit; ErrHidUnavailable otherwise.
Result<std::unique_ptr<Session>> open_session(int display, const std::string& cookie);

}  // namespace morvalix::tessdrive::device::x11
