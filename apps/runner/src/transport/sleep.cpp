/*
 * Builds the races and the join from Asio's awaitable operators. Both within() and first_of() come
 * down to first(), so they share its rules for cancelling and for exceptions.
 */
#include "apps/runner/src/transport/sleep.h"

#include <span>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace morvalix::runner::transport {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<bool> within(std::chrono::steady_clock::duration limit, boost::asio::awaitable<void> op) {
  co_return co_await first(std::move(op), sleep_for(limit));
}

boost::asio::awaitable<bool> first(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b) {
  auto r = co_await (std::move(a) || std::move(b));
  // The result is a variant whose index names the branch that ended: 0 is `a`, 1 is `b`.
  co_return r.index() == 0;
}

namespace {

// `ops[0] || ... || ops[n-1]`: the race of all but the last is one branch
// against the last, as the operators group.
boost::asio::awaitable<std::size_t> leftmost_first(std::span<boost::asio::awaitable<void>> ops) {
  // Needs at least one op. With four, ops 0 to 2 race as one branch against op 3; if op 1 ends
  // first, `lead` holds 1 and that is returned.
  const std::size_t last = ops.size() - 1;
  if (last == 0) {
    co_await std::move(ops[0]);
    co_return 0;
  }
  if (last == 1) {
    const bool a_won = co_await first(std::move(ops[0]), std::move(ops[1]));
    co_return a_won ? 0 : 1;
  }
  std::optional<std::size_t> lead;
  const bool lead_won = co_await first(into(lead, leftmost_first(ops.first(last))), std::move(ops[last]));
  co_return lead_won ? *lead : last;
}

}  // namespace

boost::asio::awaitable<std::size_t> first_of(std::vector<boost::asio::awaitable<void>> ops) {
  // `ops` lives in this coroutine's frame, which keeps the span valid throughout the race.
  co_return co_await leftmost_first(ops);
}

boost::asio::awaitable<void> both(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b) {
  co_await (std::move(a) && std::move(b));
}

}  // namespace morvalix::runner::transport
