#include "apps/runner/src/transport/sleep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvalix::runner::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Ends only when cancelled; says whether it was.
asio::awaitable<std::string> until_cancelled() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec == asio::error::operation_aborted ? "cancelled" : "woke";
}

asio::awaitable<std::string> at_once(std::string v) { co_return v; }

asio::awaitable<std::string> throwing() {
  throw std::runtime_error("broken");
  co_return "";
}

// Runs `body` on a fresh context with a bound, so a race that never ends
// fails instead of hanging; rethrows what it threw.
template <class Body>
void run(Body body) {
  asio::io_context io;
  std::exception_ptr thrown;
  bool done = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    thrown = e;
    done = true;
  });
  io.run_for(10s);
  ASSERT_TRUE(done) << "the race did not end";
  if (thrown) std::rethrow_exception(thrown);
}

TEST(Within, TheFirstToEndWinsAndTheOtherIsCancelled) {
  struct Case {
    std::string name;
    std::chrono::steady_clock::duration limit;
    bool op_never_ends;
    bool in_time;
    std::string kept;  // what `op` left in its result
  };
  const Case cases[] = {
      {"op ends first", 1h, false, true, "done"},
      // The op is cancelled and still finishes before within() returns.
      {"limit passes first", 0s, true, false, "cancelled"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> out;
    std::optional<bool> in_time;
    run([&]() -> asio::awaitable<void> {
      auto op = into(out, c.op_never_ends ? until_cancelled() : at_once("done"));
      in_time = co_await within(c.limit, std::move(op));
    });
    EXPECT_EQ(in_time, c.in_time) << c.name;
    EXPECT_EQ(out, c.kept) << c.name;
  }
}

// As with the awaitable operator it runs: the race waits for a branch that
// ends without one, so an op that throws loses to the limit and its
// exception is dropped.
TEST(Within, AnOpThatThrowsLosesToTheLimit) {
  std::optional<std::string> out;
  std::optional<bool> in_time;
  run([&]() -> asio::awaitable<void> { in_time = co_await within(0s, into(out, throwing())); });
  EXPECT_EQ(in_time, false);
  EXPECT_FALSE(out.has_value());
}

TEST(First, TheOtherBranchEndingFirstCancelsTheOp) {
  std::optional<std::string> out;
  std::optional<bool> a_first;
  run([&]() -> asio::awaitable<void> {
    auto ends_now = []() -> asio::awaitable<void> { co_return; };
    a_first = co_await first(into(out, until_cancelled()), ends_now());
  });
  EXPECT_EQ(a_first, false);
  EXPECT_EQ(out, "cancelled");
}

TEST(Both, RunsSideBySideUntilBothEnd) {
  std::optional<std::string> a, b;
  // `a` ends only when `b` wakes it: run one after the other, they never end.
  run([&]() -> asio::awaitable<void> {
    asio::steady_timer bell(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    auto waiting = [&]() -> asio::awaitable<std::string> {
      boost::system::error_code ec;
      co_await bell.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return "woken";
    };
    auto ringing = [&]() -> asio::awaitable<std::string> {
      bell.cancel();
      co_return "rang";
    };
    co_await both(into(a, waiting()), into(b, ringing()));
  });
  EXPECT_EQ(a, "woken");
  EXPECT_EQ(b, "rang");
}

TEST(Both, AnExceptionCancelsTheOtherAndPassesThrough) {
  std::optional<std::string> a, b;
  EXPECT_THROW(run([&]() -> asio::awaitable<void> { co_await both(into(a, until_cancelled()), into(b, throwing())); }),
               std::runtime_error);
  EXPECT_EQ(a, "cancelled");
  EXPECT_FALSE(b.has_value());
}

TEST(FirstOf, TheFirstToEndWinsAndTheOthersAreCancelled) {
  // Each branch: ends at once, never ends (until cancelled), or throws.
  enum Kind { now, never, fails };
  struct Case {
    std::string name;
    std::vector<Kind> branches;
    std::size_t won;
  };
  const Case cases[] = {
      {"first of two", {now, never}, 0},
      {"last of five", {never, never, never, never, now}, 4},
      {"middle of four", {never, never, now, never}, 2},
      // The nesting keeps the operators' rule: a branch that throws does not
      // end the race, wherever it sits.
      {"a throw loses to the last", {fails, never, now}, 2},
      {"a throw loses to the first", {now, fails, fails}, 0},
      {"a throw in the lead loses to its neighbour", {never, fails, now, never}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::optional<std::string>> outs(c.branches.size());
    std::optional<std::size_t> won;
    run([&]() -> asio::awaitable<void> {
      std::vector<asio::awaitable<void>> ops;
      for (std::size_t i = 0; i < c.branches.size(); ++i) {
        const Kind k = c.branches[i];
        ops.push_back(into(outs[i], k == now ? at_once("done") : k == never ? until_cancelled() : throwing()));
      }
      won = co_await first_of(std::move(ops));
    });
    EXPECT_EQ(won, c.won) << c.name;
    for (std::size_t i = 0; i < c.branches.size(); ++i) {
      // Every loser has finished by the time first_of() returns.
      const std::optional<std::string> want = i == c.won                ? std::optional<std::string>("done")
                                              : c.branches[i] == never ? std::optional<std::string>("cancelled")
                                                                       : std::nullopt;
      EXPECT_EQ(outs[i], want) << c.name << ": branch " << i;
    }
  }
}

TEST(FirstOf, ThrowsWhenEveryBranchThrows) {
  EXPECT_THROW(run([&]() -> asio::awaitable<void> {
                 std::optional<std::string> a, b, c;
                 co_await first_of(into(a, throwing()), into(b, throwing()), into(c, throwing()));
               }),
               std::exception);
}

}  // namespace
}  // namespace morvalix::runner::transport
