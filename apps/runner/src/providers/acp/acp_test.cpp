/*
 * Tests the ACP adapter, session, probe and helper functions, mainly against a scripted agent
 * program whose behaviour is set by small files. Standin points that program at a fresh folder
 * through an environment variable; a test writes its settings there, calls run or probe, then
 * compares the events with what the agent recorded. The AcpSession tests need no process: they
 * call the functions directly or feed a Session by hand through an in-memory pipe and a local
 * queue. One last test uses an installed opencode command and is skipped without one.
 */
#include <gtest/gtest.h>

#include <set>

#include <signal.h>

#include <filesystem>
#include <sstream>

#include <boost/asio/co_spawn.hpp>

#include "apps/runner/src/providers/acp/acp.h"
#include "apps/runner/src/providers/acp/input.h"
#include "apps/runner/src/providers/acp/login.h"
#include "tests/support/real_opencode.h"
#include "apps/runner/src/providers/acp/probe.h"
#include "apps/runner/src/providers/acp/run.h"
#include "apps/runner/src/providers/acp/session.h"
#include "apps/runner/src/providers/acp/agents.h"
#include "apps/runner/src/testing/adapters.h"
#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/sender.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/standin.h"
#include "tests/support/json_parse.h"

namespace morvalix::runner::providers::acp {
namespace {

using morvalix::testing::parse_json;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using contract::Access;
using morvalix::testing::read_file;
using morvalix::testing::write_file;
using testing::Seen;
using testing::types;

// Given to the adapter and the probe as the path of the agent's program, so they launch this one
// whichever provider is named.
const std::string kStandin = std::string(MORVALIX_SOURCE_DIR) + "/tests/support/standin/acp";

// Gives a test its own folder for the scripted agent: settings go in under acp/, and the records
// of run n come out under acp-runs/n/, counted from 1. Construct it before the run or probe,
// because the child inherits MORVALIX_STANDIN_DIR when it is spawned. The destructor puts the
// former value back, and treats an empty one as unset.
struct Standin {
  morvalix::testing::TempDir dir;
  std::string old;
  Standin() {
    if (const char* v = std::getenv("MORVALIX_STANDIN_DIR")) old = v;
    ::setenv("MORVALIX_STANDIN_DIR", dir.path.c_str(), 1);
  }
  ~Standin() {
    if (old.empty()) {
      ::unsetenv("MORVALIX_STANDIN_DIR");
    } else {
      ::setenv("MORVALIX_STANDIN_DIR", old.c_str(), 1);
    }
  }
  // Some settings, such as ignore_sigint, are written with no text at all: for those the presence
  // of the file is what counts.
  void set(const std::string& name, const std::string& text) { write_file(dir.path + "/acp/" + name, text); }
  void set_json(const std::string& name, const json::Value& v) { set(name, v.dump()); }
  // The run folder appears when the agent starts, so a missing one shows that no process was
  // launched.
  bool started(int n) const { return fs::exists(dir.path + "/acp-runs/" + std::to_string(n)); }
  std::string run_file(int n, const std::string& name) const {
    return read_file(dir.path + "/acp-runs/" + std::to_string(n) + "/" + name);
  }
  // The file must hold one complete JSON document per line.
  std::vector<json::Value> lines(int n, const std::string& name) const {
    std::vector<json::Value> out;
    std::istringstream in(run_file(n, name));
    for (std::string line; std::getline(in, line);) out.push_back(parse_json(line));
    return out;
  }
  std::vector<json::Value> input(int n) const { return lines(n, "input"); }
  // The methods the runner sent, in order.
  std::vector<std::string> methods(int n) const {
    std::vector<std::string> out;
    for (const auto& m : input(n)) {
      // Answers to the agent's own requests have no method and are left out here; the tests read
      // those from the answers file.
      if (m.contains("method")) out.push_back(m["method"].get<std::string>());
    }
    return out;
  }
};

// The plain run the tests start from: Access::ask, with no model, effort, role or earlier session,
// so a test sets just what it is about.
contract::RunStart chat(const std::string& cwd) {
  contract::RunStart r;
  r.run_id = "r1";
  r.thread_id = "t1";
  r.project_id = "p1";
  r.provider = "opencode";
  r.text = "hello";
  r.cwd = cwd;
  r.access = Access::ask;
  return r;
}

// Built by hand, so a run test needs no probe first. In Agent the first flag is image, the third
// load_session and the fourth resume.
Probe standin_probe(bool image = true) {
  Probe p;
  p.agent = Agent{image, true, true, true};
  p.logged_in = true;
  return p;
}

// Takes one command through a real AcpAdapter and returns the events in the order they came.
// on_event gets the live handle, which lets a test answer or cancel in the middle of a run. The
// result of find is dereferenced unchecked, so provider must be a name it knows.
std::vector<Seen> run(const contract::RunStart& cmd, const testing::OnEvent& on_event = {},
                      const std::string& provider = "opencode", Probe p = standin_probe()) {
  AcpAdapter adapter(kStandin, "/", std::move(p), *find(provider));
  return testing::collect_run(adapter, std::make_shared<contract::RunStart>(cmd), on_event, 30s, 15s);
}

// The result points into seen, so that vector must outlive it unchanged; null means that no event
// has the type.
const Seen* first(const std::vector<Seen>& seen, const std::string& type) {
  for (const auto& s : seen) {
    if (s.type == type) return &s;
  }
  return nullptr;
}

// A missing event gives a default value, so the caller's comparison fails instead of reading
// through a null pointer.
json::Value payload(const std::vector<Seen>& seen, const std::string& type) {
  const Seen* s = first(seen, type);
  return s ? parse_json(s->payload) : json::Value();
}

// A complete run with model, effort and MCP server set, checked from both sides: the events the
// user gets and the requests the agent gets. The two session/set_config_option requests must lie
// between session/new, which creates the session they name, and session/prompt, which already
// needs the choices in place.
TEST(AcpRun, StreamsOneTurnWithModelEffortAndServers) {
  Standin s;
  morvalix::testing::TempDir project;
  auto cmd = chat(project.path);
  cmd.model = "prov/big";
  cmd.effort = "high";
  cmd.mcp = contract::McpAccess{"http://127.0.0.1:1/mcp", "tok-1"};
  auto seen = run(cmd);
  // The first message comes as two deltas and then a snapshot holding the whole text. The tool
  // events lie inside a second message, which is completed after the tool.
  EXPECT_EQ(types(seen),
            (std::vector<std::string>{"run.started", "reasoning.updated", "reasoning.updated", "message.started",
                                      "message.delta", "message.delta", "message.snapshot", "message.completed",
                                      "message.started", "tool.started", "tool.updated", "tool.completed",
                                      "message.completed", "usage.updated", "run.completed"}));
  EXPECT_EQ(payload(seen, "run.started"),
            (json::Value{{"provider", "opencode"}, {"provider_session_id", "s-1"}, {"model", "prov/big"}}));
  EXPECT_EQ(payload(seen, "tool.started")["name"], "Read");
  EXPECT_EQ(payload(seen, "message.snapshot")["text"], "Hello");
  EXPECT_EQ(payload(seen, "usage.updated")["input_tokens"], 10);

  EXPECT_EQ(s.methods(1), (std::vector<std::string>{"initialize", "session/new", "session/set_config_option",
                                                    "session/set_config_option", "session/prompt"}));
  const auto in = s.input(1);
  EXPECT_EQ(in[0], (json::Value{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", initialize_params()}}));
  // The comparison above uses initialize_params itself and would follow a change in it; this one
  // pins the exact text that is sent.
  EXPECT_EQ(in[0]["params"].dump(),
            R"({"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"session":{"compaction":{}},)"
            R"("terminal":false},"clientInfo":{"name":"halvorek","version":"0.1.26"},"protocolVersion":1})");
  EXPECT_EQ(in[1]["params"]["cwd"], project.path);
  // The token of McpAccess travels as a header: tok-1 becomes Bearer tok-1 under Authorization.
  EXPECT_EQ(in[1]["params"]["mcpServers"],
            parse_json(R"([{"headers":[{"name":"Authorization","value":"Bearer tok-1"}],"name":"halvorek",)"
                               R"("type":"http","url":"http://127.0.0.1:1/mcp"}])"));
  EXPECT_EQ(in[2]["params"], (json::Value{{"sessionId", "s-1"}, {"configId", "model"}, {"value", "prov/big"}}));
  EXPECT_EQ(in[3]["params"], (json::Value{{"sessionId", "s-1"}, {"configId", "effort"}, {"value", "high"}}));
  const auto& prompt = in[4]["params"]["prompt"];
  // A new session gets the instructions as a block of their own, followed by the user's text.
  // ResumeLoadOrRefuse expects one block for a session that is reopened.
  ASSERT_EQ(prompt.size(), 2u);
  EXPECT_TRUE(prompt[0]["text"].get<std::string>().starts_with("<instructions>\n"));
  EXPECT_TRUE(prompt[0]["text"].get<std::string>().ends_with("\n</instructions>"));
  EXPECT_NE(prompt[1]["text"].get<std::string>().find("hello"), std::string::npos);
  EXPECT_EQ(parse_json(s.run_file(1, "args")), (json::Value{"acp"}));
  // The access mode reaches opencode as configuration text in its environment; this is the text
  // for Access::ask, and OpencodeEnvPerMode covers the other modes.
  EXPECT_EQ(parse_json(s.run_file(1, "env"))["OPENCODE_CONFIG_CONTENT"],
            R"({"autoupdate":false,"permission":{"bash":"ask","edit":"ask","external_directory":"ask","webfetch":"ask"},"share":"disabled"})");
}

// prov/base is already the agent's current model, so asking for it needs no request. The effort is
// not among the agent's choices and leads to no request either, and the prompt follows session/new
// directly.
TEST(AcpRun, ModelAndEffortAlreadyCurrentOrUnknownSendNoChange) {
  Standin s;
  morvalix::testing::TempDir project;
  auto cmd = chat(project.path);
  cmd.model = "prov/base";
  cmd.effort = "extreme";  // not a choice of the agent, and no model change
  auto seen = run(cmd);
  EXPECT_EQ(seen.back().type, "run.completed");
  EXPECT_EQ(s.methods(1), (std::vector<std::string>{"initialize", "session/new", "session/prompt"}));
  EXPECT_EQ(payload(seen, "run.started")["model"], "prov/base");
}

// A scripted step in which the agent asks for permission under the numeric id 7. The rejecting
// option stands first, so a runner that simply took the first one would fail the tests that expect
// an allow.
json::Value permission_step(const std::string& kind = "edit") {
  return {{"permission",
           {{"id", 7},
            {"toolCall", {{"toolCallId", "t9"}, {"title", "edit a.txt"}, {"kind", kind}, {"locations", {{{"path", "a.txt"}}}}}},
            {"options",
             {{{"optionId", "no"}, {"kind", "reject_once"}, {"name", "No"}},
              {{"optionId", "yes"}, {"kind", "allow_once"}, {"name", "Yes"}}}}}}};
}

// Ends a scripted turn: the prompt is answered with end_turn, which stop maps to a default
// Outcome, that is, success.
const json::Value kEnd = {{"stop", "end_turn"}};

// The round trip under Access::ask: the agent's request becomes permission.required, the callback
// offers a decision, and the agent gets the option that fits it. The id changes form on the way:
// the number 7 from the agent is the text "7" in the event and in the offer.
TEST(AcpRun, PermissionPutToTheUserAndAnswered) {
  Standin s;
  s.set_json("turn.json", json::Value::array({permission_step(), kEnd}));
  morvalix::testing::TempDir project;
  auto seen = run(chat(project.path), [](const Seen& e, runs::RunHandle& h) {
    // The offer has to come from inside the callback, because the agent's turn stays open until
    // its request is answered.
    if (e.type == "permission.required") h.offer({"c", "r1", "7", contract::Decision::allow});
  });
  auto required = payload(seen, "permission.required");
  EXPECT_EQ(required["request_id"], "7");
  EXPECT_EQ(required["tool"], "Edit");
  EXPECT_EQ(required["summary"], "edit a.txt");
  // The detail is the path found in the locations of the tool call.
  EXPECT_EQ(required["detail"], "a.txt");
  EXPECT_EQ(payload(seen, "permission.resolved")["by"], "user");
  EXPECT_EQ(seen.back().type, "run.completed");
  const auto answers = s.lines(1, "answers");
  ASSERT_EQ(answers.size(), 1u);
  // Decision::allow selected yes, the option of kind allow_once, although it is listed second.
  EXPECT_EQ(answers[0]["result"], parse_json(R"({"outcome":{"optionId":"yes","outcome":"selected"}})"));
}

// Requests the runner settles without asking the user. Full access allows and reports it; an edit
// inside the write scope is allowed with no event; a run without access mode is rejected, and so
// is a one-shot run, even with Access::full. The rejected ones still show a question and its
// closing, so the user can see what was refused.
TEST(AcpRun, PermissionsAnsweredByRule) {
  struct Case {
    std::string name;
    std::optional<Access> access;
    bool one_shot;
    std::vector<std::string> scope;
    std::string kind;
    std::string want_option;
    std::vector<std::string> want_events;
  } cases[] = {
      {"full", Access::full, false, {}, "edit", "yes", {"permission.resolved"}},
      {"edits in scope", Access::edits, false, {"a.txt"}, "edit", "yes", {}},
      // No access mode: rejected at once, and the card is closed at once too.
      {"no access", std::nullopt, false, {}, "edit", "no", {"permission.required", "permission.resolved"}},
      {"one-shot", Access::full, true, {}, "edit", "no", {"permission.required", "permission.resolved"}},
  };
  for (const auto& c : cases) {
    Standin s;
    s.set_json("turn.json", json::Value::array({permission_step(c.kind), kEnd}));
    morvalix::testing::TempDir project;
    auto cmd = chat(project.path);
    cmd.access = c.access;
    cmd.one_shot = c.one_shot;
    cmd.write_scope = c.scope;
    auto seen = run(cmd);
    std::vector<std::string> perms;
    for (const auto& e : seen) {
      if (e.type.starts_with("permission.")) perms.push_back(e.type);
    }
    EXPECT_EQ(perms, c.want_events) << c.name;
    // The write-scope case expects no permission event, so there is no "by" field to look at.
    if (!c.want_events.empty() && c.want_events.back() == "permission.resolved") {
      EXPECT_EQ(payload(seen, "permission.resolved")["by"], "auto") << c.name;
    }
    const auto answers = s.lines(1, "answers");
    // Checks that the agent is answered once per request: a second answer would also show up in
    // this file.
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0]["result"]["outcome"]["optionId"], c.want_option) << c.name;
    EXPECT_EQ(seen.back().type, "run.completed") << c.name;
  }
}

// Under Access::ask this request would normally go to the user, but halvorek_search_memory is a
// read tool of the MCP server given to the run, so it is allowed at once. The one option offered
// is allow_always, so the reply must accept that kind too. The id here is the text k: JSON-RPC ids
// may be strings as well as numbers.
TEST(AcpRun, ProductReadToolAllowedUnderAskWithMcp) {
  Standin s;
  json::Value step = {{"permission",
                       {{"id", "k"},
                        {"toolCall", {{"toolCallId", "t1"}, {"title", "halvorek_search_memory"}, {"kind", "other"}}},
                        {"options", {{{"optionId", "ok"}, {"kind", "allow_always"}}}}}}};
  s.set_json("turn.json", json::Value::array({step, kEnd}));
  morvalix::testing::TempDir project;
  auto cmd = chat(project.path);
  cmd.mcp = contract::McpAccess{"http://127.0.0.1:1/mcp", "tok"};
  auto seen = run(cmd);
  EXPECT_EQ(payload(seen, "permission.resolved")["request_id"], "k");
  EXPECT_EQ(payload(seen, "permission.resolved")["by"], "auto");
  EXPECT_FALSE(first(seen, "permission.required"));
  EXPECT_EQ(s.lines(1, "answers")[0]["result"]["outcome"]["optionId"], "ok");
}

// The runner announces no file or terminal support, but an agent may ask all the same. Such a
// request must still be answered, or the agent could wait for it without end; the answer is the
// JSON-RPC error -32601, method not found, and the turn goes on to its normal end.
TEST(AcpRun, FileAndTerminalRequestsAreRefused) {
  Standin s;
  s.set_json("turn.json", json::Value::array({{{"request", "fs/read_text_file"}}, {{"request", "terminal/create"}}, kEnd}));
  morvalix::testing::TempDir project;
  auto seen = run(chat(project.path));
  EXPECT_EQ(seen.back().type, "run.completed");
  const auto answers = s.lines(1, "answers");
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) {
    EXPECT_EQ(a["error"], parse_json(R"({"code":-32601,"message":"not supported"})"));
  }
}

// A cancel while a permission question is open has two things to settle. The question is closed
// with "by" set to cancel and the agent gets the outcome cancelled for it, and the turn itself is
// stopped with session/cancel.
TEST(AcpRun, CancelDuringThePrompt) {
  Standin s;
  json::Value started = {{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "x"}}}}}};
  s.set_json("turn.json", json::Value::array({started, permission_step(), {{"wait_cancel", 20}}, {{"stop", "cancelled"}}}));
  morvalix::testing::TempDir project;
  const auto t0 = std::chrono::steady_clock::now();
  auto seen = run(chat(project.path), [](const Seen& e, runs::RunHandle& h) {
    // Cancelling at this event makes sure that the question is still open when the cancel arrives.
    if (e.type == "permission.required") h.cancel();
  });
  EXPECT_EQ(seen.back().type, "run.cancelled");
  // Ended by the agent's own "cancelled" answer, not by the stop after 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_TRUE(first(seen, "run.cancel_requested"));
  EXPECT_EQ(payload(seen, "permission.resolved")["by"], "cancel");
  const auto methods = s.methods(1);
  EXPECT_EQ(methods.back(), "session/cancel");
  EXPECT_EQ(s.lines(1, "answers")[0]["result"], parse_json(R"({"outcome":{"outcome":"cancelled"}})"));
}

