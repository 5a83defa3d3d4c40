/*
 * Feeds literal JSON lines to a Mapper and compares what comes out, rendered as plain strings,
 * with the exact sequence expected. Most tests are tables handed to run_cases, where one Mapper
 * lives through all the steps of a case, so a later step depends on the state earlier ones left
 * behind. The last two tests look at the outcome instead: first the free function on single result
 * lines, then the value a Mapper holds once a turn's lines have gone through it.
 */
#include "apps/runner/src/providers/claude/map.h"

#include <gtest/gtest.h>

namespace morvalix::runner::providers::claude {
namespace {

// Flattens either kind of output to one string, so that whole vectors compare with a single
// EXPECT_EQ and print readably on a mismatch. A snapshot with part "r1:m1:0", text "Hello" and
// revision 1 becomes "snapshot r1:m1 r1:m1:0 Hello 1". An event's payload is compared as text, so
// key order and number formatting in the expected strings matter.
std::string render(const Out& o) {
  if (const auto* s = std::get_if<Snapshot>(&o)) {
    return "snapshot " + s->message_id + " " + s->part_id + " " + s->text + " " + std::to_string(s->content_revision);
  }
  // std::get throws if the output holds neither a snapshot nor an event, so a new kind of output
  // needs its own branch above.
  const auto& e = std::get<contract::Event>(o);
  return e.type + " " + e.payload;
}

// Each step: one line and the outputs it must produce, in order.
struct Step {
  std::string line;
  // An empty list is a real expectation: the line must produce nothing at all.
  std::vector<std::string> want;
};
// The order of the steps is part of the case, because they all go through the same Mapper.
struct Case {
  std::string name;
  std::vector<Step> steps;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // A new Mapper for each case keeps open blocks, revisions and waiting Bash calls from leaking
    // into the next one. The run id "r1" is the prefix seen in expected ids such as "r1:m1" and
    // "r1:denied:0".
    Mapper m("r1");
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      std::vector<std::string> got;
      for (const auto& o : m.map(json::Value::parse(c.steps[i].line))) got.push_back(render(o));
      // EXPECT lets the remaining steps run after a mismatch. As they share state, a later failure
      // may only follow from the first. The index printed is the step's position in its case,
      // counted from zero.
      EXPECT_EQ(got, c.steps[i].want) << c.name << ", line " << i;
    }
  }
}

// Wraps a stream event in the envelope of a "stream_event" line. The text is spliced in unescaped,
// so it must be a complete JSON object itself: {"type":"ping"} becomes
// {"type":"stream_event","event":{"type":"ping"}}.
std::string ev(std::string_view e) {
  return R"({"type":"stream_event","event":)" + std::string(e) + "}";
}

