#include "server/cmd/server/routes.h"

#include <cstdlib>
#include <cstring>

#include "common/buildinfo/buildinfo.h"
#include "server/internal/auth/middleware.h"
#include "server/internal/httpapi/systemapi/health.h"

namespace morvalix::server {

namespace {
bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}
}  // namespace

std::unique_ptr<updateapi::Gate> updateGate(updateapi::WorkGate* runs, updateapi::WorkGate* work, const config& cfg) {
  const bool armed = cfg.Instance.Name == "stable" && env_is_one("MORVALIX_UPDATE_REQUIRED");
  return std::make_unique<updateapi::Gate>(runs, work, armed);
}

void systemRoutes(http::Mux& api, const config& cfg) {
  systemapi::Routes(api, [name = cfg.Instance.Name] {
    systemapi::Health h;
    h.instance = name;
    // Read at every request: the desktop sets it when it manages the server.
    h.server = buildinfo::Current(env_is_one("MORVALIX_MANAGED"));
    return h;
  });
}

void protectAPI(http::Mux& root, http::Handler api, const auth::Connection& conn, const config& cfg) {
  root.handle("/dev/account/",
              [](http::ResponseWriter& w, http::Request&) { http::error_text(w, "404 page not found", 404); });
  root.handle("/", auth::Require(cfg.Origins, conn.Token, std::move(api)));
}

Wiring::Wiring(const config& cfg, const std::string& bound, const std::string& token) {
  gate_ = updateGate(nullptr, nullptr, cfg);
  systemRoutes(api_, cfg);
  gate_->Routes(api_);
  protectAPI(root_, gate_->Guard(api_.handler()), auth::Connection{bound, token}, cfg);
}

}  // namespace morvalix::server
