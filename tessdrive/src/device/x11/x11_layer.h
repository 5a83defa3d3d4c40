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

  // Whether a client holding the device's cookie gets a round trip from its
  // display within `limit_ms`.
  bool display_answers(const std::string& udid, int display, int limit_ms) const;
  // The root window's _MORVALIX_ORIENTATION (CARDINAL), 1 to 4; 0 for any
  // other value, none at all, or no answer within `limit_ms`.
  int read_orientation(const std::string& udid, int display, int limit_ms) const;

 private:
  std::filesystem::path data_dir_;
  int diagnostics_fd_;
  std::mutex lock_;  // boot and shutdown run on worker threads
  std::set<std::string> busy_;
  std::vector<std::string> last_skipped_;
};

}  // namespace morvalix::tessdrive::device::x11
