/*
 * Implements a bounded queue of outgoing records whose copies share one state. A send that finds
 * the queue full or the receiver gone closes the peer, yet records already queued can still be
 * taken. The watcher's callback runs after a queued record and after each close.
 */
#include "apps/desktop/src/native_browser/native_browser.h"

namespace morvalix::desktop::native_browser {

struct Peer::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<nativehost::Outgoing> queue;
  bool receiver_gone = false;
  bool woken = false;
  std::atomic<bool> closed{false};
  std::function<void()> notify;
};

Peer::Peer() : s_(std::make_shared<State>()) {}

void Peer::send(nativehost::Outgoing record) const {
  std::function<void()> notify;
  bool queued = false;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->receiver_gone && s_->queue.size() < kQueueSize) {
      s_->queue.push_back(std::move(record));
      s_->cv.notify_all();
      notify = s_->notify;
      queued = true;
    }
  }
  if (!queued) {
    close();
    return;
  }
  // Called with the mutex released, because a callback that takes records would otherwise deadlock
  // on it.
  if (notify) notify();
}

void Peer::close() const {
  s_->closed.exchange(true);
  std::function<void()> notify;
  {
    std::lock_guard lock(s_->mu);
    s_->woken = true;
    s_->cv.notify_all();
    notify = s_->notify;
  }
  if (notify) notify();
}

void Peer::watch(std::function<void()> notify) const {
  std::lock_guard lock(s_->mu);
  s_->notify = std::move(notify);
}

bool Peer::closed() const { return s_->closed.load(); }

std::optional<nativehost::Outgoing> Peer::take() const {
  std::lock_guard lock(s_->mu);
  if (s_->queue.empty()) return std::nullopt;
  auto r = std::move(s_->queue.front());
  s_->queue.pop_front();
  return r;
}

bool Peer::wait_wake(std::chrono::milliseconds d) const {
  std::unique_lock lock(s_->mu);
  if (!s_->cv.wait_for(lock, d, [&] { return s_->woken; })) return false;
  // The wake is used up by one waiter, while closed() stays true for good.
  s_->woken = false;
  return true;
}

void Peer::drop_receiver() const {
  std::lock_guard lock(s_->mu);
  // This alone does not close the peer; the next send does.
  s_->receiver_gone = true;
  s_->queue.clear();
}

}  // namespace morvalix::desktop::native_browser
