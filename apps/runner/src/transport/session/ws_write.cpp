// The writer's side of the stream: messages, pings and the synchronous write
// of held messages, which share the stream's framing code.
#include "apps/runner/src/transport/session/ws.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

namespace morvalix::runner::transport::session {

namespace asio = boost::asio;

asio::awaitable<boost::system::error_code> ws_write(Ws& ws, asio::const_buffer data) {
  auto [ec, n] = co_await ws.async_write(data, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<boost::system::error_code> ws_ping(Ws& ws) {
  auto [ec] = co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

boost::system::error_code ws_write_now(Ws& ws, asio::const_buffer data) {
  boost::system::error_code ec;
  ws.write(data, ec);
  return ec;
}

}  // namespace morvalix::runner::transport::session
