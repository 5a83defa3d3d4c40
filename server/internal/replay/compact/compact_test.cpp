/*
 * Checks folding and text-size counting by building small event lists and comparing what comes
 * back with expected types, payloads or whole envelopes. Builder numbers the envelopes and
 * message_run makes a one-message run from it; the tests then change a condition of the folding
 * proof or a limit. A list that must not fold is expected back equal to its input, so a joined or
 * lost delta fails the comparison. The two-pass Compactor is also held against Backlog, on the
 * same list and on lists that change between the passes.
 */
#include "server/internal/replay/compact/compact.h"

#include <gtest/gtest.h>

namespace morvalix::replay::compact {
namespace {

using contract::Envelope;

struct Builder {
  std::vector<Envelope> list;
  std::int64_t cursor = 0;
  Envelope& add(const std::string& type, const std::string& payload, std::uint64_t seq = 0,
                const std::string& run = "r1", const std::string& thread = "t1") {
    Envelope e;
    e.event_id = run + ":" + std::to_string(++cursor);
    e.type = type;
    e.payload = payload;
    // A seq of 0 means none was given; the cursor then serves, which keeps seqs ascending.
    e.seq = seq ? seq : static_cast<std::uint64_t>(cursor);
    e.run_id = run;
    e.thread_id = thread;
    e.occurred_at = "2026-12-17T06:00:00Z";
    e.server_cursor = cursor;
    list.push_back(e);
    // The reference points into the vector, so a later add may invalidate it.
    return list.back();
  }
};

std::vector<std::string> types(const std::vector<Envelope>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.type);
  return out;
}

// accepted, started, two deltas (seq 2, 3), snapshot, completed.
Builder message_run(bool completed, std::int64_t covers, bool accepted = true) {
  Builder b;
  // Seqs are passed explicitly below, so leaving this out shifts cursors and ids but not what
  // covers means: 3 covers both deltas, 2 only the first.
  if (accepted) b.add("run.accepted", "{}", 1);
  b.add("message.started", R"({"message_id":"m1"})", 1);
  b.add("message.delta", R"({"message_id":"m1","part_id":"p1","text":"Hel"})", 2);
  b.add("message.delta", R"({"message_id":"m1","part_id":"p1","text":"lo"})", 3);
  b.add("message.snapshot",
        R"({"message_id":"m1","part_id":"p1","content_revision":1,"covers_seq":)" + std::to_string(covers) + "}", 4);
  if (completed) b.add("message.completed", R"({"message_id":"m1"})", 5);
  return b;
}

TEST(Backlog, FoldsCoveredDeltasOfACompletedMessage) {
  auto b = message_run(true, 3);
  auto out = Backlog(b.list);
  ASSERT_EQ(types(out), (std::vector<std::string>{"run.accepted", "message.started", "message.delta",
                                                  "message.snapshot", "message.completed"}));
  // Index 3 of the input is the second delta, the last one joined.
  EXPECT_EQ(out[2].event_id, b.list[3].event_id);
  EXPECT_EQ(out[2].server_cursor, b.list[3].server_cursor);
  EXPECT_EQ(out[2].payload, R"({"message_id":"m1","part_id":"p1","text":"Hello"})");
  EXPECT_EQ(out[3], b.list[4]);
}

TEST(Backlog, LeavesUnprovenDeltasAlone) {
  struct Case {
    std::string name;
    Builder b;
  };
  Case cases[] = {
      {"not completed", message_run(false, 3)},
      {"covers only the first", message_run(true, 2)},
      {"no run.accepted", message_run(true, 3, false)},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Backlog(c.b.list), c.b.list) << c.name;
  }
  // The run ended before its deltas.
  Builder ended;
  ended.add("run.accepted", "{}", 1);
  ended.add("run.completed", "{}", 2);
  // These come with cursors 1 to 5; adding 2 puts them behind the two envelopes already there, so
  // cursors still ascend.
  for (auto& e : message_run(true, 3, false).list) ended.list.push_back(e), ended.list.back().server_cursor += 2;
  EXPECT_EQ(Backlog(ended.list), ended.list);
  // A delta with another member never folds.
  auto extra = message_run(true, 3);
  // Only the second delta is changed, which leaves the first without a neighbour to join.
  extra.list[3].payload = R"({"message_id":"m1","part_id":"p1","text":"lo","x":1})";
  EXPECT_EQ(Backlog(extra.list), extra.list);
}

