#include "common/threads/workers.h"

#include <memory>

#include "common/threads/priority.h"

namespace morvalix::threads {

Workers::Workers(std::string name, std::size_t max_threads, bool catch_up, std::chrono::milliseconds linger)
    : name_(std::move(name)), max_(max_threads == 0 ? 1 : max_threads), catch_up_(catch_up), linger_(linger) {}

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

void Workers::post_after(Duration delay, Job job) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    later_.emplace(Clock::now() + delay, std::move(job));
    grow_locked();
  }
  // A waiting thread may have to wake sooner than it meant to.
  cv_.notify_all();
}

std::function<void()> Workers::every(Duration period, std::function<bool()> tick, std::optional<Duration> first) {
  // Each run queues the next only once it is done; what the loop holds goes
  // with the pool's queue when the pool goes. `mu` guards the two marks.
  struct Loop {
    Workers* pool;
    Duration period;
    std::function<bool()> tick;
    std::mutex mu;
    std::condition_variable idle;
    bool ticking = false;
    bool ended = false;

    static void next(const std::shared_ptr<Loop>& l, Duration after) {
      l->pool->post_after(after, [l] {
        {
          std::lock_guard lock(l->mu);
          if (l->ended) return;
          l->ticking = true;
        }
        const bool again = l->tick();
        std::lock_guard lock(l->mu);
        l->ticking = false;
        l->idle.notify_all();
        if (!again) l->ended = true;
        if (!l->ended) next(l, l->period);
      });
    }
  };
  auto loop = std::make_shared<Loop>();
  loop->pool = this;
  loop->period = period;
  loop->tick = std::move(tick);
  Loop::next(loop, first.value_or(period));
  return [loop] {
    std::unique_lock lock(loop->mu);
    loop->ended = true;
    loop->idle.wait(lock, [&] { return !loop->ticking; });
  };
}

bool Workers::wait_queued(std::optional<Duration> limit) {
  std::unique_lock lock(mu_);
  auto none_left = [&] { return queue_.empty() && running_ == 0; };
  if (!limit) {
    ran_cv_.wait(lock, none_left);
    return true;
  }
  return ran_cv_.wait_for(lock, *limit, none_left);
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
  name_this_thread(name_);
  if (catch_up_) lower_for_catch_up();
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
      ++running_;
      // A job waiting for its time must not wait for this one as well: a
      // long tick would hold back every other loop's. An idle thread takes
      // over the timing, or a new one does.
      grow_locked();
      if (!later_.empty() && !timing_) cv_.notify_one();
      lock.unlock();
      job();
      job = nullptr;  // what it held goes before the lock is taken again
      lock.lock();
      if (--running_ == 0 && queue_.empty()) ran_cv_.notify_all();
      continue;
    }
    ++idle_;
    if (!later_.empty() && !timing_) {
      // One idle thread keeps the time of the next delayed job; the others
      // linger and leave as they would without one.
      timing_ = true;
      // A copy: the pool's end frees the delayed jobs while this waits.
      const auto until = later_.begin()->first;
      cv_.wait_until(lock, until);
      timing_ = false;
      --idle_;
      continue;
    }
    const bool woke = cv_.wait_for(lock, linger_, [&] {
      return closing_ || !queue_.empty() || (!later_.empty() && !timing_);
    });
    --idle_;
    if (!woke) break;
  }
  --alive_;
  gone_cv_.notify_all();
}

}  // namespace morvalix::threads
