#include "common/context/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace morvalix {

namespace {
struct CancelState {
  std::atomic<bool> canceled{false};
};
}  // namespace

struct Context::Node {
  std::shared_ptr<const Node> parent;
  // Effective deadline: the earliest of this node's and its ancestors'.
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<CancelState> cancel;  // set on nodes made by with_cancel
  std::optional<std::stop_token> stop;  // set on nodes made by with_stop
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
  std::function<void()> cancel = [state = n->cancel] { state->canceled.store(true, std::memory_order_release); };
  return {Context(std::move(n)), std::move(cancel)};
}

Context Context::with_stop(std::stop_token token) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = deadline();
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

bool SleepFor(const Context& ctx, std::stop_token stop, std::chrono::steady_clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  const auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(m);
  // The context has no waitable signal of its own: look at it at least every second.
  while (!stop.stop_requested() && !ctx.done() && std::chrono::steady_clock::now() < until) {
    auto slice = std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    cv.wait_until(lock, stop, slice, [] { return false; });
  }
  return !stop.stop_requested() && !ctx.done();
}

}  // namespace morvalix
