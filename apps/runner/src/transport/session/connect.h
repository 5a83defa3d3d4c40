// The opening of one session: the TCP connection, the listener's proof that
// it holds the connection file's token, and the WebSocket upgrade. Kept in a
// file of its own, apart from the session's reader and writer, so each of
// the two heavy Beast instantiations compiles in its own object.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "apps/runner/src/config/config.h"
#include "apps/runner/src/transport/session/coalesce.h"

namespace morvalix::runner::transport::session {

// No permessage-deflate (the link never negotiates it): the stream then
// leaves Beast's compression code out, much of its compile time.
using Ws = boost::beast::websocket::stream<Coalescer, false>;

// An open session's stream, or why there is none.
struct Connected {
  std::shared_ptr<Ws> ws;
  std::optional<std::string> error;
};

boost::asio::awaitable<Connected> connect(const config::Connection& conn, std::chrono::milliseconds io_timeout);

}  // namespace morvalix::runner::transport::session
