/*
 * Wraps the contract's outbox with coroutine waits. Producers insert text and, while it is full,
 * sleep on room_ until an ack or a close; the writer reads batches after its cursor and sleeps on
 * frame_ready_ until an insert or a close. Each waiting loop takes its ticket, then checks the
 * state, then waits, and that order must stay. State changes are made under mu_ and the
 * notifications follow after it is released.
 */
#include "apps/runner/src/transport/outbox.h"

#include "apps/runner/src/runlog/runlog.h"

namespace morvalix::runner::transport {

Outbox::Outbox(std::size_t max_frames, std::size_t max_bytes) : inner_(max_frames, max_bytes) {}

Outbox::Inserted Outbox::insert(std::string_view text) {
  bool ready = false;
  bool overflow = false;
  Inserted out;
  {
    std::lock_guard lock(mu_);
    // Refused without a log line and without using up a number.
    if (text.empty() || text.back() != '}') return out;
    // Read before the attempt, because a failed insert can itself set the overflow. Only the
    // change from clear to overflowed is reported; further full results stay quiet until an ack
    // clears it.
    const bool was_overflowed = inner_.overflowed();
    auto r = inner_.insert(text);
    if (r) {
      out = {Outcome::inserted, *r};
      ready = true;
    } else if (r.error().is(contract::ErrOutboxFull)) {
      out.outcome = Outcome::full;
      if (!was_overflowed) {
        overflow = true;
        // Counted under the lock before the notification, so an overflowed() call that starts
        // later still finds it.
        ++latch_pending_;
      }
    } else if (r.error().is(contract::ErrTseqExhausted) || r.error().is(contract::ErrFrameTooLarge)) {
      // Both sentinels' texts are the lines to log. A frame over the link's
      // limit is refused alone: it is no sign that the server stopped reading.
      runlog::line(r.error().message().substr(std::string_view("runner: ").size()));
    }
  }
  if (overflow) {
    runlog::line("outbox overflow; cancelling active work");
    latch_.notify_all();
    broadcast_.notify_all();
  }
  if (ready) frame_ready_.notify_all();
  return out;
}

boost::asio::awaitable<bool> Outbox::send(Outbound record) {
  auto text = encode(record);
  if (!text) {
    runlog::line("outbound serialization failed: " + text.error().message());
    co_return false;
  }
  co_return co_await send_text(std::move(*text));
}

boost::asio::awaitable<bool> Outbox::send_text(std::string text) {
  while (true) {
    // An ack between a full result and the wait makes this ticket old, so the wait completes at
    // once and the insert is tried again. A ticket taken after the insert could miss that ack.
    const auto t = room_.ticket();
    const auto r = insert(text);
    if (r.outcome == Outcome::inserted) co_return true;
    if (r.outcome == Outcome::refused) co_return false;
    co_await room_.wait(t);
  }
}

bool Outbox::ack(std::uint64_t upto) {
  {
    // Under the same lock as insert, so an insert's "was it overflowed
    // already" check and its own attempt see one state.
    std::lock_guard lock(mu_);
    // An ack that removes no frame still goes on to wake producers; each tries again and waits
    // again if there is no room.
    if (!inner_.ack(upto)) return false;
  }
  room_.notify_all();
  return true;
}

void Outbox::close() {
  {
    std::lock_guard lock(mu_);
    inner_.close();
    closed_ = true;
  }
  frame_ready_.notify_all();
  room_.notify_all();
}

bool Outbox::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

boost::asio::awaitable<void> Outbox::overflowed() {
  while (true) {
    const auto t = latch_.ticket();
    {
      std::lock_guard lock(mu_);
      // Each return uses up one count, so with several waiters one overflow releases one of them
      // and the others go back to waiting.
      if (latch_pending_ > 0) {
        --latch_pending_;
        co_return;
      }
    }
    co_await latch_.wait(t);
  }
}

boost::asio::awaitable<void> Outbox::wait_overflowed() {
  while (true) {
    const auto t = broadcast_.ticket();
    // Tests the state itself and uses nothing up, so one overflow releases every waiter that sees
    // it.
    if (inner_.overflowed()) co_return;
    co_await broadcast_.wait(t);
  }
}

std::vector<Outbox::Frame> Outbox::ready(std::uint64_t cursor, std::size_t max_frames, std::size_t max_bytes) {
  std::vector<Frame> out;
  std::lock_guard lock(mu_);
  while (!cache_.empty() && cache_.front().tseq <= cursor) cache_.pop_front();
  // The cache continues the writer's cursor; anything else (a new session
  // starting further back) fetches again from the kept frames.
  if (cache_.empty() || cache_.front().tseq != cursor + 1) {
    // insert does not fill the cache, so an empty one is refilled here. With 6 at the front and a
    // cursor of 3, it is replaced by the kept frames from 4 on.
    auto frames = inner_.frames_after(cursor);
    cache_.assign(std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
  }
  std::size_t bytes = 0;
  while (!cache_.empty() && out.size() < max_frames) {
    auto& f = cache_.front();
    // The first frame is exempt from the byte limit; otherwise one larger than max_bytes would
    // block the writer for good.
    if (!out.empty() && bytes + f.text.size() > max_bytes) break;
    bytes += f.text.size();
    out.push_back(Frame{std::move(f.text), f.tseq});
    cache_.pop_front();
  }
  return out;
}

boost::asio::awaitable<std::vector<Outbox::Frame>> Outbox::next_batch(std::uint64_t cursor, std::size_t max_frames,
                                                                      std::size_t max_bytes) {
  while (true) {
    const auto t = frame_ready_.ticket();
    auto frames = ready(cursor, max_frames, max_bytes);
    if (!frames.empty() || closed()) co_return frames;
    co_await frame_ready_.wait(t);
  }
}

boost::asio::awaitable<std::optional<Outbox::Frame>> Outbox::next(std::uint64_t cursor) {
  // A byte limit of 0 still yields one frame, because the first is exempt.
  auto frames = co_await next_batch(cursor, 1, 0);
  if (frames.empty()) co_return std::nullopt;
  co_return std::move(frames.front());
}

}  // namespace morvalix::runner::transport
