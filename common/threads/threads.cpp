#include "common/threads/threads.h"

#include <pthread.h>

#include <algorithm>

namespace morvalix::threads {

void name_this_thread(const std::string& name) {
  // The kernel keeps 15 bytes and a terminator and refuses a longer name
  // whole, so it is cut here.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

ThreadSet::~ThreadSet() {
  request_stop();
  join();
}

void ThreadSet::start(Work work) {
  std::list<Entry> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), threads_, it);
      it = next;
    }
    auto& entry = threads_.emplace_back();
    // The entry is filled in under the lock, and the thread marks it ended
    // under the same lock, so it never sees a half-made entry.
    try {
      entry.thread = std::thread([this, &entry, work = std::move(work), token = stop_.get_token()]() mutable {
        {
          // Destroyed here, not with the thread's state: a capture may be the
          // last owner of something the owner waits on.
          auto run = std::move(work);
          run(token);
        }
        {
          std::lock_guard l(mu_);
          entry.ended = true;
        }
        ended_.notify_all();
      });
    } catch (...) {
      threads_.pop_back();
      throw;
    }
  }
  for (auto& e : ended) e.thread.join();
}

void ThreadSet::request_stop() { stop_.request_stop(); }

bool ThreadSet::wait_for(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, d, [&] {
    return std::all_of(threads_.begin(), threads_.end(), [](const Entry& e) { return e.ended; });
  });
}

void ThreadSet::join() {
  while (true) {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return;
      // Moving list nodes keeps every entry where its thread points.
      all.splice(all.end(), threads_);
    }
    for (auto& e : all) e.thread.join();
  }
}

std::size_t ThreadSet::running() {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(threads_.begin(), threads_.end(), [](const Entry& e) { return !e.ended; }));
}

}  // namespace morvalix::threads