// Covers the choice made on a line's type before any message state matters. A string in
// parent_tool_use_id reduces the whole line to a warning, while null counts as no parent. A
// missing type and a type that is not a string both give "unknown_event:" with nothing after the
// colon. From an init line only connected servers reach the setup, so "fs" stays and the failed
// "gh" goes, and a numeric session_id is dropped.
TEST(ClaudeMap, LineDispatch) {
  // In the rate limit case the five_hour window with a ratio of 1.5 is left out, while a ratio of
  // exactly 1 is kept. When unifiedWindows is present, the top-level utilization of 0.1 is not
  // used; without it, the top-level fields make up the single window. A resetsAt of 0 is a real
  // time, the Unix epoch, whereas the fractional 1.5 is dropped. With no info at all the event
  // still goes out, with an empty list.
  run_cases({
      {"subagent line",
       {{R"({"type":"assistant","parent_tool_use_id":"t9","message":{"id":"m1","content":[{"type":"text","text":"x"}]}})",
         {R"(diagnostic {"level":"warn","code":"subagent_message_ignored"})"}}}},
      {"null parent maps normally",
       {{R"({"type":"system","subtype":"compact_boundary","parent_tool_use_id":null})",
         {R"(diagnostic {"level":"info","code":"context_compacted"})"}}}},
      {"unknown and missing types",
       {{R"({"type":"control_response"})", {R"(diagnostic {"level":"info","code":"unknown_event:control_response"})"}},
        {R"({"x":1})", {R"(diagnostic {"level":"info","code":"unknown_event:"})"}},
        {R"({"type":7})", {R"(diagnostic {"level":"info","code":"unknown_event:"})"}}}},
      {"other system subtypes",
       {{R"({"type":"system","subtype":"status"})", {}}}},
      {"init",
       {{R"({"type":"system","subtype":"init","session_id":"s-1","model":"opus",
             "mcp_servers":[{"name":"fs","status":"connected"},{"name":"gh","status":"failed"}],
             "skills":["deploy"],"plugins":[{"name":"tools"}]})",
         {R"(run.started {"provider":"claude","setup":{"mcp_servers":["fs"],"skills":["deploy"],"plugins":["tools"]},"provider_session_id":"s-1","model":"opus"})"}},
        {R"({"type":"system","subtype":"init","session_id":5})", {R"(run.started {"provider":"claude","setup":{}})"}}}},
      {"rate limit",
       {{R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed",
             "unifiedWindows":{"seven_day":{"utilization":0.5,"resetsAt":0,"windowDurationMins":10080},
                               "five_hour":{"utilization":1.5}},"rateLimitType":"five_hour","utilization":0.1}})",
         {R"(quota.updated {"provider":"claude","status":"allowed","windows":[{"id":"seven_day","used_ratio":0.5,"resets_at":"1970-01-01T00:00:00Z","window_minutes":10080}]})"}},
        {R"({"type":"rate_limit_event","rate_limit_info":{"rateLimitType":"five_hour","utilization":1,"resetsAt":1.5}})",
         {R"(quota.updated {"provider":"claude","windows":[{"id":"five_hour","used_ratio":1}]})"}},
        {R"({"type":"rate_limit_event"})", {R"(quota.updated {"provider":"claude","windows":[]})"}}}},
  });
}

