/*
 * Exercises the outbox through its public calls, first on small boxes where each result can be
 * predicted, then with coroutines on several threads. Small frame limits force the full state, and
 * acks or a close release it. Tests of waiting spawn a coroutine, sleep briefly so that it can
 * reach its wait, and then change the box. LogCapture shows how often an overflow was reported,
 * which the returned outcomes alone do not tell.
 */
#include "apps/runner/src/transport/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include <boost/asio/strand.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/sleep.h"
#include "common/contract/frames.h"

namespace morvalix::runner::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kOverflowLine = "runner: outbox overflow; cancelling active work";

// The timer's error goes into ec and is ignored, so a cancelled sleep returns normally instead of
// throwing.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A small valid frame without tseq; i appears in the cid, so the text shows which insert it came
// from.
std::string frame(int i) { return R"({"kind":"cmd.ack","cid":"c)" + std::to_string(i) + R"(","status":"ok"})"; }

TEST(LinkOutbox, NumbersOnlyQueuedFrames) {
  testing::LogCapture log;
  // The byte limit is far above these frames, so only the limit of two frames matters.
  Outbox box(2, 1 << 20);
  auto a = box.insert(frame(1));
  EXPECT_EQ(a.outcome, Outbox::Outcome::inserted);
  EXPECT_EQ(a.tseq, 1u);
  EXPECT_EQ(box.insert("").outcome, Outbox::Outcome::refused);
  // The closing brace is missing. Neither this text nor the empty one takes a number, which is why
  // frame(2) gets 2.
  EXPECT_EQ(box.insert("{\"a\":1").outcome, Outbox::Outcome::refused);
  auto b = box.insert(frame(2));
  EXPECT_EQ(b.tseq, 2u);
  EXPECT_EQ(box.insert(frame(3)).outcome, Outbox::Outcome::full);
  EXPECT_EQ(box.last(), 2u);
  // Exactly one line: the malformed texts were refused silently, and only the full box was
  // reported.
  EXPECT_TRUE(log.lines() == std::vector<std::string>{std::string(kOverflowLine)});

  testing::run_io([&]() -> asio::awaitable<void> {
    auto f = co_await box.next(0);
    EXPECT_TRUE(f);
    if (f) {
      // The number is written as the last member, inside the closing brace.
      EXPECT_EQ(f->text, R"({"kind":"cmd.ack","cid":"c1","status":"ok","tseq":1})");
    }
  }());
}

TEST(LinkOutbox, OverflowLatchAndAckZero) {
  testing::LogCapture log;
  Outbox box(1, 1 << 20);
  ASSERT_EQ(box.insert(frame(1)).outcome, Outbox::Outcome::inserted);
  EXPECT_EQ(box.insert(frame(2)).outcome, Outbox::Outcome::full);
  EXPECT_EQ(box.insert(frame(3)).outcome, Outbox::Outcome::full);  // no second line while overflowed
  EXPECT_EQ(log.count(kOverflowLine), 1u);
  EXPECT_TRUE(box.is_overflowed());

  EXPECT_FALSE(box.ack(2));  // beyond the last number: nothing changes
  EXPECT_TRUE(box.is_overflowed());
  EXPECT_TRUE(box.ack(0));   // removes nothing, but clears the overflow
  EXPECT_FALSE(box.is_overflowed());
  EXPECT_EQ(box.size(), 1u);
  // The box still holds its one frame, so clearing the overflow made no room and this insert
  // starts a second one.
  EXPECT_EQ(box.insert(frame(4)).outcome, Outbox::Outcome::full);
  EXPECT_EQ(log.count(kOverflowLine), 2u);  // a later overflow is reported again

  testing::run_io([&]() -> asio::awaitable<void> {
    // Two overflows happened: the latch gives each to one waiter, then waits.
    co_await box.overflowed();
    co_await box.overflowed();
    // Both counts are used up, so this waits until the timer wins, although the box is still
    // overflowed.
    EXPECT_FALSE(co_await within(10ms, box.overflowed()));
    co_await box.wait_overflowed();  // still overflowed: completes at once
  }());
}

