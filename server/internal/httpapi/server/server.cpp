#include "server/internal/httpapi/server/server.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <tuple>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/httpapi/server/handler_pool.h"
#include "server/internal/httpapi/server/network_io.h"
#include "server/internal/httpapi/server/upgrade.h"

namespace morvalix::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------
// Network

struct Network::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::unique_ptr<asio::signal_set> signals;
  std::function<void(int)> on_stop;
  bool stopped_once = false;

  void arm_signals() {
    signals->async_wait([this](const boost::system::error_code& ec, int sig) {
      if (ec) return;
      if (!stopped_once) {
        stopped_once = true;
        if (on_stop) on_stop(sig);
      }
      arm_signals();
    });
  }
};

Network::Network(int io_threads) : impl_(std::make_unique<Impl>()) {
  impl_->guard.emplace(impl_->io.get_executor());
  for (int i = 0; i < std::max(1, io_threads); ++i) {
    impl_->threads.emplace_back([this] { impl_->io.run(); });
  }
}

Network::~Network() { stop(); }

asio::io_context& io_of(Network& net) { return net.impl().io; }

void Network::watch_signals(std::function<void(int)> on_stop) {
  std::promise<void> armed;
  asio::post(impl_->io, [this, &armed, on_stop = std::move(on_stop)]() mutable {
    impl_->on_stop = std::move(on_stop);
    impl_->signals = std::make_unique<asio::signal_set>(impl_->io, SIGINT, SIGTERM);
    impl_->arm_signals();
    armed.set_value();
  });
  armed.get_future().wait();
}

void Network::stop() {
  if (impl_->threads.empty()) return;
  asio::post(impl_->io, [this] {
    if (impl_->signals) impl_->signals->cancel();
  });
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

// ---------------------------------------------------------------------------
// Listener

struct Listener::Impl {
  explicit Impl(asio::io_context& io) : acceptor(asio::make_strand(io)) {}
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl, std::string address)
    : impl_(std::move(impl)), address_(std::move(address)) {}

Listener::~Listener() { close(); }

void Listener::close() {
  if (closed_.exchange(true)) return;
  std::promise<void> done;
  asio::dispatch(impl_->acceptor.get_executor(), [&] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

namespace {

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Go's error words are lowercase; strerror's are capitalised.
std::string lower_first(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

}  // namespace

Result<std::unique_ptr<Listener>> listenLoopback(Network& net, std::string_view addr) {
  auto refuse = [&] { return fail("refusing non-loopback address " + text::quote(addr)); };
  std::string_view host, port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return refuse();
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return refuse();
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return refuse();  // "::1:80" without brackets
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec || !ip.is_loopback()) return refuse();
  unsigned port_num = 0;
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("listen tcp " + std::string(addr) + ": unknown port");
  }
  port_num = static_cast<unsigned>(std::stoul(std::string(port)));
  if (port_num > 65535) return fail("listen tcp " + std::string(addr) + ": invalid port");

  auto impl = std::make_unique<Listener::Impl>(net.impl().io);
  tcp::endpoint ep(ip, static_cast<unsigned short>(port_num));
  auto& acc = impl->acceptor;
  auto op_fail = [&](const char* op) {
    return fail(Error("listen tcp " + std::string(addr) + ": " + op + ": " + lower_first(ec.message())).with_code(ec.value()));
  };
  acc.open(ep.protocol(), ec);
  if (ec) return op_fail("socket");
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return op_fail("bind");
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return op_fail("listen");
  std::string bound = endpoint_text(acc.local_endpoint(ec));
  return std::make_unique<Listener>(std::move(impl), std::move(bound));
}



// ---------------------------------------------------------------------------
// Server

struct Connection;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Network& n, http::Handler h, Options o) : net(n), handler(std::move(h)), opts(o) {}

  Network& net;
  http::Handler handler;
  Options opts;
  HandlerPool pool;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Connection>> conns;
  // Stop sources of connections handed to another protocol; their owners
  // end them when the server shuts down.
  std::vector<std::weak_ptr<std::stop_source>> hijacked;
  int active_handlers = 0;
  // Connections that sent a head and never a credential.
  std::size_t unauthorized_heads = 0;
  bool shutting_down = false;
  Listener* listener = nullptr;

  void untrack(const std::shared_ptr<Connection>& c);
  // Under mu: whether a connection that never sent a credential may go on
  // with its first such head.
  bool room_for_unauthorized() const;
};

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket s, std::shared_ptr<Server::Impl> srv)
      : stream(std::move(s)), server(std::move(srv)) {}

  beast::tcp_stream stream;
  std::shared_ptr<Server::Impl> server;
  beast::flat_buffer buffer;
  const std::chrono::steady_clock::time_point accepted_at = std::chrono::steady_clock::now();
  // Touched under server->mu.
  bool in_handler = false;
  // A whole head has arrived on this connection; until then it may be
  // closed to make room for a newcomer.
  bool got_head = false;
  // Closed to make room; it no longer counts against the cap.
  bool evicted = false;
  // A head of this connection carried a valid credential.
  bool authorized = false;
  // Counted in the server's unauthorized_heads.
  bool unauthorized_counted = false;
  std::stop_source request_stop;
  // Held by close() and by a handler thread's write of its answer, so the
  // descriptor is never closed (and its number taken by another file) under
  // that write.
  std::mutex socket_mu;
  bool socket_closed = false;

  // Closes the socket from any thread.
  void close() {
    asio::post(stream.get_executor(), [self = shared_from_this()] {
      std::lock_guard lock(self->socket_mu);
      boost::system::error_code ignored;
      self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->stream.socket().close(ignored);
      self->socket_closed = true;
    });
  }

  // From the handler thread while the connection's coroutine waits for the
  // handler: one non-blocking send of what it can take. -1 when the client
  // is gone.
  ssize_t send_now(std::string_view bytes) {
    std::lock_guard lock(socket_mu);
    if (socket_closed) return -1;
    const ssize_t n = ::send(stream.socket().native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return n;
  }

  asio::awaitable<void> run();

 private:
  asio::awaitable<void> serve();
  // Starts the read that watches the client while a handler runs.
  void watch();
  // Ends that read and waits until its completion has run.
  asio::awaitable<void> unwatch();
  // Writes a whole answer; false when the client is gone.
  asio::awaitable<bool> write_answer(std::string_view bytes);
  // The watch read is pending; its end resumes `watch_ended` if set. Both
  // are touched on the strand only.
  bool watching = false;
  std::function<void()> watch_ended;
  // The peer's address, read once: it does not change on a connection.
  std::string remote;
  // Set once the socket has moved to another protocol's owner.
  bool handed_over = false;
  asio::awaitable<void> linger_close();
};

