// The desktop's switch for phone access, on the API table behind the bearer
// guard: the tailnet state, and publishing the mobile listener on the
// tailnet or withdrawing it. Each call runs the tailscale program on the
// request's handler thread.
#pragma once

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/mobile/tailscale/tailscale.h"

namespace morvalix::httpapi::mobileapi {

class AccessSwitch {
 public:
  virtual ~AccessSwitch() = default;
  virtual Result<mobile::tailscale::Status> Status(const Context& ctx) = 0;
  virtual Result<mobile::tailscale::Status> Access(const Context& ctx, bool enabled) = 0;
};

template <class S>
class AccessOf final : public AccessSwitch {
 public:
  explicit AccessOf(S& s) : s_(s) {}
  Result<mobile::tailscale::Status> Status(const Context& ctx) override { return s_.Status(ctx); }
  Result<mobile::tailscale::Status> Access(const Context& ctx, bool enabled) override {
    return s_.Access(ctx, enabled);
  }

 private:
  S& s_;
};

// GET /v1/mobile/access → 200 the status; PUT /v1/mobile/access {"enabled"}
// → 200 the new status, 409 "tailscale_not_installed", 409
// {"code":"serve_disabled","url"}, 502 "tailscale_failed".
void AccessRoutes(http::Mux& mux, AccessSwitch* access);

}  // namespace morvalix::httpapi::mobileapi
