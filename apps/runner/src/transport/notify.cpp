#include "apps/runner/src/transport/notify.h"

#include <list>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvalix::runner::transport {

namespace asio = boost::asio;
using boost::system::error_code;
// A waiting coroutine's completion, with the executor it resumes on.
struct Handler {
  asio::any_io_executor ex;
  std::move_only_function<void(error_code)> fn;
};

struct Notify::Impl {
  std::mutex mu;
  Ticket epoch = 0;
  std::uint64_t next_id = 0;
  struct Waiter {
    std::uint64_t id;
    Handler handler;
  };
  std::list<Waiter> waiters;
};

namespace {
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
  std::list<Impl::Waiter> woken;
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->epoch;
    woken.swap(impl_->waiters);
  }
  for (auto& w : woken) complete(std::move(w.handler), {});
}

asio::awaitable<void> Notify::wait(Ticket t) const {
  auto impl = impl_;
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // Named, not a temporary inside co_await: GCC 12 destroys such temporaries
  // (and their captures) twice.
  auto init = [impl, t](auto handler) {
        std::unique_lock lock(impl->mu);
        if (impl->epoch != t) {
          lock.unlock();
          complete(wrap(std::move(handler)), {});
          return;
        }
        const std::uint64_t id = ++impl->next_id;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Impl>(impl), id](asio::cancellation_type) {
            auto impl = weak.lock();
            if (!impl) return;
            std::optional<Handler> h;
            {
              std::lock_guard lock(impl->mu);
              for (auto it = impl->waiters.begin(); it != impl->waiters.end(); ++it) {
                if (it->id == id) {
                  h.emplace(std::move(it->handler));
                  impl->waiters.erase(it);
                  break;
                }
              }
            }
            if (h) complete(std::move(*h), asio::error::operation_aborted);
          });
        }
        impl->waiters.push_back({id, wrap(std::move(handler))});
      };
  co_await asio::async_initiate<decltype(token), void(error_code)>(init, token);
}

}  // namespace morvalix::runner::transport
