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
  for (auto& t : threads_) t.join();
}

void HandlerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_) {
      reap_locked();
      threads_.emplace_back([this] { loop(); });
      return;
    }
  }
  // Notified after the lock is released, so the woken thread does not wake
  // only to wait for the lock this thread still holds.
  cv_.notify_one();
}

std::size_t HandlerPool::threads() {
  std::lock_guard lock(mu_);
  return threads_.size() - finished_.size();
}

void HandlerPool::loop() {
  threads::name_this_thread("http-handler");
  std::unique_lock lock(mu_);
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
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    lock.lock();
    if (threads::lowered()) {
      // The job stepped down to catch-up priority, which this thread cannot
      // leave again: a request given to it now would wait behind everything.
      finished_.push_back(std::this_thread::get_id());
      return;
    }
  }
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
