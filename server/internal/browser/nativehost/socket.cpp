// The socket of one desktop: the upgrade, the handshake within
// kHandshakeTimeout, then a reader on the connection's own coroutine and a
// writer, the only one to write, started by the first frame offered to an
// empty queue and ended when the queue is empty again. Both run on the
// service's socket loop, one thread of its own; members marked "loop" are
// touched only there. One watchdog per socket, not a timer per write, ends a
// write that takes longer than kWriteTimeout: arming a timer for every frame
// cost more than writing the frame.
//
// The link leaves the HTTP listener's network threads as it is taken over:
// there its reads and writes ran on a strand that hopped between the two
// threads, which then contended for the socket's reactor entry and the
// loop's queue, a lock wait and a wake-up more on the road of every call.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <thread>
#include <variant>

#include "common/threads/threads.h"
#include "server/internal/browser/nativehost/peer.h"
#include "server/internal/browser/nativehost/socket.h"
#include "server/internal/httpapi/server/upgrade.h"
#include "server/internal/httpapi/server/websocket.h"

namespace morvalix::browser::nativehost {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct Link : std::enable_shared_from_this<Link> {
  Link(std::shared_ptr<httpserver::HijackedConnection> h, beast::tcp_stream stream)
      : hc(std::move(h)), ws(std::move(stream)), ex(ws.get_executor()), watchdog(ex) {}

  // The upgrade's request, and the HTTP server's stop: the server reaches
  // the link only while this lives.
  std::shared_ptr<httpserver::HijackedConnection> hc;
  httpserver::WebSocket ws;
  asio::any_io_executor ex;
  // loop: ticks while the link lives.
  asio::steady_timer watchdog;
  std::shared_ptr<peerConn> peer;
  // The loop's, for the peer; none off the loop.
  std::shared_ptr<Waker> waker;
  bool shut_down = false;  // loop
  // loop: when the write under way began; none when none is.
  std::optional<std::chrono::steady_clock::time_point> writing_since;

  // loop
  void shut() {
    shut_down = true;
    watchdog.cancel();
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    if (sock.is_open()) {
      sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
  }
  // Any thread.
  void post_shut() { asio::post(ex, [self = shared_from_this()] { self->shut(); }); }
};

// loop: a timer that shuts the link when it fires, for a bounded step.
void arm(asio::steady_timer& t, const std::shared_ptr<Link>& link, std::chrono::steady_clock::duration d) {
  t.expires_after(d);
  t.async_wait([w = std::weak_ptr<Link>(link)](beast::error_code ec) {
    if (auto l = w.lock(); l && !ec) l->shut();
  });
}

// Frames written in a row with `more` at most: callers that keep the queue
// from emptying still see their frames leave at least this often.
constexpr int kMaxHeld = 64;

// A frame with another queued behind it goes out flagged `more`, so a burst
// of calls reaches the desktop in one segment and it reads them with one
// wake-up, as an echo's server reads what its client sent in a burst; the
// burst's last frame, or a flush when it was dropped, sends them.
asio::awaitable<void> write_loop(std::shared_ptr<Link> link) {
  auto& layer = link->ws.next_layer();
  int held = 0;
  while (!link->shut_down) {
    auto f = link->peer->next();
    if (!f) {
      // The frame the last write promised belonged to a call that ended.
      if (held > 0) {
        beast::error_code ignored;
        layer.flush(ignored);
      }
      co_return;
    }
    const bool more = f->more && held < kMaxHeld;
    held = more ? held + 1 : 0;
    link->writing_since = std::chrono::steady_clock::now();
    link->ws.text(true);
    layer.more(more);
    auto [ec, n] = co_await httpserver::ws_write(link->ws, asio::buffer(f->text));
    // A pong or close the reader writes next is no part of the burst.
    layer.more(false);
    link->writing_since.reset();
    if (ec) break;
  }
  link->peer->fail();
}

// loop: starts the writer; the peer counts it as running from the offer on.
void start_writer(const std::shared_ptr<Link>& link) { asio::co_spawn(link->ex, write_loop(link), asio::detached); }

asio::awaitable<void> watch_writes(std::shared_ptr<Link> link) {
  constexpr auto kTick = 1s;
  while (!link->shut_down) {
    link->watchdog.expires_after(kTick);
    auto [ec] = co_await link->watchdog.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || link->shut_down) co_return;
    if (link->writing_since && std::chrono::steady_clock::now() - *link->writing_since > kWriteTimeout) {
      link->shut();
    }
  }
}

asio::awaitable<void> run(std::shared_ptr<Link> link, std::weak_ptr<Service> service) {
  if (auto ec = co_await httpserver::ws_accept(link->ws, link->hc->request); ec) co_return;
  link->ws.read_message_max(wire::kMaxMessage);
  std::weak_ptr<Link> weak = link;
  std::stop_callback on_stop(link->hc->stop, [weak] {
    if (auto l = weak.lock()) l->post_shut();
  });

  // The handshake: hello read and ready written within the limit; anything
  // else closes the socket without a word.
  asio::steady_timer limit(link->ex);
  arm(limit, link, kHandshakeTimeout);
  beast::flat_buffer buf;
  {
    auto [ec, n] = co_await httpserver::ws_read(link->ws, buf);
    if (ec || !link->ws.got_text()) {
      link->shut();
      co_return;
    }
    auto hello = wire::read_outgoing(beast::buffers_to_string(buf.data()));
    buf.consume(buf.size());
    auto* h = hello ? std::get_if<wire::Hello>(&*hello) : nullptr;
    if (!h || h->version != wire::kVersion) {
      link->shut();
      co_return;
    }
  }
  auto svc = service.lock();
  if (!svc) {
    link->shut();
    co_return;
  }
  link->peer = std::make_shared<peerConn>([weak] { if (auto l = weak.lock()) l->post_shut(); },
                                          [weak] {
                                            auto l = weak.lock();
                                            if (!l) return;
                                            asio::post(l->ex, [l] { start_writer(l); });
                                          },
                                          link->waker);
  svc->attach(link->peer);
  svc.reset();
  // A closed service, or a newer desktop already: no ready for this one.
  if (link->peer->done()) {
    link->shut();
    co_return;
  }
  {
    const std::string ready = wire::encode(wire::Ready{});
    link->ws.text(true);
    auto [ec, n] = co_await httpserver::ws_write(link->ws, asio::buffer(ready));
    limit.cancel();
    if (ec || link->shut_down) {
      link->peer->fail();
      link->shut();
      co_return;
    }
  }
  asio::co_spawn(link->ex, watch_writes(link), asio::detached);
  if (link->peer->writable()) start_writer(link);

  for (;;) {
    auto [ec, n] = co_await httpserver::ws_read(link->ws, buf);
    if (ec || !link->ws.got_text()) break;
    const bool ok = link->peer->receive(std::string_view(static_cast<const char*>(buf.data().data()), buf.size()));
    buf.consume(buf.size());
    if (!ok) break;
  }
  link->peer->fail();
  link->shut();
}

}  // namespace

