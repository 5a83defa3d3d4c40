// The desktop's view of its server's connection file: the address and bearer
// token, with the reader's failures folded into the codes the user interface
// shows. Blocking file read; any thread.
#pragma once

#include "common/error/error.h"
#include "common/json/json.h"
#include "common/runtime/connection.h"

namespace morvalix::desktop::connection {

inline constexpr Sentinel ErrNoConfigDir{"no_config_dir"};
inline constexpr Sentinel ErrServerNotRunning{"server_not_running"};
inline constexpr Sentinel ErrConnectionInvalid{"connection_invalid"};
inline constexpr Sentinel ErrConnectionNotLoopback{"connection_not_loopback"};

using Connection = runtime::Connection;

// No file (the server deletes it on a clean stop), one that is not a private
// regular file of the user: "server_not_running"; a bad record or token:
// "connection_invalid"; an address off the loopback: "connection_not_loopback".
Result<Connection> read();

// {"addr","token"} in that order.
void write_json(json::Writer& w, const Connection& c);

}  // namespace morvalix::desktop::connection
