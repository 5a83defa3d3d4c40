// One child process of the desktop: started with posix_spawn as the leader of
// a process group of its own, so that a stop reaches every process it starts
// (an agent CLI under the runner included). Stopping signals the whole group.
// A Child is owned by one thread at a time (the supervisor holds its slot lock).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error/error.h"

namespace morvalix::desktop::lifecycle::process {

using Env = std::map<std::string, std::string>;

// Where the child's standard output and error go; input is always inherited.
enum class Stream { pipe, discard };

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();

  // Starts program with argv (argv[0] included) and exactly env. The new
  // process leads its own group and starts with default signal handling and
  // an empty signal mask whatever the desktop uses for itself.
  static Result<Child> spawn(const std::string& program, const std::vector<std::string>& argv, const Env& env,
                             Stream out, Stream err);

  pid_t pid() const { return pid_; }
  // The read ends of piped streams, or -1; take_* hands the descriptor over.
  int peek_out() const { return out_; }
  int take_out();
  int take_err();
  void close_pipes();

  // Whether the child has ended; reaps it without blocking. An error means
  // its status could not be read.
  Result<bool> exited();
  // Blocks until the child has ended and reaps it.
  void wait();
  // The wait status once exited() was true.
  std::optional<int> status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> status_;
};

// How long a service gets after SIGTERM before its group is killed.
inline constexpr std::chrono::milliseconds kStopGrace{8000};

// SIGTERM to the group, checks every 50 ms for grace, then SIGKILL to the
// group and a blocking reap. Never fails.
void stop(Child& child, std::chrono::milliseconds grace);

inline constexpr Sentinel ErrUpdateStopFailed{"update_stop_failed"};
inline constexpr Sentinel ErrUpdateStopTimeout{"update_stop_timeout"};

// SIGTERM to the group and a wait of at most limit, without SIGKILL: a child
// still running then is left running ("update_stop_timeout").
Result<void> stop_gracefully(Child& child, std::chrono::milliseconds limit);

// The desktop's own environment as a map.
Env own_environment();

}  // namespace morvalix::desktop::lifecycle::process
