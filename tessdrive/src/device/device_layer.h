// What the helper asks of the virtual-device layer beneath it: the devices
// of the set with their state and screen, and booting and shutting one
// down. The X11 layer drives real X servers; tests put a recording layer in
// its place. The calls block, so the store runs boot and shutdown off the
// main loop and posts their results back to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"

namespace morvalix::tessdrive::device {

// The numbering the helper tests: only booted (3) and shut down (1) matter
// to it; the other two show while a change is under way.
enum class State : int { shutdown = 1, booting = 2, booted = 3, shutting_down = 4 };

// "shutdown", "booting", "booted", "shutting down".
std::string_view state_text(State s);

struct Simulator {
  std::string udid;
  std::string name;
  State state = State::shutdown;
  unsigned width = 0;
  unsigned height = 0;
  float scale = 1;
  bool available = true;
};

class DeviceLayer {
 public:
  virtual ~DeviceLayer() = default;
  // The devices of the moment, in the set's order.
  virtual Result<std::vector<Simulator>> list() = 0;
  // Returns once the device is booted; a failure leaves no process behind.
  virtual Result<void> boot(const std::string& udid) = 0;
  virtual Result<void> shutdown(const std::string& udid) = 0;
};

}  // namespace morvalix::tessdrive::device
