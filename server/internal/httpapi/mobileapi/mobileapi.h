// The desktop's side of phone pairing, on the API table behind the bearer
// guard: the pending pairing request with its code, allowing or refusing
// it, and the list of paired phones with their revocation.
#pragma once

#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/mobile/devices/devices.h"
#include "server/internal/mobile/pairing/pairing.h"

namespace morvalix::httpapi::mobileapi {

class DeviceList {
 public:
  virtual ~DeviceList() = default;
  virtual Result<std::vector<mobile::devices::Device>> List(const Context& ctx) = 0;
  virtual Result<void> Revoke(const Context& ctx, const std::string& id) = 0;
};

template <class S>
class DevicesOf final : public DeviceList {
 public:
  explicit DevicesOf(S& s) : s_(s) {}
  Result<std::vector<mobile::devices::Device>> List(const Context& ctx) override { return s_.List(ctx); }
  Result<void> Revoke(const Context& ctx, const std::string& id) override { return s_.Revoke(ctx, id); }

 private:
  S& s_;
};

struct Options {
  DeviceList* Devices = nullptr;
  mobile::pairing::Service* Pairing = nullptr;
};

// GET /v1/mobile/pairing, POST /v1/mobile/pairing/{id}/allow and /deny,
// GET /v1/mobile/devices, DELETE /v1/mobile/devices/{id}.
void Routes(http::Mux& mux, Options opts);

}  // namespace morvalix::httpapi::mobileapi
