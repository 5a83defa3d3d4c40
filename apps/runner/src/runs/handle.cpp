/*
 * Builds the two ends of a running task: spawn() hands the task a Control and the caller a
 * RunHandle, both pointing at the same shared states. A sender changes the state first and
 * notifies after; a waiter takes a ticket, looks at the state and only then waits, so a change
 * between the look and the wait is not missed.
 */
#include "apps/runner/src/runs/handle.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/transport/sleep.h"
#include "apps/runner/src/transport/strand.h"

namespace morvalix::runner::runs {

namespace asio = boost::asio;

asio::awaitable<void> Control::cancelled() const {
  // Returning here would read as a cancel, so without a signal this waits on a local Notify nobody
  // else can reach.
  if (!cancel) {
    transport::Notify never;
    co_await never.wait(never.ticket());
    co_return;
  }
  while (true) {
    const auto t = cancel->notify.ticket();
    if (cancel->fired.load()) co_return;
    co_await cancel->notify.wait(t);
  }
}

asio::awaitable<contract::PermissionRespond> Control::next_permission() const {
  while (true) {
    const auto t = permissions->notify.ticket();
    {
      // The lock ends with this block, before the wait, so offer() can take the mutex while the
      // task is suspended.
      std::lock_guard lock(permissions->mu);
      if (!permissions->items.empty()) {
        auto a = std::move(permissions->items.front());
        permissions->items.pop_front();
        co_return a;
      }
    }
    co_await permissions->notify.wait(t);
  }
}

RunHandle RunHandle::spawn(const asio::any_io_executor& ex, const Maker& make) {
  RunHandle h;
  h.cancel_ = std::make_shared<CancelState>();
  auto queue = std::make_shared<PermissionQueue>();
  h.permissions_ = queue;
  h.task_ = std::make_shared<TaskState>();
  auto work = make(Control{h.cancel_, std::move(queue)});
  // Each task on a strand of its own: runs go on in parallel on the whole
  // runtime, but a task's own branches (awaitable operators, their
  // cancellation) must never run at the same time, or a cancel can be lost
  // and a group never completes.
  asio::co_spawn(transport::own_strand(ex), std::move(work), [task = h.task_](std::exception_ptr) {
    // This handler also runs when the task threw, so a failed task counts as ended too.
    task->ended.store(true);
    task->done.notify_all();
  });
  return h;
}

void RunHandle::cancel() const {
  cancel_->fired.store(true);
  cancel_->notify.notify_all();
}

RunHandle::Offer RunHandle::offer(contract::PermissionRespond answer) const {
  // The strong reference keeps the queue alive for this call even if the task drops its own
  // meanwhile.
  auto q = permissions_.lock();
  if (!q) return Offer::closed;
  {
    std::lock_guard lock(q->mu);
    // With 16 answers waiting, the 17th is refused rather than an older one dropped.
    if (q->items.size() >= kPermissionQueue) return Offer::full;
    q->items.push_back(std::move(answer));
  }
  q->notify.notify_all();
  return Offer::queued;
}

namespace {
asio::awaitable<void> task_done(std::shared_ptr<TaskState> task) {
  while (true) {
    const auto t = task->done.ticket();
    if (task->ended.load()) co_return;
    co_await task->done.wait(t);
  }
}
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}
}  // namespace

asio::awaitable<bool> RunHandle::wait_until(std::chrono::steady_clock::time_point deadline) const {
  // A task that has already ended gives true even when the deadline is past.
  if (ended()) co_return true;
  auto done = task_done(task_);
  auto sleep = sleep_until(deadline);
  co_return co_await transport::first(std::move(done), std::move(sleep));
}

}  // namespace morvalix::runner::runs