void Server::Impl::untrack(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  if (std::exchange(c->unauthorized_counted, false)) --unauthorized_heads;
  conns.erase(c);
  cv.notify_all();
}

bool Server::Impl::room_for_unauthorized() const {
  if (!opts.head_check) return true;
  const std::size_t reserved = std::min(opts.reserved_connections, opts.max_connections / 2);
  return unauthorized_heads < opts.max_connections - reserved;
}

namespace {

constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);

// The response writer given to handlers. A buffered answer is sent from the
// handler thread as the handler returns (the connection writes whatever the
// socket did not take); the first flush() switches to a chunked stream
// written from the handler thread through the strand.
class Writer final : public http::ResponseWriter {
 public:
  Writer(Connection& c, bool head, int version) : conn_(c), head_(head), version_(version) {}

  http::Headers& header() override { return headers_; }

  void write_header(int status) override {
    if (status_ != 0) return;
    status_ = status;
  }

  bool write(std::string_view bytes) override {
    if (status_ == 0) write_header(200);
    if (failed_) return false;
    if (!body_allowed()) return true;
    pending_.append(bytes);
    return true;
  }

  bool can_flush() const override { return !head_phase_; }

  // While a head check runs on the connection's own strand, a flush would
  // wait for that strand and never return.
  void set_head_phase(bool on) { head_phase_ = on; }
  bool answered() const { return status_ != 0 || !pending_.empty(); }

  bool flush() override {
    if (head_phase_) return false;
    if (status_ == 0) write_header(200);
    if (failed_) return false;
    std::string out;
    if (!streaming_) {
      streaming_ = true;
      out = head_bytes(true);
    }
    if (!pending_.empty() && !head_) {
      out += fmt_chunk(pending_);
    }
    pending_.clear();
    if (out.empty()) return true;
    return send(std::move(out));
  }

  void close_after() override { close_after_ = true; }

  bool hijack(std::function<void(std::unique_ptr<http::Hijacked>)> take) override {
    if (head_phase_ || streaming_ || status_ != 0 || !pending_.empty() || take_) return false;
    take_ = std::move(take);
    return true;
  }
  bool hijacked() const { return static_cast<bool>(take_); }

  bool stream(std::shared_ptr<http::StreamSource> source) override {
    if (head_phase_ || head_ || take_ || source_ || !source) return false;
    if (!streaming_ && !flush()) return false;
    source_ = std::move(source);
    return true;
  }
  const std::shared_ptr<http::StreamSource>& source() const { return source_; }
  void mark_failed() { failed_ = true; }
  std::function<void(std::unique_ptr<http::Hijacked>)> take_over() { return std::move(take_); }