// The full escalation of a cancel. The agent ignores both the notification and SIGINT, so only
// SIGKILL ends it, and the run must still end as run.cancelled rather than as a failure.
TEST(AcpRun, CancelIgnoredEndsWithSigintThenSigkill) {
  Standin s;
  s.set("ignore_sigint", "");
  json::Value started = {{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "x"}}}}}};
  // The agent takes the cancel notification and goes on regardless.
  s.set_json("turn.json", json::Value::array({started, {{"wait_cancel", 60}}, {{"sleep_ignoring", 60}}, kEnd}));
  morvalix::testing::TempDir project;
  std::chrono::steady_clock::time_point asked;
  auto seen = run(chat(project.path), [&](const Seen& e, runs::RunHandle& h) {
    if (e.type == "message.delta") {
      // The clock starts at the cancel, so the agent's start-up time does not count towards the
      // bounds below.
      asked = std::chrono::steady_clock::now();
      h.cancel();
    }
  });
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(seen.back().type, "run.cancelled");
  // The polite request was still sent before the signals.
  EXPECT_EQ(s.methods(1).back(), "session/cancel");
  // 5 s for the agent to answer, then SIGINT, ignored for 5 s, then SIGKILL.
  EXPECT_GE(took, 9s);
  // Two waits of 5 s make about 10 s; the upper bound leaves slack for a slow machine.
  EXPECT_LT(took, 20s);
}

