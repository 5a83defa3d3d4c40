#include "apps/runner/src/transport/session/session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "apps/runner/src/runlog/runlog.h"
#include "apps/runner/src/transport/session/connect.h"
#include "common/json/json.h"
#include "common/contract/frames.h"

namespace morvalix::runner::transport::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// A session's end: an error text to log, or none for a clean end.
using End = std::optional<std::string>;

namespace {

std::string seconds(std::chrono::milliseconds d) { return std::to_string(d.count() / 1000) + "s"; }

asio::awaitable<void> sleep_until(Clock::time_point at) {
  asio::steady_timer t(co_await asio::this_coro::executor, at);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> never() {
  Notify n;
  co_await n.wait(n.ticket());
}

// What the writer has in flight, for the write watch. Written and read on
// the session's strand only.
struct Writing {
  static constexpr Clock::time_point kNone = Clock::time_point::max();
  Clock::time_point since = kNone;
};

// One message. Its bound (io_timeout) is kept by the session's write watch,
// not by a timer of its own: one timer for the session instead of one per
// frame.
asio::awaitable<End> send(const std::shared_ptr<Ws>& ws, Writing& w, const std::string& text) {
  boost::system::error_code ec;
  w.since = Clock::now();
  co_await ws->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  w.since = Writing::kNone;
  if (ec) co_return "websocket: " + ec.message();
  co_return std::nullopt;
}

// The frames the writer takes from the outbox at once: enough that a burst
// of events leaves in one system call, few enough that one write stays far
// inside io_timeout.
constexpr std::size_t kBatchFrames = 64;
constexpr std::size_t kBatchBytes = 64 * 1024;

// Several outbox frames, each its own Text message, written together: the
// messages are framed one by one and leave in one write. The write watch
// bounds the whole batch.
asio::awaitable<End> send_batch(const std::shared_ptr<Ws>& ws, Writing& w, const std::vector<Outbox::Frame>& frames) {
  if (frames.size() == 1) co_return co_await send(ws, w, frames.front().text);
  boost::system::error_code ec;
  w.since = Clock::now();
  auto& tcp_layer = ws->next_layer();
  // With no pong under way the messages are framed synchronously into the
  // held bytes; otherwise each waits its turn behind it as usual.
  const bool quiet = tcp_layer.quiet();
  tcp_layer.hold();
  for (const auto& f : frames) {
    if (quiet) {
      ws->write(asio::buffer(f.text), ec);
    } else {
      co_await ws->async_write(asio::buffer(f.text), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) break;
  }
  const auto flushed = co_await tcp_layer.flush();
  if (!ec) ec = flushed;
  w.since = Writing::kNone;
  if (ec) co_return "websocket: " + ec.message();
  co_return std::nullopt;
}

asio::awaitable<End> ping(const std::shared_ptr<Ws>& ws, Writing& w) {
  boost::system::error_code ec;
  w.since = Clock::now();
  co_await ws->async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
  w.since = Writing::kNone;
  if (ec) co_return "websocket: " + ec.message();
  co_return std::nullopt;
}

struct Shared {
  std::shared_ptr<Ws> ws;
  std::shared_ptr<Instance> instance;
  config::LinkSettings settings;
  SessionState state;
  Clock::time_point last_read = Clock::now();
  Writing writing;
};

asio::awaitable<std::vector<Outbox::Frame>> next_frames(std::shared_ptr<Outbox> outbox, std::uint64_t cursor) {
  co_return co_await outbox->next_batch(cursor, kBatchFrames, kBatchBytes);
}

asio::awaitable<End> writer(std::shared_ptr<Shared> s) {
  auto& inst = *s->instance;
  std::string hello = inst.hello();
  std::uint64_t hello_seen = inst.hello_version();
  auto sent = co_await send(s->ws, s->writing, hello);
  if (sent) co_return sent;
  auto ping_at = Clock::now() + s->settings.ping_every;
  std::optional<std::uint64_t> cursor;
  SessionState::Mode mode = SessionState::Mode::undecided;
  while (true) {
    const auto t_state = s->state.changed.ticket();
    const auto t_hello = inst.hello_changed().ticket();
    if (inst.hello_version() != hello_seen) {
      hello_seen = inst.hello_version();
      hello = inst.hello();
      auto r = co_await send(s->ws, s->writing, hello);
      if (r) co_return r;
      continue;
    }
    if (!cursor && s->state.mode != SessionState::Mode::undecided) {
      mode = s->state.mode;
      cursor = s->state.start;
    }
    if (Clock::now() >= ping_at) {
      auto r = co_await ping(s->ws, s->writing);
      if (r) co_return r;
      ping_at = Clock::now() + s->settings.ping_every;
      continue;
    }
    std::vector<Outbox::Frame> frames;
    bool closed = false;
    if (cursor && inst.outbox()->last() > *cursor && inst.outbox()->acked() <= *cursor) {
      // Frames are waiting: take them without arming the other waits.
      frames = inst.outbox()->ready(*cursor, kBatchFrames, kBatchBytes);
      closed = frames.empty() && inst.outbox()->closed();
    } else {
      auto ping_due = sleep_until(ping_at);
      auto state_changed = s->state.changed.wait(t_state);
      auto hello_changed = inst.hello_changed().wait(t_hello);
      if (cursor) {
        auto next = next_frames(inst.outbox(), *cursor);
        auto r = co_await (std::move(next) || std::move(ping_due) || std::move(state_changed) || std::move(hello_changed));
        if (r.index() == 0) {
          frames = std::get<0>(std::move(r));
          closed = frames.empty();
        }
      } else {
        co_await (std::move(ping_due) || std::move(state_changed) || std::move(hello_changed));
      }
    }
    if (closed) co_return std::nullopt;
    if (frames.empty()) continue;
    auto r = co_await send_batch(s->ws, s->writing, frames);
    if (r) co_return r;
    cursor = frames.back().tseq;
    // Without acknowledgements from the server, a written frame counts as delivered.
    if (mode == SessionState::Mode::legacy) inst.outbox()->ack(frames.back().tseq);
  }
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
    if (auto p = w.lock()) p->last_read = Clock::now();
  });
  while (true) {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    co_await s->ws->async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    s->last_read = Clock::now();
    if (ec == websocket::error::closed || ec == asio::error::eof) co_return std::nullopt;
    if (ec) co_return "websocket: " + ec.message();
    if (!s->ws->got_text()) continue;
    const auto data = buf.cdata();
    handle_text(*s, std::string_view(static_cast<const char*>(data.data()), data.size()));
  }
}

asio::awaitable<End> idle_watch(std::shared_ptr<Shared> s) {
  while (true) {
    const auto due = s->last_read + s->settings.idle_limit;
    if (Clock::now() >= due) co_return "websocket received no frames for " + seconds(s->settings.idle_limit);
    co_await sleep_until(due);
  }
}

asio::awaitable<End> welcome_timer(std::shared_ptr<Shared> s) {
  co_await sleep_until(Clock::now() + s->settings.welcome_wait);
  s->instance->on_welcome_timeout(s->state);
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
    if (since != Writing::kNone) next = since + limit;
    co_await sleep_until(next);
  }
}

asio::awaitable<End> connected_session(std::shared_ptr<Shared> s) {
  auto r = reader(s);
  auto w = writer(s);
  auto i = idle_watch(s);
  auto t = welcome_timer(s);
  auto g = write_watch(s);
  auto end = co_await (std::move(r) || std::move(w) || std::move(i) || std::move(t) || std::move(g));
  End out = std::visit([](auto& e) -> End { return e; }, end);
  co_return out;
}

}  // namespace

asio::awaitable<AttemptEnd> attempt(std::shared_ptr<Instance> instance, config::Connection conn,
                                    config::LinkSettings settings) {
  auto c = co_await connect(conn, settings.io_timeout);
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
