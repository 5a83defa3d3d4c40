// "key", "text", "paste", "button", "rotate" and "setHardwareKeyboard": key
// chords, US-keyboard text, pasted text, hardware buttons and rotations
// sent to an attached device, and the hardware-keyboard setting of a booted
// one. Every entry is serial.
#pragma once

#include "tessdrive/src/app/device_store.h"
#include "tessdrive/src/app/rpc_server.h"
#include "tessdrive/src/app/simctl.h"

namespace morvalix::tessdrive::app {

// The usage of the left modifier key named "control", "shift", "option" or
// "command"; 0 for any other name.
std::uint32_t modifier_usage(std::string_view name);

MethodTable keyboard_methods(DeviceStore& store, Simctl& simctl);

}  // namespace morvalix::tessdrive::app
