/*
 * Holds the shared state behind the one-shot cancel channel and the race between a delivery and
 * its stop condition. The sender sets one of two flags under the mutex and then notifies;
 * cancelled() waits for back-pressure, then reads the flags until one is set.
 */
#include "apps/runner/src/process/delivery.h"

#include <mutex>

#include "apps/runner/src/process/process.h"
#include "apps/runner/src/transport/notify.h"
#include "apps/runner/src/transport/sleep.h"

namespace morvalix::runner::process {

struct CancelState {
  std::mutex mu;
  bool fired = false;
  bool dropped = false;
  transport::Notify changed;
};

CancelChannel cancel_channel() {
  auto s = std::make_shared<CancelState>();
  return CancelChannel{CancelSender(s), CancelReceiver(s)};
}

void CancelSender::fire() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->fired = true;
  }
  state_->changed.notify_all();
}

CancelSender::~CancelSender() {
  // A moved-from sender has no state, so moving one does not count as dropping it.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    // A fire stays a fire when the sender is destroyed afterwards.
    if (!state_->fired) state_->dropped = true;
  }
  state_->changed.notify_all();
}

boost::asio::awaitable<bool> deliver(boost::asio::awaitable<void> work, boost::asio::awaitable<void> stop) {
  co_return co_await transport::first(std::move(work), std::move(stop));
}

namespace {
// Nothing ever notifies this wait: it ends only when the caller cancels it.
boost::asio::awaitable<void> never() {
  transport::Notify n;
  co_await n.wait(n.ticket());
}
}  // namespace

boost::asio::awaitable<void> cancelled(CancelReceiver& rx, const runs::Emitter& emitter) {
  co_await emitter.backpressure();
  while (true) {
    auto state = rx.state_;
    if (!state) break;
    // The ticket comes before the flags are read, so a change between that read and the wait is
    // not missed.
    const auto t = state->changed.ticket();
    bool fired = false;
    bool dropped = false;
    {
      std::lock_guard lock(state->mu);
      fired = state->fired;
      dropped = state->dropped;
    }
    if (fired || dropped) {
      rx.state_.reset();  // used up
      if (fired) co_return;
      break;
    }
    co_await state->changed.wait(t);
  }
  co_await never();
}

}  // namespace morvalix::runner::process
