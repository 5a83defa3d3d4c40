#include "common/contract/delivery.h"

#include <gtest/gtest.h>

#include <set>

namespace morvalix::contract {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  SteadyClock::time_point t{};
  Now fn() {
    return [this] { return t; };
  }
};

TEST(Outbox, NumbersFramesAndDropsAcknowledged) {
  Outbox box;
  EXPECT_EQ(box.last_tseq(), 0u);
  EXPECT_EQ(*box.insert(R"({"kind":"cmd.ack","cid":"a","status":"ok"})"), 1u);
  EXPECT_EQ(*box.insert(R"({"kind":"cmd.ack","cid":"b","status":"ok"})"), 2u);
  EXPECT_EQ(*box.insert(R"({"kind":"cmd.ack","cid":"c","status":"ok"})"), 3u);
  auto all = box.frames_after(0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].text, R"({"kind":"cmd.ack","cid":"a","status":"ok","tseq":1})");
  EXPECT_FALSE(box.ack(4));  // beyond the last assigned: ignored
  EXPECT_EQ(box.size(), 3u);
  EXPECT_TRUE(box.ack(2));
  EXPECT_EQ(box.size(), 1u);
  EXPECT_TRUE(box.ack(1));  // below the acknowledged point: removes nothing
  EXPECT_EQ(box.acked(), 2u);
  EXPECT_EQ(box.frames_after(box.acked()).front().tseq, 3u);
  box.close();
  EXPECT_TRUE(box.insert("{}").error().is(ErrOutboxClosed));
}

TEST(Outbox, LimitsKeepNumbersUnconsumed) {
  Outbox box(2, 1000);
  ASSERT_TRUE(box.insert("{}"));
  ASSERT_TRUE(box.insert("{}"));
  auto full = box.insert("{}");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(ErrOutboxFull));
  EXPECT_TRUE(box.overflowed());
  EXPECT_EQ(box.last_tseq(), 2u);  // the refused frame took no number
  box.ack(1);
  EXPECT_FALSE(box.overflowed());
  EXPECT_EQ(*box.insert("{}"), 3u);
  auto big = box.insert("{\"x\":\"" + std::string(2000, 'a') + "\"}");
  EXPECT_TRUE(big.error().is(ErrFrameTooLarge));
  // The link's frame limit binds whatever the outbox's byte budget.
  Outbox roomy;
  auto huge = roomy.insert("{\"x\":\"" + std::string(kMaxFrameBytes, 'a') + "\"}");
  EXPECT_TRUE(huge.error().is(ErrFrameTooLarge));
  EXPECT_EQ(roomy.last_tseq(), 0u);
}

TEST(ReceiptMemory, RemembersTheLast4096) {
  ReceiptMemory m;
  m.remember("first", Status::invalid);
  EXPECT_EQ(m.find("first"), Status::invalid);
  for (int i = 0; i < 4095; ++i) m.remember("c" + std::to_string(i), Status::ok);
  EXPECT_EQ(m.find("first"), Status::invalid);
  m.remember("newest", Status::unknown_run);
  EXPECT_FALSE(m.find("first"));  // the oldest is forgotten first
  EXPECT_EQ(m.find("c0"), Status::ok);
  EXPECT_EQ(m.size(), 4096u);
}

TEST(Welcome, Acceptance) {
  EXPECT_TRUE(welcome_acceptable({"i", false, 3}, "i", 3));
  EXPECT_FALSE(welcome_acceptable({"i", false, 4}, "i", 3));
  EXPECT_FALSE(welcome_acceptable({"j", true, 0}, "i", 3));
}

TEST(AppliedSequence, AppliesEachTseqOnce) {
  AppliedSequence s;
  EXPECT_TRUE(s.check(0).error().is(ErrMissingTseq));
  EXPECT_EQ(*s.check(1), AppliedSequence::Check::apply);
  s.applied(1);
  EXPECT_EQ(*s.check(1), AppliedSequence::Check::duplicate);
  EXPECT_EQ(*s.check(5), AppliedSequence::Check::apply);
  s.applied(5);
  EXPECT_EQ(*s.check(3), AppliedSequence::Check::duplicate);
  EXPECT_EQ(s.highest(), 5u);
}

