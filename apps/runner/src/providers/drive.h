// The loop that drives a JSON-RPC agent session (Codex, the ACP agents)
// until it reports the end: child output, permission answers, the cancel
// request (limited to 5 s), the session's stop deadline and a timer of its
// own, each pass starting at a random ready source, every session step under
// the delivery watch (an overflowed link, then a cancel, stops the child).
// The hand-over of the child's output: a forwarder task moves one item at a
// time into a Mailbox that the run task empties only when it is ready for
// the next item, so a wait on several sources never loses one, and the
// child's pipe keeps its back-pressure. The mailbox's fields are guarded by
// its mutex; the forwarder and the run task may run on different threads.
// The loop itself runs on the run's strand and owns nothing but the wait.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/process/process.h"
#include "apps/runner/src/runs/emitter.h"
#include "apps/runner/src/runs/handle.h"
#include "apps/runner/src/transport/notify.h"
#include "common/contract/commands.h"

namespace morvalix::runner::providers::drive {

// SIGINT to the child's group, then SIGKILL after this wait.
inline constexpr auto kStopGrace = std::chrono::seconds(5);
// How long delivering a cancel may take before the child is stopped instead.
inline constexpr auto kCancelStepLimit = std::chrono::seconds(5);

using TimePoint = std::chrono::steady_clock::time_point;

// What the loop asks of a session. Every step is started by the loop, one at
// a time; the session keeps no task of its own.
class Steps {
 public:
  virtual boost::asio::awaitable<void> start() = 0;
  // One item of the child's output, or none for the end of it; true once the
  // run's terminal event has been emitted.
  virtual boost::asio::awaitable<bool> receive(std::optional<process::Output> item) = 0;
  virtual boost::asio::awaitable<void> answer(contract::PermissionRespond a) = 0;
  virtual boost::asio::awaitable<void> request_cancel() = 0;
  // Whether the cancel signal is still listened to (a cancel under way is not asked twice).
  virtual bool takes_cancel() const = 0;
  // When passed, the loop stops the child.
  virtual std::optional<TimePoint> stop_at() const = 0;
  // A limit of the session's own: when passed, timer_passed() runs as a step.
  virtual std::optional<TimePoint> timer_at() const { return std::nullopt; }
  virtual boost::asio::awaitable<void> timer_passed();
  // How a stop by the loop ended; called for each stop, the first one counts.
  virtual void stopped(process::Termination t) = 0;

 protected:
  ~Steps() = default;
};

// Starts the session and drives it until it reports the end. The child's
// group gets SIGINT, then SIGKILL after kStopGrace, when it is stopped.
boost::asio::awaitable<void> run(Steps& session, std::shared_ptr<process::Process> proc,
                                 const runs::Control& control, const runs::Emitter& emitter);

struct Mailbox {
  std::mutex mu;
  std::optional<process::Output> item;
  bool closed = false;  // nothing more will come
  bool gone = false;    // the run task no longer reads
  transport::Notify filled;
  transport::Notify emptied;

  bool ready() {
    std::lock_guard lock(mu);
    return item.has_value() || closed;
  }
  // The waiting item (none once the output ended) and whether it was the last.
  std::pair<std::optional<process::Output>, bool> take() {
    std::pair<std::optional<process::Output>, bool> r;
    {
      std::lock_guard lock(mu);
      r.first = std::exchange(item, std::nullopt);
      r.second = closed;
    }
    emptied.notify_all();
    return r;
  }
};

// Moves the child's items into box until the exit item or the end of output.
boost::asio::awaitable<void> forward(std::shared_ptr<process::Process> proc, std::shared_ptr<Mailbox> box);

// Tells the forwarder the run task is gone when it leaves its scope.
struct Leave {
  std::shared_ptr<Mailbox> box;
  ~Leave() {
    {
      std::lock_guard lock(box->mu);
      box->gone = true;
    }
    box->emptied.notify_all();
  }
};

// Completes never; the losing branch of a race that must not end it.
boost::asio::awaitable<void> never();

}  // namespace morvalix::runner::providers::drive
