// A notification that coroutines wait on without losing a wake-up: a waiter
// takes a ticket before it looks at the state it cares about, and its wait
// completes at once when a notify_all came after the ticket. Any thread may
// notify; waits are cancellable (a cancelled wait completes without error).
// A waiting coroutine is kept here with the executor it resumes on; when that
// executor's context shuts down, its waits are taken out and dropped with the
// context's other work, so a later notify (from a thread that outlives the
// context, or a Notify that does) never reaches a context that is gone.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace morvalix::runner::transport {

class Notify {
 public:
  using Ticket = std::uint64_t;

  Notify();

  Ticket ticket() const;
  // Wakes every current waiter; later waits with an older ticket complete at once.
  void notify_all();
  boost::asio::awaitable<void> wait(Ticket t) const;

  // Internal: the waiters, shared with the contexts that hold one.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvalix::runner::transport
