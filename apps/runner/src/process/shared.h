// Private to the process module: the state a Process shares with its pump
// and stderr tasks. The output queue has three senders (pump, standard-output
// reader, stderr task) and one receiver; all of it sits behind one mutex.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>

#include "apps/runner/src/process/process.h"
#include "apps/runner/src/transport/notify.h"

namespace morvalix::runner::process {

struct Process::Shared {
  std::mutex mu;
  std::deque<Output> items;
  bool receiver_gone = false;
  bool finished = false;  // Exited queued: the queue ends after it
  transport::Notify room;
  transport::Notify ready;

  std::atomic<bool> exited{false};
  transport::Notify exit_cell;

  // Waits for room; false when the receiver is gone.
  boost::asio::awaitable<bool> send(Output item);
  void set_exited();
};

// The coroutines behind Process's waits take the shared state, not the
// handle: GCC 12 can lose a member coroutine's `this`.
boost::asio::awaitable<bool> wait_exited(std::shared_ptr<Process::Shared> sh, std::chrono::milliseconds limit);
boost::asio::awaitable<Termination> terminate_group(std::shared_ptr<Process::Shared> sh, std::uint32_t pid, int signal,
                                                    std::chrono::milliseconds grace);
boost::asio::awaitable<std::optional<Output>> next_output(std::shared_ptr<Process::Shared> sh);

// The registry behind end_live_groups.
void remember_group(int pgid);
void forget_group(int pgid);

// Ends what is left of a process group after its leader.
boost::asio::awaitable<void> end_leftovers(int pgid);
// Whether a process of the group still runs. Zombies do not count: an orphan
// waits for init to reap it, and kill(2) still finds it until then.
bool group_running(int pgid);

}  // namespace morvalix::runner::process
