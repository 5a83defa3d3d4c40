// The tests' end of the native host test server (native_host_server.cpp):
// places it beside a copy of the desktop, as the desktop's server and runner,
// and sends it orders over its control listener. The order set is listed at
// the top of native_host_server.cpp. Blocking; any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvalix::testing {

class NativeHostServer {
 public:
  // The desktop passes both on to the services it starts: where the program
  // writes its control address, and "withhold" to start with health refused.
  static constexpr const char* kControlVariable = "MORVALIX_NATIVE_HOST_CONTROL";
  static constexpr const char* kHealthVariable = "MORVALIX_NATIVE_HOST_HEALTH";

  // Copies the desktop into `bin` (a hard link when it can) beside the
  // program as "morvalix-server" and "morvalix-runner"; the desktop's path.
  static std::filesystem::path place(const std::filesystem::path& bin);

  explicit NativeHostServer(std::filesystem::path control_file) : control_(std::move(control_file)) {}

  // Sends one order to the program that wrote the control file last (read
  // afresh, so a restarted program is reached too); {"error":"unreachable"}
  // when it does not answer within `limit`.
  nlohmann::json order(const nlohmann::json& o, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Whether the program answers orders within `limit`.
  bool wait(std::chrono::milliseconds limit) const;
  // The "open" order, sent again while it finds no desktop linked, up to
  // `limit`: the route counts an upgrade as the desktop enters it, and the
  // service takes the link only once the desktop's hello came, so an open in
  // between answers "browser_native_host_disconnected".
  nlohmann::json open_linked(const std::string& project,
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // The steady clock's times of the route's upgrades (past the guard) and
  // of every attempt at it.
  std::vector<std::chrono::steady_clock::time_point> upgrades() const { return times("upgrades"); }
  std::vector<std::chrono::steady_clock::time_point> attempts() const { return times("attempts"); }

 private:
  std::vector<std::chrono::steady_clock::time_point> times(const char* name) const;

  std::filesystem::path control_;
};

}  // namespace morvalix::testing
