// Time for the runner link's delivery timers: a clock that arms one-shot
// timers, the real one (WallClock) and a manual one for tests (ManualClock),
// so no test waits for a receipt, acknowledgement or grace timer to run out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace morvalix::relay::delivery {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Timer {
 public:
  virtual ~Timer() = default;
  // True when the stop came before the callback ran (it then never runs).
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Calls cb once after d, on a thread of the clock (never the caller's
  // while it is inside AfterFunc), so cb may take the caller's locks.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> cb) = 0;
};

// The process's real-time clock: one timer thread for the whole process.
// Callbacks run on that thread and must stay short; work that may block hops
// to a thread of its own.
std::shared_ptr<Clock> WallClock();

// A clock that moves only when told. Advance runs every callback that falls
// due, in deadline order, on the calling thread, without holding its lock.
class ManualClock final : public Clock {
 public:
  TimePoint Now() override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> cb) override;
  void Advance(Duration d);
  // Timers armed and neither fired nor stopped.
  std::size_t Pending();

 private:
  struct Entry;
  std::mutex mu_;
  TimePoint now_{};
  std::uint64_t next_id_ = 0;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace morvalix::relay::delivery
