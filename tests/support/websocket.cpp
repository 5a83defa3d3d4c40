// The listening end of the tests' WebSocket links; the dialling end is in
// websocket_client.cpp.
#include "tests/support/websocket.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace morvalix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string WsRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (::strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

// Reads are asynchronous and the test thread runs them for at most the
// limit: a blocking read would not end at the limit, since Asio waits in
// poll() without one once the socket's own receive timeout passes.
struct WsConn::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket, false> ws{io};
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  int fd = -1;
  std::chrono::milliseconds limit;
  // A read that ran out of time stays pending: what it gets is the next
  // read's.
  bool reading = false;
  bool done = false;
  beast::error_code ec;
  beast::flat_buffer message;

  // Runs the read started last until it completes or the limit passes;
  // false when it did not complete or failed.
  bool finish() {
    io.restart();
    io.run_for(limit);
    if (!done) return false;
    done = false;
    return !ec;
  }
  auto completion() {
    reading = true;
    done = false;
    return [this](beast::error_code e, std::size_t) {
      reading = false;
      done = true;
      ec = e;
    };
  }
};

namespace {

WsRequest plain(const http::request<http::string_body>& req) {
  WsRequest out;
  out.target = std::string(req.target());
  for (const auto& f : req) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

}  // namespace

WsConn::WsConn(int fd, std::optional<WsRequest> pending, std::chrono::seconds read_limit)
    : impl_(std::make_unique<Impl>()) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  impl_->ws.next_layer().assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd);
  impl_->fd = fd;
  impl_->limit = read_limit;
  impl_->ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
  if (pending) {
    impl_->req.method(http::verb::get);
    impl_->req.target(pending->target);
    impl_->req.version(11);
    for (const auto& [name, value] : pending->headers) impl_->req.insert(name, value);
  }
}

WsConn::~WsConn() = default;

std::optional<WsRequest> WsConn::read_request() {
  auto& s = *impl_;
  if (!s.reading) {
    s.req = {};
    http::async_read(s.ws.next_layer(), s.buf, s.req, s.completion());
  }
  if (!s.finish()) return std::nullopt;
  return plain(s.req);
}

bool WsConn::respond(int status, const std::string& body, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.keep_alive(keep_alive);
  res.body() = body;
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(impl_->ws.next_layer(), res, ec);
  return !ec;
}

bool WsConn::accept() {
  boost::system::error_code ec;
  impl_->ws.accept(impl_->req, ec);
  return !ec;
}

std::optional<std::string> WsConn::read() {
  auto& s = *impl_;
  if (!s.reading) {
    s.message.consume(s.message.size());
    s.ws.async_read(s.message, s.completion());
  }
  if (!s.finish()) return std::nullopt;
  return beast::buffers_to_string(s.message.data());
}

bool WsConn::write(const std::string& text) {
  boost::system::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
  return !ec;
}

void WsConn::ping() { impl_->ws.ping({}); }

std::string WsConn::drain() {
  // Bytes the request's read took past its end come first.
  std::string out = beast::buffers_to_string(impl_->buf.data());
  impl_->buf.consume(impl_->buf.size());
  char more[4096];
  // The socket is non-blocking once a read above ran: each wait for more is
  // bounded here.
  pollfd p{impl_->fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(impl_->limit.count())) > 0) {
    const ssize_t n = ::recv(impl_->fd, more, sizeof more, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(more, static_cast<std::size_t>(n));
  }
  return out;
}

// A plain shutdown on the descriptor: it is safe while another thread waits
// in a read, which the shutdown then ends.
void WsConn::cut() { ::shutdown(impl_->fd, SHUT_RDWR); }

// The listener.

struct WsListener::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

WsListener::WsListener() : impl_(std::make_unique<Impl>()) {}
WsListener::~WsListener() = default;

std::string WsListener::addr() const {
  return "127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

std::unique_ptr<WsConn> WsListener::accept(std::chrono::seconds read_limit) {
  auto sock = impl_->acceptor.accept();
  return std::make_unique<WsConn>(sock.release(), std::nullopt, read_limit);
}

}  // namespace morvalix::testing
