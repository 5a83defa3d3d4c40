// A plan's road through the real programs: the server, the runner and a
// stand-in for the `claude` tool on the runner's PATH (tests/support/standin),
// over a real git repository whose team lead uses claude. A chat's request
// goes to the team, the runner writes its brief, the lead explores and
// answers, the answer is checked, and the user answers, revises, changes the
// lead and cancels; a restart or a lost runner leaves no plan hanging.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"
#include "tests/e2e/plan_team.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Process;
using testing::StartedServer;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

namespace fs = std::filesystem;

using testing::assistant;
using testing::eventually;
using testing::read_file;
using testing::write_file;

// The event stream from the start, read as text.
class Stream {
 public:
  // Speaks HTTP over a plain connection, because the event stream stays open and a call that waits
  // for a whole response would not return. EXPECT is used since ASSERT cannot stand in a
  // constructor.
  explicit Stream(const StartedServer& s) : conn_(s.addr) {
    EXPECT_TRUE(conn_.ok());
    conn_.send("GET /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token + "\r\n\r\n");
  }
  // Returns the text read, whether or not the needle came before the time ran out, so a caller has
  // to search the result itself.
  std::string until(const std::string& needle, std::chrono::milliseconds wait = 30s) {
    return conn_.read_until(needle, wait);
  }

 private:
  testing::Conn conn_;
};

TEST(PlanService, BriefExplorationValidationAndLeadChange) {
  Team t;
  Stream stream(t.s);
  t.answer_brief();
  auto sent = t.send("c1");
  // Checked before the at() calls, which would throw on a refused request and hide the server's
  // answer.
  ASSERT_TRUE(sent.contains("plan")) << sent.dump();
  const std::string agent = sent.at("thread").at("id");
  const std::string id = sent.at("plan").at("id");
  EXPECT_EQ(sent.at("thread").at("kind"), "agent");
  EXPECT_EQ(sent.at("plan").at("status"), "briefing");
  EXPECT_EQ(sent.at("plan").at("pipeline"), 2);
  EXPECT_EQ(sent.at("plan").at("revision"), 0);

  const std::string events = stream.until("\"status\":\"brief_ready\"");
  // The event id begins with "plan:" and the plan's id, which ties the search for "briefing" to
  // this plan's events. The comparison of positions then holds the order: briefing first,
  // brief_ready after it.
  const auto briefing = events.find("\"event_id\":\"plan:" + id + ":");
  ASSERT_NE(briefing, std::string::npos) << events;
  EXPECT_NE(events.find("\"status\":\"briefing\"", briefing), std::string::npos) << events;
  EXPECT_LT(events.find("\"status\":\"briefing\""), events.find("\"status\":\"brief_ready\""));
  auto ready_brief = t.wait_status(agent, "brief_ready");
  // Compared as parsed JSON, so spacing and the order of keys play no part.
  EXPECT_EQ(ready_brief.at("brief"), json::parse(kBrief));

  auto explored = t.s.call("POST", "/v1/plans/" + id + "/explore");
  ASSERT_EQ(explored.status, 200) << explored.body;
  EXPECT_EQ(json::parse(explored.body).at("status"), "exploring");
  // The plan is already exploring, so a second request is refused by its state and does not start
  // another lead run.
  auto again = t.s.call("POST", "/v1/plans/" + id + "/explore");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"code\":\"plan_state\"}\n");

  // The lead is role run 1 although a brief was written before it: brief questions are counted in
  // a series of their own.
  const std::string text = t.role_text(1);
  EXPECT_NE(t.role_run(1, "args").find("lead-contract.v9"), std::string::npos);
  EXPECT_NE(text.find("Environment hints (QA runs setup and checks): {\"gate_command\":"), std::string::npos) << text;
  EXPECT_NE(text.find("## Plan handover (plan " + id + ", revision 0)\n"), std::string::npos) << text;

