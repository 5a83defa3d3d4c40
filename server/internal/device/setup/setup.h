// setup: what this machine has of the virtual devices' stack, and the setup
// report built from it. `Devices` reads the user's device set (seeded with
// the default devices when absent) and looks up the programs a boot needs on
// the PATH the helper will see; it is the device service's inventory too, so
// the listing, the report and the helper agree on which devices exist.
// `Checker` makes the four checks. No state of their own: any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/simdevices/simdevices.h"
#include "server/internal/device/model/model.h"

namespace morvalix::device::setup {

// Every inventory device runs on this runtime.
inline constexpr std::string_view kRuntime = "X11";

class Devices {
 public:
  // The instance's data folder (nothing when it cannot be found) and the
  // PATH value the helper is started with.
  Devices(std::optional<std::filesystem::path> data_dir, std::string path_env);
  // This process's instance and PATH, as the helper it starts sees them.
  static Devices Current();

  // The programs a boot needs and this machine lacks; empty when booting can work.
  std::vector<std::string> Missing() const;
  // The X server's path on the PATH; empty when there is none.
  std::string Xvfb() const;
  // The device set, seeded when absent.
  Result<simdevices::DeviceSet> Load() const;
  // The available devices, sorted by udid, as the listing shows a device
  // the helper has not described: "xcode_missing" without the tools a boot
  // needs, "device_failed" for a set that cannot be read or is not of its
  // shape.
  Result<std::vector<model::Device>> Inventory(const Context& ctx) const;

 private:
  std::optional<std::filesystem::path> data_dir_;
  std::string path_env_;
};

// The platform's name: PRETTY_NAME of an os-release text ("" without one).
std::string pretty_name(std::string_view os_release);

// The device states the API shows: the text lower-cased with blanks as "_";
// anything but "booted", "shutdown", "booting" and "shutting_down" reads as
// "shutdown".
std::string state(std::string_view raw);

struct Checker {
  const Devices* Machine = nullptr;
  // The helper's path or why there is none.
  std::function<Result<std::string>()> FindHelper;
  // Where the platform's name is read; the system's file by default.
  std::filesystem::path OSRelease = "/etc/os-release";

  // "platform", "x_server", "device_set" and "helper", in that order; ready
  // when all four pass. Never fails.
  model::DeviceSetup Check(const Context& ctx) const;
};

}  // namespace morvalix::device::setup
