// The listener's proof, asked for on the connection the WebSocket upgrade
// will use, before it. An HTTP exchange of its own, whose two operations
// compile apart (proof_io.h), as the upgrade does (ws.h).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "apps/runner/src/config/config.h"

namespace morvalix::runner::transport::session {

// Asks the listener, on the connection the upgrade will use, to prove that it
// holds the connection file's token; the token itself is not sent. Any other
// program that took the port after a crash cannot answer, and gets nothing.
// Returns the reason when the proof is missing or wrong.
boost::asio::awaitable<std::optional<std::string>> check_listener(boost::beast::tcp_stream& stream,
                                                                  const config::Connection& conn,
                                                                  boost::system::error_code& ec);

}  // namespace morvalix::runner::transport::session
