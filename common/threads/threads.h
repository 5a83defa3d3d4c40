// ThreadSet: the helper threads of one owner. Each thread is joined by its
// owner (join(), or the destructor) before what it uses goes away, so no
// thread is ever let go to finish on its own; one that has ended is joined
// when the next one starts. The owner asks them all to stop through the stop
// token each one is handed. Any thread may start one; join and the
// destructor may not run on a thread of the set. One mutex guards the list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace morvalix::threads {

// Names the calling thread as `ps -L` and /proc show it (at most 15
// characters are kept), so a look at the process tells its threads apart.
void name_this_thread(const std::string& name);

class ThreadSet {
 public:
  using Work = std::move_only_function<void(std::stop_token)>;

  ThreadSet() = default;
  // Asks every thread to stop, then joins them.
  ~ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs work on a thread of its own. What the work captured is destroyed on
  // that thread before it counts as ended. Throws std::system_error when no
  // thread can be had (the work is then not run, nor kept).
  void start(Work work);
  // Every token handed out, now and later, reads stopped.
  void request_stop();
  bool stop_requested() const { return stop_.stop_requested(); }
  // Waits until no thread runs, at most d; true when none does.
  bool wait_for(std::chrono::steady_clock::duration d);
  // Waits for every thread, including those started while it waits.
  void join();
  std::size_t running();

 private:
  struct Entry {
    std::thread thread;
    bool ended = false;
  };

  std::mutex mu_;
  std::condition_variable ended_;
  std::list<Entry> threads_;
  std::stop_source stop_;
};

}  // namespace morvalix::threads
