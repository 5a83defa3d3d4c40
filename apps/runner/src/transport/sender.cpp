/*
 * Passes records from sending coroutines to a reader through a bounded queue, or hands them
 * straight to an outbox. Sender and LocalQueue share one Impl under its mutex: adding a record
 * notifies ready, removing one notifies room. Closing notifies both, and each waiting loop checks
 * the state again after it wakes.
 */
#include "apps/runner/src/transport/sender.h"

#include <deque>
#include <mutex>

#include "apps/runner/src/transport/notify.h"
#include "apps/runner/src/transport/outbox.h"

namespace morvalix::runner::transport {

struct LocalQueue::Impl {
  std::mutex mu;
  std::deque<Outbound> items;
  std::size_t capacity;
  bool closed = false;
  Notify room;
  Notify ready;
};

LocalQueue::LocalQueue(std::size_t capacity) : impl_(std::make_shared<Impl>()) { impl_->capacity = capacity; }
LocalQueue::~LocalQueue() { close(); }

boost::asio::awaitable<std::optional<Outbound>> LocalQueue::receive() {
  while (true) {
    // Taken before the state is checked, so that a record added or a close made between the unlock
    // and the wait still ends the wait.
    const auto t = impl_->ready.ticket();
    {
      std::lock_guard lock(impl_->mu);
      if (!impl_->items.empty()) {
        Outbound r = std::move(impl_->items.front());
        impl_->items.pop_front();
        impl_->room.notify_all();
        co_return r;
      }
      if (impl_->closed) co_return std::nullopt;
    }
    co_await impl_->ready.wait(t);
  }
}

void LocalQueue::close() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
  }
  impl_->room.notify_all();
  impl_->ready.notify_all();
}

Sender Sender::to_outbox(std::shared_ptr<Outbox> outbox) {
  Sender s;
  s.outbox_ = std::move(outbox);
  return s;
}

Sender Sender::to_queue(const LocalQueue& queue) {
  Sender s;
  s.queue_ = queue.impl();
  return s;
}

boost::asio::awaitable<bool> Sender::send(Outbound record) const {
  if (outbox_) co_return co_await outbox_->send(std::move(record));
  if (!queue_) co_return false;
  // This owning copy keeps the mutex and both notifiers alive if the LocalQueue is destroyed
  // during the wait. Its destructor closes the queue, so the loop then returns false.
  auto q = queue_;
  while (true) {
    const auto t = q->room.ticket();
    {
      std::lock_guard lock(q->mu);
      if (q->closed) co_return false;
      if (q->items.size() < q->capacity) {
        q->items.push_back(std::move(record));
        q->ready.notify_all();
        co_return true;
      }
    }
    co_await q->room.wait(t);
  }
}

}  // namespace morvalix::runner::transport
