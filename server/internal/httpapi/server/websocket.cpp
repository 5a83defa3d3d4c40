// The stream's operations are compiled in three objects (the handshake
// here, the reader, the writer of messages and control frames): together in
// one they took some 90 s.
#include "server/internal/httpapi/server/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvalix::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::awaitable<beast::error_code> ws_accept(WebSocket& ws,
                                             const beast::http::request<beast::http::string_body>& request) {
  auto [ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace morvalix::httpserver
