// The emitter of a run's events (or of events outside any run): it gives
// each event its envelope identity (seq, event id, scope, time) through the
// contract's Emitter and hands the frame to the link's outbox with
// back-pressure, or to a local queue a task reads itself. Copies share the
// scope and the counter; any task may emit concurrently.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/transport/sender.h"
#include "common/contract/envelope.h"

namespace morvalix::runner::runs {

class Emitter {
 public:
  Emitter(contract::RunScope scope, transport::Sender sender, contract::Emitter::Clock clock = timefmt::now,
          contract::Emitter::IdSource ids = contract::new_uuid_v4);

  // Sends the event; waits, without limit, while the outbox is full. False
  // when it was refused (outbox closed) or the local queue's reader is gone;
  // the seq is used up either way.
  boost::asio::awaitable<bool> emit(contract::Event event) const;
  // The envelope step of emit, without sending.
  contract::Envelope envelope(contract::Event event) const { return numbering_.envelope(std::move(event)); }
  // Completes while the link's outbox is overflowed; never for a local queue.
  boost::asio::awaitable<void> backpressure() const;

  // The seq of the last envelope made (the resume record's last_seq).
  std::uint64_t seq() const { return numbering_.last_seq(); }
  const contract::RunScope& scope() const { return numbering_.scope(); }

 private:
  contract::Emitter numbering_;
  transport::Sender sender_;
};

}  // namespace morvalix::runner::runs
