#include "apps/runner/src/transport/sleep.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace morvalix::runner::transport {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<bool> within(std::chrono::steady_clock::duration limit, boost::asio::awaitable<void> op) {
  co_return co_await first(std::move(op), sleep_for(limit));
}

boost::asio::awaitable<bool> first(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b) {
  auto r = co_await (std::move(a) || std::move(b));
  co_return r.index() == 0;
}

boost::asio::awaitable<void> both(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b) {
  co_await (std::move(a) && std::move(b));
}

}  // namespace morvalix::runner::transport
