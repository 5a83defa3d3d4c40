// The helper's registry of virtual devices: finds a device by udid, turns it
// into the Description the server reads, remembers the last state seen of
// every device and announces each change ("deviceStateChanged"), whoever
// made it. Lives on the main loop; only boot and shutdown leave it, on a
// worker thread each, and come back to it with their result.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tessdrive/src/app/output.h"
#include "tessdrive/src/app/rpc_server.h"
#include "tessdrive/src/core/parameters.h"
#include "tessdrive/src/device/device_layer.h"

namespace morvalix::tessdrive::app {

class DeviceStore {
 public:
  DeviceStore(std::unique_ptr<device::DeviceLayer> layer, Output& output);

  // One state poll. A first sighting only seeds the record. Never fails: a
  // set that cannot be read is tried again at the next poll.
  void poll_states();
  // The device the request's "udid" names; with `booted`, only a booted one.
  core::RPCResult<device::Simulator> device(const core::Parameters& params, bool booted);
  core::RPCResult<nlohmann::json> describe(const device::Simulator& sim) const;
  // Errors of the layer are not translated: they are thrown, for the
  // dispatcher to answer as operation_failed with their text on standard error.
  core::RPCResult<std::vector<device::Simulator>> list();

  asio::awaitable<void> boot(const std::string& udid);
  asio::awaitable<void> shutdown(const std::string& udid);

 private:
  std::unique_ptr<device::DeviceLayer> layer_;
  Output& output_;
  std::map<std::string, std::string> states_;
};

// "listDevices", "describeDevice", "boot" and "shutdown".
MethodTable device_methods(DeviceStore& store);

}  // namespace morvalix::tessdrive::app