  bool streaming() const { return streaming_; }
  bool wants_close() const { return close_after_ || failed_; }
  int status() const { return status_ == 0 ? 200 : status_; }

  // Called on the handler thread once the handler has returned.
  bool finish_stream() {
    if (failed_) return false;
    std::string out;
    if (!pending_.empty() && !head_) out += fmt_chunk(pending_);
    pending_.clear();
    if (!head_) out += "0\r\n\r\n";
    return send(std::move(out));
  }

  // On the handler thread once a buffered handler has returned: the answer
  // goes out from here at once, so the client need not wait for the
  // network thread to wake first. What the socket did not take is left for
  // the connection to write.
  void answer_now(bool keep_alive) {
    sent_early_ = true;
    early_close_ = !keep_alive;
    std::string bytes = buffered_bytes(keep_alive);
    const ssize_t n = conn_.send_now(bytes);
    if (n < 0) {
      early_ok_ = false;
      return;
    }
    unsent_ = bytes.substr(static_cast<std::size_t>(n));
  }
  bool sent_early() const { return sent_early_; }
  // Whether that answer said the connection closes, whether the client took
  // it so far, and its rest.
  bool early_close() const { return early_close_; }
  bool early_ok() const { return early_ok_; }
  const std::string& unsent() const { return unsent_; }

  // The whole buffered answer (status, headers, body).
  std::string buffered_bytes(bool keep_alive) {
    if (status_ == 0) status_ = 200;
    std::string body = body_allowed() ? std::move(pending_) : std::string();
    if (body_allowed()) {
      if (!headers_.has("Content-Type") && !body.empty()) headers_.set("Content-Type", "text/plain; charset=utf-8");
      headers_.set("Content-Length", std::to_string(body.size()));
    } else {
      headers_.del("Content-Length");
    }
    if (!keep_alive) headers_.set("Connection", "close");
    std::string out = status_line() + header_lines();
    if (!head_) out += body;
    return out;
  }

 private:
  bool body_allowed() const { return !(status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200)); }

  std::string status_line() const {
    std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status_)));
    return fmt::format("HTTP/1.{} {} {}\r\n", version_ == 10 ? 0 : 1, status_, reason);
  }

  std::string header_lines() {
    std::string out;
    if (!headers_.has("Date")) {
      std::time_t now = std::time(nullptr);
      std::tm gmt{};
      gmtime_r(&now, &gmt);
      char buf[64];
      std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
      out += "Date: ";
      out += buf;
      out += "\r\n";
    }
    for (const auto& [k, v] : headers_.fields()) {
      // Header values come from handlers; a line break would split the answer.
      if (k.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  std::string head_bytes(bool chunked) {
    headers_.del("Content-Length");
    if (chunked && body_allowed() && !head_) headers_.set("Transfer-Encoding", "chunked");
    return status_line() + header_lines();
  }

  static std::string fmt_chunk(const std::string& data) { return fmt::format("{:x}\r\n", data.size()) + data + "\r\n"; }

  bool send(std::string bytes) {
    std::promise<bool> done;
    auto fut = done.get_future();
    auto self = conn_.shared_from_this();
    auto data = std::make_shared<std::string>(std::move(bytes));
    asio::post(conn_.stream.get_executor(), [self, data, &done] {
      asio::async_write(self->stream.socket(), asio::buffer(*data),
                        [data, &done](const boost::system::error_code& ec, std::size_t) { done.set_value(!ec); });
    });
    bool ok = fut.get();
    if (!ok) failed_ = true;
    return ok;
  }

  Connection& conn_;
  http::Headers headers_;
  std::string pending_;
  int status_ = 0;
  bool head_;
  int version_;
  bool streaming_ = false;
  bool head_phase_ = false;
  bool failed_ = false;
  bool close_after_ = false;
  std::function<void(std::unique_ptr<http::Hijacked>)> take_;
  std::shared_ptr<http::StreamSource> source_;
  bool sent_early_ = false;
  bool early_close_ = false;
  bool early_ok_ = true;
  std::string unsent_;
};

std::string simple_answer(int status, std::string_view text, std::string_view content_type = "text/plain; charset=utf-8") {
  std::string body(text);
  body += "\n";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))), content_type, body.size(),
      body);
}

// Past the cap, or past the share of connections without a credential.
const std::string& busy_answer() {
  static const std::string answer = simple_answer(503, R"({"code":"server_busy"})", "application/json");
  return answer;
}

