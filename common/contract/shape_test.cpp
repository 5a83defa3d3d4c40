#include "common/contract/shape.h"

#include <gtest/gtest.h>

#include "common/contract/envelope.h"
#include "common/contract/frames.h"
#include "common/contract/payloads.h"

namespace morvalix::contract {
namespace {

// The reading every payload reader had before it read in one pass: the text
// parsed into a tree (a key given twice keeps its last value), then each
// member taken by name, null as absent, other members ignored.
Result<MessageSnapshot> tree_snapshot(std::string_view text) {
  auto v = jsonread::parse(text, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v) return fail(v.error());
  jsonread::ObjectReader r(*v, "read message.snapshot", jsonread::Unknown::ignore);
  MessageSnapshot m;
  if (auto x = r.opt<std::string>("message_id")) m.message_id = *x;
  if (auto x = r.opt<std::string>("part_id")) m.part_id = *x;
  if (auto x = r.opt<std::string>("text")) m.text = *x;
  if (auto x = r.opt<std::uint64_t>("content_revision")) m.content_revision = *x;
  if (auto x = r.opt<std::uint64_t>("covers_seq")) m.covers_seq = *x;
  if (auto d = r.finish(); !d) return fail(d.error());
  return m;
}

TEST(Shape, PayloadReadsAsTheTreeReaderDid) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::vector<std::string> cases = {
      R"({"message_id":"m","part_id":"p","text":"hi","content_revision":2,"covers_seq":7})",
      R"(  {"text" : "a\"b\\c\/d\n\u00e9\ud83d\ude00", "covers_seq":0}  )",
      R"({"text":"x","text":"y"})",                 // last value wins
      R"({"text":1,"text":"y"})",                   // a replaced value of the wrong type is forgiven
      R"({"text":"y","text":1})",                   // the kept one is not
      R"({"text":"x","text":null})",                // null reads as absent
      R"({"extra":{"a":[1,2.5e3,true,null,{}]},"message_id":"m"})",  // unknown members skipped
      R"({"\u0074ext":"escaped key"})",
      "{\"text\":\"bad \xff utf8\"}",               // invalid UTF-8 reads as U+FFFD
      R"({"text":"lone \ud800 surrogate"})",
      R"({"covers_seq":-1})",
      R"({"covers_seq":1.0})",
      R"({"covers_seq":18446744073709551616})",    // beyond 64 bits
      R"({"covers_seq":1e999})",
      R"({"covers_seq":"1"})",
      R"({"content_revision":true})",
      R"({"message_id":["m"]})",
      R"({"text":"a"} x)",                          // trailing content
      R"({"text":"a",})",
      R"({"text" "a"})",
      R"({"text":"a)",
      R"({"text":"tab	inside"})",
      R"({"text":"\x"})",
      R"({"extra":tru})",
      R"({"extra":01})",
      R"([])",
      R"("text")",
      "",
      R"({"extra":)" + deep + "}",                  // deeper than the nesting limit
  };
  for (const auto& c : cases) {
    auto want = tree_snapshot(c);
    auto got = read_message_snapshot(c);
    ASSERT_EQ(got.has_value(), want.has_value()) << c << "\n got: " << (got ? "ok" : got.error().message())
                                                 << "\nwant: " << (want ? "ok" : want.error().message());
    if (want) {
      EXPECT_EQ(*got, *want) << c;
    } else {
      // The kind of failure is kept: not JSON, or a record of the wrong shape.
      EXPECT_EQ(got.error().is(jsonread::ErrSyntax), want.error().is(jsonread::ErrSyntax)) << c;
      EXPECT_TRUE(got.error().message().starts_with("read message.snapshot: ")) << got.error().message();
    }
  }
}

