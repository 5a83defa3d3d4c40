#include <boost/asio/experimental/awaitable_operators.hpp>

#include "apps/runner/src/process/process.h"

namespace morvalix::runner::process {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<bool> deliver(boost::asio::awaitable<void> work, boost::asio::awaitable<void> stop) {
  auto r = co_await (std::move(work) || std::move(stop));
  co_return r.index() == 0;
}

}  // namespace morvalix::runner::process
