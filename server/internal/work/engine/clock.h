// The engine's clock and its timers, injected so that the tests move time
// by hand; the stages' state keeps the timers it armed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/time/time.h"

namespace morvalix::work {

class Timer {
 public:
  virtual ~Timer() = default;
  // True when the timer was still pending.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Runs fn once after d, on a thread of the clock's own.
  virtual std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) = 0;
  virtual timefmt::Time Now() = 0;
};

// The system clock with one timer thread, joined when the clock goes.
std::unique_ptr<Clock> WallClock();

}  // namespace morvalix::work
