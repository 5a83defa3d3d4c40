/*
 * Wraps a WebSocket's write, ping and close as coroutines that return the error code as a value;
 * as_tuple keeps a failed operation from throwing out of co_await.
 */
#include "server/internal/httpapi/server/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvalix::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::awaitable<std::tuple<beast::error_code, std::size_t>> ws_write(WebSocket& ws, asio::const_buffer data) {
  // The buffer is only a view, so its memory must stay valid until this await ends.
  co_return co_await ws.async_write(data, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<beast::error_code> ws_ping(WebSocket& ws) {
  auto [ec] = co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<beast::error_code> ws_close(WebSocket& ws, const beast::websocket::close_reason& reason) {
  auto [ec] = co_await ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace morvalix::httpserver
