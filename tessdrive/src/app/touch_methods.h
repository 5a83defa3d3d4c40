// "tap", "touch", "touchPath" and "swipe": one finger on an attached
// device's screen. Points come in screen points of the current orientation
// and leave as native points. Every entry is serial.
#pragma once

#include "tessdrive/src/app/device_store.h"
#include "tessdrive/src/app/rpc_server.h"

namespace morvalix::tessdrive::app {

MethodTable touch_methods(DeviceStore& store);

}  // namespace morvalix::tessdrive::app