// The agent answers the prompt, but its process stays. The answer has already decided the run, so
// stopping the process afterwards must not turn run.completed into a failure, and the time bound
// shows that the runner did not wait for the process to leave by itself.
TEST(AcpRun, LingeringAgentIsStoppedAndTheAnswerDecides) {
  Standin s;
  s.set("linger", "30");
  morvalix::testing::TempDir project;
  const auto t0 = std::chrono::steady_clock::now();
  auto seen = run(chat(project.path));
  EXPECT_EQ(seen.back().type, "run.completed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}

// Maps what goes wrong at the agent to the code of run.failed. A prompt error is judged by its
// number, as with -32000, or by words in its message, as with the rate limit; words on standard
// error can decide too. A rejected initialize and a rejected model have codes of their own,
// whatever the message says.
TEST(AcpRun, Failures) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want_type;
    std::string want_code;
  } cases[] = {
      {"auth error code", {{"turn.json", R"([{"prompt_error":{"code":-32000,"message":"x"}}])"}}, "run.failed",
       "auth_required"},
      {"rate limit", {{"turn.json", R"([{"prompt_error":{"code":1,"message":"Rate limit hit"}}])"}}, "run.failed",
       "quota_exceeded"},
      {"turn limit", {{"turn.json", R"([{"stop":"max_turn_requests"}])"}}, "run.failed", "turn_limit"},
      {"signed out on stderr", {{"stderr", "Error: Not logged in"}}, "run.failed", "auth_required"},
      {"model rejected", {{"errors.json", R"({"session/set_config_option":{"code":1,"message":"bad model"}})"}},
       "run.failed", "model_invalid"},
      {"initialize rejected", {{"errors.json", R"({"initialize":{"code":1,"message":"no"}})"}}, "run.failed",
       "initialize_failed"},
  };
  for (const auto& c : cases) {
    Standin s;
    for (const auto& [name, text] : c.files) s.set(name, text);
    morvalix::testing::TempDir project;
    auto cmd = chat(project.path);
    // Needed by the row with the rejected model: without a model to change,
    // session/set_config_option would not be sent and nothing could be rejected.
    cmd.model = "prov/big";
    auto seen = run(cmd);
    // An ASSERT, because back() on an empty vector below would be undefined behaviour.
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.back().type, c.want_type) << c.name;
    EXPECT_EQ(parse_json(seen.back().payload)["code"], c.want_code) << c.name;
  }
}

