// The road of one chat run through the real morvalix-server binary, with a
// scripted runner on the runner link: the start request, the run-start
// command, the runner's events on the event stream, permission answers, and
// the runs that survive a server restart.
#include <gtest/gtest.h>

#include <thread>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ScriptedRunner;
using testing::StartedServer;
using testing::TempDir;

// Two servers started one after the other on the same directory share its stored state, which is
// how the restart test finds its runs again. The directory therefore has to outlive every server
// started on it.
StartedServer start(const TempDir& dir) { return testing::start_server(MORVALIX_SERVER_BIN, dir); }

// The event stream from the start, read as text.
class Stream {
 public:
  // The request is written by hand on a raw connection because an event stream has no end that an
  // ordinary call could wait for.
  explicit Stream(const StartedServer& s) : conn_(s.addr) {
    EXPECT_TRUE(conn_.ok());
    conn_.send("GET /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token + "\r\n\r\n");
  }
  // Everything read so far once `needle` came (or the time ran out).
  std::string until(const std::string& needle, std::chrono::milliseconds wait = 15s) {
    // Running out of time records no failure here. A caller that depends on the needle has to look
    // for it in the returned text, as at() does, or check a later effect.
    return conn_.read_until(needle, wait);
  }

 private:
  testing::Conn conn_;
};

// The project is fixed to "drafts", the name the scripted runner events repeat. The integer
// division accepts any 2xx status. A failed ASSERT leaves just this helper, so the test itself
// goes on and fails again at its first run.
void createThread(const StartedServer& s, const std::string& id) {
  auto r = s.call("PUT", "/v1/threads/" + id, R"({"project_id":"drafts","provider":"claude","title":"e2e"})");
  ASSERT_EQ(r.status / 100, 2) << r.body;
}

// `request` becomes the client_request_id, the key by which the server recognises a repeated
// request, so each new run needs a fresh value. On a status other than 202 the failure is recorded
// together with the server's stderr and "" comes back, which the caller can turn into a stop with
// ASSERT_FALSE(run.empty()).
std::string startRun(const StartedServer& s, const std::string& thread, const std::string& request,
                     const std::string& text = "hello") {
  json body = {{"client_request_id", request}, {"thread_id", thread}, {"provider", "claude"}, {"text", text}};
  auto r = s.call("POST", "/v1/runs", body.dump());
  EXPECT_EQ(r.status, 202) << r.body << s.proc->stderr_text();
  if (r.status != 202) return "";
  return json::parse(r.body).at("run_id").get<std::string>();
}

// A connected runner that has been welcomed.
std::unique_ptr<ScriptedRunner> connect(const StartedServer& s, const std::string& instance,
                                        const std::vector<std::pair<std::string, std::uint64_t>>& held = {}) {
  // The hello lists no providers, and `held` names runs the runner still has, each with a number:
  // the restart test passes 1 after sending that run's event 1. Waiting for the welcome matters,
  // because a run started before the server knows the runner would fail with runner_unavailable.
  auto r = std::make_unique<ScriptedRunner>(s.addr, s.token);
  EXPECT_TRUE(r->ok());
  r->hello(instance, json::array(), held);
  EXPECT_TRUE(r->next("welcome").has_value());
  return r;
}

// Upper-case digits fail and an empty string passes, so the caller checks the length as well.
bool isHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// Gives the offset of the first occurrence, so two results can be compared to prove the order of
// events. A missing needle records a failure without stopping the test and returns npos, the
// largest value, so it also fails an EXPECT_LT when it stands on the left.
std::size_t at(const std::string& text, const std::string& needle) {
  auto p = text.find(needle);
  EXPECT_NE(p, std::string::npos) << "missing " << needle << " in\n" << text;
  return p;
}

// A server with a welcomed runner, the chat thread "t1" and an open event
// stream.
struct OneThread {
  OneThread() : s(start(dir)), runner(connect(s, "runner-a")) {
    createThread(s, "t1");
    // The stream is a pointer so that it can be opened here, after the thread exists, and not
    // during member initialisation.
    stream = std::make_unique<Stream>(s);
  }
  // The declaration order is needed: the server is started on `dir` and the runner connects to
  // `s`, so each must be built before the next. Destruction runs the other way, closing the stream
  // and the runner link before the server goes and removing the directory object last.
  TempDir dir;
  StartedServer s;
  std::unique_ptr<ScriptedRunner> runner;
  std::unique_ptr<Stream> stream;
};

// Follows one run from request to completion, then repeats its request and starts a successor. The
// three parts depend on each other: the repeat needs a finished run to point at, and the successor
// needs the session id that run reported.
TEST(ChatRun, AcceptedStreamedCompletedAndIdempotent) {
  OneThread f;
  auto& s = f.s;
  auto& runner = f.runner;
  auto& stream = *f.stream;
  const auto run = startRun(s, "t1", "req-1");
  ASSERT_FALSE(run.empty());

  auto cmd = runner->next("run.start");
  ASSERT_TRUE(cmd.has_value());
  // The cid identifies this command, and the runner's receipt has to quote it. It is 32 lower-case
  // hex digits, which is 16 bytes.
  const auto cid = cmd->at("cid").get<std::string>();
  EXPECT_EQ(cid.size(), 32u);
  EXPECT_TRUE(isHex(cid)) << cid;
  EXPECT_EQ(cmd->at("run_id"), run);
  EXPECT_EQ(cmd->at("thread_id"), "t1");
  EXPECT_EQ(cmd->at("text"), "hello");
  // The run is pointed at this server's MCP endpoint with its own token.
  ASSERT_TRUE(cmd->contains("mcp")) << cmd->dump();
  EXPECT_EQ(cmd->at("mcp").at("url"), "http://" + s.addr + "/mcp");
  EXPECT_FALSE(cmd->at("mcp").at("token").get<std::string>().empty());
  // A drafts chat runs in a folder of its own, without an access mode.
  EXPECT_TRUE(cmd->at("cwd").get<std::string>().ends_with("/t1")) << cmd->dump();
  EXPECT_EQ(cmd->value("access", ""), "");
  runner->receipt(cid, "ok");

  // While the run is open the thread takes no second run.
  json busy = {{"client_request_id", "req-2"}, {"thread_id", "t1"}, {"provider", "claude"}, {"text", "again"}};
  // This goes through the plain call because startRun would record a failure on the expected 409.
  // The request id has to differ from "req-1", since a repeat of that one is answered with the
  // existing run and not with run_busy.
  auto refused = s.call("POST", "/v1/runs", busy.dump());
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "{\"code\":\"run_busy\"}\n");

