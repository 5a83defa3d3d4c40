// The server side of a WebSocket on a hijacked connection, for the packages
// that speak one (the runner link, the browser sessions' clients). The
// stream's operations are compiled once, in websocket.cpp: each is a large
// composed operation whose instantiation for a coroutine took most of the
// compile time of every object that used it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstddef>
#include <tuple>

namespace morvalix::httpserver {

// No permessage-deflate (neither side negotiates it): the stream then leaves
// Beast's compression code out.
using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream, false>;

// Each completes as the stream's operation of the same name, with the error
// it ended with (and the bytes it moved) instead of an exception.
boost::asio::awaitable<boost::beast::error_code> ws_accept(
    WebSocket& ws, const boost::beast::http::request<boost::beast::http::string_body>& request);
boost::asio::awaitable<std::tuple<boost::beast::error_code, std::size_t>> ws_read(WebSocket& ws,
                                                                                  boost::beast::flat_buffer& buffer);
boost::asio::awaitable<std::tuple<boost::beast::error_code, std::size_t>> ws_write(WebSocket& ws,
                                                                                   boost::asio::const_buffer data);
boost::asio::awaitable<boost::beast::error_code> ws_ping(WebSocket& ws);
boost::asio::awaitable<boost::beast::error_code> ws_close(WebSocket& ws,
                                                          const boost::beast::websocket::close_reason& reason);

}  // namespace morvalix::httpserver
