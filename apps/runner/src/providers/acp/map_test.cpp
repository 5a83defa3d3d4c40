/*
 * Feeds hand-built session updates to a Mapper and compares what comes out, in order, with
 * expected strings. Each output is rendered as one line, so a single comparison covers its kind,
 * its fields and its place in the sequence. The mapper keeps state between calls, so a test holds
 * one instance and the order of its updates is part of the case: an open message, a held-back call
 * or a running tool decides what the next update yields. Naming is the exception, as it calls a
 * const method and its cases do not affect each other.
 */
#include "apps/runner/src/providers/acp/map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvalix::runner::providers::acp {
namespace {

// Each output as "<type> <payload>", snapshots as "snapshot <id> <text> <revision>".
std::vector<std::string> render(const std::vector<Out>& outs) {
  std::vector<std::string> r;
  for (const auto& o : outs) {
    if (const auto* s = std::get_if<Snapshot>(&o)) {
      r.push_back("snapshot " + s->message_id + " " + s->text + " " + std::to_string(s->content_revision));
    } else {
      // Whatever is not a snapshot has to be an event: std::get throws on another alternative,
      // which fails the test instead of dropping the output.
      const auto& e = std::get<contract::Event>(o);
      // Members in name order, whatever order the payload writes them in.
      r.push_back(e.type + " " + json::Value::parse(e.payload).dump());
    }
  }
  return r;
}

// Without an id the "messageId" member is left out altogether, not written as null, which is the
// form of a chunk that names no message.
json::Value chunk(const std::string& text, std::optional<std::string> id = std::nullopt) {
  json::Value u = {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
  if (id) u["messageId"] = *id;
  return u;
}

const json::Value kThought = {{"sessionUpdate", "agent_thought_chunk"},
                              {"content", {{"type", "text"}, {"text", "hm"}}}};

// "Hel" and "lo" share id A, and "!" has no id yet joins the same message, so the snapshot of r:m1
// reads "Hello!". "x" carries B, which closes r:m1 before r:m2 opens.
TEST(AcpMapper, TextMessagesSplitByMessageIdAndSurviveThoughts) {
  Mapper m("r", {});
  std::vector<std::string> got;
  // Two thoughts in a row raise the indicator once, and the next text lowers it before its own
  // delta. The thoughts do not close r:m1, which keeps its id and part afterwards.
  for (const auto& u : {chunk("Hel", "A"), chunk("lo", "A"), kThought, kThought, chunk("!"), chunk("x", "B")}) {
    for (auto& s : render(m.update(u))) got.push_back(s);
  }
  // r:m2 has no successor to close it, so its snapshot and completion come from end().
  for (auto& s : render(m.end())) got.push_back(s);
  const std::vector<std::string> want = {
      R"(message.started {"message_id":"r:m1","role":"assistant"})",
      R"(message.delta {"message_id":"r:m1","part_id":"r:m1:0","text":"Hel"})",
      R"(message.delta {"message_id":"r:m1","part_id":"r:m1:0","text":"lo"})",
      R"(reasoning.updated {"active":true,"estimated_tokens":null})",
      R"(reasoning.updated {"active":false,"estimated_tokens":null})",
      R"(message.delta {"message_id":"r:m1","part_id":"r:m1:0","text":"!"})",
      "snapshot r:m1 Hello! 1",
      R"(message.completed {"message_id":"r:m1"})",
      R"(message.started {"message_id":"r:m2","role":"assistant"})",
      R"(message.delta {"message_id":"r:m2","part_id":"r:m2:0","text":"x"})",
      "snapshot r:m2 x 1",
      R"(message.completed {"message_id":"r:m2"})",
  };
  EXPECT_EQ(got, want);
}

TEST(AcpMapper, DeferredCallStartsWhenItCanBeNamed) {
  Mapper m("r", {});
  // Kind "other" with no title and empty arguments gives no usable name, so nothing is emitted
  // yet, not even message.started.
  json::Value first = {{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"kind", "other"},
                       {"status", "pending"}, {"rawInput", json::Value::object()}};
  EXPECT_TRUE(m.update(first).empty());
  // The kind "read" now supplies the name, and the start goes out ahead of the arguments.
  // "filePath" is kept as the agent wrote it and its value repeated under "file_path".
  json::Value second = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"kind", "read"},
                        {"rawInput", {{"filePath", "a.txt"}}}};
  const std::vector<std::string> want = {
      R"(message.started {"message_id":"r:tool:t1","role":"assistant"})",
      R"(tool.started {"message_id":"r:tool:t1","name":"Read","tool_call_id":"t1"})",
      R"(tool.updated {"args":{"filePath":"a.txt","file_path":"a.txt"},"tool_call_id":"t1"})",
  };
  EXPECT_EQ(render(m.update(second)), want);
  // A deferred call that never gets more is started at the end of the turn.
  json::Value other = {{"sessionUpdate", "tool_call"}, {"toolCallId", "t2"}, {"kind", "other"}, {"title", "x"}};
  EXPECT_TRUE(m.update(other).empty());
  auto ended = render(m.end());
  // Two outputs mean that the late start brings no argument update and no completion. The check is
  // an ASSERT because ended[1] would be read out of bounds on a shorter list.
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[1], R"(tool.started {"message_id":"r:tool:t2","name":"x","tool_call_id":"t2"})");
}