TEST(Backlog, MessageIdReusedByAnotherRunNeverFolds) {
  auto b = message_run(true, 3);
  b.add("run.accepted", "{}", 1, "r2");
  b.add("message.started", R"({"message_id":"m1"})", 2, "r2");
  EXPECT_EQ(Backlog(b.list), b.list);
  // Given as an owner only, the other run's use blocks the fold as well.
  auto own = message_run(true, 3);
  Builder other;
  other.cursor = 100;
  other.add("message.started", R"({"message_id":"m1"})", 2, "r2");
  // A limit of 100 events and no text bound is far above two deltas, so only the owner's use of m1
  // can stop this fold.
  EXPECT_EQ(WithOwnershipBounded(own.list, other.list, {100, 0}), own.list);
  // Without the owner the two deltas become one: six envelopes in, five out.
  EXPECT_EQ(WithOwnershipBounded(own.list, {}, {100, 0}).size(), own.list.size() - 1);
}

TEST(Backlog, ToolUpdatesFoldPerRunOfAdjacentEnvelopes) {
  Builder b;
  b.add("run.accepted", "{}");
  b.add("tool.started", R"({"tool_call_id":"c1"})");
  b.add("tool.updated", R"({"tool_call_id":"c1","output_delta":"a","args":{"x":1}})");
  b.add("tool.updated", R"({"tool_call_id":"c1","output_delta":"b","args_text_delta":"{"})");
  // Another call's completion between the updates of c1 breaks their adjacency, so they make two
  // folds instead of one.
  b.add("tool.completed", R"({"tool_call_id":"c2"})");
  b.add("tool.updated", R"({"tool_call_id":"c1","output_delta":"c"})");
  b.add("tool.updated", R"({"tool_call_id":"c1","output_delta":"d","args":{"y":2.50}})");
  b.add("tool.completed", R"({"tool_call_id":"c1"})");
  auto out = Backlog(b.list);
  ASSERT_EQ(types(out), (std::vector<std::string>{"run.accepted", "tool.started", "tool.updated", "tool.completed",
                                                  "tool.updated", "tool.completed"}));
  // Deltas join in list order, while args comes from the one update here that has it.
  EXPECT_EQ(out[2].payload, R"({"args":{"x":1},"args_text_delta":"{","output_delta":"ab","tool_call_id":"c1"})");
  // Neither update had args_text_delta, yet the fold writes it as an empty string; 2.50 keeps its
  // digits as written.
  EXPECT_EQ(out[4].payload, R"({"args":{"y":2.50},"args_text_delta":"","output_delta":"cd","tool_call_id":"c1"})");
  EXPECT_EQ(out[4].event_id, b.list[6].event_id);
}

TEST(WithOwnershipBounded, SplitsRunsAtTheEventAndTextLimits) {
  Builder b;
  b.add("run.accepted", "{}");
  b.add("message.started", R"({"message_id":"m1"})");
  // With no seq given, the deltas take seqs 3 to 602, well below the snapshot's covers_seq.
  for (int i = 0; i < 600; ++i) b.add("message.delta", R"({"message_id":"m1","part_id":"p1","text":"0123456789"})");
  b.add("message.snapshot", R"({"message_id":"m1","part_id":"p1","content_revision":1,"covers_seq":100000})");
  b.add("message.completed", R"({"message_id":"m1"})");
  b.add("run.completed", "{}");
  auto out = WithOwnershipBounded(b.list, {}, {512, 32768});
  // The event limit cuts first: 512 deltas carry 5120 bytes, the other 88 carry 880. Two folds and
  // five other envelopes make seven.
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[2].payload.size(), std::string(R"({"message_id":"m1","part_id":"p1","text":""})").size() + 5120);
  EXPECT_EQ(out[3].payload.size(), std::string(R"({"message_id":"m1","part_id":"p1","text":""})").size() + 880);
  // A text limit of 25 bytes joins two deltas of 10 at a time.
  auto small = WithOwnershipBounded(b.list, {}, {512, 25});
  // Two texts make 20 bytes and a third would make 30, so 600 deltas leave as 300 pairs.
  EXPECT_EQ(small.size(), 5u + 300u);
}

TEST(Compactor, SecondPassGoesByTheKeysTheFirstProved) {
  Builder b;
  b.add("run.accepted", "{}", 1);
  b.add("message.started", R"({"message_id":"m1"})", 1);
  b.add("message.delta", R"({"message_id":"m1","part_id":"p1","text":"a"})", 2);
  b.add("message.delta", R"({"message_id":"m1","part_id":"p1","text":"b"})", 3);
  b.add("message.delta", R"({"message_id":"m1","part_id":"p1","text":"c"})", 4);
  b.add("message.snapshot", R"({"message_id":"m1","part_id":"p1","content_revision":1,"covers_seq":4})", 5);
  b.add("message.completed", R"({"message_id":"m1"})", 6);
  // Room between the cursors for one the first pass does not see.
  for (auto& e : b.list) e.server_cursor *= 10;
  // The first pass reads b.list whatever the second is given, which plays a store that changes
  // between the passes.
  auto run = [&](const std::vector<Envelope>& second) {
    Compactor c;
    for (const auto& e : b.list) c.Prove(e, e.server_cursor);
    std::vector<Envelope> out;
    for (const auto& e : second) c.Emit(e, e.server_cursor, out);
    c.Finish(out);
    return out;
  };
  // The same list gives what compacting it whole gives.
  EXPECT_EQ(run(b.list), Backlog(b.list));
  // An envelope gone since the first pass leaves the others' proofs standing.
  auto gone = b.list;
  // Removes delta "a" with key 30; "b" and "c" are still proven under keys 40 and 50.
  gone.erase(gone.begin() + 2);
  auto out = run(gone);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[2].payload, R"({"message_id":"m1","part_id":"p1","text":"bc"})");
  // One the first pass never saw is not proven, so it ends the fold.
  auto added = b.list;
  Envelope late = added[4];
  // Key 55 lies between the last delta at 50 and the snapshot at 60, so keys still ascend but the
  // first pass holds nothing for it.
  late.server_cursor = 55;
  late.seq = 5;
  added.insert(added.begin() + 5, late);
  out = run(added);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[2].payload, R"({"message_id":"m1","part_id":"p1","text":"abc"})");
  EXPECT_EQ(out[3], late);
}

TEST(JsonTextSize, CountsTheServerEncodersEscapes) {
  struct Case {
    std::string in;
    std::size_t want;
  };
  // Quotes, newlines and tabs cost two bytes; the HTML characters, the control byte 0x01 and
  // U+2028 cost six each. Each byte of the broken UTF-8 here costs six as well, so a sequence cut
  // after two bytes gives 12, while whole characters count at their own length.
  const Case cases[] = {
      {"abc", 3},        {"a\"b", 4},         {"\n\t", 4},        {"<&>", 18},       {std::string("\x01", 1), 6},
      {"\xc3\xa9", 2},   {"\xe2\x80\xa8", 6}, {"\xff", 6},        {"\xe2\x82", 12},  {"\xf0\x9f\x98\x80", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text_size(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace morvalix::replay::compact
