/*
 * Carries session requests from HTTP to the terminals service. Opening goes through decoding,
 * reading the members and the service call, and the first step that fails answers and ends the
 * handler.
 */
#include "server/internal/httpapi/terminalapi/terminalapi.h"

#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::httpapi::terminalapi {

namespace {

// The service's own refusals; everything else is a store error.
void refuse(http::ResponseWriter& w, const Error& err) {
  // For these three the error's own text is the reply code, so changing that text changes what
  // clients see.
  if (err.is(terminals::ErrInvalid)) return reply::Code(w, 400, terminals::ErrInvalid.text);
  if (err.is(terminals::ErrLimit)) return reply::Code(w, 409, terminals::ErrLimit.text);
  if (err.is(terminals::ErrMissing)) return reply::Code(w, 409, terminals::ErrMissing.text);
  reply::StoreError(w, err);
}

}  // namespace

void Routes(http::Mux& mux, terminals::Service& sessions) {
  mux.handle("POST /v1/terminal-sessions", [&sessions](http::ResponseWriter& w, http::Request& r) {
    auto body = reply::Decode(w, r);
    if (!body) return reply::Code(w, 400, "invalid_request");
    auto req = terminals::ReadRequest(*body);
    if (!req) return refuse(w, req.error());
    auto access = sessions.Open(Context().with_stop(r.stop), *req);
    if (!access) return refuse(w, access.error());
    reply::JSON(w, 201, *access);
  });
  mux.handle("DELETE /v1/terminal-sessions/{session_id}", [&sessions](http::ResponseWriter& w, http::Request& r) {
    // No result is looked at, so an id that names no session gets the same 204.
    sessions.Delete(r.path_value("session_id"));
    w.write_header(204);
  });
}

}  // namespace morvalix::httpapi::terminalapi
