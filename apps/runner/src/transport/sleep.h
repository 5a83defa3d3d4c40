// A pause inside a coroutine that ends early, without an error, when the
// coroutine is cancelled (an awaitable operator's other branch finished), and
// the races callers would otherwise run with awaitable operators, compiled
// once.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvalix::runner::transport {

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// Runs `op` until it ends or `limit` passes, whichever comes first; the
// other is cancelled and has finished when this returns. True when `op`
// ended first. An `op` that throws does not end the race: the limit still
// does, and the exception is dropped.
// Compiled once (sleep.cpp): an awaitable operator cost every object that
// used it a few seconds of compile time.
boost::asio::awaitable<bool> within(std::chrono::steady_clock::duration limit, boost::asio::awaitable<void> op);

// Runs `a` and `b` side by side until one of them ends; the other is
// cancelled and has finished when this returns. True when `a` ended first.
// As with within(), a branch that throws does not end the race. Compiled
// once, as within().
boost::asio::awaitable<bool> first(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b);

// Runs every op side by side until one of them ends; the others are
// cancelled and have finished when this returns. The index of the op that
// ended first. The race nests as `a || b || c ...` does (to the left), so
// a branch that throws does not end it, as with first(); when every branch
// throws, so does the race. Compiled once, as within(): a chain of operators
// instantiated one parallel group per link in the object that used it.
boost::asio::awaitable<std::size_t> first_of(std::vector<boost::asio::awaitable<void>> ops);

template <class... Rest>
  requires(std::same_as<Rest, boost::asio::awaitable<void>> && ...)
boost::asio::awaitable<std::size_t> first_of(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b,
                                             Rest... rest) {
  std::vector<boost::asio::awaitable<void>> ops;
  ops.reserve(2 + sizeof...(Rest));
  ops.push_back(std::move(a));
  ops.push_back(std::move(b));
  (ops.push_back(std::move(rest)), ...);
  return first_of(std::move(ops));
}

// Runs `a` and `b` side by side until both end; when one throws, the other
// is cancelled and the exception passes through. Compiled once, as within().
boost::asio::awaitable<void> both(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b);

// `op`, keeping its result in `out`, which outlives the await: the branch
// within() and both() take. After within() returned false, `out` may still
// hold what a cancelled `op` returned.
template <class T>
boost::asio::awaitable<void> into(std::optional<T>& out, boost::asio::awaitable<T> op) {
  out.emplace(co_await std::move(op));
}

}  // namespace morvalix::runner::transport