  // A quota report sent twice is stored once.
  json quota = {{"schema_version", 1},      {"event_id", "quota:claude:1"}, {"seq", 0},
                {"stream_epoch", 0},        {"occurred_at", "2026-12-17T10:00:00Z"},
                {"type", "quota.updated"}, {"payload", {{"provider", "claude"}, {"windows", json::array()}}}};
  // Both copies carry the same event_id, which is what marks the second as a repeat. They are sent
  // ahead of the run's events so that a wrongly stored copy would show up in the text read up to
  // run.completed.
  runner->event(quota);
  runner->event(quota);
  runner->event(testing::runnerEvent(run, "t1", "drafts", 1, "run.started", {{"provider_session_id", "sess-1"}}));
  runner->event(testing::runnerEvent(run, "t1", "drafts", 2, "run.completed", json::object()));

  auto text = stream.until("\"run.completed\"");
  // The server numbers its own events "srv:<run>:0" and onwards, while the runner's are "<run>:1"
  // and "<run>:2", so the two sources cannot clash. Comparing the offsets shows that the
  // acceptance reached the stream before anything the runner said.
  const auto accepted = at(text, "\"event_id\":\"srv:" + run + ":0\"");
  const auto started = at(text, "\"event_id\":\"" + run + ":1\"");
  const auto completed = at(text, "\"event_id\":\"" + run + ":2\"");
  EXPECT_LT(accepted, started);
  EXPECT_LT(started, completed);
  EXPECT_LT(text.find("\"type\":\"run.accepted\""), started);
  const auto first_quota = at(text, "\"event_id\":\"quota:claude:1\"");
  // The second search begins one character past the first hit, so npos means the stream holds a
  // single copy.
  EXPECT_EQ(text.find("\"event_id\":\"quota:claude:1\"", first_quota + 1), std::string::npos) << text;

