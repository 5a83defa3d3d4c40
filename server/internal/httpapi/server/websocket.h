// The server side of a WebSocket on a hijacked connection, for the packages
// that speak one (the runner link, the browser sessions' clients). The
// stream's operations are compiled once, in websocket.cpp: each is a large
// composed operation whose instantiation for a coroutine took most of the
// compile time of every object that used it.
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>

#include <cstddef>
#include <tuple>
#include <utility>

#include "common/netio/write_buffers.h"

namespace morvalix::httpserver {

using netio::WriteBuffers;

// A socket operation's handler that says it continues the operation that
// started it. A read or write the socket completes at once is then queued
// for the network thread that started it, to run when that thread's current
// handler returns; otherwise it went to the shared queue and woke the other
// network thread just after the bytes moved, and the completion (and the
// next frame's write) ran over there. The TCP stream's own operations never
// say so, whoever their caller is.
template <class Handler>
struct Continued {
  Handler handler;
  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(Continued*) { return true; }
};

// The TCP stream under a WebSocket. Every write reaches the TCP stream as a
// WriteBuffers: Beast's HTTP serializer and frame writer hand over a
// different buffer sequence type at each step, and each type instantiated the
// TCP stream's whole write operation again (it was half the compile time of
// the handshake's object). A write takes at most WriteBuffers::kMax buffers;
// the operations above write the rest as after any short write. Reads and
// writes go to the socket itself as continuations (`Continued`), so the TCP
// stream's time limits (expires_after) do not bound them: each owner of a
// link keeps its own watch, and one closes the socket to end a stalled write.
class WebSocketLayer {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit WebSocketLayer(next_layer_type stream) : next_(std::move(stream)) {}

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }

  // While set, every write tells the kernel that more follows at once
  // (MSG_MORE), so the frames of a burst leave in one segment: one transmit
  // and one wake-up of the peer for all of them, where each frame alone woke
  // the reader at the other end. Whoever sets it clears it before the
  // burst's last write, or calls flush() when the burst ends without one;
  // else the kernel holds the tail back for up to 200 ms.
  void more(bool on) { more_ = on; }
  // Sends at once whatever a write flagged `more` left held back (setting
  // TCP_NODELAY pushes pending output, whatever it was before).
  void flush(boost::system::error_code& ec) {
    next_.socket().set_option(boost::asio::ip::tcp::no_delay(true), ec);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          next_.socket().async_read_some(b, Continued<decltype(handler)>{std::move(handler)});
        },
        token, buffers);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, WriteBuffers b) {
          next_.socket().async_send(b, more_ ? MSG_MORE : 0, Continued<decltype(handler)>{std::move(handler)});
        },
        token, WriteBuffers(buffers));
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    return next_.read_some(buffers, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    return next_.read_some(buffers);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    return next_.write_some(WriteBuffers(buffers), ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return next_.write_some(WriteBuffers(buffers));
  }

 private:
  next_layer_type next_;
  bool more_ = false;
};

// The WebSocket layer's closing handshake ends with the TCP layer's.
inline void teardown(boost::beast::role_type role, WebSocketLayer& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, WebSocketLayer& s, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}

// No permessage-deflate (neither side negotiates it): the stream then leaves
// Beast's compression code out.
using WebSocket = boost::beast::websocket::stream<WebSocketLayer, false>;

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

// The handler's executor, allocator and cancellation slot are its inner
// handler's.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, morvalix::httpserver::Continued<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const morvalix::httpserver::Continued<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const morvalix::httpserver::Continued<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
