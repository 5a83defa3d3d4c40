#include "apps/runner/src/transport/session/parts.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "apps/runner/src/transport/sleep.h"

namespace morvalix::runner::transport::session {

namespace asio = boost::asio;

namespace {

// One message. Its bound (io_timeout) is kept by the session's write watch,
// not by a timer of its own: one timer for the session instead of one per
// frame.
asio::awaitable<End> send(const std::shared_ptr<Ws>& ws, Writing& w, const std::string& text) {
  w.since = Clock::now();
  const auto ec = co_await ws_write(*ws, asio::buffer(text));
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
      ec = ws_write_now(*ws, asio::buffer(f.text));
    } else {
      ec = co_await ws_write(*ws, asio::buffer(f.text));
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
  w.since = Clock::now();
  const auto ec = co_await ws_ping(*ws);
  w.since = Writing::kNone;
  if (ec) co_return "websocket: " + ec.message();
  co_return std::nullopt;
}

asio::awaitable<std::vector<Outbox::Frame>> next_frames(std::shared_ptr<Outbox> outbox, std::uint64_t cursor) {
  co_return co_await outbox->next_batch(cursor, kBatchFrames, kBatchBytes);
}

}  // namespace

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
        std::optional<std::vector<Outbox::Frame>> got;
        auto next = into(got, next_frames(inst.outbox(), *cursor));
        const std::size_t won =
            co_await first_of(std::move(next), std::move(ping_due), std::move(state_changed), std::move(hello_changed));
        if (won == 0) {
          frames = std::move(*got);
          closed = frames.empty();
        }
      } else {
        co_await first_of(std::move(ping_due), std::move(state_changed), std::move(hello_changed));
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

asio::awaitable<void> sleep_until(Clock::time_point at) {
  asio::steady_timer t(co_await asio::this_coro::executor, at);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace morvalix::runner::transport::session
