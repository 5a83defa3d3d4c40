// The link's TCP layer under the WebSocket stream. Between hold() and
// flush() it keeps every byte the WebSocket layer writes, so that a run of
// outbox frames leaves in one system call and reaches the server as one
// segment instead of one wake-up per frame. Outside a hold, writes pass
// straight through. Used from the session's strand only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/system_error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "common/netio/write_buffers.h"

namespace morvalix::runner::transport::session {

using netio::WriteBuffers;

class Coalescer {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit Coalescer(const executor_type& ex) : next_(ex) {}

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    using boost::system::error_code;
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (!holding_) {
            write_through(WriteBuffers(b), std::move(handler));
            return;
          }
          const std::size_t n = keep(b);
          boost::asio::post(next_.get_executor(), boost::asio::append(std::move(handler), error_code{}, n));
        },
        token, buffers);
  }

  // The synchronous side, for messages framed during a hold that began with
  // nothing under way (quiet()): they are kept at once, without a round
  // through the event loop each.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    if (!holding_) {
      ec = boost::asio::error::operation_not_supported;
      return 0;
    }
    ec = {};
    return keep(buffers);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    const auto n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    return next_.read_some(buffers, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    return next_.read_some(buffers);
  }

  // No write of the WebSocket layer's own is under way: what is written
  // next cannot land inside one of its frames.
  bool quiet() const { return *direct_ == 0; }

  // From now on writes are kept until flush().
  void hold() { holding_ = true; }

  // Writes what was kept, including whatever arrives while it is being
  // written, and ends the hold; the kept bytes are dropped on an error.
  boost::asio::awaitable<boost::system::error_code> flush() {
    boost::system::error_code ec;
    while (!pending_.empty() && !ec) {
      in_flight_.swap(pending_);
      pending_.clear();
      co_await boost::asio::async_write(next_, boost::asio::buffer(in_flight_),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      in_flight_.clear();
    }
    pending_.clear();
    holding_ = false;
    co_return ec;
  }

 private:
  // Apart from async_write_some, so that the TCP stream's operation is
  // instantiated once per handler type, not once per buffer sequence type.
  template <class Handler>
  void write_through(const WriteBuffers& b, Handler handler) {
    using boost::system::error_code;
    // Counted, so that a hold knows whether one of the WebSocket layer's own
    // writes (a pong) may still be under way.
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
    ++*direct_;
    next_.async_write_some(
        b, boost::asio::bind_cancellation_slot(
               slot, boost::asio::bind_executor(
                         ex, [direct = direct_, h = std::move(handler)](error_code ec, std::size_t n) mutable {
                           --*direct;
                           std::move(h)(ec, n);
                         })));
  }

  // Everything is taken at once: a pong the reader answers during a hold
  // lands whole, after the frame before it.
  template <class ConstBuffers>
  std::size_t keep(const ConstBuffers& b) {
    const std::size_t n = boost::asio::buffer_size(b);
    const std::size_t at = pending_.size();
    pending_.resize(at + n);
    boost::asio::buffer_copy(boost::asio::buffer(pending_.data() + at, n), b);
    return n;
  }

  next_layer_type next_;
  bool holding_ = false;
  std::shared_ptr<std::size_t> direct_ = std::make_shared<std::size_t>(0);
  // Two buffers so that bytes kept during a flush never move the one being
  // written.
  std::string pending_;
  std::string in_flight_;
};

// The WebSocket layer's closing handshake ends with the TCP layer's.
inline void teardown(boost::beast::role_type role, Coalescer& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, Coalescer& s, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace morvalix::runner::transport::session
