// The run loop: one parsed flow executed step by step against a driver,
// giving a report. Each step is expanded, checked, tested against the
// driver's capabilities and given its time limit; selector steps poll the
// screen until it has settled; subflows run under the deadline of the step
// that started them, with a cycle check; pictures become artifacts of the
// report; a masked copy of the report goes to the progress callback after
// every top-level step. Run never fails as a call: every failure, a driver
// that throws included, ends up in the report it returns.
//
// A Runner serves one run and never changes after New. A run executes on
// the calling thread from start to end (steps, waits, pictures, progress),
// its state private to the call, so nothing here is locked; cancellation
// arrives only through the context given to Run.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/flows/report/report.h"
#include "server/internal/flows/run/command/command.h"
#include "server/internal/flows/source/source.h"
#include "server/internal/flows/flowfile/flowfile.h"

namespace morvalix::flows::run {

// Automatic pictures after steps: at most this many per run, each at most
// kMaxShotBytes (a larger one is dropped), one retry after kRetryAfter.
inline constexpr int kMaxShots = 60;
inline constexpr std::size_t kMaxShotBytes = 4u << 20;
inline constexpr std::chrono::milliseconds kRetryAfter{300};

// What the run loop needs of a device: the command operations and what it
// supports (asked again at every step).
class Driver : public command::Device {
 public:
  virtual command::Capabilities Capabilities() = 0;
};

// The only source of time and of sleeping in the run loop.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // A child of ctx that ends after d, and the function that cancels it.
  virtual std::pair<morvalix::Context, std::function<void()>> Timeout(const morvalix::Context& ctx, Duration d) = 0;
  // Sleeps d; the context's error when it ends first.
  virtual Result<void> Wait(const morvalix::Context& ctx, Duration d) = 0;
};

// The system's steady clock; waits race a timer against the context's end.
std::shared_ptr<Clock> RealClock();

struct Config {
  const flowfile::Parser* parser = nullptr;  // outlives the Runner
  std::shared_ptr<Driver> driver;        // may be absent
  // Gets a masked copy of the report, status "running", after each
  // top-level step; an error stops the run with "flow_storage_error".
  std::function<Result<void>(const report::Flow&)> progress;
  std::shared_ptr<Clock> clock;  // absent: RealClock()
};

struct Request {
  std::shared_ptr<const source::FS> fs;  // where flow files are found
  std::string file;                      // the top flow, inside fs
  std::string platform;                  // "ios", "android" or "web"
  flowfile::Env env;                         // run-time variables
  bool record = false;                   // a picture after each top-level step
};

class Runner {
 public:
  // The flow's report, masked of the run's secrets. Never throws.
  report::Flow Run(const morvalix::Context& ctx, const Request& request) const;

 private:
  friend Runner New(Config config);
  friend class Execution;
  Runner() = default;

  const flowfile::Parser* parser_ = nullptr;
  std::shared_ptr<Driver> driver_;
  std::shared_ptr<Clock> clock_;
  std::map<std::string, command::Entry, std::less<>> registry_;
  std::function<Result<void>(const report::Flow&)> progress_;
};

Runner New(Config config);

// The command table: one entry per step command of the flow format.
std::map<std::string, command::Entry, std::less<>> Registry();

}  // namespace morvalix::flows::run
