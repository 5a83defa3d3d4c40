// deviceapi: the user interface's routes to the virtual devices: listing
// and setup, boot, shutdown, attach and detach, buttons, rotation, input,
// screenshots and each project's device. Bodies decode strictly (one JSON
// value, no member the body does not have, 64 MiB at most); failures answer
// {"error": code} (with "index" for a failed input event), never the rest
// of the API's {"code": ...}. The handlers share no state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/device/model/model.h"
#include "server/internal/httpapi/http/http.h"

namespace morvalix::httpapi::deviceapi {

inline constexpr std::size_t kMaxBody = 64u << 20;

class Listing {
 public:
  virtual ~Listing() = default;
  virtual Result<std::vector<device::model::Device>> List(const Context& ctx) = 0;
  virtual device::model::DeviceSetup Setup(const Context& ctx) = 0;
};

class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  virtual Result<device::model::Attachment> Attach(const Context& ctx, const std::string& udid,
                                                   const std::string& service_name) = 0;
  virtual Result<device::model::Device> Boot(const Context& ctx, const std::string& udid) = 0;
  virtual Result<device::model::Device> Detach(const Context& ctx, const std::string& udid) = 0;
  virtual Result<device::model::Device> Shutdown(const Context& ctx, const std::string& udid) = 0;
};

class Controls {
 public:
  virtual ~Controls() = default;
  virtual Result<void> Button(const Context& ctx, const std::string& udid, const std::string& button) = 0;
  virtual Result<void> Input(const Context& ctx, const std::string& udid,
                             const std::vector<device::model::InputEvent>& events) = 0;
  virtual Result<device::model::Device> Rotate(const Context& ctx, const std::string& udid,
                                               const std::string& orientation) = 0;
};

class Screenshots {
 public:
  virtual ~Screenshots() = default;
  virtual Result<std::string> PNG(const Context& ctx, const std::string& udid) = 0;
  virtual Result<std::string> Screenshot(const Context& ctx, const std::string& udid) = 0;
};

class Projects {
 public:
  virtual ~Projects() = default;
  virtual Result<device::model::ProjectDevice> Get(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<device::model::ProjectDevice> Set(const Context& ctx, const std::string& project_id,
                                                   const std::optional<std::string>& udid) = 0;
};

struct Options {
  std::shared_ptr<deviceapi::Listing> Listing;
  std::shared_ptr<deviceapi::Lifecycle> Lifecycle;
  std::shared_ptr<deviceapi::Controls> Controls;
  std::shared_ptr<deviceapi::Screenshots> Screenshots;
  std::shared_ptr<deviceapi::Projects> Projects;
};

// A device service in the four roles.
template <class S>
class DevicesOf final : public deviceapi::Listing,
                        public deviceapi::Lifecycle,
                        public deviceapi::Controls,
                        public deviceapi::Screenshots {
 public:
  explicit DevicesOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
  Result<std::vector<device::model::Device>> List(const Context& ctx) override { return s_->List(ctx); }
  device::model::DeviceSetup Setup(const Context& ctx) override { return s_->Setup(ctx); }
  Result<device::model::Attachment> Attach(const Context& ctx, const std::string& udid,
                                           const std::string& name) override {
    return s_->Attach(ctx, udid, name);
  }
  Result<device::model::Device> Boot(const Context& ctx, const std::string& udid) override {
    return s_->Boot(ctx, udid);
  }
  Result<device::model::Device> Detach(const Context& ctx, const std::string& udid) override {
    return s_->Detach(ctx, udid);
  }
  Result<device::model::Device> Shutdown(const Context& ctx, const std::string& udid) override {
    return s_->Shutdown(ctx, udid);
  }
  Result<void> Button(const Context& ctx, const std::string& udid, const std::string& button) override {
    return s_->Button(ctx, udid, button);
  }
  Result<void> Input(const Context& ctx, const std::string& udid,
                     const std::vector<device::model::InputEvent>& events) override {
    return s_->Input(ctx, udid, events);
  }
  Result<device::model::Device> Rotate(const Context& ctx, const std::string& udid,
                                       const std::string& orientation) override {
    return s_->Rotate(ctx, udid, orientation);
  }
  Result<std::string> PNG(const Context& ctx, const std::string& udid) override { return s_->PNG(ctx, udid); }
  Result<std::string> Screenshot(const Context& ctx, const std::string& udid) override {
    return s_->Screenshot(ctx, udid);
  }

 private:
  std::shared_ptr<S> s_;
};

template <class P>
class ProjectsOf final : public deviceapi::Projects {
 public:
  explicit ProjectsOf(std::shared_ptr<P> p) : p_(std::move(p)) {}
  Result<device::model::ProjectDevice> Get(const Context& ctx, const std::string& id) override {
    return p_->Get(ctx, id);
  }
  Result<device::model::ProjectDevice> Set(const Context& ctx, const std::string& id,
                                           const std::optional<std::string>& udid) override {
    return p_->Set(ctx, id, udid);
  }

 private:
  std::shared_ptr<P> p_;
};

// The HTTP status of a device error code.
int status_of(std::string_view code);

void Routes(http::Mux& mux, Options o);

}  // namespace morvalix::httpapi::deviceapi
