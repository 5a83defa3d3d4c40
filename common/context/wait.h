// A wait on a condition variable that the caller's context ends.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "common/context/context.h"

namespace morvalix {

// Wakes waits on `cv` when `ctx` ends: its stop tokens wake them at once;
// a cancel function or a deadline is seen within a second. Declared before
// the lock it waits with, so it goes after the lock is let go: a waker
// running on another thread takes the mutex.
//
//   ContextWait wait(ctx, mu, cv);
//   std::unique_lock lock(mu);
//   if (!wait.until(lock, [&] { return free; })) return fail(*ctx.err());
class ContextWait {
 public:
  ContextWait(const Context& ctx, std::mutex& mu, std::condition_variable_any& cv);
  ~ContextWait();
  ContextWait(const ContextWait&) = delete;
  ContextWait& operator=(const ContextWait&) = delete;

  // Waits (with `lock` on the constructor's mutex held) until `ready` holds
  // or the context ends, and answers `ready()`.
  bool until(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);

 private:
  struct Wakers;
  Context ctx_;
  std::condition_variable_any& cv_;
  std::unique_ptr<Wakers> wakers_;
};

}  // namespace morvalix