// Follows a message from message_start through its deltas to the assistant line with the full
// text. The deltas "Hel" and "lo" go out as they come, then the snapshot gives "Hello" for the
// same part with revision 1. An empty delta produces nothing, and neither does a second
// message_stop, so completion is announced once. Events that arrive with no message open are
// expected to vanish silently.
TEST(ClaudeMap, StreamedTextThenCompleteMessage) {
  // Part ids end in the block's stream index, which an assistant line does not carry. In the
  // three-line case "B" is the first element of its line, yet it must land on r1:m1:2, the second
  // announced text block, because index 1 is the tool. With one announced block delivered twice,
  // the second text returns to part 0 as revision 2. A message that was never streamed uses the
  // position in its content, hence r1:m2:1. Reasoning estimates add up, 10 + 5 = 15, and the
  // thinking text itself stays out of the payloads.
  run_cases({
      {"one block",
       {{ev(R"({"type":"message_start","message":{"id":"m1"}})"),
         {R"(message.started {"message_id":"r1:m1","role":"assistant"})"}},
        {ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})"), {}},
        {ev(R"({"type":"content_block_delta","index":0,"delta":{"text":"Hel"}})"),
         {R"(message.delta {"message_id":"r1:m1","part_id":"r1:m1:0","text":"Hel"})"}},
        {ev(R"({"type":"content_block_delta","index":0,"delta":{"text":"lo"}})"),
         {R"(message.delta {"message_id":"r1:m1","part_id":"r1:m1:0","text":"lo"})"}},
        {ev(R"({"type":"content_block_delta","index":0,"delta":{"text":""}})"), {}},
        {R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Hello"}]}})",
         {"snapshot r1:m1 r1:m1:0 Hello 1"}},
        {ev(R"({"type":"content_block_stop","index":0})"), {}},
        {ev(R"({"type":"message_stop"})"), {R"(message.completed {"message_id":"r1:m1"})"}},
        {ev(R"({"type":"message_stop"})"), {}}}},
      {"never streamed, tool first",
       {{R"({"type":"assistant","message":{"id":"m2","content":[{"type":"tool_use","id":"t1","name":"Read","input":{"z":1,"a":2}},{"type":"text","text":"hi"}]}})",
         {R"(message.started {"message_id":"r1:m2","role":"assistant"})",
          R"(tool.updated {"tool_call_id":"t1","args":{"a":2,"z":1}})", "snapshot r1:m2 r1:m2:1 hi 1"}}}},
      {"one block delivered twice",
       {{ev(R"({"type":"message_start","message":{"id":"m1"}})"),
         {R"(message.started {"message_id":"r1:m1","role":"assistant"})"}},
        {ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})"), {}},
        {R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"a"}]}})",
         {"snapshot r1:m1 r1:m1:0 a 1"}},
        {R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"ab"}]}})",
         {"snapshot r1:m1 r1:m1:0 ab 2"}}}},
      {"text, tool, text in three lines",
       {{ev(R"({"type":"message_start","message":{"id":"m1"}})"),
         {R"(message.started {"message_id":"r1:m1","role":"assistant"})"}},
        {ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})"), {}},
        {ev(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"Bash"}})"),
         {R"(tool.started {"tool_call_id":"t1","message_id":"r1:m1","name":"Bash"})"}},
        {ev(R"({"type":"content_block_delta","index":1,"delta":{"partial_json":"{\"comm"}})"),
         {R"(tool.updated {"tool_call_id":"t1","args_text_delta":"{\"comm"})"}},
        {ev(R"({"type":"content_block_start","index":2,"content_block":{"type":"text"}})"), {}},
        {R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"A"}]}})",
         {"snapshot r1:m1 r1:m1:0 A 1"}},
        {R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})",
         {R"(tool.updated {"tool_call_id":"t1","args":{"command":"ls"}})"}},
        {R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"B"}]}})",
         {"snapshot r1:m1 r1:m1:2 B 1"}}}},
      {"out of order events",
       {{ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})"), {}},
        {ev(R"({"type":"content_block_delta","index":3,"delta":{"text":"x"}})"), {}},
        {ev(R"({"type":"content_block_stop","index":3})"), {}},
        {ev(R"({"type":"ping"})"), {}}}},
      {"thinking",
       {{ev(R"({"type":"message_start","message":{"id":"m1"}})"),
         {R"(message.started {"message_id":"r1:m1","role":"assistant"})"}},
        {ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking"}})"),
         {R"(reasoning.updated {"active":true,"estimated_tokens":null})"}},
        {ev(R"({"type":"content_block_delta","index":0,"delta":{"estimated_tokens":10,"thinking":"secret"}})"),
         {R"(reasoning.updated {"active":true,"estimated_tokens":10})"}},
        {ev(R"({"type":"content_block_delta","index":0,"delta":{"thinking":"more"}})"), {}},
        {ev(R"({"type":"content_block_delta","index":0,"delta":{"estimated_tokens":5}})"),
         {R"(reasoning.updated {"active":true,"estimated_tokens":15})"}},
        {ev(R"({"type":"content_block_stop","index":0})"), {R"(reasoning.updated {"active":false,"estimated_tokens":15})"}}}},
  });
}

