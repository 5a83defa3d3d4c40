// The runner's outbox: every frame for the server except the hello. Frames
// get consecutive transport sequence numbers ("tseq", written into their
// JSON) and stay until the server acknowledges them, so a dropped link loses
// nothing. The numbering, limits and acknowledgement rules are the wire
// contract's (contract::Outbox); this class adds the waits around them:
//   frame ready (the session writer), room (producers waiting while full),
//   the overflow latch (the link loop, once per overflow) and the overflow
//   broadcast (run emitters' back-pressure).
// One mutex guards the state and is never held across a wait; waits register
// before they check, so no wake-up is lost. Shared by every task of the runner.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/transport/notify.h"
#include "apps/runner/src/transport/outbound.h"
#include "common/contract/delivery.h"

namespace morvalix::runner::transport {

class Outbox {
 public:
  enum class Outcome { inserted, full, refused };
  struct Inserted {
    Outcome outcome = Outcome::refused;
    std::uint64_t tseq = 0;  // when inserted
  };
  struct Frame {
    std::string text;
    std::uint64_t tseq = 0;
  };

  Outbox(std::size_t max_frames = contract::kOutboxMaxFrames, std::size_t max_bytes = contract::kOutboxMaxBytes);

  // Numbers and keeps one serialised frame (a JSON object without tseq).
  Inserted insert(std::string_view text);
  // Serialises the record and inserts it, waiting while the outbox is full;
  // false when it is refused or cannot be serialised.
  boost::asio::awaitable<bool> send(Outbound record);
  // The same for text serialised once by the caller (retries offer it again).
  boost::asio::awaitable<bool> send_text(std::string text);

  // Drops the frames up to upto, clears the overflow and wakes producers;
  // false (nothing changes) when upto is beyond the last number handed out.
  bool ack(std::uint64_t upto);
  // Refuses every later frame and wakes the writer and every producer.
  void close();

  // Completes once per overflow (a firing with no waiter is kept).
  boost::asio::awaitable<void> overflowed();
  // Completes while the outbox is overflowed (emitters' back-pressure).
  boost::asio::awaitable<void> wait_overflowed();
  // The first kept frame after cursor (it stays kept), waiting for one; none
  // once the outbox is closed and nothing is left after cursor. One writer.
  boost::asio::awaitable<std::optional<Frame>> next(std::uint64_t cursor);
  // The kept frames after cursor in order, at most max_frames of them and no
  // more bytes than max_bytes unless the first alone is larger: what is
  // ready now, without waiting (empty when nothing is).
  std::vector<Frame> ready(std::uint64_t cursor, std::size_t max_frames, std::size_t max_bytes);
  // The same, waiting for at least one; empty once the outbox is closed and
  // nothing is left after cursor.
  boost::asio::awaitable<std::vector<Frame>> next_batch(std::uint64_t cursor, std::size_t max_frames,
                                                        std::size_t max_bytes);

  std::uint64_t last() const { return inner_.last_tseq(); }
  std::uint64_t acked() const { return inner_.acked(); }
  std::size_t size() const { return inner_.size(); }
  bool is_overflowed() const { return inner_.overflowed(); }
  bool closed() const;

  // For producers that wait for room themselves: take before insert().
  Notify::Ticket room_ticket() const { return room_.ticket(); }
  boost::asio::awaitable<void> wait_room(Notify::Ticket t) const { return room_.wait(t); }

 private:

  mutable std::mutex mu_;  // orders insert's check-and-signal; cache_ and latch_pending_
  contract::Outbox inner_;
  bool closed_ = false;
  std::uint64_t latch_pending_ = 0;
  // Frames fetched for the writer and not yet handed out (copies).
  std::deque<contract::Outbox::Frame> cache_;

  Notify frame_ready_;
  Notify room_;
  Notify latch_;
  Notify broadcast_;
};

}  // namespace morvalix::runner::transport
