/*
 * Runs one connection from connect to close by racing five coroutines over one Shared: reader,
 * writer, idle watch, welcome timer and write watch. The first to finish ends the session and
 * supplies its End. They cooperate through Shared: the reader refreshes last_read for the idle
 * watch, the write watch looks at writing.since, and incoming text goes to the Instance, which
 * settles the delivery mode.
 */
#include "apps/runner/src/transport/session/session.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "apps/runner/src/runlog/runlog.h"
#include "apps/runner/src/transport/session/parts.h"
#include "apps/runner/src/transport/sleep.h"
#include "common/json/json.h"
#include "common/contract/frames.h"

namespace morvalix::runner::transport::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Whole seconds, rounded down: 1500 ms gives "1s" and 300 ms gives "0s".
std::string seconds(std::chrono::milliseconds d) { return std::to_string(d.count() / 1000) + "s"; }

// The Notify is local, so nothing can signal it; the wait ends only by cancellation.
asio::awaitable<void> never() {
  Notify n;
  co_await n.wait(n.ticket());
}

void handle_text(Shared& s, std::string_view text) {
  auto m = contract::read_server_message(text);
  using K = contract::ServerMessage::Kind;
  switch (m.kind) {
    case K::malformed:
      runlog::line("malformed frame: " + m.error.message());
      return;
    case K::bad_control:
      runlog::line("invalid delivery control: " + m.error.message());
      return;
    case K::welcome:
      s.instance->on_welcome(m.welcome, s.state);
      return;
    case K::ack:
      s.instance->on_ack(m.ack, s.state);
      return;
    case K::delivery:
      s.instance->on_delivery(m);
      return;
  }
}

asio::awaitable<End> reader(std::shared_ptr<Shared> s) {
  // Pings and pongs count as traffic for the idle limit too.
  s->ws->control_callback([w = std::weak_ptr<Shared>(s)](websocket::frame_type, beast::string_view) {
    // The callback is stored in the stream that Shared owns, so a strong pointer here would form a
    // cycle and keep both alive.
    if (auto p = w.lock()) p->last_read = Clock::now();
  });
  while (true) {
    beast::flat_buffer buf;
    const auto ec = co_await ws_read(*s->ws, buf);
    s->last_read = Clock::now();
    // The peer closing, with or without a Close frame, is a clean end and carries no error text.
    if (ec == websocket::error::closed || ec == asio::error::eof) co_return std::nullopt;
    if (ec) co_return "websocket: " + ec.message();
    if (!s->ws->got_text()) continue;
    const auto data = buf.cdata();
    // The view points into buf, which lasts only for this pass, so handling must finish before the
    // next read.
    handle_text(*s, std::string_view(static_cast<const char*>(data.data()), data.size()));
  }
}

asio::awaitable<End> idle_watch(std::shared_ptr<Shared> s) {
  while (true) {
    // Recomputed after each sleep. With a 400 ms limit and a frame at 100, it sleeps until 500; if
    // another came at 300, it then sleeps on until 700.
    const auto due = s->last_read + s->settings.idle_limit;
    if (Clock::now() >= due) co_return "websocket received no frames for " + seconds(s->settings.idle_limit);
    co_await sleep_until(due);
  }
}

asio::awaitable<End> welcome_timer(std::shared_ptr<Shared> s) {
  co_await sleep_until(Clock::now() + s->settings.welcome_wait);
  s->instance->on_welcome_timeout(s->state);
  // Returning would win the race in connected_session() and end a healthy session, so the timer
  // parks here once its work is done.
  co_await never();
  co_return std::nullopt;
}

// Bounds every write by io_timeout: when one has been in flight that long the
// socket is closed, which fails the write, and the session ends. It looks at
// most io_timeout after its last look, and then exactly when the write in
// flight reaches its bound, so none outlives it.
asio::awaitable<End> write_watch(std::shared_ptr<Shared> s) {
  const auto limit = s->settings.io_timeout;
  while (true) {
    const auto now = Clock::now();
    const auto since = s->writing.since;
    if (since != Writing::kNone && now - since >= limit) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*s->ws).socket().close(ignored);
      co_return "websocket write timed out after " + seconds(limit);
    }
    // Named, not computed inside co_await (GCC 12 and temporaries there).
    Clock::time_point next = now + limit;
    // With a 300 ms limit, a look at 0 finds nothing and the next is at 300. A write begun at 100
    // is seen then, and the following look falls at 400, its exact bound.
    if (since != Writing::kNone) next = since + limit;
    co_await sleep_until(next);
  }
}

asio::awaitable<End> connected_session(std::shared_ptr<Shared> s) {
  // Slot order must match the argument order of first_of(), whose result indexes this array. The
  // outer optional says a coroutine finished; the End inside may itself be empty.
  std::optional<End> ends[5];
  auto r = into(ends[0], reader(s));
  auto w = into(ends[1], writer(s));
  auto i = into(ends[2], idle_watch(s));
  auto t = into(ends[3], welcome_timer(s));
  auto g = into(ends[4], write_watch(s));
  const std::size_t won = co_await first_of(std::move(r), std::move(w), std::move(i), std::move(t), std::move(g));
  End out = std::move(*ends[won]);
  co_return out;
}

}  // namespace

asio::awaitable<AttemptEnd> attempt(std::shared_ptr<Instance> instance, config::Connection conn,
                                    config::LinkSettings settings) {
  auto c = co_await connect(conn, settings.io_timeout);
  // A failed connect skips session_ended(), so a resume deadline already running is left as it is.
  if (!c.ws) co_return AttemptEnd{false, c.error};
  auto shared = std::make_shared<Shared>();
  shared->ws = c.ws;
  shared->instance = instance;
  shared->settings = settings;
  auto end = co_await connected_session(shared);
  // The runner never sends a Close of its own: the connection is dropped.
  boost::system::error_code ignored;
  beast::get_lowest_layer(*c.ws).socket().close(ignored);
  instance->session_ended();
  co_return AttemptEnd{true, end};
}

}  // namespace morvalix::runner::transport::session
