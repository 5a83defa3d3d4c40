// The capture backlog sweep, run once per server start: once a runner is
// connected, threads with uncaptured user turns from the last week (a
// restart or a lost runner left them) are captured again, most recent first.
// One call runs on the caller's thread until it is done or ctx ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/contract/provider.h"
#include "common/error/error.h"
#include "common/time/time.h"

namespace morvalix::memory::suggest::backlog {

inline constexpr auto kCheckEvery = std::chrono::seconds(15);
inline constexpr int kChecks = 40;
inline constexpr auto kLookBack = std::chrono::hours(168);
inline constexpr std::int64_t kThreads = 20;

class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::vector<std::string>> PendingCaptureThreads(const Context& ctx, timefmt::Time since,
                                                                 std::int64_t limit) = 0;
};

class Capture {
 public:
  virtual ~Capture() = default;
  virtual void AfterRun(const std::string& thread_id) = 0;
  virtual std::vector<contract::Provider> Providers() = 0;
};

// Waits d; false when ctx ended first.
using Sleep = std::function<bool(const Context& ctx, std::chrono::steady_clock::duration d)>;

void Sweep(const Context& ctx, Store& store, Capture& capture, Sleep sleep = {},
           std::function<timefmt::Time()> now = timefmt::now);

}  // namespace morvalix::memory::suggest::backlog
