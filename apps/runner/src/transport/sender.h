// The handle through which runner tasks send records: into the link's outbox
// (the normal case), or into a bounded in-process queue whose reader collects
// the records itself instead of sending them to the server. Copies are cheap
// and share their target; any task may send.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/transport/outbound.h"

namespace morvalix::runner::transport {

class Outbox;

// A bounded queue of records with one reader. The reader's side ends with
// close(): senders then fail at once, waiting ones included.
class LocalQueue {
 public:
  explicit LocalQueue(std::size_t capacity);
  ~LocalQueue();
  LocalQueue(const LocalQueue&) = delete;
  LocalQueue& operator=(const LocalQueue&) = delete;

  // The next record; none once closed and empty.
  boost::asio::awaitable<std::optional<Outbound>> receive();
  void close();

  struct Impl;
  std::shared_ptr<Impl> impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class Sender {
 public:
  static Sender to_outbox(std::shared_ptr<Outbox> outbox);
  static Sender to_queue(const LocalQueue& queue);

  // Waits while the target is full; false when the record was refused (outbox
  // closed, frame too large, not serialisable) or the queue's reader is gone.
  boost::asio::awaitable<bool> send(Outbound record) const;

  // The outbox when this is the outbox kind, else null.
  const std::shared_ptr<Outbox>& outbox() const { return outbox_; }

 private:
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<LocalQueue::Impl> queue_;
};

}  // namespace morvalix::runner::transport
