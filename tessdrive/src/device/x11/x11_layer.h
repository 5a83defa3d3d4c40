// Virtual devices as real X servers. Booting a device starts, each in its
// own session so that they outlive the helper as a booted simulator
// outlives its tools: Xvfb at the device's pixel size, answering only
// clients that show the device's fresh MIT cookie and listening on no TCP
// port; a private session bus; and the accessibility bus launcher on it.
// What runs is recorded in the device's state.json, so every helper (and a
// later one) reads the same state.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <set>
#include <string>
#include <vector>

#include "tessdrive/src/device/device_layer.h"

namespace morvalix::tessdrive::device::x11 {

inline constexpr auto kBootLimitSeconds = 60;
inline constexpr auto kShutdownLimitSeconds = 10;
// An input event, or a screen copy, must be confirmed within this.
inline constexpr auto kExchangeLimitMs = 2000;

class X11Layer final : public DeviceLayer {
 public:
  // `data_dir` is the instance's data folder; `diagnostics_fd` gets one line
  // per left-out entry of devices.json whenever the set of reasons changes.
  X11Layer(std::filesystem::path data_dir, int diagnostics_fd);

  Result<std::vector<Simulator>> list(bool orientation) override;
  Result<void> boot(const std::string& udid) override;
  Result<void> shutdown(const std::string& udid) override;
  Result<std::unique_ptr<Session>> attach(const std::string& udid) override;
  // The display has only a hardware keyboard, so the setting changes
  // nothing in it; it is kept in the device's settings.json for the next
  // reader.
  Result<void> set_hardware_keyboard(const std::string& udid, bool enabled) override;
  Result<std::vector<std::string>> client_environment(const std::string& udid) override;
  Result<std::uint32_t> clipboard_owner(const std::string& udid) override;

  // A bundle is a folder holding one desktop entry "<bundle id>.desktop"
  // (Type=Application, Exec, optionally MimeType x-scheme-handler/<scheme>).
  // Its regular files are copied into the device's apps/<bundle id>/, read
  // beneath the folder without following a link out of it, 16 MiB at most.
  Result<void> install(const std::string& udid, const std::string& bundle) override;
  // Through GIO's desktop-entry launcher, with the device's display, cookie
  // and bus, GDK_BACKEND=x11 and GDK_SCALE at the device's scale, in a
  // session of its own with its output in the device's logs/ (an app
  // outlives the helper). There is no window manager: the app's top-level
  // is put at (0, 0), full screen, raised and focused.
  Result<void> launch(const std::string& udid, const std::string& bundle_id) override;
  // SIGTERM to the app's process group, 2 s, then SIGKILL.
  Result<void> terminate(const std::string& udid, const std::string& bundle_id) override;
  // The URL as %u of the installed app whose MimeType lists its scheme.
  Result<void> open_url(const std::string& udid, const std::string& url) override;
  // Read over the device's accessibility bus within ReadLimits.
  Result<nlohmann::json> accessibility_elements(const std::string& udid) override;

  // Whether a client holding the device's cookie gets a round trip from its
  // display within `limit_ms`.
  bool display_answers(const std::string& udid, int display, int limit_ms) const;
  // The root window's _MORVALIX_ORIENTATION (CARDINAL), 1 to 4; 0 for any
  // other value, none at all, or no answer within `limit_ms`.
  int read_orientation(const std::string& udid, int display, int limit_ms) const;

 private:
  // Launches the app, with `url` as its %u when given; a running app is
  // raised instead, or handed the URL.
  Result<void> start_app(const std::string& udid, const std::string& bundle_id, const std::optional<std::string>& url);
  // The pid of the window with the input focus, else of the app launched
  // last that still runs.
  std::optional<pid_t> frontmost_pid(const std::string& udid, int display) const;
  // Waits for the top-level of `pid`, then puts it full screen, raised and focused.
  Result<void> place_window(const std::string& udid, int display, pid_t pid);

  std::filesystem::path data_dir_;
  int diagnostics_fd_;
  std::mutex lock_;  // boot and shutdown run on worker threads
  std::set<std::string> busy_;
  std::vector<std::string> last_skipped_;
};

}  // namespace morvalix::tessdrive::device::x11
