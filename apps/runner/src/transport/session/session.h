// One connection attempt of the runner link over a WebSocket: connect with
// the bearer token, then run the session (hello, welcome or legacy delivery,
// reader, writer with pings, idle limit) until it ends. The link loop
// (transport::run) calls attempt() for every attempt; Beast stays inside.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/config/config.h"
#include "apps/runner/src/transport/connection.h"
#include "apps/runner/src/transport/session/instance.h"

namespace morvalix::runner::transport::session {

// Connects and runs one session; after a session that had connected the
// instance opens its resume window (or interrupts its runs).
boost::asio::awaitable<AttemptEnd> attempt(std::shared_ptr<Instance> instance, config::Connection conn,
                                           config::LinkSettings settings);

// The Authorization value, or none when the token holds a control byte.
std::optional<std::string> bearer(const std::string& token);

}  // namespace morvalix::runner::transport::session
