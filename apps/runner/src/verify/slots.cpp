/*
 * Counts taken slots against a limit, both in one State that Slots copies and permits share.
 * try_acquire() raises the count and a permit's destructor lowers it; these and configure() notify
 * after releasing the mutex, so a woken task does not run into it. acquire() repeats ticket,
 * attempt and wait until it gets a permit.
 */
#include "apps/runner/src/verify/slots.h"

#include <mutex>

namespace morvalix::runner::verify {

struct Slots::State {
  mutable std::mutex mu;
  std::uint64_t limit = contract::kDefaultVerifierSlots;
  std::uint64_t active = 0;
  transport::Notify changed;
};

Slots::Permit::~Permit() {
  if (!state_) return;  // moved from
  {
    std::lock_guard lock(state_->mu);
    --state_->active;
  }
  state_->changed.notify_all();
}

Slots::Slots(std::uint64_t limit) : state_(std::make_shared<State>()) { state_->limit = limit; }

void Slots::configure(std::uint64_t limit) {
  {
    std::lock_guard lock(state_->mu);
    state_->limit = limit;
  }
  state_->changed.notify_all();
}

std::optional<Slots::Permit> Slots::try_acquire() {
  {
    std::lock_guard lock(state_->mu);
    // Not "==": configure() may have lowered the limit below the number already taken.
    if (state_->active >= state_->limit) return std::nullopt;
    ++state_->active;
  }
  state_->changed.notify_all();
  return Permit(state_);
}

transport::Notify::Ticket Slots::ticket() const { return state_->changed.ticket(); }

boost::asio::awaitable<void> Slots::changed(transport::Notify::Ticket t) const { return state_->changed.wait(t); }

namespace {
// A copy, not this: GCC 12 can lose a member coroutine's this.
boost::asio::awaitable<Slots::Permit> acquire_slot(Slots slots) {
  while (true) {
    // Taken before the attempt, so that a slot freed between the attempt and the wait still ends
    // the wait.
    const auto t = slots.ticket();
    if (auto p = slots.try_acquire()) co_return std::move(*p);
    co_await slots.changed(t);
  }
}
}  // namespace

boost::asio::awaitable<Slots::Permit> Slots::acquire() { return acquire_slot(*this); }

std::uint64_t Slots::limit() const {
  std::lock_guard lock(state_->mu);
  return state_->limit;
}

std::uint64_t Slots::active() const {
  std::lock_guard lock(state_->mu);
  return state_->active;
}

}  // namespace morvalix::runner::verify