TEST(LinkOutbox, OversizedFrameIsRefusedAloneWithoutOverflow) {
  testing::LogCapture log;
  Outbox box;
  // The data alone is as long as the link's limit, so the JSON around it takes the frame over.
  std::string big = R"({"kind":"x","data":")" + std::string(contract::kMaxFrameBytes, 'a') + "\"}";
  EXPECT_EQ(box.insert(big).outcome, Outbox::Outcome::refused);
  EXPECT_FALSE(box.is_overflowed());
  EXPECT_EQ(log.count(kOverflowLine), 0u);
  // insert strips the "runner: " prefix from the text and the log adds it again, so the full text
  // matches.
  EXPECT_EQ(log.count(contract::ErrFrameTooLarge.text), 1u);
  EXPECT_EQ(box.insert(frame(1)).tseq, 1u);  // the number was not used up

  // Under a byte limit smaller than the link's, the same holds.
  Outbox small(10, 64);
  // This text is 108 bytes, over the 64 allowed. It would not fit even in an empty box, so full
  // would make a producer wait in vain.
  EXPECT_EQ(small.insert(R"({"a":")" + std::string(100, 'b') + "\"}").outcome, Outbox::Outcome::refused);
  EXPECT_FALSE(small.is_overflowed());
}

TEST(LinkOutbox, FullProducerWaitsForAckThenGetsNextNumber) {
  testing::LogCapture log;
  Outbox box(2, 1 << 20);
  testing::run_io([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await box.send_text(frame(1)));
    EXPECT_TRUE(co_await box.send_text(frame(2)));
    std::atomic<bool> done{false};
    bool sent = false;
    // The third producer runs as its own coroutine, because awaiting it here would block the ack
    // that releases it.
    testing::spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      sent = co_await box.send_text(frame(3));
      done = true;
    });
    co_await sleep_for(10ms);
    EXPECT_FALSE(done);
    // Removes frame 1 of the two kept, which leaves room for one; the woken producer's second try
    // then takes number 3.
    EXPECT_TRUE(box.ack(1));
    co_await sleep_for(10ms);
    EXPECT_TRUE(done);
    EXPECT_TRUE(sent);
    EXPECT_EQ(box.last(), 3u);
    auto f = co_await box.next(2);
    EXPECT_TRUE(f && f->tseq == 3);
  }());
}

TEST(LinkOutbox, CloseRefusesWaitersAndDrainsWriter) {
  Outbox box(2, 1 << 20);
  testing::LogCapture log;
  testing::run_io([&]() -> asio::awaitable<void> {
    co_await box.send_text(frame(1));
    co_await box.send_text(frame(2));
    // Stays empty while the producer waits, which tells waiting apart from a false result.
    std::optional<bool> result;
    testing::spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      result = co_await box.send_text(frame(3));
    });
    co_await sleep_for(5ms);
    EXPECT_FALSE(result.has_value());
    box.close();
    co_await sleep_for(5ms);
    // The close wakes the producer, whose next insert is refused rather than full, so its loop
    // ends.
    EXPECT_EQ(result, std::optional<bool>(false));
    EXPECT_FALSE(co_await box.send_text(frame(4)));

    // Closing refuses new frames but keeps the old ones: the writer still reads 1 and 2, and gets
    // none after that instead of waiting.
    auto f1 = co_await box.next(0);
    auto f2 = co_await box.next(1);
    auto end = co_await box.next(2);
    EXPECT_TRUE(f1 && f1->tseq == 1);
    EXPECT_TRUE(f2 && f2->tseq == 2);
    EXPECT_FALSE(end.has_value());
  }());
}

