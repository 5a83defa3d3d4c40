// Handler threads: an elastic pool, since a handler may block for as long as
// its stream lasts, or wait for another request (a hook waiting for the
// user's answer). Up to `max_threads` run at once, each job on a thread of
// its own: a new one is started whenever the jobs waiting outnumber the idle
// threads. Past that, a job waits for a thread to come free, so a burst of
// short requests (a thousand event streams subscribing at once) costs no
// thousand threads. Since slow handlers may hold every thread, and may even
// be waiting for the very requests queued behind them, a watch thread, only
// while jobs wait, starts one more thread each time the first job in the
// queue has waited `stall_after` (at most one per `stall_after`), and when no
// job left the queue for that long, one for each job that waited that long.
// Idle threads wait a while for more work before leaving, up to `keep_idle`
// of them; a thread that finds that many idle already when its job is done
// leaves at once. A thread whose job lowered it to catch-up priority
// (threads::lower_for_catch_up) leaves once the job is done: it takes no
// further job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace morvalix::httpserver {

class HandlerPool {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kKeepIdle = 8;
  static constexpr std::size_t kMaxThreads = 16;
  static constexpr std::chrono::milliseconds kStallAfter{200};

  explicit HandlerPool(std::chrono::milliseconds idle_linger = std::chrono::seconds(30),
                       std::size_t keep_idle = kKeepIdle, std::size_t max_threads = kMaxThreads,
                       std::chrono::milliseconds stall_after = kStallAfter)
      : linger_(idle_linger), keep_idle_(keep_idle), max_(max_threads == 0 ? 1 : max_threads),
        stall_after_(stall_after) {}
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void submit(std::function<void()> job);
  // Handler threads alive, the watch aside (for tests).
  std::size_t threads();

 private:
  struct Job {
    std::function<void()> run;
    Clock::time_point queued;
  };
  void loop();
  void watch();
  void reap_locked();
  std::size_t alive_locked() const { return threads_.size() - finished_.size(); }
  // Starts a thread, counted as starting until it takes the lock. mu_ held.
  void start_locked();
  // Starts the watch unless it runs. mu_ held.
  void watch_locked();

  const std::chrono::milliseconds linger_;
  const std::size_t keep_idle_;
  const std::size_t max_;
  const std::chrono::milliseconds stall_after_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  // Threads waiting for work. A notified thread stays counted until it wakes,
  // so a job queued in between must not count on it.
  std::size_t idle_ = 0;
  // Threads started that have not yet looked at the queue: each takes a job.
  std::size_t starting_ = 0;
  // When a job last left the queue, and when the watch last grew the pool.
  Clock::time_point taken_ = Clock::now();
  Clock::time_point grown_{};
  std::thread watch_;
  bool watching_ = false;
  std::condition_variable watch_cv_;
  bool closing_ = false;
};

}  // namespace morvalix::httpserver
