// A mutex over a value that remembers a holder that failed: when an
// exception leaves a scope while it holds the lock, the lock is marked
// broken, and every later lock() answers nothing, so callers refuse the
// call ("busy") instead of touching a value left half-changed. Any thread;
// the value is reached only through a held Guard.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace morvalix::desktop::guarded_mutex {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Guard {
   public:
    Guard(Guard&& o) noexcept : lock_(std::move(o.lock_)), owner_(std::exchange(o.owner_, nullptr)),
                                unwinding_(o.unwinding_) {}
    Guard& operator=(Guard&&) = delete;
    // Unwinding past a held lock: whatever the holder was changing may be
    // half done.
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > unwinding_) owner_->broken_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Guarded;
    Guard(std::unique_lock<std::mutex> lock, Guarded* owner)
        : lock_(std::move(lock)), owner_(owner), unwinding_(std::uncaught_exceptions()) {}
    std::unique_lock<std::mutex> lock_;
    Guarded* owner_;
    int unwinding_;
  };

  // The held lock, or nothing when an earlier holder failed (the lock is
  // released again at once).
  std::optional<Guard> lock() {
    std::unique_lock<std::mutex> l(mu_);
    if (broken_) return std::nullopt;
    return Guard(std::move(l), this);
  }

  bool broken() {
    std::lock_guard<std::mutex> l(mu_);
    return broken_;
  }

 private:
  std::mutex mu_;
  bool broken_ = false;
  T value_{};
};

}  // namespace morvalix::desktop::guarded_mutex
