/*
 * Checks both targets of a Sender from inside coroutines run to completion by run_io. The outbox
 * case sends two valid frames and a malformed one, then reads back the numbered text. The queue
 * case uses a capacity of one, so that a second send has to wait for a receive, and then closes
 * the queue with a record still in it.
 */
#include "apps/runner/src/transport/sender.h"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/outbox.h"

namespace morvalix::runner::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An error from the wait lands in ec and is dropped instead of being thrown into the test.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Records are made outside co_await expressions: GCC 12 destroys a
// converted temporary inside one twice.
TEST(Sender, OutboxKindEncodesRecords) {
  auto box = std::make_shared<Outbox>();
  auto s = Sender::to_outbox(box);
  Outbound ack = CmdAck{"c1", contract::Status::unknown_run};
  Outbound result = EncodedFrame{R"({"kind":"verify.result","task_id":"t"})"};
  Outbound broken = EncodedFrame{"not json"};
  testing::run_io([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await s.send(ack));
    EXPECT_TRUE(co_await s.send(result));
    // A refused record uses up no tseq, which is why last() is still 2 at the end.
    EXPECT_FALSE(co_await s.send(broken));
    auto f = co_await box->next(0);
    EXPECT_TRUE(f && f->text == R"({"kind":"cmd.ack","cid":"c1","status":"unknown_run","tseq":1})");
    // The argument is the last tseq already read: 0 gave the frame numbered 1, and 1 gives the one
    // numbered 2.
    auto g = co_await box->next(1);
    EXPECT_TRUE(g && g->text == R"({"kind":"verify.result","task_id":"t","tseq":2})");
  }());
  EXPECT_EQ(box->last(), 2u);
}

TEST(Sender, LocalQueueWaitsForRoomAndFailsWhenReaderIsGone) {
  LocalQueue q(1);
  auto s = Sender::to_queue(q);
  Outbound a = CmdAck{"a", contract::Status::ok};
  Outbound b = CmdAck{"b", contract::Status::ok};
  Outbound c = CmdAck{"c", contract::Status::ok};
  testing::run_io([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await s.send(a));
    std::optional<bool> second;
    // Spawned rather than awaited here: this coroutine is also the reader, so awaiting a send to
    // the full queue would never reach the receive that makes room.
    testing::spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      second = co_await s.send(b);
    });
    co_await sleep_for(5ms);
    EXPECT_FALSE(second.has_value());  // full: waiting
    auto first = co_await q.receive();
    EXPECT_TRUE(first && std::get<CmdAck>(*first).cid == "a");
    co_await sleep_for(5ms);
    EXPECT_EQ(second, std::optional<bool>(true));
    q.close();
    // The queue still holds b and is full, yet this returns at once because send checks closed
    // before it checks for room.
    EXPECT_FALSE(co_await s.send(c));
    auto rest = co_await q.receive();  // what was queued before the close is still readable
    EXPECT_TRUE(rest && std::get<CmdAck>(*rest).cid == "b");
    EXPECT_FALSE((co_await q.receive()).has_value());
  }());
}

}  // namespace
}  // namespace morvalix::runner::transport
