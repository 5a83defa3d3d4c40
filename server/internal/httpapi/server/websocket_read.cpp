/*
 * Suspends the calling coroutine until one whole WebSocket message, however many frames it spans,
 * is read.
 */
#include "server/internal/httpapi/server/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvalix::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::awaitable<std::tuple<beast::error_code, std::size_t>> ws_read(WebSocket& ws, beast::flat_buffer& buffer) {
  // Beast appends to `buffer`, so a caller reusing it consumes the previous message first.
  co_return co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
}

}  // namespace morvalix::httpserver