// After an answer sent without reading what the client was still sending,
// the socket is not closed at once: unread bytes would make the kernel reset
// the connection, and the client could lose the answer. It is half-closed
// and drained for a little while (a bounded amount) instead.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 256u << 10;
// A body's deadline grows by one second per MiB it announces.
constexpr std::uint64_t kBodyBytesPerSecond = 1u << 20;
// A connection past the cap gets this long to take its 503.
constexpr auto kBusyWriteTime = std::chrono::seconds(1);
// Accept failures (out of descriptors, out of memory) are retried after a
// pause that doubles from the first to the last value.
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptRetryMost = std::chrono::seconds(1);

bool quiet_read_error(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::bad_descriptor;
}

http::Request head_request(const bhttp::request_parser<bhttp::string_body>& parser, const std::string& remote) {
  const auto& h = parser.get();
  http::Request req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  auto q = req.target.find('?');
  req.path = http::percent_decode(req.target.substr(0, q), false);
  if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
  req.version = h.version();
  for (const auto& f : h) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.remote_addr = remote;
  return req;
}

}  // namespace

asio::awaitable<void> Connection::linger_close() {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  std::array<char, 16u << 10> scratch;
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kNothrow);
    if (ec) break;
    drained += n;
  }
  stream.expires_never();
}

void Connection::watch() {
  watching = true;
  // A plain handler on the strand rather than a coroutine of its own: a
  // request then costs no extra spawn, and its end resumes the connection
  // at once instead of being polled for.
  stream.socket().async_read_some(
      buffer.prepare(4096), [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        if (!ec) {
          self->buffer.commit(n);  // a pipelined request: keep its bytes
        } else if (ec != asio::error::operation_aborted) {
          self->request_stop.request_stop();
        }
        self->watching = false;
        if (auto waiter = std::exchange(self->watch_ended, nullptr)) waiter();
      });
}

asio::awaitable<void> Connection::unwatch() {
  if (!watching) co_return;
  // Cancelling the read is the only way to end it.
  boost::system::error_code ignored;
  stream.socket().cancel(ignored);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto completion) {
        // std::function takes copyable callables; the completion is move-only.
        auto done = std::make_shared<decltype(completion)>(std::move(completion));
        watch_ended = [done] { asio::dispatch(std::move(*done)); };
      },
      asio::use_awaitable);
}

asio::awaitable<bool> Connection::write_answer(std::string_view bytes) {
  // Most answers fit the socket's buffer: one non-blocking send puts them
  // out with no trip through the io_context; only a rest waits for it.
  const ssize_t n = ::send(stream.socket().native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return false;
  if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
  if (bytes.empty()) co_return true;
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), kNothrow);
  co_return !ec;
}

asio::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  try {
    co_await serve();
  } catch (const std::exception& e) {
    log::error("http connection failed", {{"err", std::string(e.what())}});
  } catch (...) {
    log::error("http connection failed", {{"err", "unknown exception"}});
  }
  if (handed_over) co_return;
  {
    std::lock_guard lock(server->mu);
    if (in_handler) {
      in_handler = false;
      --server->active_handlers;
      server->cv.notify_all();
    }
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  server->untrack(self);
}

namespace {

// Feeds a stream the handler handed over until it ends, the client goes or
// the server stops. It runs on the connection's strand as plain handlers
// rather than as a coroutine, because with many open streams every event
// costs each of them a turn: a wake-up is one hop onto the strand, the bytes
// go out with one non-blocking write when the socket takes them all (the
// usual case) and only the rest waits for the socket, and the idle deadline
// is a timer armed once per idle period rather than once per wait.
class Feeder : public std::enable_shared_from_this<Feeder> {
 public:
  enum class End { ended, failed };

  Feeder(Connection& c, std::shared_ptr<http::StreamSource> source, std::function<void(End)> done)
      : c_(c), ex_(c.stream.get_executor()), timer_(ex_), source_(std::move(source)), done_(std::move(done)) {}

  // Wake-ups come from any thread and are posted onto the strand. The
  // source may keep this past the stream: it holds nothing of the network.
  std::function<void()> waker() {
    return [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->ex_, [weak] {
        if (auto self = weak.lock()) {
          self->woken_ = true;
          self->run();
        }
      });
    };
  }

  // On the strand.
  void start() {
    source_->start(waker());
    idle_at_ = std::chrono::steady_clock::now() + source_->idle_after();
    arm();
    run();
  }

 private:
  // Rounds of polling before the strand is given to others.
  static constexpr int kRoundsPerTurn = 4;
  static constexpr std::string_view kChunkEnd = "\r\n";

