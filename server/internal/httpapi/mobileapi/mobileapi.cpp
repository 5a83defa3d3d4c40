/*
 * Serves pairing and device requests by passing each one to the pairing service or the device list
 * and turning the outcome into a reply. Calls that take a context get the request's own, joined
 * with its stop token.
 */
#include "server/internal/httpapi/mobileapi/mobileapi.h"

#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::httpapi::mobileapi {

namespace {

Context context_of(const http::Request& r) { return r.context.with_stop(r.stop); }

void answer(http::ResponseWriter& w, const Result<void>& r) {
  // An unknown pairing gets its own 404 code here; success and other errors go on to the shared
  // reply.
  if (!r && r.error().is(mobile::pairing::ErrNotFound)) return reply::Code(w, 404, "pairing_not_found");
  reply::Done(w, r);
}

}  // namespace

void Routes(http::Mux& mux, Options o) {
  // The handlers copy these raw pointers, so both objects must outlive the mux.
  auto* pairing = o.Pairing;
  auto* devices = o.Devices;
  mux.handle("GET /v1/mobile/pairing", [pairing](http::ResponseWriter& w, http::Request&) {
    auto pending = pairing->PendingRequest();
    if (!pending) return w.write_header(204);
    reply::JSON(w, 200, *pending);
  });
  mux.handle("POST /v1/mobile/pairing/{id}/allow", [pairing](http::ResponseWriter& w, http::Request& r) {
    answer(w, pairing->Allow(context_of(r), r.path_value("id")));
  });
  mux.handle("POST /v1/mobile/pairing/{id}/deny", [pairing](http::ResponseWriter& w, http::Request& r) {
    answer(w, pairing->Deny(r.path_value("id")));
  });
  mux.handle("GET /v1/mobile/devices", [devices](http::ResponseWriter& w, http::Request& r) {
    auto list = devices->List(context_of(r));
    if (!list) return reply::StoreError(w, list.error());
    json::Writer jw;
    jw.begin_array();
    for (const auto& d : *list) write_json(jw, d);
    jw.end_array();
    reply::JSONText(w, 200, jw.str());
  });
  mux.handle("DELETE /v1/mobile/devices/{id}", [devices](http::ResponseWriter& w, http::Request& r) {
    reply::Done(w, devices->Revoke(context_of(r), r.path_value("id")));
  });
}

}  // namespace morvalix::httpapi::mobileapi