  t.answer_role(1, fenced(plan_doc({task("T1")})));
  auto ready = t.wait_status(agent, "ready");
  // The first plan document takes the revision from 0 to 1; neither the brief nor the start of
  // exploring had raised it.
  EXPECT_EQ(ready.at("revision"), 1);
  auto stored = t.plan_events(id);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().at("status"), "ready");
  EXPECT_FALSE(stored.back().contains("reasons")) << stored.back().dump();

  // The lead's model changes with a revision and a note; the same values
  // again change nothing; a bad provider or effort is refused.
  auto changed = t.s.call("PATCH", "/v1/plans/" + id + "/lead", R"({"provider":"claude","model":"m2","effort":"low"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto after = json::parse(changed.body);
  EXPECT_EQ(after.at("revision"), 2);
  // The note names provider and model, while the new effort is left out of it.
  EXPECT_EQ(after.at("revisions").back().at("note"), "lead changed: claude/m1 \u2192 claude/m2") << changed.body;
  // The number of stored events is taken before the repeated request, so the test sees that it
  // added no event as well as no revision.
  const auto count = t.plan_events(id).size();
  auto same = t.s.call("PATCH", "/v1/plans/" + id + "/lead", R"({"provider":"claude","model":"m2","effort":"low"})");
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(json::parse(same.body).at("revision"), 2);
  EXPECT_EQ(t.plan_events(id).size(), count);
  // Both values are bad here and the provider's code is the one returned, so the provider is
  // judged first. The next request names a known provider and gets as far as the effort.
  auto unknown = t.s.call("PATCH", "/v1/plans/" + id + "/lead", R"({"provider":"nope","model":"m2","effort":"ultra"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "{\"code\":\"provider_invalid\"}\n");
  auto ultra = t.s.call("PATCH", "/v1/plans/" + id + "/lead", R"({"provider":"claude","model":"m2","effort":"ultra"})");
  EXPECT_EQ(ultra.status, 400);
  EXPECT_EQ(ultra.body, "{\"code\":\"effort_unsupported\"}\n");
  auto brief = t.s.call("PATCH", "/v1/plans/" + id + "/brief", "{}");
  EXPECT_EQ(brief.status, 400);
  EXPECT_EQ(brief.body, "{\"code\":\"invalid_request\"}\n");
}

TEST(PlanService, InvalidAnswerGetsExactlyOneFixRun) {
  Team t;
  t.answer_brief();
  auto sent = t.send("c1");
  const std::string agent = sent.at("thread").at("id");
  const std::string id = sent.at("plan").at("id");
  t.wait_status(agent, "brief_ready");
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/explore").status, 200);

  // One bad plan serves as both answers, so the second rejection has the same cause as the first.
  const std::string bad = fenced(plan_doc({task("T1", "nobody")}));
  t.answer_role(1, bad);
  const std::string fix = t.role_text(2);
  EXPECT_TRUE(fix.find("The app's validation rejected your plan:") != std::string::npos) << fix;
  auto events = t.plan_events(id);
  bool invalid_with_reasons = false;
  for (const auto& e : events) {
    // The plan itself moves straight on to the fix run, so the first rejection is looked for among
    // the stored events, where it must appear together with its reasons.
    if (e.at("status") == "invalid" && e.contains("reasons") && !e.at("reasons").empty()) invalid_with_reasons = true;
  }
  EXPECT_TRUE(invalid_with_reasons);

  t.answer_role(2, bad);
  auto invalid = t.wait_status(agent, "invalid");
  // Rejected answers count as revisions too: two of them make 2.
  EXPECT_EQ(invalid.at("revision"), 2);
  EXPECT_FALSE(invalid.at("validation").at("reasons").empty()) << invalid.dump();
  // That something does not happen cannot be polled for, so a third run is given a second in which
  // to appear.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(t.role_started(3)) << "no second fix run";
}

TEST(PlanService, TalkDecisionsRevisionsAndCancel) {
  Team t;
  t.answer_brief();
  auto sent = t.send("c1");
  const std::string agent = sent.at("thread").at("id");
  const std::string id = sent.at("plan").at("id");
  t.wait_status(agent, "brief_ready");
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/explore").status, 200);

  // A talk block waits for the user without a revision.
  t.answer_role(1, "Which shell do you use?\n```json\n{\"talk\": true}\n```\n");
  auto talking = t.wait_status(agent, "needs_decision");
  EXPECT_EQ(talking.at("talking"), true);
  EXPECT_EQ(talking.at("revision"), 0);
  // A note of blanks is refused and leaves the plan waiting, as the real reply right after it
  // shows by being accepted.
  EXPECT_EQ(t.s.call("POST", "/v1/plans/" + id + "/revise", R"({"note":"  "})").status, 400);
  auto replied = t.s.call("POST", "/v1/plans/" + id + "/revise", R"({"note":"bash"})");
  ASSERT_EQ(replied.status, 200) << replied.body;
  EXPECT_EQ(json::parse(replied.body).at("status"), "exploring");
  EXPECT_TRUE(t.role_text(2).find("The user replies:\nbash") != std::string::npos) << t.role_text(2);
  // The reply has set the lead to work again, so a further note is refused until the lead has
  // answered.
  auto busy = t.s.call("POST", "/v1/plans/" + id + "/revise", R"({"note":"more"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "{\"code\":\"plan_state\"}\n");

  // Open decisions: every one must be answered.
  json d1 = {{"id", "D1"}, {"question", "Also -V?"}, {"options", json::array()}, {"reason", ""}};
  json d2 = {{"id", "D2"}, {"question", "Print the commit?"}, {"options", json::array()}, {"reason", ""}};
  t.answer_role(2, fenced(plan_doc({task("T1")}, {d1, d2})));
  auto open = t.wait_status(agent, "needs_decision");
  // Read with a default, so a plan that has no such field counts as not talking. The revision is 1
  // because this is the first plan document; the talk before it did not count.
  EXPECT_EQ(open.value("talking", false), false);
  EXPECT_EQ(open.at("revision"), 1);
  // The first list leaves out D2. The second has the right length but names D9, which was not
  // asked, so the number of answers alone is not enough.
  for (const char* bad : {R"({"answers":[{"id":"D1","answer":"yes"}]})",
                          R"({"answers":[{"id":"D1","answer":"yes"},{"id":"D9","answer":"no"}]})"}) {
    auto r = t.s.call("POST", "/v1/plans/" + id + "/decisions", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"code\":\"invalid_request\"}\n");
  }
  auto answered = t.s.call("POST", "/v1/plans/" + id + "/decisions",
                           R"({"answers":[{"id":"D1","answer":"yes"},{"id":"D2","answer":"no"}]})");
  ASSERT_EQ(answered.status, 200) << answered.body;
  auto exploring = json::parse(answered.body);
  EXPECT_EQ(exploring.at("status"), "exploring");
  // The answers become part of the brief, each with a source that names the plan and the decision,
  // and the lead starts again from there.
  EXPECT_NE(exploring.at("brief").dump().find("\"plan:" + id + "/decisions/D1\""), std::string::npos)
      << exploring.at("brief").dump();
  // The run must really have started, or the cancel below would have no working lead to stop.
  ASSERT_TRUE(eventually([&] { return t.role_started(3); }));

  // Cancel stops the lead; its late end changes nothing.
  auto cancelled = t.s.call("POST", "/v1/plans/" + id + "/cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(json::parse(cancelled.body).at("status"), "cancelled");
  // The run id comes from the answer to the decisions, so the outcome looked up is that of the
  // lead run being cancelled. The query gives an empty text until one is stored.
  const std::string run = exploring.at("lead_run_id");
  EXPECT_TRUE(eventually([&] {
    return testing::sql(t.s.db, "SELECT outcome FROM runs WHERE id = '" + run + "';") != "";
  })) << testing::sql(t.s.db, "SELECT outcome FROM runs WHERE id = '" + run + "';");
  t.answer_role(3, fenced(plan_doc({task("T1")})));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(t.plan(agent).at("status"), "cancelled");
}

TEST(PlanService, RefusalsStoreNothing) {
  // false leaves the runner out; start_runner() below brings it in for the other refusals.
  Team t(false);
  // Without a runner neither the plan nor its new agent thread stays.
  auto no_runner = t.s.call("POST", "/v1/threads/c1/agent", R"({"request":"x"})");
  EXPECT_EQ(no_runner.status, 503);
  EXPECT_EQ(no_runner.body, "{\"code\":\"runner_unavailable\"}\n");
  // Counted in the database itself, since the refused request must leave neither a plan nor a
  // thread behind.
  EXPECT_EQ(testing::sql(t.s.db, "SELECT count(*) FROM agent_plans;"), "0");
  EXPECT_EQ(testing::sql(t.s.db, "SELECT count(*) FROM threads WHERE kind = 'agent';"), "0");

  t.start_runner();
  // This route belongs to agent threads, and c1 is a chat.
  auto on_chat = t.s.call("POST", "/v1/threads/c1/plans", R"({"request":"x"})");
  EXPECT_EQ(on_chat.status, 409);
  EXPECT_EQ(on_chat.body, "{\"code\":\"thread_kind\"}\n");
  // With no body there is no request, and c1 has no messages to make one from.
  auto empty = t.s.call("POST", "/v1/threads/c1/agent", "");
  EXPECT_EQ(empty.status, 409);
  EXPECT_EQ(empty.body, "{\"code\":\"thread_empty\"}\n");
  // A template is named by its prefix with nothing after it.
  auto template_only = t.s.call("POST", "/v1/threads/c1/agent", R"({"request":"x","team":"template:"})");
  EXPECT_EQ(template_only.status, 400);
  std::string longest;
  for (int i = 0; i < 8000; ++i) longest += "\xc3\xa9";  // 8000 code points of two bytes
  // The limit counts code points, not bytes: 8000 two-byte characters are 16000 bytes and are
  // accepted further down, while one more "x" makes 8001 code points and is refused.
  auto too_long = t.s.call("POST", "/v1/threads/c1/agent", json{{"request", longest + "x"}}.dump());
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(testing::sql(t.s.db, "SELECT count(*) FROM agent_plans;"), "0");
  EXPECT_EQ(testing::sql(t.s.db, "SELECT count(*) FROM threads WHERE kind = 'agent';"), "0");

  auto accepted = t.send("c1", longest);
  ASSERT_TRUE(accepted.contains("thread"));
  const std::string agent = accepted.at("thread").at("id");
  // No brief answer was prepared, so the first plan is still under way and blocks a second one on
  // its thread.
  auto second = t.s.call("POST", "/v1/threads/" + agent + "/plans", R"({"request":"again"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "{\"code\":\"plan_active\"}\n");
  EXPECT_EQ(testing::sql(t.s.db, "SELECT count(*) FROM agent_plans;"), "1");
}

TEST(PlanService, RestartAndLostRunnerLeaveNoPlanHanging) {
  Team t;
  t.chat("c2");
  t.chat("c3");
  t.answer_brief();
  auto first = t.send("c1");
  const std::string explorer = first.at("thread").at("id");
  const std::string explored = first.at("plan").at("id");
  t.wait_status(explorer, "brief_ready");
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + explored + "/explore").status, 200);
  ASSERT_TRUE(eventually([&] { return t.role_started(1); }));

  // The next brief question waits: its plan stays "briefing".
  fs::remove(t.standin + "/brief");
  auto second = t.send("c2");
  const std::string briefer = second.at("thread").at("id");
  // The question must have reached the tool before the server stops, so that the restart meets a
  // brief in progress.
  ASSERT_TRUE(eventually([&] { return fs::exists(t.standin + "/brief-runs/2/input"); }));

  // A restart: the runner still holds the lead run and resumes it.
  t.s.proc->signal(SIGTERM);
  ASSERT_TRUE(t.s.proc->wait(20s).has_value());
  t.s = testing::start_server(MORVALIX_SERVER_BIN, t.dir);
  // The two plans fare differently: the one waiting for its brief fails with a code, while the one
  // with a lead run stays exploring and can still take that run's answer.
  auto failed = t.wait_status(briefer, "failed", 60s);
  EXPECT_EQ(failed.value("error", ""), "server_restarted");
  EXPECT_EQ(t.plan(explorer).at("status"), "exploring");
  t.answer_role(1, fenced(plan_doc({task("T1")})));
  t.wait_status(explorer, "ready");

  // A lost runner: another runner instance takes the link.
  auto third = t.send("c3");
  const std::string lost = third.at("thread").at("id");
  ASSERT_TRUE(eventually([&] { return fs::exists(t.standin + "/brief-runs/3/input"); }));
  t.stop_runner();
  // A scripted runner greets the server under another instance name. Once it is welcomed, the old
  // instance's open brief cannot come back, and the waiting plan fails with its own code.
  testing::ScriptedRunner other(t.s.addr, t.s.token);
  ASSERT_TRUE(other.ok());
  other.hello("another-instance");
  ASSERT_TRUE(other.next("welcome").has_value());
  auto gone = t.wait_status(lost, "failed");
  EXPECT_EQ(gone.value("error", ""), "runner_disconnected");
  // This plan had no work open on the lost runner, so it keeps its status.
  EXPECT_EQ(t.plan(explorer).at("status"), "ready");
}

// The runner's brief error is the plan's error only when it is a code:
// a provider's prose is stored as "brief_failed" and logged.
TEST(PlanService, ABriefErrorIsStoredOnlyAsACode) {
  // The opening words are 28 characters long and 172 more make 200, which the next line confirms.
  const std::string prose = "The model could not finish: " + std::string(172, 'x');
  ASSERT_EQ(prose.size(), 200u);
  struct Case {
    std::string error;
    std::string want;
  };
  // Each case gets a new Team, so the log looked at belongs to that case alone. A failed ASSERT
  // ends the whole test, including a case still to come.
  for (const Case& c : {Case{prose, "brief_failed"}, Case{"model_invalid", "model_invalid"}}) {
    SCOPED_TRACE(c.want);
    Team t;
    // The scripted runner takes the real one's place, which lets the test write the brief's error
    // word for word.
    auto runner = t.scripted_runner();
    ASSERT_TRUE(runner);
    auto sent = t.send("c1");
    ASSERT_TRUE(sent.contains("plan")) << sent.dump();
    const std::string agent = sent.at("thread").at("id");
    auto asked = runner->next("agent.brief", 30s);
    ASSERT_TRUE(asked.has_value()) << t.diagnostics();
    EXPECT_EQ(asked->at("task_id"), sent.at("plan").at("id"));
    // Two replies go back: a receipt that answers the message by its cid, then the result, which
    // is matched by the task id, here the plan's id.
    runner->receipt(asked->at("cid").get<std::string>(), "ok");
    runner->frame({{"kind", "agent.brief.result"}, {"task_id", asked->at("task_id")}, {"error", c.error}});
    const json failed = t.wait_status(agent, "failed");
    EXPECT_EQ(failed.value("error", ""), c.want) << failed.dump();
    const std::string log = t.s.proc->stderr_text();
    if (c.want == "brief_failed") {
      // The prose is missing from the plan but must be found in the log. A plain code is already
      // kept on the plan, so nothing is logged for it.
      EXPECT_NE(log.find("brief error"), std::string::npos) << log;
      EXPECT_NE(log.find("The model could not finish: xxx"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("brief error"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace morvalix::e2e
