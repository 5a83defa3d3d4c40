// The server's routing: the API routes behind the update gate, the root table
// with the request guard in front of them, and the mobile listener's handler.
// Holds every route-level service for as long as the server serves.
#pragma once

#include <memory>
#include <string>

#include "server/cmd/server/config.h"
#include "server/internal/auth/token.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/httpapi/updateapi/gate.h"

namespace morvalix::server {

// The update gate over the run registry and the work engine: armed when the
// stable instance starts with MORVALIX_UPDATE_REQUIRED=1.
std::unique_ptr<updateapi::Gate> updateGate(updateapi::WorkGate* runs, updateapi::WorkGate* work, const config& cfg);

// GET /v1/health (and the backup routes once that service exists).
void systemRoutes(http::Mux& api, const config& cfg);

// The root table on the API listener: "/dev/account/" answers 404, and
// everything else reaches the API behind the guard.
void protectAPI(http::Mux& root, http::Handler api, const auth::Connection& conn, const config& cfg);

class Wiring {
 public:
  Wiring(const config& cfg, const std::string& bound, const std::string& token);
  http::Handler api_handler() const { return root_.handler(); }
  http::Handler mobile_handler() const { return mobile_.handler(); }

 private:
  std::unique_ptr<updateapi::Gate> gate_;
  http::Mux api_;
  http::Mux root_;
  http::Mux mobile_;
};

}  // namespace morvalix::server
