/*
 * Runs emitters against a real outbox or a local queue and checks what arrives. An outbox is read
 * by cursor: next takes the last tseq seen and gives the following frame, and ack makes room for
 * waiting senders. Fixed clocks make the times exact, short sleeps show that a sender is blocked,
 * and the last case has many coroutines share one emitter.
 */
#include "apps/runner/src/runs/emitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/outbox.h"
#include "apps/runner/src/transport/sleep.h"
#include "common/contract/frames.h"

namespace morvalix::runner::runs {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The error code takes up a cancelled wait, which would otherwise throw out of the coroutine.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

timefmt::Time at(std::chrono::nanoseconds past_second) {
  return timefmt::Time(std::chrono::seconds(1765951200)) + past_second;  // 2025-12-17T06:00:00Z
}

// The text goes into the JSON unescaped, so callers must pass characters that need no escaping.
contract::Event delta(std::string text) { return {"message.delta", R"({"text":")" + text + R"("})"}; }

TEST(RunEmitter, RunEventIdsAndSeq) {
  auto box = std::make_shared<transport::Outbox>();
  Emitter em({"r1", "t1", "p1"}, transport::Sender::to_outbox(box), [] { return at(5ms); });
  const contract::Event ev = delta("hi");
  testing::run_io([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await em.emit(ev));
    // The cursor starts at 0, before the first frame, so round t expects t + 1 throughout: "r1:1",
    // seq 1 and tseq 1 in the first round.
    for (std::uint64_t t = 0; t < 3; ++t) {
      auto f = co_await box->next(t);
      EXPECT_TRUE(f.has_value());
      // An explicit co_return, because the ASSERT macros use a plain return, which a coroutine
      // does not allow.
      if (!f) co_return;
      auto inbound = contract::decode_inbound(f->text);
      std::optional<contract::Envelope> env = inbound ? inbound->event : std::nullopt;
      EXPECT_TRUE(env.has_value());
      EXPECT_EQ(env->event_id, "r1:" + std::to_string(t + 1));
      EXPECT_EQ(env->seq, t + 1);
      EXPECT_EQ(env->stream_epoch, 0u);
      EXPECT_EQ(env->schema_version, 1u);
      EXPECT_EQ(env->occurred_at, "2025-12-17T06:00:00.005Z");
      EXPECT_EQ(f->tseq, t + 1);
    }
  }());
  EXPECT_EQ(em.seq(), 3u);
}

TEST(RunEmitter, WorkspaceEventsAndTimeForms) {
  struct Case {
    std::chrono::nanoseconds past;
    const char* want;
  };
  // The fraction grows in groups of three digits and disappears at zero: 5 ms needs three digits,
  // 5 us six and 5 ns nine.
  const Case cases[] = {{0ns, "2025-12-17T06:00:00Z"},
                        {5ms, "2025-12-17T06:00:00.005Z"},
                        {5us, "2025-12-17T06:00:00.000005Z"},
                        {5ns, "2025-12-17T06:00:00.000000005Z"}};
  for (const auto& c : cases) {
    // An empty scope stands for events outside a run, whose ids start with "workspace:" and carry
    // no run name.
    Emitter em({}, transport::Sender::to_outbox(std::make_shared<transport::Outbox>()), [&] { return at(c.past); });
    auto env = em.envelope(delta("x"));
    EXPECT_EQ(env.occurred_at, c.want);
    EXPECT_TRUE(env.event_id.starts_with("workspace:"));
    // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
    EXPECT_EQ(env.event_id.size(), std::string("workspace:").size() + 36);
    EXPECT_EQ(env.run_id, "");
    EXPECT_EQ(env.thread_id, "");
    EXPECT_EQ(env.project_id, "");
    // Making an envelope uses up a number even though nothing is sent.
    EXPECT_EQ(em.envelope(delta("y")).seq, 2u);
  }
}

