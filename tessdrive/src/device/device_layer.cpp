/*
 * Gives the lower-case text of a device state; a value outside the four named states yields
 * "unknown".
 */
#include "tessdrive/src/device/device_layer.h"

namespace morvalix::tessdrive::device {

std::string_view state_text(State s) {
  switch (s) {
    case State::shutdown: return "shutdown";
    case State::booting: return "booting";
    case State::booted: return "booted";
    case State::shutting_down: return "shutting down";
  }
  return "unknown";
}

}  // namespace morvalix::tessdrive::device
