#include "common/context/context.h"
#include "common/context/wait.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace morvalix {

namespace {
struct CancelState {
  std::atomic<bool> canceled{false};
  std::mutex mu;
  std::optional<Error> cause;  // set once, before canceled turns true

  void cancel(std::optional<Error> why) {
    std::lock_guard l(mu);
    if (canceled.load(std::memory_order_relaxed)) return;
    cause = std::move(why);
    canceled.store(true, std::memory_order_release);
  }
};
// Every stop token of a context and its ancestors, kept as a value of the
// nodes made by with_stop, so a wait can be woken by any of them.
using StopTokens = std::vector<std::stop_token>;
const int kStopTokensKey = 0;
}  // namespace

struct Context::Node {
  std::shared_ptr<const Node> parent;
  // Effective deadline: the earliest of this node's and its ancestors'.
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<CancelState> cancel;  // set on nodes made by with_cancel
  std::optional<std::stop_token> stop;  // set on nodes made by with_stop
  bool detached = false;                // set on nodes made by without_cancel
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

std::optional<Context::Clock::time_point> Context::deadline() const {
  if (!node_) return std::nullopt;
  return node_->deadline;
}

std::optional<Error> Context::err() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->cancel && n->cancel->canceled.load(std::memory_order_acquire)) return Error(ErrCanceled);
    if (n->stop && n->stop->stop_requested()) return Error(ErrCanceled);
    if (n->detached) break;
  }
  if (node_ && node_->deadline && Clock::now() >= *node_->deadline) return Error(ErrDeadlineExceeded);
  return std::nullopt;
}

Context Context::with_deadline(Clock::time_point at) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  auto inherited = deadline();
  n->deadline = inherited ? std::min(*inherited, at) : at;
  return Context(std::move(n));
}

std::pair<Context, std::function<void()>> Context::with_cancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = deadline();
  n->cancel = std::make_shared<CancelState>();
  std::function<void()> cancel = [state = n->cancel] { state->cancel(std::nullopt); };
  return {Context(std::move(n)), std::move(cancel)};
}

std::pair<Context, std::function<void(std::optional<Error>)>> Context::with_cancel_cause() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = deadline();
  n->cancel = std::make_shared<CancelState>();
  std::function<void(std::optional<Error>)> cancel = [state = n->cancel](std::optional<Error> why) {
    state->cancel(std::move(why));
  };
  return {Context(std::move(n)), std::move(cancel)};
}

std::optional<Error> Context::cause() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->cancel && n->cancel->canceled.load(std::memory_order_acquire)) {
      std::lock_guard l(n->cancel->mu);
      return n->cancel->cause ? *n->cancel->cause : Error(ErrCanceled);
    }
    if (n->stop && n->stop->stop_requested()) return Error(ErrCanceled);
    if (n->detached) break;
  }
  return err();
}

Context Context::without_cancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->detached = true;
  // The ancestors' stop tokens would still wake this context's waits.
  n->key = &kStopTokensKey;
  n->value = std::make_shared<StopTokens>();
  return Context(std::move(n));
}

Context Context::with_stop(std::stop_token token) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = deadline();
  auto tokens = std::make_shared<StopTokens>();
  if (auto inherited = std::static_pointer_cast<const StopTokens>(value(&kStopTokensKey))) *tokens = *inherited;
  tokens->push_back(token);
  n->key = &kStopTokensKey;
  n->value = std::move(tokens);
  n->stop = std::move(token);
  return Context(std::move(n));
}

Context Context::with_value(const void* key, std::shared_ptr<const void> value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = deadline();
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

std::shared_ptr<const void> Context::value(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key && key != nullptr) return n->value;
  }
  return nullptr;
}

namespace {

using Waker = std::stop_callback<std::function<void()>>;

// One waker per stop token of the context and its ancestors: the program's
// stop and a request's end reach a wait through them at once.
std::vector<std::unique_ptr<Waker>> wakers(const Context& ctx, const std::function<void()>& wake) {
  std::vector<std::unique_ptr<Waker>> out;
  if (auto tokens = std::static_pointer_cast<const StopTokens>(ctx.value(&kStopTokensKey))) {
    for (const auto& token : *tokens) out.push_back(std::make_unique<Waker>(token, wake));
  }
  return out;
}

// A cancel function has no waitable signal: a wait looks at the context at
// least this often.
constexpr auto kCancelLook = std::chrono::seconds(1);

}  // namespace

bool SleepFor(const Context& ctx, std::stop_token stop, std::chrono::steady_clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  // The program's stop reaches the loops through their contexts' stop
  // tokens: each one wakes the wait, so a stopping server does not sit out
  // the rest of a tick in every loop.
  ContextWait wait(ctx.with_stop(stop).with_timeout(d), m, cv);
  std::unique_lock lock(m);
  wait.until(lock, [] { return false; });
  return !stop.stop_requested() && !ctx.done();
}

struct ContextWait::Wakers {
  std::function<void()> wake;
  std::vector<std::unique_ptr<Waker>> each;
};

ContextWait::ContextWait(const Context& ctx, std::mutex& mu, std::condition_variable_any& cv)
    : ctx_(ctx), cv_(cv), wakers_(std::make_unique<Wakers>()) {
  wakers_->wake = [&mu, &cv] {
    std::lock_guard l(mu);
    cv.notify_all();
  };
  wakers_->each = wakers(ctx, wakers_->wake);
}

ContextWait::~ContextWait() = default;

bool ContextWait::until(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
  while (!ready() && !ctx_.done()) {
    auto slice = std::chrono::steady_clock::now() + kCancelLook;
    if (auto deadline = ctx_.deadline()) slice = std::min(slice, *deadline);
    cv_.wait_until(lock, slice, [&] { return ready() || ctx_.done(); });
  }
  return ready();
}

}  // namespace morvalix
