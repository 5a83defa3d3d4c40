// device: the service behind the device API. It lists the virtual devices
// (the inventory of setup::Devices decides which exist, the helper describes
// them), boots and shuts them down, attaches the desktop's view, sends input,
// presses buttons, rotates and captures screens, all through the helper.
// Work on one device runs one call at a time (the bare PNG capture aside);
// a touch left down is remembered per device so that a shutdown or detach
// lifts it first. Locks: `mu_` guards the queue map, the user counts and the
// held touches, and is never held while the helper or a file operation runs.
// Callers come from any thread; `Observe` runs one task of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/device/helper/helper.h"
#include "server/internal/device/model/model.h"
#include "server/internal/device/setup/setup.h"

namespace morvalix::device {

// The helper as the service sees it.
class RPC {
 public:
  virtual ~RPC() = default;
  virtual Result<void> Call(const Context& ctx, std::string_view method, const json::Value& params,
                            const helper::ResultSink& result) = 0;
  virtual Result<helper::Hello> Hello(const Context& ctx) = 0;
};

// Where helper notifications come from.
class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual helper::Subscription Subscribe() = 0;
};

// The helper client in both roles.
class ClientRPC final : public RPC, public Notifications {
 public:
  explicit ClientRPC(helper::Client& c) : c_(c) {}
  Result<void> Call(const Context& ctx, std::string_view method, const json::Value& params,
                    const helper::ResultSink& result) override {
    return c_.Call(ctx, method, params, result);
  }
  Result<helper::Hello> Hello(const Context& ctx) override { return c_.Hello(ctx); }
  helper::Subscription Subscribe() override { return c_.Subscribe(); }

 private:
  helper::Client& c_;
};

// True for a 36-character hyphenated UUID, hex digits in either case.
bool ValidUDID(std::string_view id);

// The Desktop folder: GLib's (user-dirs.dirs, else $HOME/Desktop).
std::filesystem::path DefaultDesktop();

// A device name made safe as a file name: "/", ":", "\" and control
// characters become "_".
std::string safe_name(std::string_view name);

// Saves the bytes as "<base>.png", else "<base> <n>.png" for the first n from
// 2 to 10000 not taken, created exclusively without following a link (0600).
// "device_failed" when none is free or the write fails.
Result<std::filesystem::path> save_unique(const std::filesystem::path& dir, std::string_view base,
                                          std::string_view bytes);

struct Options {
  std::shared_ptr<device::RPC> RPC;
  // The inventory and setup checks; this process's instance by default.
  std::shared_ptr<const setup::Devices> Devices;
  // The helper's place, for the setup report; helper::Find by default.
  std::function<Result<std::string>()> FindHelper;
  // Saved screenshots go here; DefaultDesktop() by default.
  std::filesystem::path Desktop;
  // Parent of the capture folders; the system's temporary folder when empty.
  std::filesystem::path TempDir;
  std::function<std::chrono::system_clock::time_point()> Now;
  // Called with a device id for every change; may be empty.
  std::function<void(const std::string& udid)> Changed;
};

class Service {
 public:
  explicit Service(Options opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Result<std::vector<model::Device>> List(const Context& ctx);
  model::DeviceSetup Setup(const Context& ctx);
  Result<model::Device> Boot(const Context& ctx, const std::string& udid);
  Result<model::Device> Shutdown(const Context& ctx, const std::string& udid);
  Result<model::Attachment> Attach(const Context& ctx, const std::string& udid, const std::string& service_name);
  Result<model::Device> Detach(const Context& ctx, const std::string& udid);
  // An InputError names the failed event.
  Result<void> Input(const Context& ctx, const std::string& udid, const std::vector<model::InputEvent>& events);
  Result<void> Button(const Context& ctx, const std::string& udid, const std::string& button);
  Result<model::Device> Rotate(const Context& ctx, const std::string& udid, const std::string& orientation);
  // The screen now, beside whatever else the device is doing.
  Result<std::string> PNG(const Context& ctx, const std::string& udid);
  // The screen saved to the Desktop folder; the new file's path.
  Result<std::string> Screenshot(const Context& ctx, const std::string& udid);
  // One task reporting each helper notification that names a device, until
  // ctx ends or the subscription closes. Joined by the destructor.
  void Observe(const Context& ctx, Notifications& source);

 private:
  struct Queue;
  using Release = std::function<void()>;

  Result<Release> acquire(const Context& ctx, const std::string& udid);
  void give_back(const std::string& udid);
  // f's answer, run while the device's gate is held.
  template <class F>
  std::invoke_result_t<F> exclusive(const Context& ctx, const std::string& udid, F&& f);
  // The helper's description of the device in answer to method.
  Result<model::Description> read(const Context& ctx, std::string_view method, const json::Value& params);
  Result<model::Device> describe(const Context& ctx, std::string_view method, const std::string& udid);
  Result<model::Device> decorate(const Context& ctx, const model::Description& d);
  Result<model::Device> lifecycle(const Context& ctx, std::string_view method, const std::string& udid);
  Result<void> apply(const Context& ctx, const std::string& udid, const model::InputEvent& ev);
  Result<void> release_touch(const Context& ctx, const std::string& udid);
  void rollback_attach(const Context& caller, const std::string& udid);
  Result<std::string> capture(const Context& ctx, const std::string& udid);
  void changed(const std::string& udid) const;

  Options o_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Queue>, std::less<>> devices_;
  std::vector<std::jthread> observers_;
};

}  // namespace morvalix::device
