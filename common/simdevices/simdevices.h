// The virtual devices of an instance: the set the user edits in
// devices.json and the per-device folders the simulator helper keeps beside
// it. Shared by the helper, the server's inventory and its setup check, so
// all three agree on which devices exist and which tools booting needs.
// Plain functions over files; callable from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"

namespace morvalix::simdevices {

// devices.json is not an object holding only a "devices" array, or cannot
// be read or seeded.
inline constexpr Sentinel ErrDeviceSetInvalid{"device set invalid"};

inline constexpr std::size_t kMaxFileBytes = 64 * 1024;
inline constexpr int kMaxPixels = 4096;
inline constexpr int kMaxScale = 3;
inline constexpr std::size_t kMaxNameChars = 64;

struct Device {
  std::string udid;  // upper-case UUID
  std::string name;
  int width = 0;
  int height = 0;
  int scale = 1;
  bool available = true;

  bool operator==(const Device&) const = default;
};

// The devices of the file in file order, and why each left-out entry was
// left out ("entry 2: width out of range").
struct DeviceSet {
  std::vector<Device> devices;
  std::vector<std::string> skipped;
};

// <data_dir>/tessdrive: devices.json and devices/<UDID>/.
std::filesystem::path folder(const std::filesystem::path& data_dir);
// <folder>/devices/<udid>.
std::filesystem::path device_dir(const std::filesystem::path& data_dir, std::string_view udid);

// The set held by a devices.json text. An entry that breaks a rule is passed
// over with its reason; a text of any other shape fails whole.
Result<DeviceSet> parse(std::string_view text);

// The four default devices under fresh UUIDs, as devices.json text.
Result<std::string> default_file();

// Reads <folder>/devices.json, creating the folder (0700) and seeding the
// file (0600) when it is absent. The seed is linked into place without
// replacing, so a file another process wrote first wins and is read; an
// existing file is never rewritten.
Result<DeviceSet> load(const std::filesystem::path& data_dir);

// The programs a boot needs that this machine lacks, in a fixed order:
// "Xvfb", "dbus-daemon", "xclip" (looked up on `path_env`, a PATH value) and
// "/usr/libexec/at-spi-bus-launcher". Empty when booting can work.
std::vector<std::string> missing_tools(std::string_view path_env);
inline constexpr std::string_view kBusLauncher = "/usr/libexec/at-spi-bus-launcher";

// One process of a booted device, with the kernel's start time of that pid
// (field 22 of /proc/<pid>/stat) so a reused pid is told apart.
struct Process {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
  bool operator==(const Process&) const = default;
};

// state.json of a device, written by the helper that boots it.
struct State {
  std::string state = "shutdown";  // "booting", "booted", "shutting down"
  int display = -1;                // the X display number, -1 before one exists
  std::vector<Process> processes;  // the X server first
  bool operator==(const State&) const = default;
};

std::string encode_state(const State& s);
// Writes state.json atomically (0600) into the device's folder.
Result<void> write_state(const std::filesystem::path& data_dir, std::string_view udid, const State& s);
// The recorded state, read back as "shutdown" when there is none, it cannot
// be read, or the recorded X server is gone or its pid now names another
// process.
State read_state(const std::filesystem::path& data_dir, std::string_view udid);
// The record as written, live or not: what a shutdown still has to end
// after the X server alone died.
State read_record(const std::filesystem::path& data_dir, std::string_view udid);
// The start time of a live pid; 0 when there is no such process.
std::uint64_t start_time(pid_t pid);

}  // namespace morvalix::simdevices
