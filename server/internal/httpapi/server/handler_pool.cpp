#include "server/internal/httpapi/server/handler_pool.h"

#include <algorithm>

#include "common/threads/priority.h"
#include "common/threads/threads.h"

namespace morvalix::httpserver {

HandlerPool::~HandlerPool() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  watch_cv_.notify_all();
  for (auto& t : threads_) t.join();
  if (watch_.joinable()) watch_.join();
}

void HandlerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back({std::move(job), Clock::now()});
    if (queue_.size() > idle_ + starting_) {
      reap_locked();
      if (alive_locked() < max_) {
        start_locked();
        return;
      }
      watch_locked();
    }
  }
  // Notified after the lock is released, so the woken thread does not wake
  // only to wait for the lock this thread still holds.
  cv_.notify_one();
}

std::size_t HandlerPool::threads() {
  std::lock_guard lock(mu_);
  return alive_locked();
}

void HandlerPool::start_locked() {
  ++starting_;
  threads_.emplace_back([this] { loop(); });
}

void HandlerPool::loop() {
  threads::name_this_thread("http-handler");
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    if (queue_.empty() && idle_ >= keep_idle_) {
      // Enough threads wait for work already.
      finished_.push_back(std::this_thread::get_id());
      return;
    }
    ++idle_;
    bool woke = cv_.wait_for(lock, linger_, [&] { return closing_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) {
      if (closing_ || !woke) {
        finished_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    auto job = std::move(queue_.front().run);
    queue_.pop_front();
    taken_ = Clock::now();
    lock.unlock();
    job();
    job = nullptr;  // what it held goes before the lock is taken again
    lock.lock();
    if (threads::lowered()) {
      // The job stepped down to catch-up priority, which this thread cannot
      // leave again: a request given to it now would wait behind everything.
      // A job left waiting gets the thread this one was.
      finished_.push_back(std::this_thread::get_id());
      if (!closing_ && queue_.size() > idle_ + starting_) start_locked();
      return;
    }
  }
}

void HandlerPool::watch_locked() {
  if (watching_ || closing_) return;
  // A watch that ended has let go of the lock for good: joined at once.
  if (watch_.joinable()) watch_.join();
  watching_ = true;
  watch_ = std::thread([this] { watch(); });
}

void HandlerPool::watch() {
  threads::name_this_thread("http-pool-watch");
  std::unique_lock lock(mu_);
  while (!closing_ && !queue_.empty()) {
    const auto now = Clock::now();
    const auto due = std::max(grown_, queue_.front().queued) + stall_after_;
    if (now < due) {
      watch_cv_.wait_until(lock, due);
      continue;
    }
    // The first job has waited that long. While the queue moves, one more
    // thread per wait keeps slow handlers from holding up the others for
    // long without a burst of short ones growing the pool much. When
    // nothing left the queue for that long, every thread may be waiting for
    // a request behind it: each job that waited gets a thread at once.
    std::size_t more = 1;
    if (taken_ + stall_after_ <= now) {
      more = 0;
      for (const auto& j : queue_) more += j.queued + stall_after_ <= now ? 1 : 0;
    }
    for (std::size_t i = idle_ + starting_; i < more; ++i) start_locked();
    grown_ = now;
  }
  watching_ = false;
}

// Joins threads that left after lingering idle.
void HandlerPool::reap_locked() {
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  finished_.clear();
}

}  // namespace morvalix::httpserver
