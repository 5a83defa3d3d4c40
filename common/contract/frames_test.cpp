/*
 * Pins the link frames from both ends: encoder output is compared byte for byte with literal JSON,
 * and the same encoders then feed the decoders in round trips. Tables of server messages and of
 * broken runner frames fix how strict each reader is. The last test pushes events past
 * kMaxFrameBytes and checks both the size of the frame and what the decoder still finds in it.
 * Each test builds its own values, so none depends on another having run.
 */
#include "common/contract/frames.h"

#include <gtest/gtest.h>

#include "common/contract/payloads.h"

namespace morvalix::contract {
namespace {

// Whole strings are compared, so member order, omitted members and number formatting all count as
// part of the format. Changing an encoder so that it writes equivalent JSON in another order fails
// here.
TEST(Frames, RunnerGoldenBytes) {
  Hello h;
  h.version = {"1.2.0", "abc", 42, true};
  h.instance_id = "0b6f2c1e-6d2a-4c8e-9d7b-2f0e1a3b4c5d";
  // The runs are given as r2, r1 and expected as r1, r2, which proves that the encoder sorts them
  // by run_id instead of keeping the caller's order.
  h.resume = {{ActiveRun{"r2", 5}, ActiveRun{"r1", 0}}, 9};
  EXPECT_EQ(encode_hello(h),
            R"({"kind":"hello","providers":[],"version":{"version":"1.2.0","commit":"abc","pid":42,"managed":true},)"
            R"("instance_id":"0b6f2c1e-6d2a-4c8e-9d7b-2f0e1a3b4c5d","resume":{"active_runs":[{"run_id":"r1","last_seq":0},)"
            R"({"run_id":"r2","last_seq":5}],"last_tseq":9}})");
  // A default Hello still writes all its members: empty lists as [], empty strings as "" and the
  // pid as 0. Nothing is left out for being empty.
  Hello fresh;
  EXPECT_EQ(encode_hello(fresh),
            R"({"kind":"hello","providers":[],"version":{"version":"","commit":"","pid":0,"managed":false},"instance_id":"",)"
            R"("resume":{"active_runs":[],"last_tseq":0}})");

  struct Case {
    std::string name, got, want;
  };
  // The thread, project and payload are left unset on purpose: the event row below expects them as
  // "", "" and {} rather than missing.
  Envelope e;
  e.event_id = "r:1";
  e.seq = 1;
  e.run_id = "r";
  e.occurred_at = "2024-05-01T09:30:12Z";
  e.type = "run.completed";
  // The rows differ in how they show absence. A team suggestion writes null for a missing result,
  // error or usage figure, while verify.result, memory.suggestions and agent.brief.result drop the
  // member. The roles row shows raw JSON being compacted while 1.0 keeps its form instead of
  // turning into 1, and the last ack row holds the largest 64-bit value, which must not pass
  // through a signed or floating type.
  const Case cases[] = {
      {"cmd.ack", encode_cmd_ack("c1", Status::unknown_run), R"({"kind":"cmd.ack","cid":"c1","status":"unknown_run"})"},
      {"event", encode_event_frame(e),
       R"({"kind":"event","event":{"schema_version":1,"event_id":"r:1","seq":1,"stream_epoch":0,"run_id":"r","thread_id":"",)"
       R"("project_id":"","occurred_at":"2024-05-01T09:30:12Z","type":"run.completed","payload":{}}})"},
      {"verify.result full", encode_verify_result({"t", VerifyOutcome::failed, 137, 1200, "killed"}),
       R"({"kind":"verify.result","task_id":"t","outcome":"failed","exit_code":137,"duration_ms":1200,"output_tail":"killed"})"},
      {"verify.result cancelled early", encode_verify_result({"t", VerifyOutcome::error, {}, {}, {}}),
       R"({"kind":"verify.result","task_id":"t","outcome":"error"})"},
      {"team.suggestion.result failed", *encode_team_suggestion_result({"t", {}, {}, {}}),
       R"({"kind":"team.suggestion.result","task_id":"t","result":null,"error":null,"usage":{"input_tokens":null,"output_tokens":null,"cost_usd":null}})"},
      {"team.suggestion.result ok", *encode_team_suggestion_result({"t", R"({ "roles" : [ 1.0 ] })", {}, {10, 2, 0.5}}),
       R"({"kind":"team.suggestion.result","task_id":"t","result":{"roles":[1.0]},"error":null,"usage":{"input_tokens":10,"output_tokens":2,"cost_usd":0.5}})"},
      {"memory.suggestions empty", encode_memory_suggestions({{}, {}, "t", {}, {}}),
       R"({"kind":"memory.suggestions","task_id":"t","items":[]})"},
      {"memory.suggestions error", encode_memory_suggestions({{}, {MemoryKeyItem{"k1", {}, "sub"}}, "t", {}, "invalid_output"}),
       R"({"kind":"memory.suggestions","key_items":[{"id":"k1","subject":"sub"}],"task_id":"t","items":[],"error":"invalid_output"})"},
      {"agent.brief.result error", encode_agent_brief_result({"pl", {}, "brief_invalid"}),
       R"({"kind":"agent.brief.result","task_id":"pl","error":"brief_invalid"})"},
      {"agent.brief.result ok", encode_agent_brief_result({"pl", Brief{{"g", {"m1"}}, {}, {}, {}}, {}}),
       R"({"kind":"agent.brief.result","task_id":"pl","brief":{"goal":{"text":"g","sources":["m1"]},"decisions":[],"out_of_scope":[],"open_questions":[]}})"},
      {"tseq", with_tseq(R"({"kind":"cmd.ack","cid":"c","status":"ok"})", 7),
       R"({"kind":"cmd.ack","cid":"c","status":"ok","tseq":7})"},
      {"welcome", encode_welcome({"i1", true, 12}),
       "{\"kind\":\"welcome\",\"instance_id\":\"i1\",\"resumed\":true,\"acked_tseq\":12}\n"},
      {"ack", encode_ack({18446744073709551615ull}), "{\"kind\":\"ack\",\"upto\":18446744073709551615}\n"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
  // which row failed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Frames, ReadingServerMessages) {
  using K = ServerMessage::Kind;
  // receipt and command say only whether the optional is set. They are separate because a delivery
  // may be unreadable as a command and still carry a cid, or the reverse.
  struct Case {
    std::string text;
    K kind;
    bool receipt;
    bool command;
  };
  // Control frames are read strictly: an extra member, a wrong type, a missing member or a
  // negative count turns welcome or ack into bad_control. Whatever else parses as JSON is a
  // delivery, even an array or a bare string. An empty or null cid gives no receipt id but leaves
  // the command readable, and the unknown kind "nope" keeps its receipt c2 without a command.
  const Case cases[] = {
      {"{not json", K::malformed, false, false},
      {R"({"kind":"welcome","instance_id":"i","resumed":false,"acked_tseq":0})", K::welcome, false, false},
      {R"({"kind":"welcome","instance_id":"i","resumed":false,"acked_tseq":0,"extra":1})", K::bad_control, false, false},
      {R"({"kind":"welcome","instance_id":"i","resumed":"no","acked_tseq":0})", K::bad_control, false, false},
      {R"({"kind":"welcome","instance_id":"i","resumed":false})", K::bad_control, false, false},
      {R"({"kind":"ack","upto":-1})", K::bad_control, false, false},
      {R"({"kind":"ack","upto":3})", K::ack, false, false},
      {R"({"kind":"run.cancel","run_id":"r","cid":"c1"})", K::delivery, true, true},
      {R"({"kind":"run.cancel","run_id":"r","cid":""})", K::delivery, false, true},
      {R"({"kind":"run.cancel","run_id":"r","cid":null})", K::delivery, false, true},
      {R"({"kind":"nope","cid":"c2"})", K::delivery, true, false},
      {R"(["kind","ack"])", K::delivery, false, false},
      {R"("text")", K::delivery, false, false},
  };
  for (const auto& c : cases) {
    ServerMessage m = read_server_message(c.text);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    EXPECT_EQ(m.receipt_id.has_value(), c.receipt) << c.text;
    EXPECT_EQ(m.command.has_value(), c.command) << c.text;
  }
  // The text ends in a line feed, as encode_welcome writes it, so the reader has to accept
  // trailing white space.
  auto w = read_server_message("{\"kind\":\"welcome\",\"instance_id\":\"i\",\"resumed\":true,\"acked_tseq\":4}\n");
  EXPECT_EQ(w.welcome, (Welcome{"i", true, 4}));
  // The error must name the offending member, since kind alone does not tell which of the control
  // rules was broken.
  auto bad = read_server_message(R"({"kind":"welcome","instance_id":"i","resumed":false,"acked_tseq":0,"extra":1})");
  EXPECT_NE(bad.error.message().find("unknown member \"extra\""), std::string::npos) << bad.error.message();
}

// Frames go through encoder, with_tseq and decode_inbound, then through the per-kind function
// where there is one. A change on one side that the other does not follow shows up here.
TEST(Frames, ServerDecodesEveryKind) {
  // The clock is fixed at 2024-05-01T09:30:12Z, so the envelope's time does not depend on when the
  // test runs.
  Emitter em({"r", "t", "p"}, [] { return timefmt::Time(std::chrono::seconds(1714555812)); });
  // The "<" in the text checks that a character HTML escaping would touch comes back unchanged in
  // the equality test below.
  Envelope e = em.envelope(make_event(MessageDelta{"m", "p", "x<y"}));
  auto f = decode_inbound(with_tseq(encode_event_frame(e), 3));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->kind, "event");
  EXPECT_EQ(f->tseq, 3u);
  ASSERT_TRUE(f->event);
  EXPECT_EQ(*f->event, e);

  Hello h;
  h.instance_id = "i";
  ProviderInfo p;
  p.id = "codex";
  h.providers = {p};
  auto hello = decode_inbound(encode_hello(h));
  ASSERT_TRUE(hello) << hello.error().message();
  ASSERT_TRUE(hello->resume);
  EXPECT_EQ(hello->providers.size(), 1u);
  EXPECT_EQ(hello->providers[0].id, "codex");
  // Provider models are held as raw JSON text, so a provider without models reads as the two
  // characters [] and not as an empty string.
  EXPECT_EQ(hello->providers[0].models, "[]");
  // The hello was not passed through with_tseq, and a frame without that member decodes to 0.
  EXPECT_EQ(hello->tseq, 0u);

  auto team = decode_inbound(with_tseq(*encode_team_suggestion_result({"t", {}, {}, {}}), 4));
  ASSERT_TRUE(team);
  auto tr = team_suggestion_result(*team);
  // The raw result keeps a sent null as the text "null", whereas the plain string error turns the
  // same null into "".
  EXPECT_EQ(tr.result, "null");
  EXPECT_EQ(tr.error, "");
  EXPECT_EQ(tr.usage, AnalysisUsage{});
  // The frame carried tseq 4, yet the record holds 0: the per-kind functions do not copy it, so
  // code that needs the number must take it from the InboundFrame.
  EXPECT_EQ(tr.tseq, 0u);
  json::Writer w(true);
  ASSERT_TRUE(write(w, tr));
  // Written out again, the record has no error member, although the runner's frame carried
  // "error":null.
  EXPECT_EQ(w.str(),
            R"({"kind":"team.suggestion.result","task_id":"t","result":null,"usage":{"input_tokens":null,"output_tokens":null,"cost_usd":null}})");

  auto verify = decode_inbound(with_tseq(encode_verify_result({"t", VerifyOutcome::passed, 0, 5, "ok"}), 5));
  ASSERT_TRUE(verify);
  auto vr = verify_result(*verify);
  EXPECT_EQ(vr.outcome, "passed");
  // Exit code 0 has to arrive as a set value; a reader that treated zero as absent would lose the
  // difference between success and no exit code.
  EXPECT_EQ(vr.exit_code, 0);

  MemorySuggestions ms;
  ms.task_id = "consolidate-1";
  // The operation has a member, note, that the server's record does not know. It must neither stop
  // the frame from decoding nor the operation from being read.
  ms.operations = {json::Ordered::parse(R"({"op":"archive","ids":["a"],"reason":"old","evidence":[{"id":"a","quote":"q"}],"note":1.0})")};
  ms.items = {MemoryItem{{}, "", MemoryKind::rule, "r", MemoryScope::global, MemoryOp::add, {}, MemorySource::user, "q", {}}};
  auto mem = decode_inbound(with_tseq(encode_memory_suggestions(ms), 6));
  ASSERT_TRUE(mem) << mem.error().message();
  auto sm = memory_suggestions(*mem);
  ASSERT_TRUE(sm);
  ASSERT_EQ(sm->operations.size(), 1u);
  EXPECT_EQ(sm->operations[0].op, "archive");
  EXPECT_EQ(sm->operations[0].evidence[0].quote, "q");
  ASSERT_EQ(sm->items.size(), 1u);
  // On the server the kind and the speaker are plain strings, so they are compared with their wire
  // names and not with enumerators.
  EXPECT_EQ(sm->items[0].kind, "rule");
  EXPECT_EQ(sm->items[0].from, "user");

  auto brief = decode_inbound(with_tseq(encode_agent_brief_result({"pl", Brief{{"g", {"m"}}, {}, {}, {}}, {}}), 7));
  ASSERT_TRUE(brief);
  EXPECT_EQ(agent_brief_result(*brief).brief,
            R"({"goal":{"text":"g","sources":["m"]},"decisions":[],"out_of_scope":[],"open_questions":[]})");

  // Frames that do not decode end the connection.
  for (std::string_view bad : {"[]", R"({"tseq":"1"})", R"({"tseq":-1})", R"({"event":{"occurred_at":"x"}})",
                               R"({"items":[{"kind":1}]})", "{", R"({"resume":[]})"}) {
    // The inputs cover an outer value that is not an object, a tseq of the wrong type or sign, an
    // unreadable time inside an event, a wrong type inside an item, cut-off JSON and an array
    // where an object belongs.
    EXPECT_FALSE(decode_inbound(bad)) << bad;
  }
  // Unknown members are ignored; null reads as absent.
  auto lax = decode_inbound(R"({"kind":"event","tseq":9,"event":null,"extra":{"a":[]},"error":null,"exit_code":null})");
  ASSERT_TRUE(lax) << lax.error().message();
  EXPECT_FALSE(lax->event);
  EXPECT_FALSE(lax->exit_code);
}

TEST(Frames, OversizedEventIsBounded) {
  Emitter em({"r", "t", "p"});
  // The text alone is 1000 bytes over the limit, so no saving in the surrounding members could
  // make the frame fit.
  const std::string huge(kMaxFrameBytes + 1000, 'a');
  // A delta: its text is cut, identity kept.
  Envelope e = em.envelope(make_event(MessageDelta{"m", "p", huge}));
  std::string frame = encode_event_frame(e);
  // The 32 spare bytes cover what with_tseq adds later: eight for the comma, name and colon, and
  // up to twenty digits, 28 in all.
  EXPECT_LE(frame.size() + 32, kMaxFrameBytes);
  auto f = decode_inbound(with_tseq(frame, 1));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->event->event_id, e.event_id);
  EXPECT_EQ(f->event->type, "message.delta");
  auto d = read_message_delta(f->event->payload);
  ASSERT_TRUE(d);
  // The lower bound catches a cut that is far too deep: more than 4 MiB of the text must survive.
  EXPECT_GT(d->text.size(), kMaxFrameBytes / 2);
  // Text made of characters that grow when escaped is still brought under.
  Envelope esc = em.envelope(make_event(ToolCompleted{"tc", ToolStatus::ok, {}, std::string(kMaxFrameBytes / 2, '\x01'), false}));
  // In JSON the byte 0x01 is written as a six-character escape, so 4 MiB of it grows to 24 MiB. A
  // cut that measured the unescaped text would see it as small enough and miss the limit.
  frame = encode_event_frame(esc);
  EXPECT_LE(frame.size() + 32, kMaxFrameBytes);
  auto tc = read_tool_completed(decode_inbound(frame)->event->payload);
  ASSERT_TRUE(tc);
  // The event was made with truncated set to false, so true here can only come from the cut.
  EXPECT_TRUE(tc->truncated);
  // A terminal event stays terminal.
  Envelope fail_ev = em.envelope(make_event(EventType::run_failed, Failure{"cli_exit", huge}));
  frame = encode_event_frame(fail_ev);
  EXPECT_LE(frame.size() + 32, kMaxFrameBytes);
  EXPECT_EQ(decode_inbound(frame)->event->type, "run.failed");
  // Many small strings cannot be cut: the event becomes a diagnostic of the cut.
  Quota q{"claude", {}, {}, {}};
  // This makes 8388 + 100 = 8488 windows with 1000-byte names, about 8.49 million bytes against a
  // limit of 8,388,608, with no single long text to shorten.
  q.windows.assign(kMaxFrameBytes / 1000 + 100, QuotaWindow{std::string(1000, 'w'), 0, {}, {}});
  Envelope quota = em.envelope(make_event(q));
  frame = encode_event_frame(quota);
  EXPECT_LE(frame.size() + 32, kMaxFrameBytes);
  auto diag = decode_inbound(frame);
  ASSERT_TRUE(diag);
  EXPECT_EQ(diag->event->type, "diagnostic");
  // The replacement keeps the event_id of the original, so it takes the same place in the stream
  // even though its type has changed.
  EXPECT_EQ(diag->event->event_id, quota.event_id);
  EXPECT_EQ(read_diagnostic(diag->event->payload)->code, "event_too_large");
}

}  // namespace
}  // namespace morvalix::contract