TEST(AcpMapper, CommandCompletesWithShellEvidence) {
  Mapper m("r", {});
  json::Value start = {{"sessionUpdate", "tool_call"}, {"toolCallId", "c"}, {"kind", "execute"},
                       {"status", "in_progress"}, {"rawInput", {{"command", "ls"}, {"path", "/x"}}}};
  auto started = render(m.update(start));
  ASSERT_EQ(started.size(), 3u);
  // An execute call's "path" is not taken for a file.
  EXPECT_EQ(started[2], R"(tool.updated {"args":{"command":"ls","path":"/x"},"tool_call_id":"c"})");
  // This update has no arguments, so the command "ls" in the evidence is the one remembered from
  // the start. The exit code 2 is taken from "metadata", and the status is still "ok": a non-zero
  // exit alone does not turn a completed call into an error.
  json::Value done = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c"}, {"status", "completed"},
                      {"rawOutput", {{"metadata", {{"exit", 2}}}, {"output", "x"}}}};
  const std::vector<std::string> want = {
      R"(tool.completed {"output":"x","shell":{"command":"ls","exit_code":2},"status":"ok","tool_call_id":"c"})",
      R"(message.completed {"message_id":"r:tool:c"})",
  };
  EXPECT_EQ(render(m.update(done)), want);
  // A finished tool takes no more updates.
  EXPECT_TRUE(m.update(done).empty());
}

TEST(AcpMapper, StreamedOutputAndRejectedCall) {
  Mapper m("r", {});
  // Wraps a text the way a tool call carries its output: a list with one content item. The
  // explicit array() keeps the outer level a list.
  auto content = [](const std::string& t) {
    return json::Value::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", t}}}}});
  };
  json::Value start = {{"sessionUpdate", "tool_call"}, {"toolCallId", "e"}, {"kind", "edit"}, {"status", "pending"}};
  // An edit can be named from its kind, so it starts at once even while pending. With no
  // "rawInput" there is no third output for arguments.
  EXPECT_EQ(render(m.update(start)).size(), 2u);
  json::Value a = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "e"}, {"content", content("ab")}};
  // Content is the whole output so far, not an increment: after "ab", the text "abcd" yields only
  // the new part "cd".
  json::Value b = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "e"}, {"content", content("abcd")}};
  json::Value diverge = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "e"}, {"content", content("zz")}};
  EXPECT_EQ(render(m.update(a)), std::vector<std::string>{R"(tool.updated {"output_delta":"ab","tool_call_id":"e"})"});
  EXPECT_EQ(render(m.update(b)), std::vector<std::string>{R"(tool.updated {"output_delta":"cd","tool_call_id":"e"})"});
  // "zz" does not begin with the "abcd" already sent, so no delta can express it and nothing is
  // emitted.
  EXPECT_TRUE(m.update(diverge).empty());
  // The agent reports "completed", but "rejected" in the raw output makes the status "error". As
  // there is no "output" member, the JSON text itself becomes the output.
  json::Value rejected = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "e"}, {"status", "completed"},
                          {"rawOutput", {{"rejected", true}}}};
  auto r = render(m.update(rejected));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], R"(tool.completed {"output":"{\"rejected\":true}","status":"error","tool_call_id":"e"})");
}

TEST(AcpMapper, Naming) {
  const std::vector<std::string> servers = {"halvorek"};
  Mapper m("r", servers);
  // The first four rows cover the title prefixes: "_", "@" with "/", and ": " lead to an mcp name,
  // while a bare "halvorek_" has nothing after the prefix and falls to its kind. The next three
  // look into "rawInput": a known server there wins over title and name, an unknown one leaves the
  // title. The rest have a kind only, and "think" has no name of its own, so it becomes "tool".
  struct Case {
    json::Value call;
    std::string want;
  } cases[] = {
      {{{"title", "halvorek_search_memory"}}, "mcp:halvorek/search_memory"},
      {{{"title", "halvorek_"}, {"kind", "read"}}, "Read"},
      {{{"title", "@halvorek/repo_read"}}, "mcp:halvorek/repo_read"},
      {{{"title", "halvorek: save_memory"}}, "mcp:halvorek/save_memory"},
      {{{"title", "t"}, {"rawInput", {{"providerIdentifier", "halvorek"}, {"toolName", "store_get"}}}},
       "mcp:halvorek/store_get"},
      {{{"title", "t"}, {"rawInput", {{"providerIdentifier", "other"}, {"toolName", "x"}}}}, "t"},
      {{{"name", "n"}, {"title", "t"}, {"rawInput", {{"tool_id", "halvorek-design_list"}}}}, "mcp:halvorek/design_list"},
      {{{"kind", "move"}}, "Edit"},
      {{{"kind", "delete"}}, "Edit"},
      {{{"kind", "search"}}, "Grep"},
      {{{"kind", "execute"}}, "command"},
      {{{"kind", "fetch"}}, "WebFetch"},
      {{{"kind", "think"}}, "tool"},
  };
  // The call is printed on failure because all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(m.name(c.call), c.want) << c.call.dump();
}

TEST(AcpMapper, QuietAndUnknownUpdates) {
  Mapper m("r", {});
  EXPECT_TRUE(m.update({{"sessionUpdate", "plan"}}).empty());
  // Only a finished compaction is reported; its start stays silent.
  EXPECT_TRUE(m.update({{"sessionUpdate", "compaction_update"}, {"status", "started"}}).empty());
  EXPECT_EQ(render(m.update({{"sessionUpdate", "compaction_update"}, {"status", "completed"}})),
            std::vector<std::string>{R"(diagnostic {"code":"context_compacted","level":"info"})"});
  // An unknown kind is not dropped: it is named in the diagnostic's code, at info level.
  EXPECT_EQ(render(m.update({{"sessionUpdate", "weird"}})),
            std::vector<std::string>{R"(diagnostic {"code":"unknown_update:weird","level":"info"})"});
  // Empty text still counts as text and yields two outputs, whereas image content yields none.
  EXPECT_TRUE(m.update(chunk("")).size() == 2);
  EXPECT_TRUE(m.update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "image"}}}}).empty());
}

}  // namespace
}  // namespace morvalix::runner::providers::acp