// The same method is rejected as in the model row of Failures, but here no model is set, so the
// rejected request is the one for the effort. That costs a warning and no more: the prompt is
// still sent and the run completes, whereas a rejected model ends it.
TEST(AcpRun, RejectedEffortOnlyWarns) {
  Standin s;
  s.set("errors.json", R"({"session/set_config_option":{"code":1,"message":"no effort"}})");
  morvalix::testing::TempDir project;
  auto cmd = chat(project.path);
  cmd.effort = "high";
  auto seen = run(cmd);
  EXPECT_EQ(payload(seen, "diagnostic")["code"], "effort_unsupported");
  EXPECT_EQ(seen.back().type, "run.completed");
  EXPECT_EQ(s.methods(1).back(), "session/prompt");
}

// A run that names an earlier session must reopen that one. session/resume is preferred when the
// agent has both ways, session/load is the second choice, and with neither the run fails with
// resume_unsupported instead of going on without the user's history.
TEST(AcpRun, ResumeLoadOrRefuse) {
  struct Case {
    Agent agent;
    std::string want_method;
  } cases[] = {
      {{true, true, true, true}, "session/resume"},
      {{true, true, true, false}, "session/load"},
      {{true, true, false, false}, ""},
  };
  for (const auto& c : cases) {
    Standin s;
    // The agent announces the same abilities as the Agent handed to the adapter, so the test does
    // not depend on which of the two the session goes by.
    json::Value init = {{"agentCapabilities",
                         {{"loadSession", c.agent.load_session},
                          {"sessionCapabilities", c.agent.resume ? json::Value{{"resume", json::Value::object()}}
                                                                 : json::Value::object()}}}};
    s.set_json("init.json", init);
    // An update replayed by a load is history, not this turn.
    json::Value old = {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "old"}}}};
    s.set_json("turn.json", json::Value::array({{{"load_update", old}}, kEnd}));
    morvalix::testing::TempDir project;
    auto cmd = chat(project.path);
    cmd.provider_session_id = "s-9";
    Probe p = standin_probe();
    p.agent = c.agent;
    auto seen = run(cmd, {}, "opencode", p);
    if (c.want_method.empty()) {
      EXPECT_EQ(seen.back().type, "run.failed");
      EXPECT_EQ(parse_json(seen.back().payload)["code"], "resume_unsupported");
      continue;
    }
    // Index 1 is the request right after initialize, so no session/new was sent in between.
    EXPECT_EQ(s.methods(1)[1], c.want_method);
    EXPECT_EQ(s.input(1)[1]["params"]["sessionId"], "s-9");
    EXPECT_FALSE(first(seen, "message.delta")) << c.want_method;
    // A resumed session is given no instructions again.
    EXPECT_EQ(s.input(1).back()["params"]["prompt"].size(), 1u);
    EXPECT_EQ(seen.back().type, "run.completed");
  }
}

// Runs refused before an agent is launched. The attachment paths do not exist, yet the code is
// attachment_unsupported: the kind of the file is judged before the file is looked for. The pdf is
// refused although image prompts are on, and the image because they are off.
TEST(AcpRun, RefusedBeforeAnyProcess) {
  struct Case {
    std::string name;
    std::function<void(contract::RunStart&)> edit;
    bool image;
    std::string code;
    std::optional<std::string> detail;
  } cases[] = {
      {"role", [](contract::RunStart& r) { r.role = contract::RunRole{}; }, true, "provider_unsupported",
       std::string(kRoleRefusal)},
      {"pdf",
       [](contract::RunStart& r) { r.attachments = {{"/nope/a.pdf", "a.pdf", "application/pdf", contract::AttachmentKind::pdf}}; },
       true, "attachment_unsupported", "a.pdf"},
      {"image without image prompts",
       [](contract::RunStart& r) { r.attachments = {{"/nope/i.png", "i.png", "image/png", contract::AttachmentKind::image}}; },
       false, "attachment_unsupported", "i.png"},
  };
  for (const auto& c : cases) {
    Standin s;
    morvalix::testing::TempDir project;
    auto cmd = chat(project.path);
    c.edit(cmd);
    auto seen = run(cmd, {}, "opencode", standin_probe(c.image));
    // Exactly one event: a refused run must not report run.started first.
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].type, "run.failed");
    auto p = parse_json(seen[0].payload);
    EXPECT_EQ(p["code"], c.code) << c.name;
    EXPECT_EQ(p["detail"], *c.detail) << c.name;
    // The missing run folder is the proof that no process was started.
    EXPECT_FALSE(s.started(1)) << c.name;
  }
}

// A pipe that keeps what is written, until its reader is gone.
class Pipe final : public framing::PipeWriter {
 public:
  // Both pointers are shared with the test, which keeps its own copies once the Session owns the
  // pipe: sink to look at the bytes written, gone to switch the reader off midway.
  explicit Pipe(std::shared_ptr<std::string> sink, std::shared_ptr<bool> gone = std::make_shared<bool>(false))
      : sink_(std::move(sink)), gone_(std::move(gone)) {}
  asio::awaitable<bool> write_all(std::string bytes) override {
    // Reports failure as the real standard input does when the child no longer reads, and leaves
    // the sink untouched.
    if (*gone_) co_return false;
    *sink_ += bytes;
    co_return true;
  }
  // There is nothing to release, and the test reads the sink after the session has ended.
  void close() override {}

