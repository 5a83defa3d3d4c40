// The link's WebSocket stream and its operations. Each operation is compiled
// once, in an object of its own (ws_handshake.cpp, ws_read.cpp,
// ws_write.cpp): every one is a large composed operation whose
// instantiation for a coroutine took most of the compile time of each
// object that used it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>

#include "apps/runner/src/transport/session/coalesce.h"

namespace morvalix::runner::transport::session {

// No permessage-deflate (the link never negotiates it): the stream then
// leaves Beast's compression code out, much of its compile time.
using Ws = boost::beast::websocket::stream<Coalescer, false>;

// Each completes as the stream's operation of the same name, with the error
// it ended with instead of an exception.
boost::asio::awaitable<boost::system::error_code> ws_handshake(Ws& ws, std::string_view host,
                                                               std::string_view target);
boost::asio::awaitable<boost::system::error_code> ws_read(Ws& ws, boost::beast::flat_buffer& buffer);
boost::asio::awaitable<boost::system::error_code> ws_write(Ws& ws, boost::asio::const_buffer data);
boost::asio::awaitable<boost::system::error_code> ws_ping(Ws& ws);
// The synchronous write, for a message framed during a quiet hold (see
// Coalescer::write_some).
boost::system::error_code ws_write_now(Ws& ws, boost::asio::const_buffer data);

}  // namespace morvalix::runner::transport::session
