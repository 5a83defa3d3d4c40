// What the run table keeps of a started run or one-off task (RunHandle) and
// what the task itself receives (Control): a one-shot cancel signal and a
// queue of permission answers with room for 16. spawn() builds both ends and
// starts the task. The table's side lives on the link task; the task's side
// on the task; the shared states are thread-safe (atomics, a mutex, Notify).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/transport/notify.h"
#include "common/contract/commands.h"

namespace morvalix::runner::runs {

inline constexpr std::size_t kPermissionQueue = 16;

struct CancelState {
  std::atomic<bool> fired{false};
  transport::Notify notify;
};

struct PermissionQueue {
  std::mutex mu;
  std::deque<contract::PermissionRespond> items;
  transport::Notify notify;
};

struct TaskState {
  std::atomic<bool> ended{false};
  transport::Notify done;
};

// The task's side. Dropping `permissions` closes the queue for the table.
struct Control {
  std::shared_ptr<CancelState> cancel;
  std::shared_ptr<PermissionQueue> permissions;

  // Completes once the table cancelled the run; never without a signal.
  boost::asio::awaitable<void> cancelled() const;
  // The next answer, waiting for one.
  boost::asio::awaitable<contract::PermissionRespond> next_permission() const;
};

class RunHandle {
 public:
  using Maker = std::function<boost::asio::awaitable<void>(Control)>;

  // Creates the cancel signal and the permission queue, makes the task from
  // the Control and starts it on a strand of its own on ex.
  static RunHandle spawn(const boost::asio::any_io_executor& ex, const Maker& make);

  void cancel() const;
  enum class Offer { queued, full, closed };
  // Never waits.
  Offer offer(contract::PermissionRespond answer) const;
  // Drops the table's side of the queue.
  void close_permissions() { permissions_.reset(); }

  bool ended() const { return task_->ended.load(); }
  // True when the task ended before the deadline.
  boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) const;
  const std::shared_ptr<TaskState>& task() const { return task_; }

 private:
  std::shared_ptr<CancelState> cancel_;
  std::weak_ptr<PermissionQueue> permissions_;
  std::shared_ptr<TaskState> task_;
};

}  // namespace morvalix::runner::runs