  void run() {
    if (finished_ || writing_) return;
    for (int round = 0; round < kRoundsPerTurn; ++round) {
      if (c_.request_stop.stop_requested()) return finish(End::ended);
      woken_ = false;
      http::Gather out;
      http::StreamSource::Poll poll{};
      if (!guarded([&] { poll = source_->poll(out); })) return;
      if (!write(std::move(out), poll)) return;
      if (poll == http::StreamSource::Poll::end) return finish(End::ended);
      if (poll == http::StreamSource::Poll::wait) return;
    }
    asio::post(ex_, [self = shared_from_this()] { self->run(); });
  }

  // Runs a call into the source. These are handlers, not the connection's
  // coroutine: an exception would escape into the network thread, so it
  // ends this stream instead, as it ends a connection elsewhere.
  template <class F>
  bool guarded(F&& call) {
    try {
      call();
      return true;
    } catch (const std::exception& e) {
      log::error("http stream failed", {{"err", std::string(e.what())}});
    } catch (...) {
      log::error("http stream failed", {{"err", "unknown exception"}});
    }
    finish(End::failed);
    return false;
  }

  // After a write that had to wait for the socket.
  void written(http::StreamSource::Poll poll) {
    if (finished_) return;
    if (poll == http::StreamSource::Poll::end) return finish(End::ended);
    if (poll == http::StreamSource::Poll::more || woken_ || c_.request_stop.stop_requested()) run();
  }

  // Sends `out` as one chunk. True when it all went out at once; else the
  // rest is on its way (written() follows) or the client is gone.
  bool write(http::Gather out, http::StreamSource::Poll poll) {
    if (out.empty()) return true;
    idle_at_ = std::chrono::steady_clock::now() + source_->idle_after();
    std::array<char, 20> size_line{};
    const auto digits = fmt::format_to_n(size_line.data(), size_line.size() - 2, "{:x}", out.size()).size;
    size_line[digits] = '\r';
    size_line[digits + 1] = '\n';
    const std::string_view head(size_line.data(), digits + 2);
    std::size_t sent = 0;
    if (out.pieces() + 2 <= kMaxDirectPieces) {
      std::array<iovec, kMaxDirectPieces> iov;
      std::size_t n_iov = 0;
      auto add = [&](std::string_view piece) { iov[n_iov++] = {const_cast<char*>(piece.data()), piece.size()}; };
      add(head);
      out.each(add);
      add(kChunkEnd);
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = n_iov;
      const ssize_t n = ::sendmsg(c_.stream.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        finish(End::failed);
        return false;
      }
      sent = n > 0 ? static_cast<std::size_t>(n) : 0;
      if (sent == head.size() + out.size() + kChunkEnd.size()) return true;
    }
    // The socket is full (a slow reader): the rest waits for it.
    auto chunk = std::make_shared<Chunk>();
    chunk->size_line = size_line;
    chunk->body = std::move(out);
    chunk->buffers.reserve(chunk->body.pieces() + 2);
    chunk->buffers.emplace_back(chunk->size_line.data(), head.size());
    chunk->body.each([&](std::string_view piece) { chunk->buffers.emplace_back(piece.data(), piece.size()); });
    chunk->buffers.emplace_back(kChunkEnd.data(), kChunkEnd.size());
    drop_front(chunk->buffers, sent);
    writing_ = true;
    asio::async_write(c_.stream.socket(), chunk->buffers,
                      asio::bind_executor(ex_, [self = shared_from_this(), chunk, poll](
                                                   const boost::system::error_code& ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) return self->finish(End::failed);
                        self->written(poll);
                      }));
    return false;
  }

  static void drop_front(std::vector<asio::const_buffer>& buffers, std::size_t n) {
    std::size_t whole = 0;
    while (whole < buffers.size() && n >= buffers[whole].size()) n -= buffers[whole++].size();
    buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(whole));
    if (n > 0 && !buffers.empty()) buffers.front() += n;
  }

  void arm() {
    timer_.expires_at(idle_at_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->finished_) return;
      if (!self->writing_ && std::chrono::steady_clock::now() >= self->idle_at_) {
        http::Gather beat;
        if (!self->guarded([&] { self->source_->idle(beat); })) return;
        if (!self->write(std::move(beat), http::StreamSource::Poll::wait) && self->finished_) return;
      }
      self->arm();
    });
  }

  void finish(End end) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    if (auto done = std::exchange(done_, nullptr)) done(end);
  }

  struct Chunk {
    std::array<char, 20> size_line{};
    http::Gather body;
    std::vector<asio::const_buffer> buffers;
  };
  static constexpr std::size_t kMaxDirectPieces = 512;

  Connection& c_;
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  std::shared_ptr<http::StreamSource> source_;
  std::function<void(End)> done_;
  std::chrono::steady_clock::time_point idle_at_;
  bool woken_ = false;
  bool writing_ = false;
  bool finished_ = false;
};

