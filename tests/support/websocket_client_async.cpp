// The dialling end's reads, and its writes once a thread of its own drives
// the link.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/support/websocket_client_impl.h"

namespace morvalix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;

void WsClient::Impl::read_into_buf(std::function<void(beast::error_code)> then) {
  ws.async_read(buf, [then = std::move(then)](beast::error_code e, std::size_t) { then(e); });
}

void WsClient::Impl::read_on() {
  read_into_buf([this](beast::error_code e) {
    if (e) {
      closed = true;
      on_ended();
      return;
    }
    auto text = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    on_message(std::move(text));
    read_on();
  });
}

void WsClient::Impl::write_next() {
  ws.text(true);
  ws.async_write(asio::buffer(outbox.front()), [this](beast::error_code e, std::size_t) {
    outbox.pop_front();
    if (!e && !outbox.empty()) write_next();
  });
}

void WsClient::serve(std::function<void(std::string)> on_message, std::function<void()> on_ended) {
  impl_->on_message = std::move(on_message);
  impl_->on_ended = std::move(on_ended);
  impl_->read_on();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds wait) {
  auto& s = *impl_;
  if (!s.reading) {
    s.reading = true;
    s.done = false;
    s.read_into_buf([&s](beast::error_code ec) {
      s.reading = false;
      s.done = true;
      s.ec = ec;
    });
  }
  s.io.restart();
  s.io.run_for(wait);
  if (!s.done) return std::nullopt;
  s.done = false;
  if (s.ec) {
    s.closed = true;
    return std::nullopt;
  }
  auto text = beast::buffers_to_string(s.buf.data());
  s.buf.consume(s.buf.size());
  return text;
}

}  // namespace morvalix::testing
