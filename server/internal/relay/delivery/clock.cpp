/*
 * Runs one-shot callbacks after a delay, either on a real timer thread or when a test moves time
 * by hand. Both clocks queue a Slot and give the caller a SlotTimer over the same one. Stop and
 * claim race for it under the slot's mutex, and whichever finds it armed first decides whether the
 * callback runs. Stopping leaves the queue entry in place, for the clock to discard later.
 */
#include "server/internal/relay/delivery/clock.h"

#include "common/threads/threads.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

namespace morvalix::relay::delivery {

namespace {

// One armed timer; `state` moves from armed to fired or stopped exactly once.
struct Slot {
  enum class State { armed, fired, stopped };
  std::mutex mu;
  State state = State::armed;
  std::function<void()> cb;
};

class SlotTimer final : public Timer {
 public:
  explicit SlotTimer(std::shared_ptr<Slot> s) : slot_(std::move(s)) {}
  // False also covers a callback that is still running: Stop does not wait for it to finish.
  bool Stop() override {
    std::lock_guard lock(slot_->mu);
    if (slot_->state != Slot::State::armed) return false;
    slot_->state = Slot::State::stopped;
    // Frees what the callback captured now, since the clock may hold the slot until its deadline.
    slot_->cb = nullptr;
    return true;
  }

 private:
  std::shared_ptr<Slot> slot_;
};

// Takes the callback of a slot that is still armed, marking it fired.
std::function<void()> claim(Slot& s) {
  std::lock_guard lock(s.mu);
  if (s.state != Slot::State::armed) return nullptr;
  s.state = Slot::State::fired;
  return std::move(s.cb);
}

class Wall final : public Clock {
 public:
  Wall() : thread_([this] { loop(); }) {}

  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> cb) override {
    auto slot = std::make_shared<Slot>();
    slot->cb = std::move(cb);
    {
      std::lock_guard lock(mu_);
      due_.emplace(Now() + d, slot);
    }
    // The new timer may be due before the one the thread is sleeping towards, so it has to look
    // again.
    cv_.notify_one();
    return std::make_shared<SlotTimer>(slot);
  }

 private:
  void loop() {
    threads::name_this_thread("relay-clock");
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (first->first > Now()) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto slot = first->second;
      due_.erase(first);
      // The callback may arm another timer, and AfterFunc takes this mutex.
      lock.unlock();
      if (auto cb = claim(*slot)) cb();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::shared_ptr<Slot>> due_;
  // Declared last so the mutex, condition variable and queue exist before the thread starts using
  // them.
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Clock> WallClock() {
  // Never destroyed: timers may be armed from threads that outlive static
  // destruction, and the thread only sleeps between timers.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<Wall>());
  return *clock;
}

struct ManualClock::Entry {
  TimePoint at;
  std::uint64_t id;
  std::shared_ptr<Slot> slot;
};

TimePoint ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

std::shared_ptr<Timer> ManualClock::AfterFunc(Duration d, std::function<void()> cb) {
  auto slot = std::make_shared<Slot>();
  slot->cb = std::move(cb);
  std::lock_guard lock(mu_);
  // Even a zero delay waits for Advance to fire it; the id keeps timers with equal deadlines in
  // arming order.
  entries_.push_back(std::make_shared<Entry>(Entry{now_ + d, next_id_++, slot}));
  return std::make_shared<SlotTimer>(slot);
}

// With the clock at 0 s and a timer at 5 s whose callback arms one for 3 s more, Advance(10s)
// fires at 5 s and 8 s and ends at 10 s.
void ManualClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(mu_);
    target = now_ + d;
  }
  // Fire one due timer at a time so a callback that arms a new timer within
  // the advanced span sees it fire too, in order.
  for (;;) {
    std::shared_ptr<Entry> next;
    {
      std::lock_guard lock(mu_);
      auto it = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a->at != b->at ? a->at < b->at : a->id < b->id;
      });
      if (it == entries_.end() || (*it)->at > target) {
        now_ = target;
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                      [](const auto& e) {
                                        std::lock_guard l(e->slot->mu);
                                        return e->slot->state != Slot::State::armed;
                                      }),
                       entries_.end());
        return;
      }
      next = *it;
      entries_.erase(it);
      // Now() reads the timer's deadline during its callback; max keeps a deadline already past
      // from turning the clock back.
      now_ = std::max(now_, next->at);
    }
    if (auto cb = claim(*next->slot)) cb();
  }
}

std::size_t ManualClock::Pending() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& e : entries_) {
    std::lock_guard l(e->slot->mu);
    if (e->slot->state == Slot::State::armed) ++n;
  }
  return n;
}

}  // namespace morvalix::relay::delivery