// Feeds the stream the handler handed over, then ends the chunked answer.
asio::awaitable<void> feed_stream(Connection& c, Writer& writer) {
  asio::steady_timer over(c.stream.get_executor(), std::chrono::steady_clock::time_point::max());
  std::optional<Feeder::End> end;
  auto feeder = std::make_shared<Feeder>(c, writer.source(), [&](Feeder::End e) {
    end = e;
    over.cancel();
  });
  {
    std::stop_callback on_stop(c.request_stop.get_token(), feeder->waker());
    feeder->start();
    while (!end) co_await over.async_wait(kNothrow);
  }
  writer.source()->stop();
  if (*end == Feeder::End::failed) {
    writer.mark_failed();
    co_return;
  }
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(kLastChunk.data(), kLastChunk.size()), kNothrow);
  if (ec) writer.mark_failed();
}

// Feeds the parser what the buffer holds, as Beast's own read does before it
// reads from the socket; "need more" is no error here.
boost::system::error_code parse_buffered(bhttp::request_parser<bhttp::string_body>& parser,
                                         beast::flat_buffer& buffer) {
  boost::system::error_code ec;
  while (!parser.is_done() && buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) return {};
    if (ec || used == 0) break;
  }
  return ec;
}

}  // namespace

asio::awaitable<void> Connection::serve() {
  auto self = shared_from_this();
  const Options& opts = server->opts;
  for (;;) {
    {
      std::lock_guard lock(server->mu);
      if (server->shutting_down) break;
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    // The route's limit is known only once the head is; it is set before
    // any body byte is parsed.
    parser.body_limit(boost::none);
    bool first;
    {
      std::lock_guard lock(server->mu);
      first = !got_head;
    }
    stream.expires_after(first ? std::min(opts.first_header_timeout, opts.read_header_timeout)
                               : opts.read_header_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kNothrow);
    stream.expires_never();
    if (!ec) {
      std::lock_guard lock(server->mu);
      got_head = true;
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await asio::async_write(stream, asio::buffer(simple_answer(431, "431 Request Header Fields Too Large")),
                                   kNothrow);
        co_await linger_close();
      } else if (!quiet_read_error(ec)) {
        co_await asio::async_write(stream, asio::buffer(simple_answer(400, "400 Bad Request")), kNothrow);
        co_await linger_close();
      }
      break;
    }
    if (remote.empty()) {
      boost::system::error_code rec;
      auto ep = stream.socket().remote_endpoint(rec);
      if (!rec) remote = endpoint_text(ep);
    }
    http::Request req = head_request(parser, remote);
    const bool has_body = !parser.is_done();
    bool keep_alive = parser.get().keep_alive();
    Writer writer(*this, req.method == "HEAD", req.version);

    // The head check (the guard among others) answers before any body byte
    // is read; a refused request's body is never read.
    std::optional<std::size_t> limit = opts.max_body;
    if (opts.head_check) {
      writer.set_head_phase(true);
      limit = opts.head_check(writer, req);
      writer.set_head_phase(false);
    }
    bool room = true;
    {
      std::lock_guard lock(server->mu);
      if (req.authorized && !authorized) {
        authorized = true;
        if (std::exchange(unauthorized_counted, false)) --server->unauthorized_heads;
      } else if (!authorized && !unauthorized_counted) {
        room = server->room_for_unauthorized();
        if (room) {
          unauthorized_counted = true;
          ++server->unauthorized_heads;
        }
      }
    }
    if (!room) {
      co_await asio::async_write(stream, asio::buffer(busy_answer()), kNothrow);
      if (has_body) co_await linger_close();
      break;
    }
    if (!limit) {
      if (!writer.answered()) writer.write_header(403);
      std::string bytes = writer.buffered_bytes(keep_alive && !has_body);
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(bytes), kNothrow);
      if (wec) break;
      if (has_body) {
        co_await linger_close();
        break;
      }
      if (!keep_alive) break;
      continue;
    }

    // A route that takes no body (a 404, a redirect) is answered without
    // reading it; the connection cannot be reused after that.
    const bool skip_body = has_body && *limit == 0;
    if (has_body && !skip_body) {
      const auto announced = parser.content_length();
      if (announced && *announced > *limit) {
        co_await asio::async_write(stream, asio::buffer(simple_answer(413, "413 Request Entity Too Large")),
                                   kNothrow);
        co_await linger_close();
        break;
      }
      parser.body_limit(*limit);
      auto expect = parser.get().find(bhttp::field::expect);
      if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()), kNothrow);
        if (cec) break;
      }
      const std::uint64_t expected = announced.value_or(*limit);
      // A small body usually came with its head: parsed from the buffer at
      // once, it costs no trip through the io_context.
      boost::system::error_code bec = parse_buffered(parser, buffer);
      if (!bec && !parser.is_done()) {
        stream.expires_after(opts.body_timeout + std::chrono::seconds(expected / kBodyBytesPerSecond));
        std::tie(bec, std::ignore) = co_await bhttp::async_read(stream, buffer, parser, kNothrow);
        stream.expires_never();
      }
      if (bec) {
        if (bec == bhttp::error::body_limit) {
          co_await asio::async_write(stream, asio::buffer(simple_answer(413, "413 Request Entity Too Large")),
                                     kNothrow);
          co_await linger_close();
        }
        break;
      }
    }
    auto msg = parser.release();
    req.body = std::move(msg.body());
    keep_alive = msg.keep_alive() && !skip_body;

    {
      std::lock_guard lock(server->mu);
      if (server->shutting_down) break;
      request_stop = std::stop_source();
      in_handler = true;
      ++server->active_handlers;
    }
    req.stop = request_stop.get_token();
    // While the handler runs, a read on the socket tells when the client goes
    // away, so long-running handlers see their stop token end.
    watch();

    auto handler = server->handler;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto completion) {
          auto ex = asio::get_associated_executor(completion, stream.get_executor());
          // The pool takes copyable jobs; the completion is move-only.
          auto done = std::make_shared<decltype(completion)>(std::move(completion));
          server->pool.submit([&, done, ex]() mutable {
            try {
              handler(writer, req);
            } catch (const std::exception& e) {
              log::error("http handler failed", {{"path", req.path}, {"err", std::string(e.what())}});
              if (!writer.streaming()) writer.write_header(500);
            } catch (...) {
              log::error("http handler failed", {{"path", req.path}, {"err", "unknown exception"}});
              if (!writer.streaming()) writer.write_header(500);
            }
            // A stream handed to the connection is finished there.
            if (writer.streaming() && !writer.source()) {
              writer.finish_stream();
            } else if (!writer.streaming() && !writer.hijacked()) {
              writer.answer_now(keep_alive && !writer.wants_close() && !request_stop.stop_requested());
            }
            asio::post(ex, std::move(*done));
          });
        },
        asio::use_awaitable);

    // A handed-over stream is fed here, on the connection's strand; the
    // watcher keeps telling when the client goes meanwhile.
    if (writer.source()) co_await feed_stream(*this, writer);

    co_await unwatch();

    if (writer.hijacked()) {
      auto stop = std::make_shared<std::stop_source>();
      {
        std::lock_guard lock(server->mu);
        in_handler = false;
        --server->active_handlers;
        std::erase_if(server->hijacked, [](const auto& w) { return w.expired(); });
        server->hijacked.push_back(stop);
        if (server->shutting_down) stop->request_stop();
        server->cv.notify_all();
      }
      auto take = writer.take_over();
      handed_over = true;
      server->untrack(self);
      take(std::make_unique<HijackedConnection>(std::move(stream), std::move(buffer), std::move(msg), stop));
      co_return;
    }
    bool close_now = !keep_alive || writer.wants_close() || request_stop.stop_requested();
    bool written = true;
    if (writer.sent_early()) {
      // A client that went while the answer was on its way is not kept.
      close_now = close_now || writer.early_close();
      written = writer.early_ok() && (writer.unsent().empty() || co_await write_answer(writer.unsent()));
      if (!written) close_now = true;
    } else if (!writer.streaming()) {
      std::string bytes = writer.buffered_bytes(!close_now);
      written = co_await write_answer(bytes);
      if (!written) close_now = true;
    }
    {
      std::lock_guard lock(server->mu);
      in_handler = false;
      --server->active_handlers;
      server->cv.notify_all();
    }
    if (skip_body && written) co_await linger_close();
    if (close_now) break;
  }
}