// Runs the loop until it is stopped or out of work.
void run_spinning(asio::io_context& io) {
  using Clock = std::chrono::steady_clock;
  auto busy = Clock::now();
  while (!io.stopped()) {
    if (io.poll() > 0) {
      busy = Clock::now();
    } else if (Clock::now() - busy >= kSpin) {
      if (io.run_one() == 0) return;
      busy = Clock::now();
    }
  }
}

struct SocketLoop {
  asio::io_context io{1};
  std::mutex mu;
  bool stopped = false;
  std::vector<std::weak_ptr<Link>> links;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::thread thread;
};

std::shared_ptr<SocketLoop> start_loop() {
  auto loop = std::make_shared<SocketLoop>();
  loop->guard.emplace(loop->io.get_executor());
  // The thread keeps the loop until its last socket ended.
  loop->thread = std::thread([loop] {
    threads::name_this_thread("native-host");
    run_spinning(loop->io);
  });
  return loop;
}

void stop_loop(SocketLoop& loop) {
  std::vector<std::weak_ptr<Link>> links;
  {
    std::lock_guard lock(loop.mu);
    if (loop.stopped) return;
    loop.stopped = true;
    links.swap(loop.links);
  }
  for (auto& weak : links) {
    if (auto l = weak.lock()) l->post_shut();
  }
  // Each shut socket ends its coroutines, and the loop's run with the last.
  asio::post(loop.io, [&loop] { loop.guard.reset(); });
  if (loop.thread.get_id() == std::this_thread::get_id()) {
    // The service's last owner let go on the loop itself.
    loop.thread.detach();
  } else if (loop.thread.joinable()) {
    loop.thread.join();
  }
  // After the loop: a reply it read last may still be handed over.
  loop.waker->stop();
}

void serve_socket(std::unique_ptr<http::Hijacked> taken, std::weak_ptr<Service> service,
                  const std::shared_ptr<SocketLoop>& loop) {
  std::shared_ptr<httpserver::HijackedConnection> hc(static_cast<httpserver::HijackedConnection*>(taken.release()));
  std::unique_lock<std::mutex> lock;
  if (loop) lock = std::unique_lock(loop->mu);
  if (!loop || loop->stopped) {
    lock = {};
    auto stream = std::move(hc->stream);
    auto link = std::make_shared<Link>(std::move(hc), std::move(stream));
    asio::co_spawn(link->ex, run(link, std::move(service)), asio::detached);
    return;
  }
  // The descriptor moves to the loop.
  auto& from = hc->stream.socket();
  beast::error_code ec;
  const auto protocol = from.local_endpoint(ec).protocol();
  if (ec) return;
  const int fd = from.release(ec);
  if (ec) return;
  asio::ip::tcp::socket sock(loop->io);
  sock.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto link = std::make_shared<Link>(std::move(hc), beast::tcp_stream(std::move(sock)));
  link->waker = loop->waker;
  std::erase_if(loop->links, [](const auto& w) { return w.expired(); });
  loop->links.push_back(link);
  asio::co_spawn(link->ex, run(link, std::move(service)), asio::detached);
}

}  // namespace morvalix::browser::nativehost
