// A notification that coroutines wait on without losing a wake-up: a waiter
// takes a ticket before it looks at the state it cares about, and its wait
// completes at once when a notify_all came after the ticket. Any thread may
// notify; waits are cancellable (a cancelled wait completes without error).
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

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvalix::runner::transport