 private:
  std::shared_ptr<std::string> sink_;
  std::shared_ptr<bool> gone_;
};

// The agent stops reading before the user answers: the answer is reported
// undelivered, never resolved, and the run's end settles it.
TEST(AcpSession, AnAnswerTheAgentNeverReadsIsNotResolved) {
  auto written = std::make_shared<std::string>();
  auto gone = std::make_shared<bool>(false);
  std::vector<Seen> seen;
  // The coroutine uses the locals outside by reference, and also the lambda object itself, which
  // lasts until this statement ends. That works because run_io returns after the coroutine is
  // done.
  testing::run_io([&]() -> asio::awaitable<void> {
    // Must have room for all the events of the run, since nothing is received until the session
    // has ended.
    transport::LocalQueue q(64);
    runs::Emitter em({"r1", "t1", "p1"}, transport::Sender::to_queue(q));
    Turn turn{chat("/"), {}, {}, "opencode", std::nullopt};
    Session session(std::make_unique<Pipe>(written, gone), std::move(turn), em, "/");
    co_await session.start();
    std::optional<process::Output> item = process::Output{framing::Json{parse_json(
        R"({"id":4,"method":"session/request_permission","params":{"toolCall":{"toolCallId":"t","kind":"execute"},"options":[{"optionId":"y","kind":"allow_once"}]}})")}};
    // Opens the question while the pipe still works, so permission.required goes out in the normal
    // way.
    co_await session.receive(std::move(item));
    *gone = true;
    // The request above has the number 4 as its id; the user's side knows it as the text "4".
    const contract::PermissionRespond allow{"", "r1", "4", contract::Decision::allow};
    co_await session.answer(allow);
    // nullopt is the end of the agent's output, just as Process::next reports it, and makes the
    // session settle the run.
    co_await session.receive(std::nullopt);
    while (true) {
      auto got = co_await q.receive();
      const auto& env = std::get<contract::Envelope>(*got);
      seen.push_back({env.type, env.payload});
      // Reading stops at the terminal event; another receive would wait for an event that does not
      // come.
      if (env.is_terminal()) break;
    }
  }());
  std::vector<std::string> kinds;
  for (const auto& s : seen) {
    if (s.type.starts_with("permission.") || s.type == "diagnostic") kinds.push_back(s.type + " " + s.payload);
  }
  // Two events and no third: a permission.resolved would tell the user that the agent had received
  // an answer which never reached it.
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_TRUE(kinds[0].starts_with("permission.required ")) << kinds[0];
  EXPECT_EQ(kinds[1], R"(diagnostic {"level":"warn","code":"permission_undelivered"})");
  // An answer carries the id of its request, so this text would be there if one had been written.
  EXPECT_EQ(written->find("\"id\":4"), std::string::npos);
}

// The agent's output ends while a question is open and before an exit status has come. The
// question is closed as denied by cancel, then the run fails with provider_stream_closed. The pipe
// still takes bytes here, so the absence of an answer is the session's own decision and not a
// failed write.
TEST(AcpSession, OutputClosedWithoutExitFailsTheRun) {
  auto written = std::make_shared<std::string>();
  std::vector<Seen> seen;
  testing::run_io([&]() -> asio::awaitable<void> {
    transport::LocalQueue q(64);
    runs::Emitter em({"r1", "t1", "p1"}, transport::Sender::to_queue(q));
    Turn turn{chat("/"), {}, {}, "opencode", std::nullopt};
    Session session(std::make_unique<Pipe>(written), std::move(turn), em, "/");
    co_await session.start();
    // Named first: GCC 12 mishandles temporaries inside co_await expressions.
    std::optional<process::Output> item = process::Output{framing::Json{parse_json(
        R"({"id":4,"method":"session/request_permission","params":{"toolCall":{"toolCallId":"t","kind":"execute"}}})")}};
    // receive returns false while the run goes on and true once it is over, as the next line
    // shows.
    EXPECT_FALSE(co_await session.receive(std::move(item)));
    EXPECT_TRUE(co_await session.receive(std::nullopt));
    // Takes the three events in order: the question, its closing and the failure.
    for (int i = 0; i < 3; ++i) {
      auto got = co_await q.receive();
      const auto& env = std::get<contract::Envelope>(*got);
      seen.push_back({env.type, env.payload});
    }
  }());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].type, "permission.required");
  // Nothing more is answered to an agent whose output is gone.
  EXPECT_EQ(written->find("\"id\":4"), std::string::npos);
  EXPECT_EQ(seen[1].payload, R"({"request_id":"4","decision":"deny","by":"cancel"})");
  EXPECT_EQ(seen[2].type, "run.failed");
  EXPECT_EQ(seen[2].payload, R"({"code":"provider_stream_closed"})");
}

// The helper functions behind the opening and the end of a session, called directly with small
// JSON values.
TEST(AcpSession, OpenSteps) {
  // The number -32000 decides on its own, whatever the message. Without it the message is searched
  // without regard to case, so LOGIN and Usage Limit are found, and what matches nothing becomes
  // provider_error.
  EXPECT_EQ(error_code({{"code", -32000}, {"message", "whatever"}}), "auth_required");
  EXPECT_EQ(error_code({{"message", "please LOGIN"}}), "auth_required");
  EXPECT_EQ(error_code({{"message", "Out of credit"}}), "quota_exceeded");
  EXPECT_EQ(error_code({{"message", "Usage Limit reached"}}), "quota_exceeded");
  EXPECT_EQ(error_code({{"message", "boom"}}), "provider_error");
  EXPECT_EQ(error_code(json::Value::object()), "provider_error");
  // A default Outcome means success; the other stop reasons below are failures. A reason that is
  // not known becomes unknown_stop and keeps its text as the detail, so odd can still be read in
  // the report.
  EXPECT_EQ(stop("end_turn"), lifecycle::Outcome{});
  EXPECT_EQ(stop("refusal").failure->code, "refusal");
  EXPECT_EQ(stop("max_tokens").failure->code, "max_tokens");
  EXPECT_EQ(stop(""), (lifecycle::Outcome{contract::Failure{"unknown_stop", ""}}));
  EXPECT_EQ(stop("odd"), (lifecycle::Outcome{contract::Failure{"unknown_stop", "odd"}}));
  // Without inputTokens there is no usage to report, even if output tokens are given.
  EXPECT_FALSE(usage({{"outputTokens", 3}}));
  EXPECT_EQ(usage({{"inputTokens", 3}, {"cachedReadTokens", 2}})->cached_input_tokens, 2u);
  // A long message is cut for the detail: 400 characters become 300. Without a message, as in the
  // next line, the detail stays unset.
  EXPECT_EQ(failed("x", {{"message", std::string(400, 'a')}}).detail->size(), 300u);
  EXPECT_FALSE(failed("x", json::Value::object()).detail);
  // The older "models" shape goes through session/set_model.
  json::Value old = {{"models", {{"currentModelId", "a"}, {"availableModels", json::Value::array()}}}};
  // The effort high adds no second change, because this shape lists no efforts. In the next line
  // the wanted model a is the current one, so nothing has to be sent.
  EXPECT_EQ(wanted(old, "b", "high"), (std::deque<Change>{{std::nullopt, true, "b"}}));
  EXPECT_TRUE(wanted(old, "a", std::nullopt).empty());
  EXPECT_TRUE(login_required("Error: NOT LOGGED IN"));
}

