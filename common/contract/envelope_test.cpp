/*
 * Pins the exact text of times, ids and encoded envelopes, and checks that numbering and event
 * names stay consistent. Fixed clocks make the emitter's output predictable where whole strings
 * are compared. The reading test sends an envelope through decode, encode and decode again, so it
 * covers both directions of the member table.
 */
#include "common/contract/envelope.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/contract/payloads.h"

namespace morvalix::contract {
namespace {

using namespace std::chrono;

// The argument is the fraction in nanoseconds, so expected texts differ only after the seconds.
timefmt::Time at(long long nanos_after_second) {
  // 2024-05-01T09:30:12Z
  return timefmt::Time(seconds(1714555812)) + nanoseconds(nanos_after_second);
}

TEST(RunnerTime, FractionDigitsFollowTheValue) {
  struct Case {
    long long nanos;
    std::string want;
  };
  const Case cases[] = {
      {0, "2024-05-01T09:30:12Z"},
      {345'000'000, "2024-05-01T09:30:12.345Z"},
      {500'000'000, "2024-05-01T09:30:12.500Z"},
      {345'678'000, "2024-05-01T09:30:12.345678Z"},
      {1'000, "2024-05-01T09:30:12.000001Z"},
      {345'678'901, "2024-05-01T09:30:12.345678901Z"},
      {1, "2024-05-01T09:30:12.000000001Z"},
  };
  // The nanosecond value is printed on failure to tell which row broke.
  for (const auto& c : cases) EXPECT_EQ(runner_time(at(c.nanos)), c.want) << c.nanos;
  // The same instant is ".500" in the runner's form and ".5" in the server's, which drops trailing
  // zeros.
  EXPECT_EQ(server_time(at(500'000'000)), "2024-05-01T09:30:12.5Z");
  EXPECT_EQ(server_time(at(0)), "2024-05-01T09:30:12Z");
}

TEST(Emitter, NumbersRunEventsWithoutGaps) {
  Emitter em({"abc", "t1", "p1"}, [] { return at(500'000'000); });
  Emitter copy = em;  // copies share the counter
  auto e1 = em.envelope(make_event(MessageDelta{"m", "p", "hi"}));
  // Emitted through the copy, yet it must get 2, because the counter is shared and not duplicated.
  auto e2 = copy.envelope(make_event(EventType::run_completed));
  EXPECT_EQ(e1.seq, 1u);
  EXPECT_EQ(e1.event_id, "abc:1");
  EXPECT_EQ(e2.seq, 2u);
  EXPECT_EQ(e2.event_id, "abc:2");
  EXPECT_EQ(em.last_seq(), 2u);
  EXPECT_EQ(e2.payload, "{}");
  EXPECT_EQ(e1.occurred_at, "2024-05-01T09:30:12.500Z");
  // Compares the whole text, so a change in member order shows up here. server_cursor is 0 and
  // therefore absent.
  EXPECT_EQ(*encode_envelope(e1, Side::runner),
            R"({"schema_version":1,"event_id":"abc:1","seq":1,"stream_epoch":0,"run_id":"abc","thread_id":"t1",)"
            R"("project_id":"p1","occurred_at":"2024-05-01T09:30:12.500Z","type":"message.delta",)"
            R"("payload":{"message_id":"m","part_id":"p","text":"hi"}})");
}

TEST(Emitter, WorkspaceEventsGetRandomIds) {
  // An empty scope has no run id, which selects the "workspace:" form; the sequence still counts
  // 1, 2.
  Emitter em({}, [] { return at(0); });
  auto a = em.envelope(make_event(Quota{"codex", {}, {}, {}}));
  auto b = em.envelope(make_event(Quota{"codex", {}, {}, {}}));
  EXPECT_EQ(a.seq, 1u);
  EXPECT_EQ(b.seq, 2u);
  ASSERT_TRUE(a.event_id.starts_with("workspace:"));
  // "workspace:" is 10 characters long, so the UUID starts at index 10.
  const std::string uuid = a.event_id.substr(10);
  ASSERT_EQ(uuid.size(), 36u);
  // Index 14 opens the third group: 8 digits, a hyphen, 4 digits and a hyphen come before it.
  // Index 19 opens the fourth, where the variant bits allow only 8, 9, a or b.
  EXPECT_EQ(uuid[14], '4');  // version 4
  EXPECT_TRUE(std::string("89ab").find(uuid[19]) != std::string::npos);
  EXPECT_NE(a.event_id, b.event_id);
  EXPECT_EQ(a.run_id, "");
  EXPECT_EQ(a.thread_id, "");
}

TEST(Emitter, ConcurrentCopiesNeverRepeat) {
  Emitter em({"r", "t", "p"});
  std::vector<std::uint64_t> seqs[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread owns its emitter copy and writes to its own vector, leaving the counter as the
    // state they contend for.
    threads.emplace_back([&, t, copy = em] {
      for (int i = 0; i < 200; ++i) seqs[t].push_back(copy.envelope(make_event(EventType::run_completed)).seq);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (auto& s : seqs) all.insert(s.begin(), s.end());
  // Four threads of 200 give 800 numbers. With 800 distinct values starting from 1 and a highest
  // of 800, none is repeated or skipped.
  EXPECT_EQ(all.size(), 800u);
  EXPECT_EQ(*all.rbegin(), 800u);
}

TEST(Envelope, BothWriterForms) {
  Envelope e;
  e.event_id = "srv:r1:8";
  e.seq = 8;
  e.run_id = "r1";
  e.occurred_at = "2024-05-01T09:30:12.5Z";
  e.type = "run.failed";
  e.payload = R"({"code":"runner_unavailable","detail":"a<b"})";
  // Ends just before server_cursor, the first place where the two forms below differ.
  const std::string head = R"({"schema_version":1,"event_id":"srv:r1:8","seq":8,"stream_epoch":0,"run_id":"r1",)"
                           R"("thread_id":"","project_id":"","occurred_at":"2024-05-01T09:30:12.5Z",)";
  EXPECT_EQ(*encode_envelope(e, Side::runner),
            head + R"("type":"run.failed","payload":{"code":"runner_unavailable","detail":"a<b"}})");
  e.server_cursor = 42;
  EXPECT_EQ(*encode_envelope(e, Side::server),
            head + R"("server_cursor":42,"type":"run.failed","payload":{"code":"runner_unavailable","detail":"a\u003cb"}})");
  EXPECT_TRUE(e.is_terminal());
  // An unclosed object is not JSON, so encoding must fail rather than send it on.
  e.payload = "{";
  EXPECT_FALSE(encode_envelope(e, Side::server));
}

TEST(Envelope, ServerReading) {
  // Unknown members ignored, cursor missing reads 0, payload kept with its number forms.
  auto e = read_envelope(
      R"({"schema_version":1,"event_id":"r:1","seq":1,"stream_epoch":0,"run_id":"r","thread_id":"t",)"
      R"("project_id":"p","occurred_at":"2024-05-01T11:30:12+02:00","type":"usage.updated","extra":[1],)"
      R"("payload":{"cost_usd":1.50, "cumulative":true}})");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->server_cursor, 0);
  // The space after the comma is gone, but 1.50 keeps its written digits instead of becoming 1.5.
  EXPECT_EQ(e->payload, R"({"cost_usd":1.50,"cumulative":true})");
  auto back = encode_envelope(*e, Side::server);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->find("server_cursor"), std::string::npos);
  auto again = read_envelope(*back);
  ASSERT_TRUE(again);
  // Equality covers occurred_at as text, so the +02:00 offset must survive and not be turned into
  // UTC.
  EXPECT_EQ(*again, *e);

  struct Bad {
    std::string text;
  };
  // The two seq cases carry no occurred_at, which reads as the zero time and passes the check, so
  // it is seq itself that must be refused.
  for (const auto& b : {Bad{R"({"occurred_at":"yesterday"})"}, Bad{R"({"seq":-1})"}, Bad{R"({"seq":"1"})"},
                        Bad{R"({"payload":{)"}, Bad{"[]"}}) {
    EXPECT_FALSE(read_envelope(b.text)) << b.text;
  }
}

TEST(EventTypes, TableAndTerminals) {
  EXPECT_EQ(event_type_name(EventType::work_closing), "work.closing");
  EXPECT_EQ(event_type_name(EventType::diagnostic), "diagnostic");
  EXPECT_EQ(event_type_from_name("run.cancel_requested"), EventType::run_cancel_requested);
  EXPECT_FALSE(event_type_from_name("run.done"));
  std::vector<std::string_view> terminals(terminal_types().begin(), terminal_types().end());
  EXPECT_TRUE(std::is_sorted(terminals.begin(), terminals.end()));
  int count = 0;
  // Walks every enumerator by value, so a name out of place or missing from the terminal list
  // fails here.
  for (std::size_t i = 0; i < kEventTypeCount; ++i) {
    auto t = static_cast<EventType>(i);
    EXPECT_EQ(event_type_from_name(event_type_name(t)), t);
    count += is_terminal(t);
    EXPECT_EQ(is_terminal(t), is_terminal_type(event_type_name(t)));
  }
  EXPECT_EQ(count, 5);
  // Starts with "run." like the terminal names, but the run goes on after it.
  EXPECT_FALSE(is_terminal_type("run.cancel_requested"));
  EXPECT_EQ(server_run_event_id("r1", 8), "srv:r1:8");
  EXPECT_EQ(server_recovery_event_id("r1"), "srv:r1:recovery");
}

}  // namespace
}  // namespace morvalix::contract
