// "startSurfaceShare", "stopSurfaceShare" and "screenshot": an attached
// device's screen, shared with a desktop view or written as a PNG, always
// through the session's surface consumer.
#pragma once

#include "tessdrive/src/app/device_store.h"
#include "tessdrive/src/app/rpc_server.h"

namespace morvalix::tessdrive::app {

MethodTable surface_methods(DeviceStore& store);

}  // namespace morvalix::tessdrive::app