TEST(RunEmitter, FullOutboxBlocksUntilAckAndClosedRefuses) {
  testing::LogCapture log;
  // Room for one frame, so the second emit has to wait.
  auto box = std::make_shared<transport::Outbox>(1, 1 << 20);
  Emitter em({"r1", "t", "p"}, transport::Sender::to_outbox(box));
  const contract::Event ev = delta("x");
  testing::run_io([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await em.emit(ev));
    std::optional<bool> second;
    // Spawned on its own, because awaiting it here would block the coroutine that must send the
    // ack.
    testing::spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      second = co_await em.emit(ev);
    });
    co_await sleep_for(10ms);
    // Still empty after the pause: the send has neither succeeded nor been refused.
    EXPECT_FALSE(second.has_value());
    // Overflowed: back-pressure completes at once.
    EXPECT_TRUE(co_await transport::within(1s, em.backpressure()));
    // Releases the first frame, which lets the waiting send finish as number 2.
    box->ack(1);
    co_await sleep_for(10ms);
    EXPECT_EQ(second, std::optional<bool>(true));
    EXPECT_EQ(box->last(), 2u);
    box->close();
    EXPECT_FALSE(co_await em.emit(ev));
    EXPECT_EQ(em.seq(), 3u);  // the refused event still used its number
  }());
}

TEST(RunEmitter, OversizedEventIsCutNotRefused) {
  testing::LogCapture log;
  auto box = std::make_shared<transport::Outbox>();
  Emitter em({"r1", "t", "p"}, transport::Sender::to_outbox(box));
  // The text alone exceeds the frame limit by 1000 bytes, before the JSON around it is counted.
  const contract::Event big = delta(std::string(contract::kMaxFrameBytes + 1000, 'a'));
  testing::run_io([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await em.emit(big));
    auto f = co_await box->next(0);
    EXPECT_TRUE(f && f->text.size() <= contract::kMaxFrameBytes);
  }());
  // The cut frame fits the outbox, so it causes no back-pressure.
  EXPECT_FALSE(box->is_overflowed());
}

TEST(RunEmitter, LocalQueueKind) {
  transport::LocalQueue q(4);
  Emitter em({"r2", "t", "p"}, transport::Sender::to_queue(q));
  const contract::Event ev = delta("x");
  testing::run_io([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await em.emit(ev));
    // A local queue delivers the envelope itself, not encoded text, so the id can be read without
    // decoding.
    auto got = co_await q.receive();
    EXPECT_TRUE(got && std::get<contract::Envelope>(*got).event_id == "r2:1");
    // Back-pressure never completes for a local queue.
    EXPECT_FALSE(co_await transport::within(10ms, em.backpressure()));
    q.close();
    EXPECT_FALSE(co_await em.emit(ev));
  }());
}

// Producers on several threads share one run's emitter and a small outbox
// that a writer drains: every seq is handed out once, without gaps, and every
// event arrives once.
TEST(RunEmitter, ConcurrentProducers) {
  testing::LogCapture log;
  // Far smaller than the 8 * 200 = 1600 events sent, so the producers have to wait for the writer
  // again and again.
  auto box = std::make_shared<transport::Outbox>(32, 1 << 20);
  Emitter em({"r1", "t", "p"}, transport::Sender::to_outbox(box));
  constexpr int kProducers = 8;
  constexpr int kEach = 200;
  // Filled by the one reading coroutine and checked after the run, so it needs no lock.
  std::vector<std::uint64_t> seqs;
  const contract::Event ev = delta("x");
  testing::run_io(
      [&]() -> asio::awaitable<void> {
        auto ex = testing::io_executor(co_await asio::this_coro::executor);
        for (int p = 0; p < kProducers; ++p) {
          // The captures by reference hold because the emitter and event belong to the test body,
          // which outlasts the run.
          testing::spawn(ex, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) co_await em.emit(ev);
          });
        }
        std::uint64_t cursor = 0;
        while (cursor < kProducers * kEach) {
          auto f = co_await box->next(cursor);
          if (!f) break;
          auto inbound = contract::decode_inbound(f->text);
      std::optional<contract::Envelope> env = inbound ? inbound->event : std::nullopt;
          EXPECT_TRUE(env.has_value());
          if (env) {
            seqs.push_back(env->seq);
            EXPECT_EQ(env->event_id, "r1:" + std::to_string(env->seq));
          }
          cursor = f->tseq;
          // Without this ack the outbox would stay full and the producers would never finish.
          box->ack(cursor);
        }
      }(),
      4);
  // A number is taken before the send, so two producers may queue in the opposite order. After
  // sorting, position i must hold i + 1, which rules out gaps and repeats together.
  std::sort(seqs.begin(), seqs.end());
  ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kProducers * kEach));
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
}

}  // namespace
}  // namespace morvalix::runner::runs
