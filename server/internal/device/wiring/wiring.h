// wiring: the virtual device stack of one server process: the helper client
// (no helper is started until a device call needs one), the device service
// publishing "device.changed" for every change it or the helper reports, the
// project-device store, and a task that closes the client, and with it the
// helper, when the server's context ends. Wired owns them all; its
// destructor joins the tasks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/context/context.h"
#include "server/internal/device/helper/helper.h"
#include "server/internal/device/project/project.h"
#include "server/internal/device/service.h"
#include "server/internal/httpapi/deviceapi/deviceapi.h"
#include "server/internal/replay/buffer.h"
#include "server/internal/store/db/db.h"

namespace morvalix::device::wiring {

inline constexpr std::string_view kChanged = "device.changed";

// The change hook: one "device.changed" envelope {"udid"} per call; a
// failed append is logged and lost.
std::function<void(const std::string& udid)> Publisher(replay::Buffer& events);

class Wired {
 public:
  Wired(const Context& ctx, store::db::DB& db, replay::Buffer& events);
  ~Wired();
  Wired(const Wired&) = delete;
  Wired& operator=(const Wired&) = delete;

  // What the device routes call.
  httpapi::deviceapi::Options API() const;

 private:
  std::unique_ptr<helper::Client> client_;
  std::shared_ptr<ClientRPC> rpc_;
  std::shared_ptr<Service> service_;
  std::shared_ptr<project::Store> projects_;
  std::jthread closer_;
};

std::unique_ptr<Wired> New(const Context& ctx, store::db::DB& db, replay::Buffer& events);

}  // namespace morvalix::device::wiring
