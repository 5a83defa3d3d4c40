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

#include <nlohmann/json.hpp>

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
// The frontmost app does not show its accessibility elements yet.
inline constexpr Sentinel ErrNotReady{"not_ready"};

// The hardware buttons a device has besides its keyboard.
enum class Button { home, lock, side };

// One input event for a device. A send delivers a list of them in order;
// `delay` events are the caller's pauses between the sends of one list and
// never reach a session.
struct HIDEvent {
  enum class Kind { key_down, key_up, key_press, button_down, button_up, delay, orientation, touch_down, touch_up };
  Kind kind = Kind::key_press;
  // The HID keyboard usage of a key event, the Button of a button event,
  // the raw device orientation (1 to 4) of an orientation event.
  std::uint32_t value = 0;
  double seconds = 0;  // a delay's
  // A touch's native point (pixels divided by the scale, never turned).
  // A touch_down while the finger is down moves it there.
  double x = 0;
  double y = 0;

  static HIDEvent key_down(std::uint32_t usage) { return {Kind::key_down, usage, 0}; }
  static HIDEvent key_up(std::uint32_t usage) { return {Kind::key_up, usage, 0}; }
  static HIDEvent key_press(std::uint32_t usage) { return {Kind::key_press, usage, 0}; }
  static HIDEvent button_down(Button b) { return {Kind::button_down, static_cast<std::uint32_t>(b), 0}; }
  static HIDEvent button_up(Button b) { return {Kind::button_up, static_cast<std::uint32_t>(b), 0}; }
  static HIDEvent delay(double s) { return {Kind::delay, 0, s}; }
  static HIDEvent orientation(std::uint32_t raw) { return {Kind::orientation, raw, 0}; }
  static HIDEvent touch_down(double x, double y) { return {Kind::touch_down, 0, 0, x, y}; }
  static HIDEvent touch_up(double x, double y) { return {Kind::touch_up, 0, 0, x, y}; }
  bool operator==(const HIDEvent&) const = default;
};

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
  // Delivers `events` (no delay among them) in order and returns once the
  // display has confirmed the last one; ErrHidUnavailable otherwise.
  virtual Result<void> send(const std::vector<HIDEvent>& events) = 0;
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
  // Keeps the hardware-keyboard setting of a booted device, which outlives
  // its sessions.
  virtual Result<void> set_hardware_keyboard(const std::string& udid, bool enabled) = 0;
  // Apps of a booted device. An error's text says why; the helper answers
  // it as a failed operation.
  // Installs the app bundle folder at `bundle` (an absolute path).
  virtual Result<void> install(const std::string& udid, const std::string& bundle) = 0;
  // Starts the installed app, or raises and focuses it when it runs.
  virtual Result<void> launch(const std::string& udid, const std::string& bundle_id) = 0;
  // Ends the running app; fails when it is not running.
  virtual Result<void> terminate(const std::string& udid, const std::string& bundle_id) = 0;
  // Hands `url` to the installed app that handles its scheme.
  virtual Result<void> open_url(const std::string& udid, const std::string& url) = 0;
  // The window that owns the CLIPBOARD selection of a booted device's
  // display now (0 for none).
  virtual Result<std::uint32_t> clipboard_owner(const std::string& udid) = 0;
  // The raw accessibility elements of the booted device's frontmost app:
  // the one whose window holds the display's input focus, else the last one
  // launched that still runs. ErrNotReady while there is none on the
  // accessibility bus yet; any other error's text says why.
  virtual Result<nlohmann::json> accessibility_elements(const std::string& udid) = 0;
  // What a client of a booted device's display puts in its environment
  // ("DISPLAY=:5", "XAUTHORITY=..."), to reach it and be let in.
  virtual Result<std::vector<std::string>> client_environment(const std::string& udid) = 0;
};

}  // namespace morvalix::tessdrive::device
