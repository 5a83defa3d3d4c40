// Workers: a few threads for blocking jobs, so that any number of callers
// costs at most `max_threads` of them: event-stream replays (store reads,
// compaction, waits for page budget), and the server's periodic loops, which
// share one pool instead of sleeping each on a thread of its own. A caller
// waiting for its turn holds none. Threads start as jobs come, up to the
// limit, and leave after `linger` without work; while a job waits for its
// time one of them stays to start it then. A pool made for catch-up work
// moves each of its threads to the idle class as it starts
// (lower_for_catch_up), so its jobs run on CPU nothing else wants. Jobs must
// not wait for other jobs of the same pool. `mu_` guards the queues and the
// thread count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/threads/threads.h"

namespace morvalix::threads {

class Workers {
 public:
  using Job = std::function<void()>;
  using Duration = std::chrono::steady_clock::duration;

  // `name` names the pool's threads.
  Workers(std::string name, std::size_t max_threads, bool catch_up,
          std::chrono::milliseconds linger = std::chrono::seconds(1));
  // Runs no further job; waits for the running ones.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void post(Job job);
  // Queues `job` once `delay` has passed.
  void post_after(Duration delay, Job job);
  // Runs `tick` each time `period` has passed since the end of its last run
  // (the first `first` from now, one period unless given), until it answers
  // false or the pool
  // goes: as a loop that sleeps between its ticks, so one tick never
  // overlaps the next. The function returned ends the loop: no tick begins
  // after it, and it waits for one under way (so never call it from the
  // loop's own tick).
  std::function<void()> every(Duration period, std::function<bool()> tick, std::optional<Duration> first = {});
  // Waits until every job queued so far, and each one queued meanwhile, has
  // run (jobs still waiting for their time aside), at most `limit` when
  // given; true when none is left. An owner calls it before what the jobs
  // use goes, so that none of them is dropped with the pool. Never from a
  // job of the pool.
  bool wait_queued(std::optional<Duration> limit = {});
  // Threads alive (for tests).
  std::size_t threads() const;

 private:
  using Clock = std::chrono::steady_clock;
  void loop();
  // Starts a thread when the queued jobs outnumber the idle ones. mu_ held.
  void grow_locked();

  const std::string name_;
  const std::size_t max_;
  const bool catch_up_;
  const std::chrono::milliseconds linger_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::multimap<Clock::time_point, Job> later_;
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  // Jobs taken from the queue and not yet done.
  std::size_t running_ = 0;
  std::condition_variable ran_cv_;
  // An idle thread waits for the earliest delayed job's time.
  bool timing_ = false;
  bool closing_ = false;
  std::condition_variable gone_cv_;
};

}  // namespace morvalix::threads
