// "install", "launch", "terminate" and "openURL": apps on a booted device.
// None needs a session. The layer's work runs on a worker thread; what it
// fails with is answered operation_failed, its text on standard error.
#pragma once

#include "tessdrive/src/app/device_store.h"
#include "tessdrive/src/app/rpc_server.h"

namespace morvalix::tessdrive::app {

MethodTable application_methods(DeviceStore& store);

}  // namespace morvalix::tessdrive::app
