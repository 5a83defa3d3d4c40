// The staff service's time: wall-clock instants for slots and run records,
// and one-shot timers for run time limits. The wall clock reads the system
// time; the test clock moves only when told, so no test waits for a timer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/time/time.h"
#include "server/internal/relay/delivery/clock.h"

namespace morvalix::staff {

using Timer = relay::delivery::Timer;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual timefmt::Time Now() = 0;
  // Calls fn once after d, on a thread of the clock (never the caller's
  // while it is inside AfterFunc), so fn may take the caller's locks.
  virtual std::shared_ptr<Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) = 0;
};

// The system time, with timers on the process's one timer thread.
std::shared_ptr<Clock> wallClock();

// Starts at the given instant. Advance moves it and runs, on the calling
// thread and in deadline order, every timer that falls due; inside such a
// callback Now() reads the timer's deadline.
class TestClock final : public Clock {
 public:
  explicit TestClock(timefmt::Time start) : start_(start) {}
  timefmt::Time Now() override;
  std::shared_ptr<Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) override;
  void Advance(std::chrono::nanoseconds d) { timers_.Advance(std::chrono::duration_cast<relay::delivery::Duration>(d)); }
  // Timers armed and neither fired nor stopped.
  std::size_t Pending() { return timers_.Pending(); }

 private:
  const timefmt::Time start_;
  relay::delivery::ManualClock timers_;
};

}  // namespace morvalix::staff
