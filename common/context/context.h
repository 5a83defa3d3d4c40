// Context: the deadline, cancellation and request-scoped values that travel
// with a blocking database call. The pool runs on the blocking thread pool and
// coroutine code changes threads, so nothing here lives in thread-locals: the
// caller passes a Context explicitly. Copies are cheap (one shared pointer) and
// every derived context observes its parent's cancellation and deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/error/error.h"

namespace morvalix {

inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: no deadline, never cancelled, no values.
  Context() = default;
  static Context Background() { return Context(); }

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> deadline() const;

  // Nothing when the context is live; otherwise ErrCanceled (cancelled or its
  // stop token stopped) or ErrDeadlineExceeded.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }

  // A child that is done at `at` at the latest.
  Context with_deadline(Clock::time_point at) const;
  Context with_timeout(Clock::duration d) const { return with_deadline(Clock::now() + d); }

  // A child cancelled by the returned function (idempotent, any thread) or by
  // its parent. Callers release it by calling the function when they are done.
  std::pair<Context, std::function<void()>> with_cancel() const;

  // A child whose cancel function records why it was cancelled: the first
  // call's cause stands (none reads as ErrCanceled), later calls do nothing.
  std::pair<Context, std::function<void(std::optional<Error>)>> with_cancel_cause() const;

  // Why the context ended: the cause given to the cancel function of the
  // nearest cancelled ancestor, else what err() says; nothing while live.
  std::optional<Error> cause() const;

  // A child that keeps this context's values but none of its cancellation
  // or deadline: for work that must finish after its caller gave up (a
  // release, a final save), under a limit of its own.
  Context without_cancel() const;

  // A child cancelled when the token is stopped (the program's stop source).
  Context with_stop(std::stop_token token) const;

  // A child that carries `value` under `key` (the address of a private object
  // of the package that owns the value, so keys never collide).
  Context with_value(const void* key, std::shared_ptr<const void> value) const;
  // The nearest value stored under key, or null.
  std::shared_ptr<const void> value(const void* key) const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Waits `d`, returning early (false) when `stop` is requested or `ctx` ends;
// true when the whole time passed. For the background loops' ticks.
bool SleepFor(const Context& ctx, std::stop_token stop, std::chrono::steady_clock::duration d);

}  // namespace morvalix
