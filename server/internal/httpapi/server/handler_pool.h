// Handler threads: an elastic pool, since a handler may block for as long as
// its stream lasts. Every job gets a thread of its own at once: a new one is
// started whenever the jobs waiting outnumber the idle threads. Idle threads
// wait a while for more work before leaving, up to `keep_idle` of them; a
// thread that finds that many idle already when its job is done leaves at
// once. So a burst (a thousand event streams subscribing at once, each on a
// handler thread until its backlog is out) leaves no thousand threads behind,
// not even while a steady trickle of requests would keep each of them busy
// now and then. A thread whose job lowered it to catch-up priority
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
  static constexpr std::size_t kKeepIdle = 8;

  explicit HandlerPool(std::chrono::milliseconds idle_linger = std::chrono::seconds(30),
                       std::size_t keep_idle = kKeepIdle)
      : linger_(idle_linger), keep_idle_(keep_idle) {}
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void submit(std::function<void()> job);
  // Threads alive (for tests).
  std::size_t threads();

 private:
  void loop();
  void reap_locked();

  const std::chrono::milliseconds linger_;
  const std::size_t keep_idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  // Threads waiting for work. A notified thread stays counted until it wakes,
  // so a job queued in between must not count on it.
  std::size_t idle_ = 0;
  bool closing_ = false;
};

}  // namespace morvalix::httpserver
