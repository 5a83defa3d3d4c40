// "accessibilityTree": the frontmost app's accessibility elements on a
// booted device, normalized, optionally only the branches under one point.
// Not serial; the read runs on a thread of its own.
#pragma once

#include <nlohmann/json.hpp>

#include "tessdrive/src/app/device_store.h"
#include "tessdrive/src/app/rpc_server.h"
#include "tessdrive/src/core/point.h"

namespace morvalix::tessdrive::app {

// The nodes on the way to an element under `p`, each with only the children
// on such a way. A node needs a numeric frame; a zero frame counts as none,
// so an element without one is dropped with its subtree. Right and bottom
// edges are outside.
nlohmann::json filter(const nlohmann::json& nodes, core::Point p);

MethodTable accessibility_methods(DeviceStore& store);

}  // namespace morvalix::tessdrive::app