// reply chooses by kind and not by position: allow_always serves for an allow when there is no
// allow_once, and reject_once for a denial. Where no option can be named, because the value is no
// list or the option lacks an optionId, the agent is told cancelled.
TEST(AcpSession, Reply) {
  const json::Value options = parse_json(
      R"([{"optionId":"r","kind":"reject_once"},{"optionId":"aa","kind":"allow_always"}])");
  EXPECT_EQ(reply(options, true)["result"]["outcome"]["optionId"], "aa");
  EXPECT_EQ(reply(options, false)["result"]["outcome"]["optionId"], "r");
  EXPECT_EQ(reply(json::Value::object(), true)["result"]["outcome"]["outcome"], "cancelled");
  EXPECT_EQ(reply(parse_json(R"([{"kind":"allow_once"}])"), true)["result"]["outcome"]["outcome"], "cancelled");
  // A location without a path is skipped, and the others keep their order.
  EXPECT_EQ(paths(parse_json(R"({"locations":[{"path":"a"},{"x":1},{"path":"b"}]})")),
            (std::vector<std::string>{"a", "b"}));
  // Without locations the raw input is used, where filepath is taken before path.
  EXPECT_EQ(paths(parse_json(R"({"rawInput":{"filepath":"c","path":"d"}})")), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(paths(json::Value::object()).empty());
}

// ask and edits give opencode the same text: in both modes it has to ask, and the runner then
// decides about edits in scope itself. auto_ and worker restrict just folders outside the project.
// Without an access mode commands and edits are denied, while webfetch still asks.
TEST(AcpSpec, OpencodeEnvPerMode) {
  struct Case {
    std::optional<Access> access;
    std::string permission;
  } cases[] = {
      {Access::ask, R"({"bash":"ask","edit":"ask","external_directory":"ask","webfetch":"ask"})"},
      {Access::edits, R"({"bash":"ask","edit":"ask","external_directory":"ask","webfetch":"ask"})"},
      {Access::auto_, R"({"external_directory":"ask"})"},
      {Access::worker, R"({"external_directory":"ask"})"},
      {Access::full, R"({"bash":"allow","doom_loop":"allow","edit":"allow","external_directory":"allow","webfetch":"allow"})"},
      {std::nullopt, R"({"bash":"deny","edit":"deny","external_directory":"deny","webfetch":"ask"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opencode_env(c.access),
              (contract::EnvPairs{{"OPENCODE_CONFIG_CONTENT",
                                   R"({"autoupdate":false,"permission":)" + c.permission + R"(,"share":"disabled"})"}}));
  }
  EXPECT_TRUE(no_env(Access::full).empty());
  contract::RunStart one_shot;
  one_shot.access = Access::full;
  one_shot.one_shot = true;
  // A one-shot question gets the "none" set whatever its mode.
  EXPECT_EQ(environment(*find("opencode"), one_shot).front(), opencode_env(std::nullopt).front());
}

// Looks up an agent's program with PATH pointing at an empty folder, so a tool installed on the
// machine cannot change the result. The override variables are cleared for the same reason.
TEST(AcpSpec, Locate) {
  morvalix::testing::TempDir bin;
  // Copied into a string, because the pointer from getenv may no longer be good after the setenv
  // below.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.path.c_str(), 1);
  ::unsetenv("MORVALIX_CURSOR_BIN");
  ::unsetenv("MORVALIX_COMMANDCODE_BIN");
  // The message names the program that was searched for, not the provider: cursor is started as
  // agent, and commandcode as cmd.
  EXPECT_EQ(locate(*find("cursor")).error().text(), "agent not found on PATH");
  EXPECT_EQ(locate(*find("commandcode")).error().text(), "cmd not found on PATH");
  write_file(bin.path + "/cmd", "#!/bin/sh\n");
  // A search of PATH is for programs that can be run, so the file gets its execute permission
  // before the lookup.
  fs::permissions(bin.path + "/cmd", fs::perms::owner_all);
  EXPECT_EQ(*locate(*find("commandcode")), bin.path + "/cmd");
  ::setenv("MORVALIX_CURSOR_BIN", "/any/text", 1);
  // The override is taken as it stands: nothing exists at /any/text, and it is returned all the
  // same.
  EXPECT_EQ(*locate(*find("cursor")), "/any/text");
  ::unsetenv("MORVALIX_CURSOR_BIN");
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST(AcpCatalog, ModelsAndAgent) {
  EXPECT_EQ(from_init(parse_json(R"({"agentCapabilities":{"loadSession":true,"promptCapabilities":{"image":true},)"
                                         R"("mcpCapabilities":{"http":true},"sessionCapabilities":{"resume":{}}}})")),
            (Agent{true, true, true, true}));
  // The types are checked strictly: loadSession given as the number 1 and resume given as true
  // instead of an object both count as absent.
  EXPECT_EQ(from_init(parse_json(R"({"agentCapabilities":{"loadSession":1,"sessionCapabilities":{"resume":true}}})")),
            Agent{});
  // One catalog with several awkward shapes: a group with options inside it, an entry that is
  // neither option nor group, and brackets in names. The value p/a[fast, 1m] with the name A[x] is
  // shown as A (fast, 1m): the brackets of the name are cut and those of the value are used. Empty
  // brackets add nothing, so B[] is shown as B.
  const auto ms = models(parse_json(
      R"({"configOptions":[{"id":"effortLevel","currentValue":"m","options":[{"value":"m","name":"Medium"},{"value":"h","name":"h"}]},)"
      R"({"id":"model","currentValue":"p/a[fast, 1m]","options":[{"value":"p/a[fast, 1m]","name":"A[x]"},)"
      R"({"name":"G","options":[{"value":"b[]","name":"B[]"}]},{"nothing":1}]}]})"));
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].name, "A (fast, 1m)");
  // An option outside a group is grouped by the part of its value before the slash, here p; the
  // second model has the group G it is listed in.
  EXPECT_EQ(ms[0].group, "p");
  EXPECT_TRUE(ms[0].is_default);
  // The name h just repeats the value, so it is left out. The efforts belong to the current model,
  // which is why the second model below has none.
  EXPECT_EQ(ms[0].efforts, (std::vector<contract::EffortInfo>{{"m", "Medium"}, {"h", std::nullopt}}));
  EXPECT_EQ(ms[0].default_effort, "m");
  EXPECT_EQ(ms[1].name, "B");
  EXPECT_EQ(ms[1].group, "G");
  EXPECT_TRUE(ms[1].efforts.empty());
  // The older shape: a model without a name is shown by its id, and one without an id is dropped,
  // so three entries give two models.
  const auto older = models(parse_json(
      R"({"models":{"currentModelId":"x","availableModels":[{"modelId":"x"},{"name":"no id"},{"modelId":"y","name":"Y"}]}})"));
  ASSERT_EQ(older.size(), 2u);
  EXPECT_EQ(older[0].name, "x");
  EXPECT_EQ(older[1].name, "Y");
  // Neither text ends in one plain pair of brackets: a[b is not closed and a[[b] opens twice. Both
  // stay whole and have no second part.
  EXPECT_EQ(model_parts("a[b"), (std::pair<std::string, std::optional<std::string>>{"a[b", std::nullopt}));
  EXPECT_EQ(model_parts("a[[b]"), (std::pair<std::string, std::optional<std::string>>{"a[[b]", std::nullopt}));
}