  // The same request again names the same run and starts nothing.
  EXPECT_EQ(startRun(s, "t1", "req-1"), run);
  // A full second without a command is taken as proof that the repeat was answered from the stored
  // run.
  EXPECT_FALSE(runner->next("run.start", 1s).has_value());
  // The thread is free again once the run ended, and the next run resumes
  // the provider session the first one reported.
  EXPECT_FALSE(startRun(s, "t1", "req-3").empty());
  auto next = runner->next("run.start");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->value("provider_session_id", ""), "sess-1") << next->dump();
}

// What a run reports of its usage reaches the usage totals and the quota
// list through the real event path.
TEST(ChatRun, UsageAndQuotaTotalTheRunsEvents) {
  // The scripted events are chosen so that a sum differs from a last value: the input tokens are
  // 100 and then 50, so adding gives 150 where overwriting would give 50.
  OneThread f;
  auto& s = f.s;
  auto& runner = f.runner;
  EXPECT_EQ(s.call("GET", "/v1/usage?group=thread").body, "{\"rows\":[]}\n");

  const auto run = startRun(s, "t1", "req-usage");
  ASSERT_FALSE(run.empty());
  auto cmd = runner->next("run.start");
  ASSERT_TRUE(cmd.has_value());
  runner->receipt(cmd->at("cid").get<std::string>(), "ok");
  json quota = {{"schema_version", 1},
                {"event_id", "quota:codex:1"},
                {"seq", 0},
                {"stream_epoch", 0},
                {"occurred_at", "2026-12-17T10:00:00Z"},
                {"type", "quota.updated"},
                {"payload",
                 {{"provider", "codex"},
                  {"plan_type", "pro"},
                  {"windows", {{{"id", "five_hour"}, {"used_ratio", 0.5}, {"window_minutes", 300}}}}}}};
  runner->event(quota);
  runner->event(testing::runnerEvent(run, "t1", "drafts", 1, "run.started", json::object()));
  runner->event(testing::runnerEvent(run, "t1", "drafts", 2, "usage.updated",
                                     {{"input_tokens", 100}, {"output_tokens", 20}, {"cost_usd", 0.25}}));
  runner->event(testing::runnerEvent(run, "t1", "drafts", 3, "usage.updated",
                                     {{"input_tokens", 50}, {"output_tokens", 5}, {"cost_usd", 0.25}}));
  runner->event(testing::runnerEvent(run, "t1", "drafts", 4, "message.completed", {{"message_id", "m1"}}));
  // The run ends after it was accepted (the scripted events carry a fixed
  // time of their own), so it has a duration.
  auto done = testing::runnerEvent(run, "t1", "drafts", 5, "run.completed", json::object());
  done["occurred_at"] = "2200-01-01T00:00:00Z";
  runner->event(done);
  // The returned text is not needed. The wait makes sure the totals below are read after the last
  // event has been stored.
  f.stream->until("\"run.completed\"");

  auto usage = s.call("GET", "/v1/usage?group=thread");
  ASSERT_EQ(usage.status, 200) << usage.body;
  auto rows = json::parse(usage.body).at("rows");
  ASSERT_EQ(rows.size(), 1u) << usage.body;
  const auto& row = rows.at(0);
  EXPECT_EQ(row.at("key"), "t1");
  EXPECT_EQ(row.at("runs"), 1);
  EXPECT_EQ(row.at("messages"), 1);
  // The two usage events add up: 100 + 50 = 150 input tokens, 20 + 5 = 25 output tokens, and 0.25
  // + 0.25 = 0.5 dollars. These fractions are exact in binary, so the cost can be compared with
  // EXPECT_EQ.
  EXPECT_EQ(row.at("input_tokens"), 150);
  EXPECT_EQ(row.at("output_tokens"), 25);
  EXPECT_EQ(row.at("input_known"), true);
  // Neither usage event mentioned cached tokens, and the row reports that as unknown, not as a
  // known zero.
  EXPECT_EQ(row.at("cached_known"), false);
  EXPECT_EQ(row.at("cost_usd"), 0.5);
  EXPECT_EQ(row.at("cost_known"), true);
  ASSERT_TRUE(row.at("duration_ms").is_number()) << usage.body;
  EXPECT_GT(row.at("duration_ms").get<std::int64_t>(), 0) << usage.body;
  // Grouped by project, the drafts chat is one row too; a day filter that
  // ends before the run finds nothing.
  auto projects = json::parse(s.call("GET", "/v1/usage").body).at("rows");
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects.at(0).at("key"), "drafts");
  EXPECT_EQ(s.call("GET", "/v1/usage?to=2000-01-01").body, "{\"rows\":[]}\n");
  // A grouping the route does not offer is refused, not quietly replaced by the default one.
  EXPECT_EQ(s.call("GET", "/v1/usage?group=worker").status, 400);

  auto quotas = s.call("GET", "/v1/quota");
  ASSERT_EQ(quotas.status, 200) << quotas.body;
  auto providers = json::parse(quotas.body).at("providers");
  // Just codex sent a quota report, yet claude is listed too. Its null observed_at tells "nothing
  // heard yet" apart from a report with empty windows.
  ASSERT_EQ(providers.size(), 2u) << quotas.body;
  EXPECT_EQ(providers.at(0).at("provider"), "claude");
  EXPECT_TRUE(providers.at(0).at("observed_at").is_null());
  EXPECT_EQ(providers.at(1).at("provider"), "codex");
  EXPECT_EQ(providers.at(1).at("plan_type"), "pro");
  EXPECT_EQ(providers.at(1).at("windows").at(0).at("used_ratio"), 0.5);
  EXPECT_EQ(providers.at(1).at("observed_at"), "2026-12-17T10:00:00Z");
}

