/*
 * Connects a health callback to its route and serialises what it returns; both build infos go
 * through the same buildinfo writer.
 */
#include "server/internal/httpapi/systemapi/health.h"

#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::systemapi {

void write_json(json::Writer& w, const Health& h) {
  w.begin_object();
  w.member("status", h.status);
  w.member("instance", h.instance);
  w.key("server");
  buildinfo::write_json(w, h.server);
  w.key("runner");
  // The key is already written, so both branches must write a value: an absent runner is null.
  if (h.runner) {
    buildinfo::write_json(w, *h.runner);
  } else {
    w.null();
  }
  w.end_object();
}

void Routes(http::Mux& mux, HealthFunc health, std::shared_ptr<Backups> backups) {
  mux.handle("GET /v1/health", [health = std::move(health)](http::ResponseWriter& w, http::Request&) {
    httpapi::reply::JSON(w, 200, health());
  });
  if (backups) BackupRoutes(mux, std::move(backups));
}

}  // namespace morvalix::systemapi