TEST(AckBatcher, After200msOrAt64) {
  FakeClock clock;
  AckBatcher b(clock.fn());
  EXPECT_FALSE(b.deadline());
  EXPECT_FALSE(b.due(1));
  EXPECT_EQ(b.deadline(), clock.t + 200ms);
  clock.t += 150ms;
  EXPECT_FALSE(b.due(2));
  EXPECT_FALSE(b.flush());
  clock.t += 50ms;
  EXPECT_EQ(b.flush(), Ack{2});
  EXPECT_FALSE(b.flush());  // nothing due any more
  for (std::uint64_t i = 3; i < 3 + 63; ++i) EXPECT_FALSE(b.due(i)) << i;
  EXPECT_EQ(b.due(66), Ack{66});  // the 64th due acknowledgement goes at once
  EXPECT_FALSE(b.deadline());
  b.due(67);
  b.close();
  clock.t += 1s;
  EXPECT_FALSE(b.flush());
}

TEST(CommandQueue, CidsReceiptsAndExpiry) {
  FakeClock clock;
  int n = 0;
  CommandQueue q(clock.fn(), [&] { return std::string(31, '0') + std::to_string(n++ % 10); });
  auto start = q.add(R"({"kind":"run.start","run_id":"r1","cid":"stale"})");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->cid, std::string(31, '0') + "0");
  EXPECT_EQ(start->text, "{\"cid\":\"" + start->cid + "\",\"kind\":\"run.start\",\"run_id\":\"r1\"}\n");
  auto cancel = q.add(R"({"kind":"permission.respond","run_id":"r1","request_id":"q","decision":"deny"})");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->request_id, "q");
  EXPECT_EQ(q.list().size(), 2u);
  EXPECT_EQ(q.next_expiry(), clock.t + 15s);
  clock.t += 14s;
  EXPECT_TRUE(q.expire().empty());
  clock.t += 1s;
  auto expired = q.expire();
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].run_id, "r1");
  EXPECT_FALSE(q.take(start->cid));
  EXPECT_TRUE(q.take(cancel->cid));
  EXPECT_FALSE(q.take(cancel->cid));
  q.close();
  EXPECT_TRUE(q.add(R"({"kind":"providers.refresh"})").error().is(ErrQueueUnavailable));
}

TEST(CommandQueue, HoldsAtMost4096) {
  CommandQueue q;
  for (std::size_t i = 0; i < kMaxWaitingCommands; ++i) ASSERT_TRUE(q.add(R"({"kind":"providers.refresh"})"));
  EXPECT_TRUE(q.add(R"({"kind":"providers.refresh"})").error().is(ErrQueueUnavailable));
  std::set<std::string> cids;
  for (const auto& p : q.list()) {
    EXPECT_EQ(p.cid.size(), 32u);
    EXPECT_EQ(p.cid.find_first_not_of("0123456789abcdef"), std::string::npos);
    cids.insert(p.cid);
  }
  EXPECT_EQ(cids.size(), kMaxWaitingCommands);
}

TEST(Delivery, MapOrderWithLastDuplicate) {
  auto d = encode_delivery(R"({"z":1,"kind":"x","a":{"y":2.50,"b":"<"},"z":2})", "c");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "{\"a\":{\"y\":2.50,\"b\":\"\\u003c\"},\"cid\":\"c\",\"kind\":\"x\",\"z\":2}\n");
  EXPECT_FALSE(encode_delivery("[1]", "c"));
}

}  // namespace
}  // namespace morvalix::contract

namespace morvalix::contract {
namespace {

TEST(CheckHello, ResumeAndInstance) {
  InboundFrame f;
  f.kind = "hello";
  f.instance_id = "i";
  EXPECT_TRUE(check_hello(f, std::nullopt).error().is(ErrMissingResume));
  f.resume = Resume{};
  EXPECT_TRUE(check_hello(f, std::nullopt));
  EXPECT_TRUE(check_hello(f, std::string("i")));
  EXPECT_TRUE(check_hello(f, std::string("j")).error().is(ErrInstanceChanged));
  f.instance_id.clear();
  EXPECT_TRUE(check_hello(f, std::nullopt).error().is(ErrMissingResume));
}

}  // namespace
}  // namespace morvalix::contract
