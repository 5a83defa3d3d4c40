#include "tests/support/websocket.h"

#include <strings.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <thread>

namespace morvalix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

tcp::endpoint endpoint_of(const std::string& addr) {
  const auto colon = addr.rfind(':');
  auto host = addr.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

}  // namespace

// The dialling end.

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket, false> ws{io};
  beast::flat_buffer buf;
  bool ok = false;
  int status = 0;
  bool closed = false;
  bool reading = false;
  bool done = false;
  beast::error_code ec;

  // After serve(): one thread owns the stream; reads loop there and writes
  // are posted to it, so control frames and data never interleave.
  std::thread thread;
  std::deque<std::string> outbox;
  std::function<void(std::string)> on_message;
  std::function<void()> on_ended;

  void read_on() {
    ws.async_read(buf, [this](beast::error_code e, std::size_t) {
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
  void write_next() {
    ws.text(true);
    ws.async_write(asio::buffer(outbox.front()), [this](beast::error_code e, std::size_t) {
      outbox.pop_front();
      if (!e && !outbox.empty()) write_next();
    });
  }
  void drop() {
    beast::error_code e;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, e);
    beast::get_lowest_layer(ws).close(e);
  }
};

WsClient::WsClient(const std::string& addr, const std::string& target, const HeaderList& headers)
    : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  impl_->ws.next_layer().connect(endpoint_of(addr), ec);
  if (ec) {
    impl_->closed = true;
    return;
  }
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type res;
  impl_->ws.handshake(res, addr, target, ec);
  impl_->status = res.result_int();
  impl_->ok = !ec;
}

WsClient::~WsClient() {
  if (impl_->thread.joinable()) {
    close();
    impl_->thread.join();
  }
}

bool WsClient::ok() const { return impl_->ok; }
int WsClient::status() const { return impl_->status; }
bool WsClient::closed() const { return impl_->closed; }
std::uint16_t WsClient::close_code() const { return impl_->ws.reason().code; }

void WsClient::send(const std::string& text) {
  if (impl_->thread.joinable()) {
    asio::post(impl_->io, [impl = impl_.get(), text] {
      impl->outbox.push_back(text);
      if (impl->outbox.size() == 1) impl->write_next();
    });
    return;
  }
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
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
    s.ws.async_read(s.buf, [&s](beast::error_code ec, std::size_t) {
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

void WsClient::close() {
  if (impl_->thread.joinable()) {
    asio::post(impl_->io, [impl = impl_.get()] { impl->drop(); });
    return;
  }
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).close(ec);
}

// The listening end.

std::string WsRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (::strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

struct WsConn::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket, false> ws{io};
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  int fd = -1;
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
  timeval tv{static_cast<time_t>(read_limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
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
  impl_->req = {};
  boost::system::error_code ec;
  http::read(impl_->ws.next_layer(), impl_->buf, impl_->req, ec);
  if (ec) return std::nullopt;
  return plain(impl_->req);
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
  beast::flat_buffer buf;
  boost::system::error_code ec;
  impl_->ws.read(buf, ec);
  if (ec) return std::nullopt;
  return beast::buffers_to_string(buf.data());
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
  for (;;) {
    const ssize_t n = ::recv(impl_->fd, more, sizeof more, 0);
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