// A Bash call seen in an assistant line leaves its command waiting, and the first tool_result with
// the same id takes it. That is why the repeated result for b1 is expected without a "shell"
// object. The status follows is_error alone: a result with exit code 3 or 7 still reads "ok".
TEST(ClaudeMap, ToolResultsAndShellEvidence) {
  const std::string bash = R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"b1","name":"Bash","input":{"command":"make"}}]}})";
  // Differs from the line above only in run_in_background, so the flag alone explains the missing
  // exit code in the background case.
  const std::string bash_bg = R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"b1","name":"Bash","input":{"command":"make","run_in_background":true}}]}})";
  const std::string started = R"(message.started {"message_id":"r1:m1","role":"assistant"})";
  // The call was never streamed, so no tool.started comes first; the complete arguments go
  // straight into a tool.updated.
  const std::string args = R"(tool.updated {"tool_call_id":"b1","args":{"command":"make"}})";
  const std::string args_bg = R"(tool.updated {"tool_call_id":"b1","args":{"command":"make","run_in_background":true}})";
  // The exit code comes from an integer on the result block, so 2.0 in exit_code is passed over
  // for 3 in exitCode. It can also come from the line's tool_use_result, but only if the line
  // holds a single tool result, since otherwise nothing says which call it belongs to. Failing
  // those, is_error true gives 1, marked with its source. Background and interrupted calls stay at
  // null. In the output, text items are joined with a newline, items without text are skipped, and
  // missing content gives an empty string.
  run_cases({
      {"is_error gives exit 1",
       {{bash, {started, args}},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b1","is_error":true,"content":"boom"}]}})",
         {R"(tool.completed {"tool_call_id":"b1","status":"error","shell":{"command":"make","exit_code":1,"exit_code_source":"is_error"},"output":"boom"})"}},
        // Only the first result of a call carries evidence.
        {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b1","content":"again"}]}})",
         {R"(tool.completed {"tool_call_id":"b1","status":"ok","output":"again"})"}}}},
      {"background call has no exit code",
       {{bash_bg, {started, args_bg}},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b1","is_error":true}]}})",
         {R"(tool.completed {"tool_call_id":"b1","status":"error","shell":{"command":"make","exit_code":null},"output":""})"}}}},
      {"float exit code passed over",
       {{bash, {started, args}},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b1","exit_code":2.0,"exitCode":3,"content":[{"type":"text","text":"a"},{"x":1},{"text":"b"}]}]}})",
         {R"(tool.completed {"tool_call_id":"b1","status":"ok","shell":{"command":"make","exit_code":3},"output":"a\nb"})"}}}},
      {"meta from tool_use_result",
       {{bash, {started, args}},
        {R"({"type":"user","tool_use_result":{"exitCode":7},"message":{"content":[{"type":"tool_result","tool_use_id":"b1"}]}})",
         {R"(tool.completed {"tool_call_id":"b1","status":"ok","shell":{"command":"make","exit_code":7},"output":""})"}}}},
      {"interrupted meta suppresses is_error",
       {{bash, {started, args}},
        {R"({"type":"user","tool_use_result":{"interrupted":true},"message":{"content":[{"type":"tool_result","tool_use_id":"b1","is_error":false}]}})",
         {R"(tool.completed {"tool_call_id":"b1","status":"ok","shell":{"command":"make","exit_code":null},"output":""})"}}}},
      {"two results ignore tool_use_result",
       {{bash, {started, args}},
        {R"({"type":"user","tool_use_result":{"exitCode":7},"message":{"content":[{"type":"tool_result","tool_use_id":"b1"},{"type":"text","text":"x"},{"type":"tool_result","tool_use_id":"o2","is_error":true}]}})",
         {R"(tool.completed {"tool_call_id":"b1","status":"ok","shell":{"command":"make","exit_code":null},"output":""})",
          R"(tool.completed {"tool_call_id":"o2","status":"error","output":""})"}}}},
  });
}