// Two probes of the same agent, one that is answered and one that waits in vain for initialize.
// Both have to clean up after themselves: the first its scratch folder, the second also the
// process its agent had forked.
TEST(AcpProbe, ModelsOrTimeoutLeavingNothing) {
  Standin s;
  Probe found;
  testing::run_io([&]() -> asio::awaitable<void> { found = co_await probe(*find("opencode"), kStandin); }(), 1);
  EXPECT_TRUE(found.logged_in);
  ASSERT_EQ(found.models.size(), 2u);
  EXPECT_EQ(found.models[0].efforts.size(), 3u);
  EXPECT_EQ(found.agent, (Agent{true, true, true, true}));
  EXPECT_FALSE(found.timed_out);
  // The probe is given the "none" permission set and the scratch folder is gone.
  EXPECT_NE(parse_json(s.run_file(1, "env"))["OPENCODE_CONFIG_CONTENT"].get<std::string>().find("deny"),
            std::string::npos);
  EXPECT_EQ(s.methods(1), (std::vector<std::string>{"initialize", "session/new"}));
  // The folder is learned from the request itself, since the probe does not return it.
  const std::string cwd = s.input(1)[1]["params"]["cwd"].get<std::string>();
  EXPECT_NE(cwd.find("halvorek-acp-probe-"), std::string::npos);
  EXPECT_FALSE(fs::exists(cwd));

  // From here on the agent leaves initialize unanswered. The second probe's records are under run
  // 2.
  s.set("no_initialize", "");
  const auto t0 = std::chrono::steady_clock::now();
  Probe silent;
  testing::run_io([&]() -> asio::awaitable<void> { silent = co_await probe(*find("opencode"), kStandin, 2s); }(), 1);
  // The probe was given 2 s; the rest is room for stopping the agent.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  // timed_out names the step that got no answer, not merely that time ran out.
  EXPECT_EQ(silent.timed_out, "initialize");
  // The agent's forked child went with its group.
  const pid_t child = std::stoi(s.run_file(2, "child"));
  // This process is a child of the agent and not of the test, which therefore cannot wait for it
  // and asks repeatedly whether it has ended.
  EXPECT_TRUE(morvalix::testing::eventually([&] { return morvalix::testing::process_ended(child); }, 5s));
  EXPECT_TRUE(silent.models.empty());
  EXPECT_FALSE(silent.logged_in);
}


// The other ways a probe ends, each with what it learned and the one line
// it says about it on standard error.
TEST(AcpProbe, OutcomesAndTheirLines) {
  // The knobs are files written for the scripted agent. The methods tell how far the probe got:
  // two when it asked for a session, one when initialize was refused, none when the agent left at
  // once.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> knobs;
    bool logged_in;
    std::string line;  // empty: no line about the probe at all
    std::vector<std::string> methods;
  };
  const std::vector<std::string> opened = {"initialize", "session/new"};
  const Case cases[] = {
      {"a request of the agent is refused and the probe goes on",
       {{"early_request", "fs/read_text_file"}}, true, "", opened},
      {"models announced after the session opened", {{"late_models", ""}}, true, "", opened},
      {"no models at all", {{"session.json", R"({"sessionId":"s"})"}}, false,
       "runner: opencode probe unavailable (model_catalog_empty)", opened},
      {"initialize refused", {{"errors.json", R"({"initialize":{"code":-32603,"message":"boom"}})"}}, false,
       "runner: opencode probe failed: initialize_failed", {"initialize"}},
      {"session refused", {{"errors.json", R"({"session/new":{"code":-32000,"message":"sign in"}})"}}, false,
       "runner: opencode session refused (auth_required)", opened},
      {"gone at once after saying it is signed out", {{"stderr", "Error: Not Logged In"}, {"quit_at_start", ""}},
       false, "runner: opencode logged out (auth_required)", {}},
      {"gone at once without a word", {{"quit_at_start", ""}}, false,
       "runner: opencode probe failed: agent closed its output", {}},
      {"signed-out words beside a session that opened change nothing", {{"stderr", "not logged in"}}, true, "",
       opened},
  };
  for (const Case& c : cases) {
    Standin s;
    for (const auto& [name, text] : c.knobs) s.set(name, text);
    // Created afresh in each round, so it holds the lines of this case and not those of the one
    // before.
    testing::LogCapture log;
    Probe found;
    testing::run_io([&]() -> asio::awaitable<void> { found = co_await probe(*find("opencode"), kStandin); }(), 1);
    EXPECT_EQ(found.logged_in, c.logged_in) << c.name;
    // In these cases models are found exactly when the agent counts as signed in, so one flag
    // serves for both checks.
    EXPECT_EQ(found.models.empty(), !c.logged_in) << c.name;
    EXPECT_FALSE(found.timed_out) << c.name;
    std::vector<std::string> about;
    for (const auto& l : log.lines()) {
      // The line about an unsupported request starts differently and stays out of this comparison;
      // the first case counts it separately.
      if (l.starts_with("runner: opencode ")) about.push_back(l);
    }
    EXPECT_EQ(about, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(s.methods(1), c.methods) << c.name;
    if (c.name.starts_with("a request")) {
      EXPECT_EQ(log.count("runner: unsupported ACP request: fs/read_text_file"), 1u);
      // The file is searched as the agent wrote it, with a space after the colon, and is not
      // parsed.
      EXPECT_NE(s.run_file(1, "answers").find(R"("message": "not supported")"), std::string::npos)
          << s.run_file(1, "answers");
    }
  }
}

