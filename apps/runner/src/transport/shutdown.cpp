/*
 * Turns SIGINT, SIGTERM or a direct request() into one flag that is set and never cleared, plus a
 * wake-up for the coroutines waiting in signal(). The signal set is filled only by listen(); an
 * object from manual() has none, and its destructor has nothing to cancel.
 */
#include "apps/runner/src/transport/shutdown.h"

#include <atomic>
#include <csignal>
#include <optional>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

namespace morvalix::runner::transport {

namespace asio = boost::asio;

struct Shutdown::Impl {
  std::atomic<bool> requested{false};
  std::optional<asio::signal_set> signals;
};

Shutdown::Shutdown() : impl_(std::make_shared<Impl>()) {}

Shutdown::~Shutdown() {
  if (impl_->signals) {
    boost::system::error_code ec;
    impl_->signals->cancel(ec);
  }
}

std::shared_ptr<Shutdown> Shutdown::manual() { return std::shared_ptr<Shutdown>(new Shutdown()); }

asio::awaitable<std::shared_ptr<Shutdown>> Shutdown::listen() {
  auto s = std::shared_ptr<Shutdown>(new Shutdown());
  auto ex = co_await asio::this_coro::executor;
  s->impl_->signals.emplace(ex);
  boost::system::error_code ec;
  // Without a SIGTERM listener the runner still stops on SIGINT.
  s->impl_->signals->add(SIGTERM, ec);
  s->impl_->signals->add(SIGINT, ec);
  // Re-armed after every signal: the handlers stay for the whole process.
  struct Rearm {
    // Weak, so the pending wait does not keep the object alive. The raw `set` points into that
    // object and is touched only while the lock holds it.
    std::weak_ptr<Shutdown> owner;
    asio::signal_set* set;
    void operator()(const boost::system::error_code& ec, int) {
      if (ec) return;
      if (auto o = owner.lock()) {
        o->request();
        set->async_wait(Rearm{owner, set});
      }
    }
  };
  s->impl_->signals->async_wait(Rearm{s, &*s->impl_->signals});
  co_return s;
}

void Shutdown::request() {
  impl_->requested = true;
  stop_.notify_all();
}

bool Shutdown::requested() const { return impl_->requested; }

asio::awaitable<void> Shutdown::signal() const {
  while (true) {
    // The ticket is taken before the flag is read, and request() sets the flag before it notifies:
    // a request landing between the check and the wait comes after the ticket.
    const auto t = stop_.ticket();
    if (impl_->requested) co_return;
    co_await stop_.wait(t);
  }
}

}  // namespace morvalix::runner::transport
