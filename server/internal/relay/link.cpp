#include "server/internal/relay/link.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <set>
#include <stop_token>

#include "common/log/log.h"
#include "server/internal/httpapi/server/upgrade.h"
#include "server/internal/httpapi/server/websocket.h"

namespace morvalix::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

namespace {

constexpr auto kWriteTimeout = 10s;
constexpr auto kCloseTimeout = 5s;
constexpr auto kQueueFullPoll = 10ms;

// The WebSocket of a Conn. Members marked "strand" are touched only on the
// connection's executor.
struct WsConn final : Conn {
  using Stream = httpserver::WebSocket;

  WsConn(std::shared_ptr<httpserver::HijackedConnection> h, std::size_t capacity)
      : Conn(capacity),
        hc(std::move(h)),
        ws(std::move(hc->stream)),
        ex(ws.get_executor()),
        wake_session(ex),
        heartbeat_timer(ex) {
    wake_session.expires_at(asio::steady_timer::time_point::max());
  }
  std::shared_ptr<httpserver::HijackedConnection> hc;
  Stream ws;
  asio::any_io_executor ex;

  // strand
  struct Out {
    std::string text;
    std::function<void(bool)> done;
  };
  std::deque<Out> out;
  bool writing = false;
  bool dead = false;
  std::set<std::string> written;
  std::shared_ptr<delivery::Commands> writer_commands;
  bool pong_seen = false;
  // The reader waits for room in the frame queue, so it reads nothing (pongs
  // included); held_since_ping: it did at some time since the last ping.
  bool reader_held = false;
  bool held_since_ping = false;
  bool ended = false;
  bool processor_done = false;
  bool heartbeat_done = false;
  asio::steady_timer wake_session;
  asio::steady_timer heartbeat_timer;

  std::shared_ptr<WsConn> self() { return std::static_pointer_cast<WsConn>(shared_from_this()); }

