#include "server/internal/replay/workers.h"

#include <pthread.h>

#include "common/threads/priority.h"

namespace morvalix::replay {

Workers::Workers(std::size_t max_threads, bool catch_up, std::chrono::milliseconds linger)
    : max_(max_threads == 0 ? 1 : max_threads), catch_up_(catch_up), linger_(linger) {}

Workers::~Workers() {
  std::unique_lock lock(mu_);
  closing_ = true;
  // Jobs not yet begun go without running; they may post again meanwhile.
  auto queued = std::move(queue_);
  auto later = std::move(later_);
  cv_.notify_all();
  lock.unlock();
  queued.clear();
  later.clear();
  lock.lock();
  gone_cv_.wait(lock, [&] { return alive_ == 0; });
}

void Workers::post(Job job) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    queue_.push_back(std::move(job));
    grow_locked();
  }
  cv_.notify_one();
}

void Workers::post_after(std::chrono::milliseconds delay, Job job) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    later_.emplace(Clock::now() + delay, std::move(job));
    grow_locked();
  }
  // A waiting thread may have to wake sooner than it meant to.
  cv_.notify_all();
}

std::size_t Workers::threads() const {
  std::lock_guard lock(mu_);
  return alive_;
}

void Workers::grow_locked() {
  const std::size_t waiting = queue_.size() + (later_.empty() ? 0 : 1);
  if (waiting <= idle_ || alive_ >= max_) return;
  ++alive_;
  // Detached: a job may drop the last hold on what owns the pool, and a
  // thread cannot join itself. The destructor waits for the count instead.
  std::thread([this] { loop(); }).detach();
}

void Workers::loop() {
  // Named, so that a look at the process tells them from the others.
  ::pthread_setname_np(::pthread_self(), catch_up_ ? "replay-catch-up" : "replay");
  if (catch_up_) threads::lower_for_catch_up();
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = Clock::now();
    while (!later_.empty() && later_.begin()->first <= now) {
      queue_.push_back(std::move(later_.begin()->second));
      later_.erase(later_.begin());
    }
    if (closing_) break;
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what it held goes before the lock is taken again
      lock.lock();
      continue;
    }
    ++idle_;
    if (!later_.empty()) {
      cv_.wait_until(lock, later_.begin()->first);
      --idle_;
      continue;
    }
    const bool woke = cv_.wait_for(lock, linger_, [&] { return closing_ || !queue_.empty() || !later_.empty(); });
    --idle_;
    if (!woke) break;
  }
  --alive_;
  gone_cv_.notify_all();
}

}  // namespace morvalix::replay