TEST(LinkOutbox, NextFromBelowFirstAndWaitAtLast) {
  Outbox box;
  testing::run_io([&]() -> asio::awaitable<void> {
    for (int i = 1; i <= 5; ++i) box.insert(frame(i));
    // Leaves 4 and 5. A cursor of 0 then skips the missing numbers and gets 4.
    box.ack(3);
    auto f = co_await box.next(0);
    EXPECT_TRUE(f && f->tseq == 4);
    // The outer optional tells whether next finished at all, the inner one whether it gave a
    // frame.
    std::optional<std::optional<Outbox::Frame>> early;
    EXPECT_FALSE(co_await within(10ms, into(early, box.next(5))));  // nothing after the last: it waits
    // Inserts while the next(5) below is already waiting, so that call has to be woken by the
    // insert.
    testing::spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      box.insert(frame(6));
    });
    auto g = co_await box.next(5);
    EXPECT_TRUE(g && g->tseq == 6);
    // A new session starting further back reads the kept frames again.
    auto h = co_await box.next(3);
    EXPECT_TRUE(h && h->tseq == 4);
  }());
}

// The writer's batches: in order after the cursor, bounded by count and
// bytes, never empty while a frame waits (even one over the byte bound).
TEST(LinkOutbox, ReadyTakesBoundedBatchesInOrder) {
  // Frames 1 to 5 all have this length, since both their index and their number are one digit. A
  // bound of 2 * one + 1 therefore takes two frames and leaves one byte, too little for a third.
  const std::size_t one = std::string_view(R"({"kind":"cmd.ack","cid":"c1","status":"ok","tseq":1})").size();
  struct Case {
    std::uint64_t cursor;
    std::size_t max_frames;
    std::size_t max_bytes;
    std::vector<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {0, 64, 1 << 20, {1, 2, 3, 4, 5}},
      {0, 2, 1 << 20, {1, 2}},
      {2, 64, 1 << 20, {3, 4, 5}},
      {0, 64, 2 * one + 1, {1, 2}},
      {0, 64, 1, {1}},  // a frame larger than the bound still goes, alone
      {5, 64, 1 << 20, {}},
  };
  for (const auto& c : cases) {
    // A new box for each case, so none starts from frames cached by the one before.
    Outbox box;
    for (int i = 1; i <= 5; ++i) box.insert(frame(i));
    std::vector<std::uint64_t> got;
    for (const auto& f : box.ready(c.cursor, c.max_frames, c.max_bytes)) {
      got.push_back(f.tseq);
      EXPECT_EQ(f.text, R"({"kind":"cmd.ack","cid":"c)" + std::to_string(f.tseq) + R"(","status":"ok","tseq":)" +
                            std::to_string(f.tseq) + "}");
    }
    EXPECT_EQ(got, c.want) << "cursor " << c.cursor << " frames " << c.max_frames << " bytes " << c.max_bytes;
  }
  // Taking on from the end of a batch continues it; the frames stay kept.
  Outbox box;
  for (int i = 1; i <= 5; ++i) box.insert(frame(i));
  EXPECT_EQ(box.ready(0, 3, 1 << 20).size(), 3u);
  // The first call fetched all five and handed out three, so 4 and 5 come from the cache, whose
  // front is cursor + 1.
  auto rest = box.ready(3, 64, 1 << 20);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest.front().tseq, 4u);
  // The cache is empty by now, and going back to cursor 0 fetches all five again; without an ack
  // none has been dropped.
  EXPECT_EQ(box.ready(0, 64, 1 << 20).size(), 5u);
  EXPECT_EQ(box.size(), 5u);
}

