// What the helper asks of the virtual-device layer beneath it: the devices
// of the set with their state and screen, and booting and shutting one
// down. The X11 layer drives real X servers; tests put a recording layer in
// its place. The calls block, so the store runs boot and shutdown off the
// main loop and posts their results back to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "tessdrive/src/device/framebuffer.h"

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
  // The interface orientation the screen reports, 1 to 4; 0 when it
  // reports none or was not asked.
  int orientation = 0;
};

// The device's input cannot be reached or did not confirm an event in time.
inline constexpr Sentinel ErrHidUnavailable{"hid_unavailable"};
// The device's screen cannot be read.
inline constexpr Sentinel ErrSurfaceUnavailable{"surface_unavailable"};

// Hands a callable to the main loop, to run there; any thread may call it.
using Post = std::function<void(std::function<void()>)>;

// An open connection to one booted device's screen and input. Calls block
// for at most a few seconds; a display that stops answering is cut off and
// every later call fails at once.
class Session {
 public:
  virtual ~Session() = default;
  // A finger lifted at the native point: a release with no press before it.
  virtual Result<void> touch_up(double x, double y) = 0;
  // Registers the one consumer of the screen. The framebuffer calls it,
  // always through `post`, with its first copy of the screen, then after
  // each later copy, and with no surface once the display is lost; a
  // consumer gone by then is not called. Ends with the session.
  virtual void attach_consumer(std::weak_ptr<FramebufferConsumer> consumer, Post post) = 0;
};

class DeviceLayer {
 public:
  virtual ~DeviceLayer() = default;
  // The devices of the moment, in the set's order; with `orientation`, each
  // booted one's screen is asked for its orientation too.
  virtual Result<std::vector<Simulator>> list(bool orientation) = 0;
  // Returns once the device is booted; a failure leaves no process behind.
  virtual Result<void> boot(const std::string& udid) = 0;
  virtual Result<void> shutdown(const std::string& udid) = 0;
  // Fails with ErrHidUnavailable when the display does not take the
  // connection in time.
  virtual Result<std::unique_ptr<Session>> attach(const std::string& udid) = 0;
};

}  // namespace morvalix::tessdrive::device
