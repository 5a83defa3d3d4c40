// The opening of one session: the TCP connection, the listener's proof that
// it holds the connection file's token, and the WebSocket upgrade. Kept in a
// file of its own, apart from the session's reader and writer; the upgrade
// itself compiles in ws_handshake.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/config/config.h"
#include "apps/runner/src/transport/session/ws.h"

namespace morvalix::runner::transport::session {

// An open session's stream, or why there is none.
struct Connected {
  std::shared_ptr<Ws> ws;
  std::optional<std::string> error;
};

boost::asio::awaitable<Connected> connect(const config::Connection& conn, std::chrono::milliseconds io_timeout);

}  // namespace morvalix::runner::transport::session
