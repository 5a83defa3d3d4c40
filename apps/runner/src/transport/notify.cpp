#include "apps/runner/src/transport/notify.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvalix::runner::transport {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A waiting coroutine's completion, with the executor it resumes on.
struct Handler {
  asio::any_io_executor ex;
  std::move_only_function<void(error_code)> fn;
};

// The waits of one execution context, in every Notify. Lock order: a
// Notify's mutex before this one.
struct Waits {
  std::mutex mu;
  bool shut = false;
  // Completions being posted right now; the context waits for them before
  // it goes on shutting down.
  int posting = 0;
  std::condition_variable posted;
  std::map<std::uint64_t, std::weak_ptr<Notify::Impl>> members;  // waiter id → its Notify
};

// Ids are unique across every Notify, so one context's waits are keyed by id alone.
std::atomic<std::uint64_t> next_waiter{0};

}  // namespace

struct Notify::Impl {
  std::mutex mu;
  Ticket epoch = 0;
  struct Waiter {
    std::uint64_t id;
    std::shared_ptr<Waits> waits;
    Handler handler;
  };
  std::list<Waiter> waiters;

  // Takes a waiter out by id; none when it already left.
  std::optional<Waiter> take(std::uint64_t id) {
    std::lock_guard lock(mu);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id == id) {
        Waiter w = std::move(*it);
        waiters.erase(it);
        return w;
      }
    }
    return std::nullopt;
  }
};

namespace {

// Registered with every context a coroutine waits on: when the context shuts
// down it takes that context's waits out of their Notify and drops them,
// the way the context drops its own pending work.
class WaitRegistry : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), waits(std::make_shared<Waits>()) {}

  const std::shared_ptr<Waits> waits;

 private:
  void shutdown() override {
    std::map<std::uint64_t, std::weak_ptr<Notify::Impl>> members;
    {
      std::unique_lock lock(waits->mu);
      waits->shut = true;
      waits->posted.wait(lock, [&] { return waits->posting == 0; });
      members.swap(waits->members);
    }
    std::vector<Handler> dropped;
    for (auto& [wid, weak] : members) {
      auto impl = weak.lock();
      if (!impl) continue;
      if (auto w = impl->take(wid)) dropped.push_back(std::move(w->handler));
    }
    // Dropping a coroutine unwinds it through its executor, which still
    // takes work while the context shuts down.
    dropped.clear();
  }
};

std::shared_ptr<Waits> waits_of(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<WaitRegistry>(ctx).waits;
}

// Completes a handler on its own executor, never inside the notifier's call.
void complete(Handler h, error_code ec) {
  auto ex = h.ex;
  asio::post(ex, [fn = std::move(h.fn), ec]() mutable { fn(ec); });
}
template <class H>
Handler wrap(H&& handler) {
  auto ex = asio::get_associated_executor(handler);
  return Handler{ex, [h = std::forward<H>(handler)](error_code ec) mutable { std::move(h)(ec); }};
}

}  // namespace

Notify::Notify() : impl_(std::make_shared<Impl>()) {}

Notify::Ticket Notify::ticket() const {
  std::lock_guard lock(impl_->mu);
  return impl_->epoch;
}

void Notify::notify_all() {
  std::vector<Impl::Waiter> woken;
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->epoch;
    for (auto it = impl_->waiters.begin(); it != impl_->waiters.end();) {
      auto& waits = *it->waits;
      std::lock_guard l(waits.mu);
      // A context shutting down collects its waits itself.
      if (waits.shut) {
        ++it;
        continue;
      }
      waits.members.erase(it->id);
      ++waits.posting;
      woken.push_back(std::move(*it));
      it = impl_->waiters.erase(it);
    }
  }
  for (auto& w : woken) {
    complete(std::move(w.handler), {});
    {
      std::lock_guard l(w.waits->mu);
      --w.waits->posting;
    }
    w.waits->posted.notify_all();
  }
}

asio::awaitable<void> Notify::wait(Ticket t) const {
  auto impl = impl_;
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // Named, not a temporary inside co_await: GCC 12 destroys such temporaries
  // (and their captures) twice.
  auto init = [impl, t](auto handler) {
    // Runs on the waiting coroutine's own context, which is alive now.
    auto slot = asio::get_associated_cancellation_slot(handler);
    Handler h = wrap(std::move(handler));
    auto waits = waits_of(h.ex);
    std::unique_lock lock(impl->mu);
    if (impl->epoch != t) {
      lock.unlock();
      complete(std::move(h), {});
      return;
    }
    const std::uint64_t id = ++next_waiter;
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Impl>(impl), id](asio::cancellation_type) {
        auto impl = weak.lock();
        if (!impl) return;
        auto w = impl->take(id);
        if (!w) return;
        {
          std::lock_guard l(w->waits->mu);
          w->waits->members.erase(id);
        }
        complete(std::move(w->handler), asio::error::operation_aborted);
      });
    }
    {
      std::lock_guard l(waits->mu);
      waits->members.emplace(id, impl);
    }
    impl->waiters.push_back({id, std::move(waits), std::move(h)});
  };
  co_await asio::async_initiate<decltype(token), void(error_code)>(init, token);
}

}  // namespace morvalix::runner::transport
