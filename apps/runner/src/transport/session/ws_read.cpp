/*
 * Reads one message into the caller's buffer, which keeps the bytes; the byte count is dropped and
 * only the error code comes back.
 */
#include "apps/runner/src/transport/session/ws.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

namespace morvalix::runner::transport::session {

namespace asio = boost::asio;

asio::awaitable<boost::system::error_code> ws_read(Ws& ws, boost::beast::flat_buffer& buffer) {
  auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace morvalix::runner::transport::session
