/*
 * Drives the command queue, ack batcher and grace timer on a manual clock, so expiry and batching
 * are checked at exact instants without waiting. The fixtures record what the hooks receive:
 * expired commands and sent ack values. The last test uses the real clock and therefore needs a
 * mutex and condition variable to meet its timer thread.
 */
#include "server/internal/relay/delivery/delivery.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "nlohmann/json.hpp"

namespace morvalix::relay::delivery {
namespace {

struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<Command> expired;
  std::shared_ptr<Commands> commands =
      Commands::New(clock, [this](const Command& c) { expired.push_back(c); });
};

TEST(RelayCommands, GivesFreshCidsAndReplacesTheCallersCid) {
  Fixture f;
  auto a = f.commands->Add(R"({"kind":"run.cancel","run_id":"r1","cid":"mine"})");
  auto b = f.commands->Add(R"({"kind":"run.cancel","run_id":"r2"})");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->cid, b->cid);
  EXPECT_EQ(a->cid.size(), 32u);
  // The frame text must carry the new cid too, because the runner's receipt names the command by
  // it.
  auto frame = nlohmann::json::parse(a->text);
  EXPECT_EQ(frame["cid"], a->cid);
  EXPECT_EQ(a->run_id, "r1");
  EXPECT_EQ(f.commands->List().size(), 2u);
  EXPECT_EQ(f.commands->List()[0].cid, a->cid) << "queue order kept";
}

TEST(RelayCommands, RefusesTheCommandAfterTheLimitAndAfterClose) {
  Fixture f;
  for (std::size_t i = 0; i < contract::kMaxWaitingCommands; ++i) {
    ASSERT_TRUE(f.commands->Add(R"({"kind":"providers.refresh"})")) << i;
  }
  auto over = f.commands->Add(R"({"kind":"providers.refresh"})");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "runner command queue unavailable");
  f.commands->Close();
  EXPECT_TRUE(f.commands->List().empty());
  EXPECT_FALSE(f.commands->Add(R"({"kind":"run.cancel"})"));
  f.clock->Advance(kCommandLifetime * 2);
  EXPECT_TRUE(f.expired.empty()) << "closing drops commands without failure";
}

TEST(RelayCommands, RunStartExpiresAfterFifteenSecondsUnlessReceipted) {
  Fixture f;
  auto late = f.commands->Add(R"({"kind":"run.start","run_id":"r1"})");
  auto ontime = f.commands->Add(R"({"kind":"run.start","run_id":"r2"})");
  auto cancel = f.commands->Add(R"({"kind":"run.cancel","run_id":"r3"})");
  ASSERT_TRUE(late && ontime && cancel);
  // r1 and r2 are both due at 15 s. Taking r2 at 14 s leaves r1 to expire alone; r3, a cancel, is
  // due at 10 min and goes in the last advance, which ends at 11 min 15 s.
  f.clock->Advance(14s);
  EXPECT_TRUE(f.commands->Take(ontime->cid).has_value());
  EXPECT_TRUE(f.expired.empty());
  f.clock->Advance(1s);
  ASSERT_EQ(f.expired.size(), 1u);
  EXPECT_EQ(f.expired[0].run_id, "r1");
  f.clock->Advance(1min);
  EXPECT_EQ(f.expired.size(), 1u) << "expired once; a run.cancel waits longer";
  EXPECT_FALSE(f.commands->Take(late->cid).has_value());
  ASSERT_EQ(f.commands->List().size(), 1u);
  // Other kinds give up too, so the queue cannot fill for good.
  f.clock->Advance(kCommandLifetime);
  ASSERT_EQ(f.expired.size(), 2u);
  EXPECT_EQ(f.expired[1].kind, "run.cancel");
  EXPECT_TRUE(f.commands->List().empty());
}

struct AckFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<std::uint64_t> sent;
  std::shared_ptr<Ack> ack = Ack::New(clock, [this](std::uint64_t u) { sent.push_back(u); });
};

TEST(RelayAck, BatchesByTimeAndByCount) {
  AckFixture f;
  for (std::uint64_t i = 1; i <= 63; ++i) f.ack->Applied(i);
  EXPECT_TRUE(f.sent.empty());
  f.clock->Advance(199ms);
  EXPECT_TRUE(f.sent.empty());
  f.clock->Advance(1ms);
  EXPECT_EQ(f.sent, (std::vector<std::uint64_t>{63}));

  f.sent.clear();
  // 64 to 127 is 64 reports, one more than the batch above, so the count sends the ack with no
  // time passing.
  for (std::uint64_t i = 64; i <= 127; ++i) f.ack->Applied(i);
  EXPECT_EQ(f.sent, (std::vector<std::uint64_t>{127})) << "the 64th report flushes at once";
  f.ack->Applied(128);  // a new batch, its own timer
  f.clock->Advance(200ms);
  EXPECT_EQ(f.sent, (std::vector<std::uint64_t>{127, 128}));
}

TEST(RelayAck, NeverGoesBackAndStopsAfterClose) {
  AckFixture f;
  f.ack->Applied(10);
  f.ack->Applied(7);
  f.clock->Advance(200ms);
  EXPECT_EQ(f.sent, (std::vector<std::uint64_t>{10}));
  // 11 is waiting for its timer when Close drops it, and 12 comes too late to be taken.
  f.ack->Applied(11);
  f.ack->Close();
  f.ack->Applied(12);
  f.clock->Advance(1s);
  EXPECT_EQ(f.sent, (std::vector<std::uint64_t>{10}));
}

TEST(RelayGrace, RestartReplacesTheRunningTimer) {
  auto clock = std::make_shared<ManualClock>();
  Grace g(clock, 90s);
  int first = 0, second = 0;
  g.Start([&] { ++first; });
  // The first timer was due at 90 s. The restart at 60 s moves the deadline to 150 s, so nothing
  // fires at 120 s.
  clock->Advance(60s);
  g.Start([&] { ++second; });
  clock->Advance(60s);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  clock->Advance(30s);
  EXPECT_EQ(second, 1);
  g.After(1s, [&] { ++first; });
  g.Stop();
  clock->Advance(10s);
  EXPECT_EQ(first, 0);
}

}  // namespace
}  // namespace morvalix::relay::delivery

namespace morvalix::relay::delivery {
namespace {

TEST(RelayWallClock, FiresOnceUnlessStoppedFirst) {
  auto clock = WallClock();
  std::mutex mu;
  std::condition_variable cv;
  int fired = 0, stopped = 0;
  auto t = clock->AfterFunc(5ms, [&] {
    std::lock_guard lock(mu);
    ++fired;
    cv.notify_all();
  });
  auto s = clock->AfterFunc(10s, [&] { ++stopped; });
  EXPECT_TRUE(s->Stop());
  EXPECT_FALSE(s->Stop()) << "only the first stop counts";
  std::unique_lock lock(mu);
  // The predicate also covers a timer that fired before the wait began; 5 s is a limit for a slow
  // machine, not the expected wait.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return fired == 1; }));
  // The slot is marked fired before its callback runs, so this holds even if the callback has not
  // returned yet.
  EXPECT_FALSE(t->Stop()) << "too late once it ran";
  EXPECT_EQ(stopped, 0);
}

}  // namespace
}  // namespace morvalix::relay::delivery