  void close_now() override {
    asio::post(ex, [self = self()] { self->shut(); });
  }
  // strand
  void shut() {
    dead = true;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    if (sock.is_open()) {
      sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
  }

  void send(std::string text, std::function<void(bool)> done_cb) override {
    asio::post(ex, [self = self(), text = std::move(text), done_cb = std::move(done_cb)]() mutable {
      self->enqueue(std::move(text), std::move(done_cb));
    });
  }
  // strand
  void enqueue(std::string text, std::function<void(bool)> done_cb) {
    if (dead) {
      if (done_cb) done_cb(false);
      return;
    }
    out.push_back({std::move(text), std::move(done_cb)});
    if (!writing) {
      writing = true;
      asio::co_spawn(ex, drain(self()), asio::detached);
    }
  }
  static asio::awaitable<void> drain(std::shared_ptr<WsConn> self) {
    while (!self->out.empty()) {
      Out m = std::move(self->out.front());
      self->out.pop_front();
      if (self->dead) {
        if (m.done) m.done(false);
        continue;
      }
      asio::steady_timer guard(self->ex);
      guard.expires_after(kWriteTimeout);
      guard.async_wait([w = std::weak_ptr<WsConn>(self)](beast::error_code ec) {
        if (auto s = w.lock(); s && !ec) s->shut();
      });
      self->ws.text(true);
      auto [ec, n] = co_await httpserver::ws_write(self->ws, asio::buffer(m.text));
      guard.cancel();
      if (ec) self->shut();
      if (m.done) m.done(!ec);
    }
    self->writing = false;
  }

  void start_writer(std::shared_ptr<delivery::Commands> commands) override {
    asio::post(ex, [self = self(), commands = std::move(commands)] { self->writer_commands = commands; });
  }
  void wake() override {
    asio::post(ex, [self = self()] { self->write_commands(); });
  }
  // strand
  void write_commands() {
    if (!writer_commands || dead) return;
    std::set<std::string> now;
    for (auto& c : writer_commands->List()) {
      now.insert(c.cid);
      if (written.contains(c.cid)) continue;
      enqueue(c.text, [w = std::weak_ptr<WsConn>(self())](bool ok) {
        if (auto s = w.lock(); s && !ok) s->close_now();
      });
    }
    written = std::move(now);
  }

  void processor_finished() override {
    asio::post(ex, [self = self()] {
      self->processor_done = true;
      self->notify_session();
    });
  }
  // strand
  void notify_session() { wake_session.cancel(); }
};

// A message that is not a runner frame ends the link with 1007.
asio::awaitable<void> close_invalid(std::shared_ptr<WsConn> c) {
  asio::steady_timer guard(c->ex);
  guard.expires_after(kCloseTimeout);
  guard.async_wait([w = std::weak_ptr<WsConn>(c)](beast::error_code ec) {
    if (auto s = w.lock(); s && !ec) s->shut();
  });
  co_await httpserver::ws_close(c->ws,
                                websocket::close_reason(websocket::close_code::bad_payload, "failed to unmarshal JSON"));
  guard.cancel();
}

asio::awaitable<void> read_loop(std::shared_ptr<WsConn> c) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await httpserver::ws_read(c->ws, buf);
    if (ec) co_return;
    auto text = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    Received f;
    if (auto decoded = contract::decode_inbound(text)) {
      f.frame = std::move(*decoded);
    } else if (auto head = contract::decode_frame_head(text)) {
      // The frame reads but its content never will: no store can take it,
      // so it goes the way of a refused frame instead of ending every link.
      f.frame.kind = std::move(head->kind);
      f.frame.tseq = head->tseq;
      f.refused = decoded.error().message();
      f.event_text = std::move(head->event);
    } else {
      co_await close_invalid(c);
      co_return;
    }
    if (!c->frames.try_push(f)) {
      log::warn("runner frame queue full", {{"capacity", c->frames.capacity()}});
      asio::steady_timer t(c->ex);
      c->reader_held = true;
      c->held_since_ping = true;
      while (!c->dead && !c->frames.try_push(f)) {
        t.expires_after(kQueueFullPoll);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      c->reader_held = false;
      if (c->dead) co_return;
    }
  }
}

asio::awaitable<void> heartbeat(std::shared_ptr<WsConn> c, LinkOptions opts) {
  for (;;) {
    c->heartbeat_timer.expires_after(opts.ping_every);
    co_await c->heartbeat_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (c->ended || c->dead) break;
    c->pong_seen = false;
    c->held_since_ping = c->reader_held;
    auto ec = co_await httpserver::ws_ping(c->ws);
    if (c->ended || c->dead) break;
    if (ec) {
      log::warn("runner ping failed", {{"err", ec.message()}});
      c->shut();
      break;
    }
    c->heartbeat_timer.expires_after(opts.ping_timeout);
    co_await c->heartbeat_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (c->ended || c->dead) break;
    // A pong behind frames the reader could not take yet is no sign of a
    // dead peer: the link is busy, not gone. The next round asks again.
    if (!c->pong_seen && (c->reader_held || c->held_since_ping)) continue;
    if (!c->pong_seen) {
      // A runner that stops answering is gone; its frames come again on
      // its next connection.
      log::warn("runner ping failed", {{"err", "no pong"}});
      c->shut();
      break;
    }
  }
  c->heartbeat_done = true;
  c->notify_session();
}

asio::awaitable<void> session(std::shared_ptr<httpserver::HijackedConnection> hc, LinkOptions opts, LinkHooks hooks) {
  auto c = std::make_shared<WsConn>(hc, opts.queue_capacity);
  // The hub takes the link over before its upgrade is answered. A runner
  // dials again only after that answer, so links replace one another in the
  // order they were made; taken over after the answer, a link whose session
  // resumed late would close the newer one its runner had dialled meanwhile.
  hooks.opened(c);
  std::stop_callback on_stop(hc->stop, [c] { c->close_now(); });
  if (auto ec = co_await httpserver::ws_accept(c->ws, hc->request); !ec) {
    c->ws.read_message_max(contract::kMaxFrameBytes);
    c->ws.control_callback([w = std::weak_ptr<WsConn>(c)](websocket::frame_type kind, std::string_view) {
      if (auto s = w.lock(); s && kind == websocket::frame_type::pong) s->pong_seen = true;
    });
    asio::co_spawn(c->ex, heartbeat(c, opts), asio::detached);
    co_await read_loop(c);
  } else {
    c->heartbeat_done = true;
  }

  hooks.ended(c);
  c->ended = true;
  c->heartbeat_timer.cancel();
  c->shut();
  c->frames.close();
  while (!(c->processor_done && c->heartbeat_done)) {
    co_await c->wake_session.async_wait(asio::as_tuple(asio::use_awaitable));
    c->wake_session.expires_at(asio::steady_timer::time_point::max());
  }
  // The processor has posted its last step; the hub joins its thread.
}

}  // namespace

bool Conn::send_wait(std::string text) {
  auto p = std::make_shared<std::promise<bool>>();
  auto fut = p->get_future();
  send(std::move(text), [p](bool ok) { p->set_value(ok); });
  if (fut.wait_for(kWriteTimeout + 1s) != std::future_status::ready) return false;
  return fut.get();
}

void serve(std::unique_ptr<http::Hijacked> taken, LinkOptions opts, LinkHooks hooks) {
  std::shared_ptr<httpserver::HijackedConnection> hc(static_cast<httpserver::HijackedConnection*>(taken.release()));
  auto ex = hc->stream.get_executor();
  asio::co_spawn(ex, session(std::move(hc), opts, std::move(hooks)), asio::detached);
}

}  // namespace morvalix::relay
