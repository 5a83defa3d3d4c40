/*
 * Both clocks borrow their timers from the relay delivery clocks; the wall clock pairs them with
 * the system time, while the test clock derives its time from them.
 */
#include "server/internal/staff/clock.h"

namespace morvalix::staff {

namespace {

class Wall final : public Clock {
 public:
  timefmt::Time Now() override { return timefmt::now(); }
  std::shared_ptr<Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) override {
    return relay::delivery::WallClock()->AfterFunc(std::chrono::duration_cast<relay::delivery::Duration>(d),
                                                   std::move(fn));
  }
};

}  // namespace

std::shared_ptr<Clock> wallClock() { return std::make_shared<Wall>(); }

timefmt::Time TestClock::Now() {
  // Time elapsed on the manual clock is added to start_, so Now() and the timers advance together.
  return start_ + std::chrono::duration_cast<std::chrono::nanoseconds>(timers_.Now().time_since_epoch());
}

std::shared_ptr<Timer> TestClock::AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  return timers_.AfterFunc(std::chrono::duration_cast<relay::delivery::Duration>(d), std::move(fn));
}

}  // namespace morvalix::staff