// The sign-in status is read before the run. Signed out is believed after a second read, and then
// the run fails without an agent being started. An answer that cannot be read, two documents in
// one output included, does not stop the run: the status is unknown, so authenticate is sent
// before the session is opened.
TEST(AcpRun, CursorSignInCheck) {
  struct Case {
    std::string name;
    std::string status;
    std::string want_last;
    int want_calls;
    std::vector<std::string> want_methods;
  } cases[] = {
      {"signed out twice", R"([{"isAuthenticated":false}])", "run.failed", 2, {}},
      {"signed in on the second read", R"([{"isAuthenticated":false},{"isAuthenticated":true}])", "run.completed", 2,
       {"initialize", "session/new", "session/prompt"}},
      {"unreadable", R"(["not json"])", "run.completed", 1, {"initialize", "authenticate", "session/new", "session/prompt"}},
      // The answer is the whole output, however it is laid out.
      {"pretty-printed", R"(["{\n  \"isAuthenticated\": true\n}"])", "run.completed", 1,
       {"initialize", "session/new", "session/prompt"}},
      {"two documents", R"(["{\"isAuthenticated\": true}\n{\"isAuthenticated\": true}"])", "run.completed", 1,
       {"initialize", "authenticate", "session/new", "session/prompt"}},
  };
  for (const auto& c : cases) {
    Standin s;
    s.set("status.json", c.status);
    morvalix::testing::TempDir project;
    auto seen = run(chat(project.path), {}, "cursor");
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.back().type, c.want_last) << c.name;
    const std::string calls = read_file(s.dir.path + "/acp-status-calls");
    // The file gains a 1 for each status call, so counting that character counts the calls.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '1'), c.want_calls) << c.name << calls;
    if (c.want_methods.empty()) {
      // The whole payload is compared, so a detail beside the code would fail the test.
      EXPECT_EQ(parse_json(seen.back().payload), (json::Value{{"code", "auth_required"}})) << c.name;
      EXPECT_FALSE(s.started(1)) << c.name;
    } else {
      EXPECT_EQ(s.methods(1), c.want_methods) << c.name;
    }
  }
  // null is neither true nor false, so the state is unknown and must not be taken for signed out.
  EXPECT_EQ(login::parse(parse_json(R"({"isAuthenticated":null})")), login::State::unknown);
}

// Unlike a run, the probe does start the agent of a signed-out user, but it stops after
// initialize: no session is asked for, so there are no models either.
TEST(AcpProbe, SignedOutCursorOpensNoSession) {
  Standin s;
  s.set("status.json", R"([{"isAuthenticated":false}])");
  Probe found;
  testing::run_io([&]() -> asio::awaitable<void> { found = co_await probe(*find("cursor"), kStandin); }(), 1);
  EXPECT_FALSE(found.logged_in);
  EXPECT_TRUE(found.models.empty());
  EXPECT_EQ(s.methods(1), (std::vector<std::string>{"initialize"}));
}

// Whether a process still runs with `home` as its HOME (the wrapper gives
// the real CLI and all it starts that home).
bool runs_with_home(const std::string& home) {
  // The file environ of a process holds NAME=value entries separated by zero bytes. The whole
  // entry is compared, so a home of /tmp/a is not found in a process that has /tmp/ab.
  const std::string want = "HOME=" + home;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Entries of /proc that are not process numbers, such as meminfo, are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that has ended meanwhile, or one that may not be read, cannot be opened; the loop
    // below then finds nothing and the search goes on.
    std::ifstream env(entry.path() / "environ", std::ios::binary);
    for (std::string var; std::getline(env, var, '\0');) {
      if (var == want) return true;
    }
  }
  return false;
}

// The opencode CLI itself, when one is installed: signed out, no network.
// Its models are listed (a slow first session is asked again) unless it
// refuses the session outright, and a chat run ends as a run, leaving no
// process behind.
TEST(AcpRealCli, OpencodeListsModelsAndRunsSignedOut) {
  // The folder in home does two jobs: it keeps the real tool away from the user's own settings,
  // and it marks the processes to look for at the end.
  morvalix::testing::TempDir home, bin, project;
  auto found = morvalix::testing::real_opencode(bin.path, home.path);
  if (auto* missing = std::get_if<morvalix::testing::RealOpencodeMissing>(&found)) GTEST_SKIP() << missing->why;
  const std::string wrapper = std::get<std::string>(found);
  // Collects the names of the probe folders in the shared temporary directory, so the sets from
  // before and after can be compared.
  auto scratch = [] {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("halvorek-acp-probe-")) out.insert(name);
    }
    return out;
  };
  const auto scratch_before = scratch();
  testing::LogCapture log;
  Probe p;
  testing::run_io([&]() -> asio::awaitable<void> { p = co_await probe(*find("opencode"), wrapper); }(), 1);
  // One timeout is accepted, and just at session_new: a tool that does not even answer initialize
  // fails the test. The second probe replaces p, so the checks below judge the repeated attempt.
  if (p.timed_out) {
    EXPECT_EQ(p.timed_out, "session_new");
    EXPECT_EQ(log.count("runner: opencode probe timed out (session_new)"), 1u);
    testing::run_io([&]() -> asio::awaitable<void> { p = co_await probe(*find("opencode"), wrapper); }(), 1);
  }
  // Offline, the tool may refuse the probe's session (it has no catalog to
  // fetch): then it has no models and is signed out, and the log says why.
  std::string refusal;
  for (const auto& line : log.lines()) {
    const std::string_view refused = "runner: opencode session refused (";
    if (line.starts_with(refused) && line.ends_with(")")) {
      // Cuts out the code between the prefix and the closing bracket: a line ending in
      // (auth_required) gives auth_required. A later refusal replaces an earlier one, so the value
      // belongs to the last probe that was refused.
      refusal = line.substr(refused.size(), line.size() - refused.size() - 1);
    }
  }
  // An empty catalog passes if the log gives a reason for it; without one, the captured lines are
  // printed with the failure.
  if (p.models.empty()) {
    EXPECT_FALSE(refusal.empty()) << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(p.logged_in);
  }

  AcpAdapter adapter(wrapper, "/", p, *find("opencode"));
  auto seen = testing::collect_run(adapter, std::make_shared<contract::RunStart>(chat(project.path)), {}, 60s, 15s);
  ASSERT_FALSE(seen.empty());
  const auto& last = seen.back();
  // Done, failed as signed out, or failed as the probe's session was.
  const bool refused_again =
      !refusal.empty() && last.payload.find(R"("code":")" + refusal + "\"") != std::string::npos;
  EXPECT_TRUE(last.type == "run.completed" ||
              (last.type == "run.failed" &&
               (last.payload.find(R"("code":"auth_required")") != std::string::npos || refused_again)))
      << last.type << " " << last.payload;
  // Processes may need a moment to disappear after the last event of the run, so this asks
  // repeatedly for up to 10 s before it fails.
  EXPECT_TRUE(morvalix::testing::eventually([&] { return !runs_with_home(home.path); }, 10s));
  // Its probes' scratch folders are gone (others' may come and go meanwhile).
  for (const auto& name : scratch()) EXPECT_TRUE(scratch_before.contains(name)) << name;
}

}  // namespace
}  // namespace morvalix::runner::providers::acp
