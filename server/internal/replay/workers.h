// A few threads for the blocking steps of event-stream replays (store reads,
// compaction, waits for page budget), so that any number of streams costs at
// most `max_threads` of them: a stream waiting for its replay turn, for its
// group or for its reader holds none. Threads start as jobs come, up to the
// limit, and leave after `linger` without work; a pool made for catch-up
// work moves each of its threads to the idle class as it starts
// (threads::lower_for_catch_up), so its jobs run on CPU nothing else wants.
// Jobs must not wait for other jobs of the same pool. `mu_` guards the
// queues and the thread count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace morvalix::replay {

class Workers {
 public:
  using Job = std::function<void()>;

  Workers(std::size_t max_threads, bool catch_up, std::chrono::milliseconds linger = std::chrono::seconds(1));
  // Runs no further job; waits for the running ones.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void post(Job job);
  // Queues `job` once `delay` has passed.
  void post_after(std::chrono::milliseconds delay, Job job);
  // Threads alive (for tests).
  std::size_t threads() const;

 private:
  using Clock = std::chrono::steady_clock;
  void loop();
  // Starts a thread when the queued jobs outnumber the idle ones. mu_ held.
  void grow_locked();

  const std::size_t max_;
  const bool catch_up_;
  const std::chrono::milliseconds linger_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::multimap<Clock::time_point, Job> later_;
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  bool closing_ = false;
  std::condition_variable gone_cv_;
};

}  // namespace morvalix::replay