// An ended run's texts are found by the project's history search, whatever
// search syntax the words carry.
TEST(ChatRun, HistorySearchFindsEndedRuns) {
  OneThread f;
  auto& s = f.s;
  auto& runner = f.runner;
  // The text has "rotate" before "certificates" and the query below asks for them the other way
  // round, so a hit shows that the words are matched separately and not as a phrase.
  const auto run = startRun(s, "t1", "req-history", "how do we rotate the staging certificates");
  ASSERT_FALSE(run.empty());
  auto cmd = runner->next("run.start");
  ASSERT_TRUE(cmd.has_value());
  runner->receipt(cmd->at("cid").get<std::string>(), "ok");
  runner->event(testing::runnerEvent(run, "t1", "drafts", 1, "run.started", json::object()));
  runner->event(testing::runnerEvent(run, "t1", "drafts", 2, "run.completed", json::object()));
  f.stream->until("\"run.completed\"");

  // The texts are saved as the run ends, just after its last event.
  json results;
  // Polls up to 50 times with 100 ms between tries, about five seconds. If the texts do not turn
  // up, `results` stays an empty array and the size check after the loop reports it.
  for (int i = 0; i < 50; ++i) {
    auto r = s.call("GET", "/v1/history/search?project_id=drafts&q=certificates%20rotate");
    ASSERT_EQ(r.status, 200) << r.body;
    results = json::parse(r.body).at("results");
    if (!results.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(results.size(), 1u) << results.dump();
  EXPECT_EQ(results.at(0).at("run_id"), run);
  EXPECT_EQ(results.at(0).at("thread_id"), "t1");

  // Decoded, these are a quoted word followed by NEAR and a star, a colon with OR and an open
  // bracket, and a lone quote. Passed on as search syntax they could be malformed, so the check is
  // that the route still answers 200, whatever it finds.
  for (const char* q : {"%22certificates%22%20NEAR%20*", "staging:%20OR%20(", "%22"}) {
    auto r = s.call("GET", std::string("/v1/history/search?project_id=drafts&q=") + q);
    EXPECT_EQ(r.status, 200) << q << " " << r.body;
  }
  EXPECT_EQ(s.call("GET", "/v1/history/search?project_id=drafts&q=kubernetes").body, "{\"results\":[]}\n");
  // The project is required: a search without project_id is a bad request and does not fall back
  // to searching everywhere.
  EXPECT_EQ(s.call("GET", "/v1/history/search?q=certificates").status, 400);
}

// Sets itself up without OneThread because that fixture connects a runner, and the first run here
// needs a server that has none.
TEST(ChatRun, RefusedRequestsAndMissingRunner) {
  TempDir dir;
  auto s = start(dir);
  createThread(s, "t1");

  // In order: no request id, no thread, no provider, an empty text, broken JSON and an empty body.
  // All get the same answer, and none may leave a run behind, or the thread would be busy when
  // "req-1" asks for it.
  for (auto body : {R"({"thread_id":"t1","provider":"claude","text":"x"})",
                    R"({"client_request_id":"r","provider":"claude","text":"x"})",
                    R"({"client_request_id":"r","thread_id":"t1","text":"x"})",
                    R"({"client_request_id":"r","thread_id":"t1","provider":"claude","text":""})", "{", ""}) {
    auto r = s.call("POST", "/v1/runs", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "{\"code\":\"invalid_request\"}\n") << body;
  }
  auto presets = s.call("GET", "/v1/team/role-presets");
  EXPECT_EQ(presets.status, 200);
  EXPECT_TRUE(json::parse(presets.body).is_array()) << presets.body;

  // The body is well formed and just names a thread that does not exist, so the answer is 404 and
  // not invalid_request.
  auto unknown = s.call("POST", "/v1/runs", R"({"client_request_id":"r","thread_id":"nope","provider":"claude","text":"x"})");
  EXPECT_EQ(unknown.status, 404);

  // Without a runner the run is accepted and fails at once.
  Stream stream(s);
  // The request still gets its 202. The missing runner shows up as an event on the stream, not in
  // the HTTP answer.
  const auto run = startRun(s, "t1", "req-1");
  ASSERT_FALSE(run.empty());
  auto text = stream.until("runner_unavailable");
  EXPECT_LT(at(text, "\"type\":\"run.accepted\""), at(text, "\"type\":\"run.failed\""));
  // Called for the failure it records when the text is missing. The closing brace in the needle
  // pins the payload to this one member.
  at(text, "{\"code\":\"runner_unavailable\"}");

  // A runner that refuses the start (for example for a provider it does not
  // have) fails the run the same way.
  auto runner = connect(s, "runner-a");
  // Built by hand because startRun sends "claude" as the provider.
  json body = {{"client_request_id", "req-2"}, {"thread_id", "t1"}, {"provider", "nosuch"}, {"text", "x"}};
  auto r = s.call("POST", "/v1/runs", body.dump());
  ASSERT_EQ(r.status, 202) << r.body;
  const auto second = json::parse(r.body).at("run_id").get<std::string>();
  auto cmd = runner->next("run.start");
  ASSERT_TRUE(cmd.has_value());
  runner->receipt(cmd->at("cid"), "invalid");
  // The run's acceptance is "srv:<run>:0", so number 1 is the failure the server adds after the
  // "invalid" receipt. Waiting for this id keeps the first run's failure, already in the text,
  // from satisfying the wait.
  text = stream.until("\"event_id\":\"srv:" + second + ":1\"");
  EXPECT_NE(text.find("\"event_id\":\"srv:" + second + ":1\",\"seq\":1,\"stream_epoch\":0,\"run_id\":\"" + second +
                      "\",\"thread_id\":\"t1\",\"project_id\":\"drafts\""),
            std::string::npos)
      << text;
  // The last and the first occurrence differ just when the text holds at least two, one for each
  // failed run. With a single failure both offsets would be equal, and with none both would be
  // npos, so either case fails here.
  EXPECT_NE(text.rfind("\"type\":\"run.failed\",\"payload\":{\"code\":\"runner_unavailable\"}}"),
            text.find("\"type\":\"run.failed\",\"payload\":{\"code\":\"runner_unavailable\"}}"))
      << text;
}

TEST(ChatRun, PermissionRequestIsAnsweredThroughTheRunner) {
  OneThread f;
  auto& s = f.s;
  auto& runner = f.runner;
  auto& stream = *f.stream;
  const auto run = startRun(s, "t1", "req-1");
  auto cmd = runner->next("run.start");
  ASSERT_TRUE(cmd.has_value());
  runner->receipt(cmd->at("cid"), "ok");

  runner->event(testing::runnerEvent(run, "t1", "drafts", 1, "permission.required",
                                     {{"request_id", "perm-1"}, {"summary", "Run ls"}, {"supported", true},
                                      {"tool", "Bash"}}));
  // The answer is posted after the request has shown up on the stream, so the server is known to
  // have taken it in.
  stream.until("\"request_id\":\"perm-1\"");

  const std::string route = "/v1/runs/" + run + "/permissions/perm-1";
  // An unknown word, an empty word, a missing member and a body that is not JSON.
  for (auto bad : {R"({"decision":"maybe"})", R"({"decision":""})", R"({})", "nope"}) {
    auto r = s.call("POST", route, bad, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"code\":\"invalid_request\"}\n") << bad;
  }
  // Checked before the valid answer is posted, so that the command read further down can be put
  // down to "allow" and not to one of the refused bodies.
  EXPECT_FALSE(runner->next("permission.respond", 500ms).has_value());

  auto ok = s.call("POST", route, R"({"decision":"allow"})");
  EXPECT_EQ(ok.status / 100, 2) << ok.body;
  auto respond = runner->next("permission.respond");
  ASSERT_TRUE(respond.has_value());
  EXPECT_EQ(respond->at("run_id"), run);
  EXPECT_EQ(respond->at("request_id"), "perm-1");
  EXPECT_EQ(respond->at("decision"), "allow");

  // The permission id is a real one but the run is not, and the run is what decides: the answer is
  // 404 with run_not_active.
  auto gone = s.call("POST", "/v1/runs/nosuch/permissions/perm-1", R"({"decision":"deny"})");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "{\"code\":\"run_not_active\"}\n");
}

TEST(ChatRun, RestartKeepsTheRunsTheRunnerHoldsAndInterruptsTheRest) {
  // The directory and both run ids live outside the inner block because the second server and its
  // checks need them after the first server is gone.
  TempDir dir;
  std::string held, lost;
  {
    auto s = start(dir);
    auto runner = connect(s, "runner-a");
    createThread(s, "t1");
    createThread(s, "t2");
    held = startRun(s, "t1", "req-1");
    lost = startRun(s, "t2", "req-2");
    // Two starts are waiting, and each receipt takes its cid from the command just read, so the
    // loop works in whichever order they arrive.
    for (int i = 0; i < 2; ++i) {
      auto cmd = runner->next("run.start");
      ASSERT_TRUE(cmd.has_value());
      runner->receipt(cmd->at("cid"), "ok");
    }
    runner->event(testing::runnerEvent(held, "t1", "drafts", 1, "run.started", json::object()));
    runner->event(testing::runnerEvent(lost, "t2", "drafts", 1, "run.started", json::object()));
    Stream stream(s);
    // The event of `lost` was sent after the one of `held`, so waiting for it lets both be handled
    // before the kill.
    stream.until("\"event_id\":\"" + lost + ":1\"");
    // SIGKILL cannot be caught, so the server gets no chance to tidy up and the next start sees
    // what a crash leaves. The wait below lets the process end before another one opens the same
    // directory.
    s.proc->signal(SIGKILL);
    s.proc->wait(10s);
  }

  auto s = start(dir);
  Stream stream(s);
  // The runner claims `held`, with 1 as the last event it sent for it, and says nothing of `lost`.
  // That difference decides which run goes on and which is interrupted.
  auto runner = connect(s, "runner-a", {{held, 1}});
  auto text = stream.until("\"event_id\":\"srv:" + lost + ":recovery\"");
  text = stream.until("{\"code\":\"server_restarted\"}");
  EXPECT_NE(text.find("\"type\":\"run.interrupted\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"event_id\":\"srv:" + held + ":recovery\""), std::string::npos);

  // The kept run goes on: its events are stored and its end frees the thread.
  runner->event(testing::runnerEvent(held, "t1", "drafts", 2, "run.completed", json::object()));
  // The completion has to be stored before the next request, or t1 would still be busy and answer
  // 409.
  stream.until("\"event_id\":\"" + held + ":2\"");
  EXPECT_FALSE(startRun(s, "t1", "req-3").empty());
  // t2 is free without any event from the runner, because the interruption ended its run.
  EXPECT_FALSE(startRun(s, "t2", "req-4").empty());
}

}  // namespace
}  // namespace morvalix::e2e

