// Blocking work of the runner (detections, probes, file set-up) on threads
// owned by the runtime. Each thread belongs to the execution context of the
// executor it was started for: when that context shuts down it stops the
// threads' tokens (a probe then kills the child it waits on) and joins them,
// so nothing a thread posts to or touches outlives the context. Any thread
// may start one; the context's own threads must not be the ones to destroy it.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvalix::runner::blocking {

using Work = std::move_only_function<void()>;

// Runs work on a thread owned by ex's execution context.
void start(const boost::asio::any_io_executor& ex, Work work);

// The stop token of the blocking thread this runs on, stopped once its
// context shuts down; a token that never stops on any other thread.
std::stop_token current_stop();

// Makes stop the calling thread's token while it lives: for a helper thread
// that a blocking thread starts and joins itself.
class Adopt {
 public:
  explicit Adopt(std::stop_token stop);
  ~Adopt();
  Adopt(const Adopt&) = delete;
  Adopt& operator=(const Adopt&) = delete;

 private:
  std::stop_token previous_;
};

// Runs fn on a thread owned by the awaiting coroutine's context and resumes
// the coroutine with its result on its own executor. The context counts the
// work as pending until the result is delivered. A cancellation of the
// awaiting operation (the losing side of `a || b`) stops fn's token as well:
// a probe then kills its child at once rather than at its own limit, and the
// coroutine still resumes only with fn's result.
template <class T, class Fn>
boost::asio::awaitable<T> run(Fn fn) {
  namespace asio = boost::asio;
  auto init = [fn = std::move(fn)](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler);
    asio::any_io_executor pending = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto cancel = std::make_shared<std::stop_source>();
    if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) { cancel->request_stop(); });
    start(ex, [fn = std::move(fn), pending = std::move(pending), h = std::move(handler), slot, cancel]() mutable {
      T result = [&] {
        std::stop_source both;
        std::stop_callback by_thread(current_stop(), [&both] { both.request_stop(); });
        std::stop_callback by_cancel(cancel->get_token(), [&both] { both.request_stop(); });
        Adopt adopted(both.get_token());
        return fn();
      }();
      asio::post(pending, [h = std::move(h), result = std::move(result), slot]() mutable {
        // On the caller's executor, where the slot is signalled from.
        if (slot.is_connected()) slot.clear();
        std::move(h)(std::move(result));
      });
    });
  };
  // Named, not a temporary inside co_await: GCC 12 destroys those twice.
  auto r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(std::move(init), asio::use_awaitable);
  co_return r;
}

}  // namespace morvalix::runner::blocking