// Checks the events a result line produces. Input tokens include cache creation, 10 + 5 = 15,
// while the 3 cache reads are reported on their own and not added in. Each denial gets a request
// id from its position in the list; one without a tool_name is summarised as "tool" and carries no
// tool_call_id.
TEST(ClaudeMap, FinalResult) {
  // A negative cost is left out, but zero is a valid cost and must appear, with -0.0 printed as
  // plain 0. Negative or non-numeric token counts become null, and so do all three counts when the
  // usage object is missing.
  run_cases({
      {"success with usage and denials",
       {{R"({"type":"result","subtype":"success","total_cost_usd":0.25,
             "usage":{"input_tokens":10,"cache_creation_input_tokens":5,"output_tokens":7,"cache_read_input_tokens":3},
             "permission_denials":[{"tool_name":"Bash","tool_use_id":"t1"},{"tool":"x"}]})",
         {R"(usage.updated {"cost_usd":0.25,"cumulative":true,"input_tokens":15,"output_tokens":7,"cached_input_tokens":3})",
          R"(permission.required {"request_id":"r1:denied:0","summary":"Bash","supported":false,"tool_call_id":"t1"})",
          R"(permission.required {"request_id":"r1:denied:1","summary":"tool","supported":false})"}}}},
      {"costs",
       {{R"({"type":"result","subtype":"success","total_cost_usd":-0.5,"usage":{"input_tokens":-1,"output_tokens":"x"}})",
         {R"(usage.updated {"cumulative":true,"input_tokens":null,"output_tokens":null,"cached_input_tokens":null})"}},
        {R"({"type":"result","subtype":"success","total_cost_usd":0})",
         {R"(usage.updated {"cost_usd":0,"cumulative":true,"input_tokens":null,"output_tokens":null,"cached_input_tokens":null})"}},
        {R"({"type":"result","subtype":"success","total_cost_usd":-0.0})",
         {R"(usage.updated {"cost_usd":0,"cumulative":true,"input_tokens":null,"output_tokens":null,"cached_input_tokens":null})"}}}},
  });
}