namespace {

// Accept failures that say something about the process, not the listener.
bool accept_retryable(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

// A connection past the cap: told so at once, without reading anything.
asio::awaitable<void> refuse_busy(beast::tcp_stream stream) {
  stream.expires_after(kBusyWriteTime);
  co_await asio::async_write(stream, asio::buffer(busy_answer()), kNothrow);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

// Connection coroutines catch what they throw; anything that still gets out
// is logged instead of ending the process.
void log_escape(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log::error("http connection failed", {{"err", std::string(x.what())}});
  } catch (...) {
    log::error("http connection failed", {{"err", "unknown exception"}});
  }
}

}  // namespace

std::size_t raise_descriptor_limit() {
  struct rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    struct rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(lim.rlim_cur);
}

Server::Server(Network& net, http::Handler handler, Options opts)
    : impl_(std::make_shared<Impl>(net, std::move(handler), opts)) {}

Server::~Server() { shutdown(std::chrono::milliseconds(0)); }

Result<void> Server::serve(Listener& listener) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shutting_down) return {};
    impl_->listener = &listener;
  }
  auto impl = impl_;
  auto& acceptor = listener.impl().acceptor;
  std::promise<Result<void>> result;
  auto fut = result.get_future();
  asio::co_spawn(
      acceptor.get_executor(),
      [impl, &acceptor, &result]() -> asio::awaitable<void> {
        auto backoff = std::chrono::milliseconds(0);
        asio::steady_timer pause(acceptor.get_executor());
        for (;;) {
          auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(impl->net.impl().io), kNothrow);
          if (ec) {
            bool stopping;
            {
              std::lock_guard lock(impl->mu);
              stopping = impl->shutting_down;
            }
            if (stopping || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
              result.set_value({});
              co_return;
            }
            if (!accept_retryable(ec)) {
              result.set_value(fail("accept: " + ec.message()));
              co_return;
            }
            // Out of descriptors or memory: the pending connection stays in
            // the backlog and the listener would fail again at once, so
            // wait for connections to close before trying again.
            backoff = backoff.count() == 0 ? kAcceptRetryFirst : std::min(backoff * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kAcceptRetryMost));
            log::warn("http accept failed", {{"err", lower_first(ec.message())}, {"retry_ms", std::to_string(backoff.count())}});
            pause.expires_after(backoff);
            co_await pause.async_wait(kNothrow);
            continue;
          }
          backoff = std::chrono::milliseconds(0);
          boost::system::error_code ignored;
          sock.set_option(tcp::no_delay(true), ignored);
          bool busy = false;
          std::shared_ptr<Connection> evict;
          {
            std::lock_guard lock(impl->mu);
            if (impl->shutting_down) continue;  // the socket closes as it goes
            std::size_t live = 0;
            for (const auto& c : impl->conns) {
              if (c->evicted) continue;
              ++live;
              if (!c->got_head && (!evict || c->accepted_at < evict->accepted_at)) evict = c;
            }
            if (live < impl->opts.max_connections) {
              evict.reset();
            } else if (evict) {
              evict->evicted = true;
            } else {
              busy = true;
            }
          }
          if (evict) evict->close();
          if (busy) {
            auto ex = sock.get_executor();
            asio::co_spawn(ex, refuse_busy(beast::tcp_stream(std::move(sock))), log_escape);
            continue;
          }
          auto conn = std::make_shared<Connection>(std::move(sock), impl);
          {
            std::lock_guard lock(impl->mu);
            impl->conns.insert(conn);
          }
          asio::co_spawn(conn->stream.get_executor(), conn->run(), log_escape);
        }
      },
      asio::detached);
  auto outcome = fut.get();
  std::lock_guard lock(impl_->mu);
  if (impl_->listener == &listener) impl_->listener = nullptr;
  return outcome;
}

void Server::shutdown(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<Connection>> idle, busy;
  Listener* listener = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    impl_->shutting_down = true;
    listener = std::exchange(impl_->listener, nullptr);
    for (const auto& c : impl_->conns) (c->in_handler ? busy : idle).push_back(c);
    for (const auto& c : busy) c->request_stop.request_stop();
    for (const auto& w : impl_->hijacked) {
      if (auto src = w.lock()) src->request_stop();
    }
  }
  if (listener) listener->close();
  for (auto& c : idle) c->close();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, grace, [&] { return impl_->active_handlers == 0; });
  // Past the limit: the remaining connections are cut, so their handlers'
  // writes fail; closing services must still wait until every handler has
  // returned, or a handler could touch a closed service.
  std::vector<std::shared_ptr<Connection>> rest(impl_->conns.begin(), impl_->conns.end());
  lock.unlock();
  for (auto& c : rest) c->close();
  lock.lock();
  impl_->cv.wait(lock, [&] { return impl_->active_handlers == 0 && impl_->conns.empty(); });
}

}  // namespace morvalix::httpserver
