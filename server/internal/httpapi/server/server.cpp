// The network, the listeners and the accept loop; what a connection does
// with its requests is in connection.cpp.
#include "server/internal/httpapi/server/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <algorithm>
#include <cerrno>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include <sys/resource.h>

#include "common/log/log.h"
#include "common/text/text.h"
#include "common/threads/threads.h"
#include "server/internal/httpapi/server/connection.h"
#include "server/internal/httpapi/server/network_io.h"

namespace morvalix::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------
// Network

struct Network::Impl {
  // Where handed-over streams are fed (stream.cpp): a thousand open streams
  // each take a turn per event, and on the connections' loop every request
  // read and answer of the runs beside them waited behind those turns.
  // Apart, a burst of events delays only the streams, whose writes grow
  // fuller the longer they wait, never a request. Declared first, so gone
  // last: what the connections' loop still holds of a stream (its write's
  // end) holds the stream's timer.
  asio::io_context streams{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> streams_guard;
  std::thread streams_thread;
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
    impl_->threads.emplace_back([this] {
      threads::name_this_thread("net-io");
      impl_->io.run();
    });
  }
  impl_->streams_guard.emplace(impl_->streams.get_executor());
  impl_->streams_thread = std::thread([this] {
    threads::name_this_thread("net-streams");
    impl_->streams.run();
  });
}

Network::~Network() { stop(); }

asio::io_context& io_of(Network& net) { return net.impl().io; }
asio::io_context& streams_io_of(Network& net) { return net.impl().streams; }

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
  impl_->streams_guard.reset();
  impl_->streams.stop();
  impl_->streams_thread.join();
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

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

namespace {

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

// A connection past the cap gets this long to take its 503.
constexpr auto kBusyWriteTime = std::chrono::seconds(1);
// Accept failures (out of descriptors, out of memory) are retried after a
// pause that doubles from the first to the last value.
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptRetryMost = std::chrono::seconds(1);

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
          if (impl->opts.accept_peer && !impl->opts.accept_peer(sock.native_handle())) continue;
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
