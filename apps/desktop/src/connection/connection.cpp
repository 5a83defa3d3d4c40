/*
 * Translates the runtime reader's failures into the desktop's own codes, by kind first and for
 * coded errors by their detail text, and writes a connection as JSON.
 */
#include "apps/desktop/src/connection/connection.h"

namespace morvalix::desktop::connection {

Result<Connection> read() {
  auto c = runtime::read_connection();
  if (c) return *c;
  const auto& e = c.error();
  switch (e.kind) {
    case runtime::ConnectionError::Kind::read:
      return fail(ErrServerNotRunning);
    case runtime::ConnectionError::Kind::json:
      return fail(ErrConnectionInvalid);
    case runtime::ConnectionError::Kind::code:
      break;
  }
  // Details are compared as text; one not listed here ends as no_config_dir, so a new reader code
  // needs its own line.
  if (e.detail == ErrConnectionNotLoopback.text) return fail(ErrConnectionNotLoopback);
  if (e.detail == "connection_invalid" || e.detail == "connection_token_invalid") return fail(ErrConnectionInvalid);
  // The instance could not be determined.
  return fail(ErrNoConfigDir);
}

void write_json(json::Writer& w, const Connection& c) {
  w.begin_object();
  w.member("addr", c.addr);
  w.member("token", c.token);
  w.end_object();
}

}  // namespace morvalix::desktop::connection