// Many producers on several threads against a small outbox, with a writer
// that acknowledges what it reads: every frame arrives once, numbers are
// consecutive, and each producer's frames keep their order.
TEST(LinkOutbox, ConcurrentProducers) {
  testing::LogCapture log;
  // Room for 16 frames against 8 * 300 = 2400 sends, so producers can run into a full box and have
  // to wait for acks.
  auto box = std::make_shared<Outbox>(16, 1 << 20);
  constexpr int kProducers = 8;
  constexpr int kEach = 300;
  std::map<int, std::vector<int>> seen;
  std::uint64_t expect_tseq = 1;
  bool consecutive = true;
  testing::run_io(
      [&]() -> asio::awaitable<void> {
        auto ex = testing::io_executor(co_await asio::this_coro::executor);
        // The producers hold this by reference, so the outer coroutine waits for the count to
        // reach kProducers before it returns.
        std::atomic<int> finished{0};
        for (int p = 0; p < kProducers; ++p) {
          // p is captured by value because the loop goes on changing it while the producers run.
          testing::spawn(ex, [&, p]() -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
              co_await box->send_text(R"({"p":)" + std::to_string(p) + R"(,"i":)" + std::to_string(i) + "}");
            }
            ++finished;
          });
        }
        std::uint64_t cursor = 0;
        // The cursor is the last number read, so the loop ends at 2400, once every frame has been
        // seen.
        while (cursor < kProducers * kEach) {
          auto f = co_await box->next(cursor);
          if (!f) break;
          // After the first mismatch the flag stays false and expect_tseq is no longer advanced.
          consecutive = consecutive && f->tseq == expect_tseq++;
          auto v = json::Value::parse(f->text);
          seen[v["p"].get<int>()].push_back(v["i"].get<int>());
          cursor = f->tseq;
          // Acknowledging each frame as it is read gives the producers room and leaves the box
          // empty at the end.
          box->ack(cursor);
        }
        while (finished < kProducers) co_await sleep_for(1ms);
      }(),
      4);
  EXPECT_TRUE(consecutive);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers));
  for (auto& [p, items] : seen) {
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kEach)) << p;
    // Together with the size check this shows that no frame was lost, doubled or out of order
    // within its producer.
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(items[i], i) << p;
  }
  EXPECT_EQ(box->size(), 0u);
}

// Runs wait for the overflow on their own strands while other runs fill the
// box: every waiter wakes, and the overflow is logged once.
TEST(LinkOutbox, OverflowWaitersOnOtherThreadsSeeTheFlag) {
  testing::LogCapture log;
  // Nothing acknowledges here, so the fifth insert overflows the box and it stays that way.
  auto box = std::make_shared<Outbox>(4, 1 << 20);
  std::atomic<int> woken{0};
  testing::run_io(
      [&]() -> asio::awaitable<void> {
        auto ex = testing::io_executor(co_await asio::this_coro::executor);
        constexpr int kWaiters = 3;
        for (int w = 0; w < kWaiters; ++w) {
          testing::spawn(asio::make_strand(ex), [&]() -> asio::awaitable<void> {
            // A waiter that starts only after the overflow completes too, because the state is
            // checked before waiting.
            co_await box->wait_overflowed();
            ++woken;
          });
        }
        for (int p = 0; p < 2; ++p) {
          testing::spawn(asio::make_strand(ex), [&, p]() -> asio::awaitable<void> {
            for (int i = 0; i < 8; ++i) {
              // Uses insert rather than send_text, so a full box does not stop the loop: of the 16
              // inserts, 4 fit and 12 find it full.
              box->insert(frame(p * 100 + i));
              co_await sleep_for(1ms);
            }
          });
        }
        // The bound on the rounds makes a lost wake-up fail the check below instead of hanging the
        // test.
        for (int i = 0; i < 2000 && woken < kWaiters; ++i) co_await sleep_for(1ms);
      }(),
      4);
  EXPECT_EQ(woken.load(), 3);
  // Of the 12 full results only the first changes the state, whichever thread it comes from.
  EXPECT_EQ(log.count(kOverflowLine), 1u);
}

}  // namespace
}  // namespace morvalix::runner::transport
