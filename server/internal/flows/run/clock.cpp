#include <limits>

#include "server/internal/flows/run/run.h"

namespace morvalix::flows::run {

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  std::pair<morvalix::Context, std::function<void()>> Timeout(const morvalix::Context& ctx, Duration d) override {
    // A step may last up to 9223372036 s, which the clock's own time point
    // cannot hold past the boot time: such a child never ends by itself.
    const auto now = std::chrono::steady_clock::now();
    if (d > TimePoint::max() - now) return ctx.with_deadline(TimePoint::max()).with_cancel();
    return ctx.with_timeout(d).with_cancel();
  }

  Result<void> Wait(const morvalix::Context& ctx, Duration d) override {
    if (SleepFor(ctx, {}, d)) return {};
    if (auto err = ctx.err()) return fail(*err);
    return {};
  }
};

}  // namespace

std::shared_ptr<Clock> RealClock() { return std::make_shared<SystemClock>(); }

}  // namespace morvalix::flows::run
