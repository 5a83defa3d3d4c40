// The runner-wide limit on verification commands running at once: a limit
// (1..4; 2 until a command says otherwise) and the number of slots taken.
// One mutex guards both; every change is announced to the tasks that wait
// for a slot, and whichever looks first after a change takes it (no queue).
// Any thread. Copies share one state: the run table holds the runner's one
// Slots and hands copies to its verification tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/transport/notify.h"
#include "common/contract/verify.h"

namespace morvalix::runner::verify {

class Slots {
  struct State;

 public:
  // One taken slot; giving it up (destruction) frees the slot and wakes the waiters.
  class Permit {
   public:
    Permit(Permit&& o) noexcept : state_(std::move(o.state_)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit();

   private:
    friend class Slots;
    explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  explicit Slots(std::uint64_t limit = contract::kDefaultVerifierSlots);

  // Replaces the limit. Lowering it stops nothing that runs; new commands
  // wait until fewer than the new limit run.
  void configure(std::uint64_t limit);
  // A slot when one is free now.
  std::optional<Permit> try_acquire();
  // Take a ticket before try_acquire; changed(t) completes at the first
  // change after it (cancellable).
  transport::Notify::Ticket ticket() const;
  boost::asio::awaitable<void> changed(transport::Notify::Ticket t) const;
  // Waits for a free slot.
  boost::asio::awaitable<Permit> acquire();

  std::uint64_t limit() const;
  std::uint64_t active() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morvalix::runner::verify
