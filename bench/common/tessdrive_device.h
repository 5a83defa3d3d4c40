// What the tessdrive benchmarks share: a throwaway instance folder with one
// configured device, the helper's JSON-RPC calls over its pipes, and the
// boot, attach and shutdown around a run.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/simdevices/simdevices.h"
#include "tessdrive/testing/piped_child.h"

namespace morvalix::bench {

inline constexpr const char* kTessdriveUdid = "6C1D2A3B-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// The answer to request `id`: the helper's message with that id; null when
// the request cannot be written or no answer comes in 70 s.
inline nlohmann::json tessdrive_call(tessdrive::testing::PipedChild& helper, int id, const std::string& method,
                                     const nlohmann::json& params) {
  using nlohmann::json;
  json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  if (!helper.write(req.dump() + "\n")) return {};
  while (auto line = helper.read_line(std::chrono::seconds(70))) {
    json msg = json::parse(*line, nullptr, false);
    if (msg.is_object() && msg.value("id", -1) == id) return msg;
  }
  return {};
}

// A new folder from `pattern` (ending in XXXXXX), made this process's config
// home, whose instance data configures kTessdriveUdid as a "Bench" device of
// the given size; empty when the folder cannot be made.
inline std::filesystem::path tessdrive_home(std::string pattern, unsigned width, unsigned height, unsigned scale) {
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  const std::filesystem::path home = pattern;
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  ::unsetenv("MORVALIX_INSTANCE");
  const auto data = home / "morvalix";
  std::filesystem::create_directories(simdevices::folder(data));
  std::ofstream(simdevices::folder(data) / "devices.json")
      << R"({"devices":[{"udid":")" << kTessdriveUdid << R"(","name":"Bench","width":)" << width
      << R"(,"height":)" << height << R"(,"scale":)" << scale << "}]}";
  return home;
}

// Boots and attaches the device with requests 1 and 2.
inline bool boot_and_attach(tessdrive::testing::PipedChild& helper) {
  if (!helper.started()) return false;
  const nlohmann::json params = {{"udid", kTessdriveUdid}};
  if (tessdrive_call(helper, 1, "boot", params)["result"].value("state", "") != "booted") return false;
  return tessdrive_call(helper, 2, "attach", params)["result"].value("attached", false);
}

// The booted device's X display (-1 when its state names none), with its
// cookie made this process's XAUTHORITY so that a client here may connect.
inline int device_display(const std::filesystem::path& data) {
  const auto record = simdevices::read_state(data, kTessdriveUdid);
  ::setenv("XAUTHORITY", (simdevices::device_dir(data, kTessdriveUdid) / "cookie").c_str(), 1);
  return record.display;
}

// Shuts the device down with request `id` and lets the helper end.
inline void shut_down(tessdrive::testing::PipedChild& helper, int id) {
  tessdrive_call(helper, id, "shutdown", {{"udid", kTessdriveUdid}});
  helper.close_input();
  (void)helper.wait(std::chrono::seconds(20));
}

}  // namespace morvalix::bench