// Tests the free function on single lines, which need no "type" field here. Statuses 401, 403, 404
// and 429 have codes of their own and win over the subtype, even over "success". Any other failure
// is named after its subtype, so "error_max_turns" gives "claude_error_max_turns", and a subtype
// that is not a string gives "claude_error". Status 500 has no code of its own and falls back to
// the subtype.
TEST(ClaudeMap, Outcome) {
  struct Case {
    std::string line;
    // No value means the turn succeeded.
    std::optional<contract::Failure> want;
  };
  // Longer than the limit on a failure's message: 400 characters go in and 300 are expected back.
  const std::string long_text(400, 'x');
  const std::vector<Case> cases = {
      {R"({"subtype":"success"})", std::nullopt},
      {R"({"subtype":"success","is_error":false})", std::nullopt},
      {R"({"subtype":"success","is_error":true,"result":"bad"})", contract::Failure{"claude_success", "bad"}},
      {R"({"subtype":"error_max_turns"})", contract::Failure{"claude_error_max_turns", std::nullopt}},
      {R"({"subtype":5,"is_error":true})", contract::Failure{"claude_error", std::nullopt}},
      {R"({"subtype":"error","api_error_status":401})", contract::Failure{"auth_failed", std::nullopt}},
      {R"({"subtype":"error","api_error_status":403})", contract::Failure{"auth_failed", std::nullopt}},
      {R"({"subtype":"success","is_error":true,"api_error_status":404})", contract::Failure{"model_invalid", std::nullopt}},
      {R"({"subtype":"error","api_error_status":429,"result":")" + long_text + R"("})",
       contract::Failure{"quota_exceeded", std::string(300, 'x')}},
      {R"({"subtype":"error","api_error_status":500,"result":"çç"})", contract::Failure{"claude_error", "çç"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(json::Value::parse(c.line)), Outcome{c.want}) << c.line;
  }
  // Sign-in failures the tool reports without a status, and what a
  // signed-out hint changes; statuses and subtypes of their own keep their code.
  struct Hinted {
    std::string line;
    bool hint;
    std::optional<contract::Failure> want;
  };
  // The hint only names a failure that gives no cause itself. It turns a bare is_error into
  // auth_failed, but leaves a plain success alone, and any numeric status, even 500, keeps its
  // usual code. A sign-in failure in api_error needs no hint and beats the subtype, while
  // "overloaded" or a number there changes nothing.
  const std::vector<Hinted> hinted = {
      {R"({"subtype":"success","is_error":true,"api_error_status":null,"api_error":"no_credential","result":"Not logged in"})",
       false, contract::Failure{"auth_failed", "Not logged in"}},
      {R"({"subtype":"error_during_execution","is_error":true,"api_error":"authentication_failed"})", false,
       contract::Failure{"auth_failed", std::nullopt}},
      {R"({"subtype":"success","is_error":true,"api_error":"overloaded"})", false,
       contract::Failure{"claude_success", std::nullopt}},
      {R"({"subtype":"success","is_error":true,"api_error":7})", false, contract::Failure{"claude_success", std::nullopt}},
      {R"({"subtype":"success","is_error":true})", true, contract::Failure{"auth_failed", std::nullopt}},
      {R"({"subtype":"success"})", true, std::nullopt},
      {R"({"subtype":"success","is_error":true,"api_error_status":429})", true, contract::Failure{"quota_exceeded", std::nullopt}},
      {R"({"subtype":"success","is_error":true,"api_error_status":500})", true, contract::Failure{"claude_success", std::nullopt}},
  };
  for (const auto& c : hinted) {
    EXPECT_EQ(outcome(json::Value::parse(c.line), c.hint), Outcome{c.want}) << c.line << " hint " << c.hint;
  }
  // The last result wins.
  Mapper m("r1");
  m.map(json::Value::parse(R"({"type":"result","subtype":"error"})"));
  m.map(json::Value::parse(R"({"type":"result","subtype":"success"})"));
  // An outcome that is present but holds no failure means success; an absent one would mean that
  // no result line was seen.
  ASSERT_TRUE(m.outcome().has_value());
  EXPECT_FALSE(m.outcome()->failure.has_value());
}

// The Mapper can learn of the sign-out in two ways, from an earlier assistant line or through
// set_signed_out. The same result line must give auth_failed with either of them and
// claude_success with neither.
TEST(ClaudeMap, SignedOutTurn) {
  // What a signed-out 2.1.x tool prints for a turn: the assistant line names
  // the failure, the result line only says "success" with is_error.
  const std::string assistant =
      R"({"type":"assistant","error":"authentication_failed","message":{"id":"m1","content":[{"type":"text","text":"Not logged in · Please run /login"}]}})";
  const std::string result =
      R"({"type":"result","subtype":"success","is_error":true,"api_error_status":null,"result":"Not logged in · Please run /login"})";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    // Stands for what detection found, and is set before the first line is mapped.
    bool signed_out;
    std::string want_code;
  };
  const std::vector<Case> cases = {
      {"assistant error", {assistant, result}, false, "auth_failed"},
      {"probe found it signed out", {result}, true, "auth_failed"},
      {"signed in, no hint", {result}, false, "claude_success"},
      {"probe hint does not rename max turns",
       {R"({"type":"result","subtype":"error_max_turns","is_error":true})"}, true, "claude_error_max_turns"},
  };
  for (const auto& c : cases) {
    // Must be new for each case, or the sign-in error from the first one would still colour the
    // later results.
    Mapper m("r1");
    m.set_signed_out(c.signed_out);
    for (const auto& l : c.lines) m.map(json::Value::parse(l));
    // ASSERT ends the test here, because the lines below dereference these optionals.
    ASSERT_TRUE(m.outcome().has_value()) << c.name;
    ASSERT_TRUE(m.outcome()->failure.has_value()) << c.name;
    EXPECT_EQ(m.outcome()->failure->code, c.want_code) << c.name;
  }
}

}  // namespace
}  // namespace morvalix::runner::providers::claude
