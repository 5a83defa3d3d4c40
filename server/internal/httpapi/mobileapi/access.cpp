/*
 * Serves the phone-access switch: both routes call the same AccessSwitch and hand its result to
 * one reply function, so reading and changing the state report success and failure alike.
 */
#include "server/internal/httpapi/mobileapi/access.h"

#include "common/log/log.h"
#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::httpapi::mobileapi {

namespace {

namespace tailscale = mobile::tailscale;

void answer(http::ResponseWriter& w, const Result<tailscale::Status>& r) {
  if (r) return reply::JSON(w, 200, *r);
  const auto& err = r.error();
  if (err.is(tailscale::ErrNotInstalled)) return reply::Code(w, 409, "tailscale_not_installed");
  if (err.is(tailscale::ErrServeDisabled)) {
    // The detail may be absent; url is then an empty string, so clients still find the field.
    const auto* d = err.detail<tailscale::DisabledError>();
    json::Writer jw;
    jw.begin_object().member("code", "serve_disabled").member("url", d != nullptr ? d->URL : "").end_object();
    return reply::JSONText(w, 409, jw.str());
  }
  // The program's own words stay in the server's log.
  log::warn("mobile access", {{"err", err.message()}});
  reply::Code(w, 502, "tailscale_failed");
}

}  // namespace

// The handlers keep the raw pointer, so access must be non-null and outlive the mux's use of them.
void AccessRoutes(http::Mux& mux, AccessSwitch* access) {
  mux.handle("GET /v1/mobile/access", [access](http::ResponseWriter& w, http::Request& r) {
    answer(w, access->Status(r.context.with_stop(r.stop)));
  });
  mux.handle("PUT /v1/mobile/access", [access](http::ResponseWriter& w, http::Request& r) {
    auto body = reply::Decode(w, r);
    if (!body || !body->is_object()) return reply::Code(w, 400, "invalid_request");
    auto enabled = body->find("enabled");
    // Requires a real JSON boolean: 1 or "true" gets 400 and the switch is not called.
    if (enabled == body->end() || !enabled->is_boolean()) return reply::Code(w, 400, "invalid_request");
    answer(w, access->Access(r.context.with_stop(r.stop), enabled->get<bool>()));
  });
}

}  // namespace morvalix::httpapi::mobileapi