TEST(Shape, WriterFollowsTheDescription) {
  struct Case {
    std::string got;
    std::string want;
  };
  auto text = [](const auto& v) {
    json::Writer w(false);
    write(w, v);
    return w.take();
  };
  const Case cases[] = {
      {text(MessageDelta{"m", "p", "a<b"}), R"({"message_id":"m","part_id":"p","text":"a<b"})"},
      {text(MessageSnapshot{"m", "p", "t", 3, 9}),
       R"({"message_id":"m","part_id":"p","text":"t","content_revision":3,"covers_seq":9})"},
      {text(ToolStarted{"tc", "m", "bash", std::nullopt}), R"({"tool_call_id":"tc","message_id":"m","name":"bash"})"},
      {text(ToolStarted{"tc", "m", "bash", ""}),
       R"({"tool_call_id":"tc","message_id":"m","name":"bash","provider_item_id":""})"},
      {text(Failure{"cli_exit", std::nullopt}), R"({"code":"cli_exit"})"},
      {text(Failure{"cli_exit", "boom"}), R"({"code":"cli_exit","detail":"boom"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // What is written reads back the same.
  ToolStarted t{"tc", "m", "bash", "item"};
  auto back = read_tool_started(text(t));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, t);
}

TEST(Shape, EnvelopeAndFrameReadInOnePass) {
  const std::string head =
      R"({"schema_version":1,"event_id":"r:1","seq":1,"stream_epoch":0,"run_id":"r","thread_id":"t",)"
      R"("project_id":"p","occurred_at":"2024-05-01T10:00:00Z","type":"message.delta",)";
  struct Case {
    std::string text;
    bool ok;
    std::string payload;  // as kept, when ok
  };
  const Case cases[] = {
      {head + R"("payload":{ "text" : "a<b", "n": 1.50 }})", true, R"({"text":"a<b","n":1.50})"},
      {head + R"("payload":null})", true, ""},
      {head + "\"payload\":{\"t\":\"\xff\"}}", true, R"({"t":"\ufffd"})"},
      {head + R"("payload":{"a":1},"payload":{"b":2}})", true, R"({"b":2})"},
      // An envelope checks each value as it comes, duplicates included.
      {head + R"("seq":"2","seq":2,"payload":{}})", false, ""},
      {head + R"("payload":{"a":}})", false, ""},
      {head + R"("payload":{}} trailing)", false, ""},
      {R"({"occurred_at":null,"seq":null})", true, ""},
  };
  for (const auto& c : cases) {
    auto e = read_envelope(c.text);
    ASSERT_EQ(e.has_value(), c.ok) << c.text << ": " << (e ? "ok" : e.error().message());
    if (!e) continue;
    EXPECT_EQ(e->payload, c.payload) << c.text;
    // Inside a frame the same envelope reads the same.
    auto f = decode_inbound(R"({"kind":"event","event":)" + c.text + R"(,"tseq":4})");
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->event);
    EXPECT_EQ(*f->event, *e);
    EXPECT_EQ(f->tseq, 4u);
  }
  auto zero = read_envelope(R"({"occurred_at":null,"seq":null})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->occurred_at, "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero->schema_version, 0u);

  // The frame's own members: a null scalar keeps the value before it, the
  // last of two wins, and a frame nested past the limit is refused.
  struct FrameCase {
    std::string text;
    bool ok;
    std::uint64_t tseq;
  };
  const FrameCase frames[] = {
      {R"({"tseq":5,"tseq":null})", true, 5},
      {R"({"tseq":5,"tseq":6})", true, 6},
      {R"({"tseq":"5"})", false, 0},
      {R"({"tseq":5} {})", false, 0},
      {R"({"kind":"event","extra":)" + std::string(600, '[') + std::string(600, ']') + "}", false, 0},
  };
  for (const auto& c : frames) {
    auto f = decode_inbound(c.text);
    ASSERT_EQ(f.has_value(), c.ok) << c.text.substr(0, 60);
    if (f) {
      EXPECT_EQ(f->tseq, c.tseq);
    }
  }
}

}  // namespace
}  // namespace morvalix::contract