namespace morvalix::e2e {
namespace {

// A provider whose run fails with a used-up quota is flagged in the provider
// list until one of its runs completes.
TEST(ChatRun, ProviderStatusFollowsTheRunsOfThatProvider) {
  // Sets up its own runner because connect() announces an empty provider list, and this test needs
  // claude to be listed.
  TempDir dir;
  auto s = start(dir);
  json claude = {{"binary_path", "/usr/bin/claude"},
                 {"user_mcp", {{"available", json::array()}}},
                 {"user_skills", {{"available", json::array()}}},
                 {"id", "claude"},
                 {"capabilities", json::object()},
                 {"models", json::array()},
                 {"auth", {{"logged_in", true}}}};
  ScriptedRunner runner(s.addr, s.token);
  ASSERT_TRUE(runner.ok());
  runner.hello("runner-a", json::array({claude}));
  ASSERT_TRUE(runner.next("welcome").has_value());
  createThread(s, "t1");
  Stream stream(s);

  // Gives the status member of the claude entry, or null when the entry has none, which is how an
  // unflagged provider looks. A list without claude is recorded as a failure, so that null cannot
  // be mistaken for a healthy provider.
  auto status = [&]() -> json {
    auto r = s.call("GET", "/v1/providers");
    EXPECT_EQ(r.status, 200) << r.body;
    const auto body = json::parse(r.body);
    for (const auto& p : body.at("providers")) {
      if (p.at("id") == "claude") return p.value("status", json());
    }
    ADD_FAILURE() << "claude is not listed: " << r.body;
    return json();
  };
  EXPECT_TRUE(status().is_null());

  // Takes one run from start to its end with a single event, so `type` has to be one that ends the
  // run, or the next call would find t1 busy. Waiting for that event's id makes a following
  // status() see its effect.
  auto run = [&](const std::string& request, const std::string& type, const json& payload) {
    const auto id = startRun(s, "t1", request);
    auto cmd = runner.next("run.start");
    ASSERT_TRUE(cmd.has_value());
    runner.receipt(cmd->at("cid"), "ok");
    runner.event(testing::runnerEvent(id, "t1", "drafts", 1, type, payload));
    stream.until("\"event_id\":\"" + id + ":1\"");
  };
  run("req-1", "run.failed", {{"code", "quota_exceeded"}, {"detail", "weekly limit reached"}});
  auto flagged = status();
  ASSERT_TRUE(flagged.is_object()) << flagged;
  EXPECT_EQ(flagged.at("code"), "quota_exceeded");
  EXPECT_EQ(flagged.at("detail"), "weekly limit reached");

  // A completed run is what lifts the flag, and the run could start at all although the provider
  // was flagged.
  run("req-2", "run.completed", json::object());
  EXPECT_TRUE(status().is_null());
}

}  // namespace
}  // namespace morvalix::e2e
