// Pipeline-2 plans end to end through the real server and runner: the
// stand-in claude answers the developer by its contract marker and the lead's
// closing run by its run number, over a real git repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <thread>
#include <tuple>

#include "tests/e2e/plan_team.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::assistant;
using testing::eventually;
using testing::write_file;
namespace fs = std::filesystem;

struct Pipeline2 : Team {
  Pipeline2() : Team(true, standin_path()) {}

  // A run budget for the project's team, which a new plan's team snapshot takes.
  void budget(std::int64_t max_runs) {
    change_team([&](json& team) { team["settings"]["max_runs_per_plan"] = max_runs; });
  }

  // A one-task plan whose developer may only edit, started with its
  // approvals left to the user and QA passing; the developer's run number
  // goes into `dev` once it started.
  void start_asking(std::string& agent, std::string& id, int& dev) {
    change_team([](json& team) { team["workers"][1]["permission"] = "edits"; });
    contract("qa.contract.v5", 0, fenced({{"verdict", "pass"}, {"summary", "ok"}}));
    answer_brief();
    std::tie(agent, id) = ready_plan("c1", 1, {task("T1")});
    auto manual = s.call("PATCH", "/v1/plans/" + id + "/automation", R"({"auto_approve":false})");
    ASSERT_EQ(manual.status, 200) << manual.body;
    ASSERT_EQ(s.call("POST", "/v1/plans/" + id + "/start").status, 200);
    dev = run_with("developer.contract.v5", 1);
    ASSERT_GT(dev, 0);
  }
};

// The developer's tool asking to run "make test", as the stand-in passes it on.
std::string asks_to_make_test() {
  return json{{"type", "control_request"},
              {"request_id", "ask-1"},
              {"request",
               {{"subtype", "can_use_tool"},
                {"tool_name", "Bash"},
                {"input", {{"command", "make test"}}},
                {"tool_use_id", "tu-1"}}}}
             .dump() +
         "\n";
}

std::string done_report(const std::string& file) {
  return fenced({{"status", "done"}, {"summary", "wrote " + file}, {"changed_files", {file}}, {"tests_run", json::array()}});
}

TEST(Pipeline2, SpentBudgetBlocksAndTheLeadClosesWithItsTextOrTheFallback) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the lead answers" : "the lead answers white space");
    Pipeline2 t;
    t.contract("developer.contract.v5", 1, done_report("README.md"), {{"README.md", "# tool\nversion\n"}});
    t.answer_brief();
    json only = task("T1");
    // The analyst's run and the developer's; QA's would be the third. The
    // plan's team snapshot takes it when the plan is made.
    t.budget(2);
    auto [agent, id] = t.ready_plan("c1", 1, {only});
    ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
    t.wait_status(agent, "blocked", 60s);
    ASSERT_EQ(t.plan(agent).value("status", ""), "blocked") << t.diagnostics();

    // The developer's packet: sorted keys and the lane's environment.
    const std::string text = t.role_text(3);
    ASSERT_NE(text.find('{'), std::string::npos) << text;
    const json packet = Team::first_object(text);
    std::vector<std::string> keys;
    for (auto& [k, _] : packet.items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << packet.dump();
    const json env = packet.at("environment");
    const std::string port = env.at("MORVALIX_PORT");
    EXPECT_EQ(env.at("PORT"), port);
    const int p = std::stoi(port);
    EXPECT_TRUE(p % 10 == 0 && p >= 20000 && p <= 59990) << port;
    EXPECT_EQ(env.at("COMPOSE_PROJECT_NAME"), "morvalix-" + id + "-t1");

    const json decision =
        json::parse(testing::sql(t.s.db, "SELECT json_extract(decision, '$') FROM agent_plan_work WHERE plan_id = '" +
                                             id + "';"));
    EXPECT_EQ(decision.value("category", ""), "budget");
    EXPECT_EQ(decision.value("detail", ""), "plan_budget_exhausted");

    // The closing run is the fourth role run: read-only and without tools.
    ASSERT_TRUE(eventually([&] { return t.role_started(4); })) << t.diagnostics();
    t.answer_role(4, answers ? "The flag is not finished: the run budget ran out." : "   \n ");
    std::vector<json> closing;
    ASSERT_TRUE(eventually([&] {
      closing = t.payloads("work.closing");
      return closing.size() == 3;
    }, 30s)) << json(closing).dump() << t.diagnostics();
    EXPECT_EQ(closing[0].value("status", ""), "preparing");
    EXPECT_FALSE(closing[0].contains("run_id"));
    EXPECT_EQ(closing[1].value("status", ""), "preparing");
    EXPECT_TRUE(closing[1].contains("run_id"));
    EXPECT_EQ(closing[1].value("plan_status", ""), "blocked");
    if (answers) {
      EXPECT_EQ(closing[2].value("status", ""), "completed");
      EXPECT_EQ(closing[2].value("text", ""), "The flag is not finished: the run budget ran out.");
    } else {
      EXPECT_EQ(closing[2].value("status", ""), "fallback");
      EXPECT_EQ(closing[2].value("fallback_code", ""), "closing_blocked");
    }
    EXPECT_EQ(json::parse(testing::sql(t.s.db, "SELECT json(json_extract(checkpoint, '$.closing.message')) FROM "
                                               "agent_plan_work WHERE plan_id = '" + id + "';")),
              closing[2]);
  }
}

// Whether want appears within got in order (other items may come between).
bool in_order(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  auto at = got.begin();
  for (const auto& w : want) {
    at = std::find(at, got.end(), w);
    if (at == got.end()) return false;
    ++at;
  }
  return true;
}

TEST(Pipeline2, OneTaskPlanThroughQAToVerified) {
  Pipeline2 t;
  // The developer first answers without a report, then delivers; QA first
  // answers without a block, then fails the task back to its developer,
  // passes it, and in its final round adds a test to the plan tree.
  t.contract("developer.contract.v5", 1, "I changed the README.", {{"README.md", "# tool\nversion\n"}});
  t.contract("developer.contract.v5", 0, done_report("README.md"));
  t.contract("qa.contract.v5", 1, "Looks fine to me.");
  t.contract("qa.contract.v5", 2,
             fenced({{"verdict", "fail"},
                     {"route", {{"to", "developer"}, {"brief", "--version prints nothing"}}},
                     {"summary", "broken"}}));
  t.contract("qa.contract.v5", 3, fenced({{"verdict", "pass"}, {"summary", "prints it"}}));
  t.contract("qa.contract.v5", 4, fenced({{"verdict", "pass"}, {"summary", "the plan works"}}),
             {{"tests/version_test.sh", "#!/bin/sh\ngrep -q version README.md\n"}});
  t.answer_brief();
  json only = task("T1");
  only["write_scope"] = {"README.md", "tests"};
  auto [agent, id] = t.ready_plan("c1", 1, {only});
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
  t.wait_status(agent, "verified", 120s);
  ASSERT_EQ(t.plan(agent).value("status", ""), "verified") << json(t.handoffs()).dump() << t.diagnostics();

  const auto dev = t.runs_of("developer.contract.v5");
  ASSERT_EQ(dev.size(), 3u);
  const std::string feedback = t.packet(dev[1]).value("feedback", "");
  EXPECT_TRUE(feedback.starts_with("invalid_dev_report: ")) << feedback;
  EXPECT_EQ(t.packet(dev[2]).value("feedback", ""), "--version prints nothing");

  const auto qa = t.runs_of("qa.contract.v5");
  ASSERT_EQ(qa.size(), 4u);
  const json retried = t.packet(qa[1]);
  EXPECT_EQ(retried.value("previous_verdict", ""), "Looks fine to me.");
  EXPECT_EQ(retried.value("validation_error", ""), "invalid_qa_verdict: expected exactly one fenced JSON block");
  EXPECT_FALSE(t.packet(qa[2]).contains("previous_verdict"));
  EXPECT_EQ(t.packet(qa[3]).value("phase", ""), "final");

  const std::string lead = t.worker_id(id, "lead"), dev_id = t.worker_id(id, "developer"), qa_id = t.worker_id(id, "qa");
  ASSERT_FALSE(qa_id.empty());
  const auto handoffs = t.handoffs();
  const std::string routed = qa_id + ">" + dev_id + ": --version prints nothing";
  EXPECT_TRUE(in_order(handoffs, {dev_id + ">" + qa_id + ": Test: Add the flag", routed,
                                  dev_id + ">" + qa_id + ": Test: Add the flag", qa_id + ">" + lead + ": QA delivery",
                                  qa_id + ">" + lead + ": Add the flag: done", qa_id + ">" + lead + ": QA delivery"}))
      << json(handoffs).dump();
  EXPECT_EQ(std::count(handoffs.begin(), handoffs.end(), routed), 1);

  const json delivery = t.column("SELECT json(final_acceptance) FROM agent_plan_work WHERE plan_id = '" + id + "';");
  std::vector<std::string> keys;
  for (auto& [k, _] : delivery.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"branch", "commits", "qa", "untested"})) << delivery.dump();
  const json commits = delivery.at("commits");
  ASSERT_FALSE(commits.empty()) << delivery.dump();
  EXPECT_EQ(commits.front().value("task_id", ""), "T1");
  EXPECT_EQ(commits.back().value("task_id", ""), "QA");
  EXPECT_EQ(delivery.at("qa").value("phase", ""), "final");
  // QA's test is in the delivered commit.
  const std::string qa_commit = commits.back().value("sha", "");
  EXPECT_EQ(std::system(("git -C '" + t.repo + "' cat-file -e " + qa_commit + ":tests/version_test.sh").c_str()), 0);

  const json evidence = t.column("SELECT evidence FROM agent_tasks WHERE plan_id = '" + id + "' AND task_id = 'T1';");
  const json receipt = evidence.at("qa");
  EXPECT_EQ(receipt.value("verdict", ""), "pass");
  EXPECT_EQ(receipt.value("phase", ""), "task");
  EXPECT_TRUE(receipt.contains("at"));
  EXPECT_TRUE(receipt.value("run_id", "").size() > 0) << receipt.dump();

  // The verified plan is merged into the user's checkout on its own: a merge
  // commit on main, and the plan's trees and branches gone.
  json merged;
  ASSERT_TRUE(eventually([&] {
    merged = t.plan(agent).value("work", json::object()).value("merged", json());
    return merged.is_object();
  }, 60s)) << t.plan(agent).dump() << t.diagnostics();
  const std::string head = capture("git -C '" + t.repo + "' rev-parse HEAD");
  EXPECT_EQ(merged.value("commit", "") + "\n", head);
  std::istringstream parents(capture("git -C '" + t.repo + "' rev-list --parents -n 1 HEAD"));
  std::vector<std::string> shas{std::istream_iterator<std::string>(parents), std::istream_iterator<std::string>()};
  EXPECT_EQ(shas.size(), 3u) << json(shas).dump();
  EXPECT_TRUE(eventually([&] {
    return capture("git -C '" + t.repo + "' worktree list --porcelain").find(id) == std::string::npos;
  }, 60s)) << capture("git -C '" + t.repo + "' worktree list --porcelain");
  EXPECT_TRUE(eventually([&] { return capture("git -C '" + t.repo + "' branch --list 'agent/*'").empty(); }, 60s))
      << capture("git -C '" + t.repo + "' branch --list 'agent/*'");
  EXPECT_EQ(testing::read_file(t.repo + "/tests/version_test.sh"), "#!/bin/sh\ngrep -q version README.md\n");
}

TEST(Pipeline2, LeadOnASignedOutCodexStopsAtTheSignInDecision) {
  Pipeline2 t;
  // The runner finds the codex stand-in beside the claude one.
  ASSERT_TRUE(eventually([&] {
    return t.s.call("GET", "/v1/providers").body.find("\"codex\"") != std::string::npos;
  })) << t.runner_log();
  t.change_team([](json& team) {
    team["workers"][0]["provider"] = "codex";
    team["workers"][0]["model"] = "gpt-5";
  });
  // Signed in, Codex writes the brief; then the user signs out.
  const std::string codex = t.standin + "/codex/";
  write_file(codex + "turn.json",
             json::array({{{"notify", "item/completed"},
                           {"params", {{"item", {{"type", "agentMessage"}, {"id", "b1"}, {"text", kBrief}}}}}},
                          {{"complete", "completed"}}})
                 .dump());
  auto sent = t.send("c1");
  ASSERT_TRUE(sent.contains("plan")) << sent.dump();
  const std::string agent = sent.at("thread").at("id"), id = sent.at("plan").at("id");
  t.wait_status(agent, "brief_ready");
  write_file(codex + "account.json", "null");

  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/explore").status, 200);
  const json plan = t.wait_status(agent, "blocked", 30s);
  const json decision = plan.at("work").at("decision");
  EXPECT_EQ(decision.value("category", ""), "auth") << plan.dump();
  EXPECT_EQ(decision.value("provider", ""), "codex") << plan.dump();
  EXPECT_NE(decision.value("detail", "").find("auth_required"), std::string::npos) << decision.dump();
  // The lead's run asked and stopped there: no thread, no turn.
  std::vector<std::string> methods;
  for (int n = 1; fs::exists(t.standin + "/codex-runs/" + std::to_string(n)); ++n) {
    std::istringstream in(testing::read_file(t.standin + "/codex-runs/" + std::to_string(n) + "/input"));
    for (std::string line; std::getline(in, line);) methods.push_back(json::parse(line).value("method", ""));
  }
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "thread/start"), 1) << json(methods).dump();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "account/read"), 2) << json(methods).dump();
}

TEST(Pipeline2, AProductQuestionTheLeadLeavesToTheUserIsAnsweredInTheNextPacket) {
  Pipeline2 t;
  t.contract("developer.contract.v5", 1,
             fenced({{"status", "blocked"},
                     {"summary", "needs a choice"},
                     {"changed_files", json::array()},
                     {"tests_run", json::array()},
                     {"blocked_reason", "product_decision"},
                     {"blocked_detail", "tabs or spaces?"}}));
  t.contract("developer.contract.v5", 0, done_report("README.md"), {{"README.md", "# tool\n\tversion\n"}});
  t.contract("qa.contract.v5", 0, fenced({{"verdict", "pass"}, {"summary", "ok"}}));
  t.answer_brief();
  auto [agent, id] = t.ready_plan("c1", 1, {task("T1")});
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);

  // The developer's question goes to the lead's routing first.
  std::vector<int> routing;
  ASSERT_TRUE(eventually([&] {
    routing = t.runs_of("lead-routing.v7");
    return !routing.empty();
  }, 120s)) << json(t.handoffs()).dump() << t.diagnostics();
  const json block = t.packet(routing[0]).at("block");
  EXPECT_EQ(block.value("category", ""), "product_decision") << block.dump();
  EXPECT_EQ(block.value("detail", ""), "tabs or spaces?") << block.dump();
  t.answer_role(routing[0], fenced({{"route", "user"},
                                    {"brief", "Which indent do you want?"},
                                    {"diagnosis", "No style guide."}}));
  t.wait_status(agent, "blocked", 60s);
  ASSERT_EQ(t.plan(agent).value("status", ""), "blocked") << json(t.handoffs()).dump() << t.diagnostics();
  const json decision = t.column("SELECT json(decision) FROM agent_plan_work WHERE plan_id = '" + id + "';");
  EXPECT_EQ(decision.value("category", ""), "product_decision");
  EXPECT_EQ(decision.value("detail", ""), "tabs or spaces?\nNo style guide.\nWhich indent do you want?");
  EXPECT_EQ(decision.at("options"), json::array({"answer", "stop"})) << decision.dump();
  ASSERT_EQ(t.runs_of("developer.contract.v5").size(), 1u);

  auto answered = t.s.call("POST", "/v1/plans/" + id + "/decide", R"({"option":"answer","answer":"use tabs"})");
  ASSERT_EQ(answered.status, 200) << answered.body;
  std::vector<int> dev;
  ASSERT_TRUE(eventually([&] {
    dev = t.runs_of("developer.contract.v5");
    return dev.size() == 2;
  }, 120s)) << t.diagnostics();
  EXPECT_EQ(t.packet(dev[1]).value("feedback", ""), "User answer: use tabs") << t.role_text(dev[1]);
  EXPECT_EQ(t.packet(dev[0]).value("feedback", ""), "");
  // The lane goes on from there: the answer cleared the question.
  t.wait_status(agent, "verified", 120s);
  EXPECT_EQ(t.plan(agent).value("status", ""), "verified") << json(t.handoffs()).dump() << t.diagnostics();
  EXPECT_EQ(t.runs_of("lead-routing.v7").size(), 1u);
}

TEST(Pipeline2, ARateLimitedDeveloperIsRetriedOnceAfterTheReset) {
  Pipeline2 t;
  // The provider's window reset two minutes ago: the retry is due at once.
  const auto reset = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count() - 120;
  const std::string limited =
      json{{"type", "rate_limit_event"},
           {"rate_limit_info",
            {{"status", "rejected"}, {"rateLimitType", "five_hour"}, {"utilization", 1.0}, {"resetsAt", reset}}}}
          .dump() + "\n" +
      json{{"type", "result"}, {"subtype", "error_during_execution"}, {"is_error", true}, {"api_error_status", 429},
           {"result", "rate limited"}}
          .dump() + "\n";
  t.contract_stream("developer.contract.v5", 0, limited);
  t.answer_brief();
  auto [agent, id] = t.ready_plan("c1", 1, {task("T1")});
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
  ASSERT_TRUE(eventually([&] { return t.runs_of("developer.contract.v5").size() == 2; }, 60s))
      << t.role_runs() << t.diagnostics();
  t.wait_status(agent, "blocked", 30s);
  const json decision = t.column("SELECT json(decision) FROM agent_plan_work WHERE plan_id = '" + id + "';");
  EXPECT_EQ(decision.value("category", ""), "quota") << decision.dump();
  EXPECT_EQ(decision.value("detail", ""), "quota_exceeded: rate limited");
  EXPECT_EQ(decision.at("options"), json::array({"retry", "stop"})) << decision.dump();
  const std::time_t at = static_cast<std::time_t>(reset);
  std::tm tm{};
  ::gmtime_r(&at, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  EXPECT_EQ(decision.value("resets_at", ""), when) << decision.dump();
  // The same reset is not retried a second time.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(t.runs_of("developer.contract.v5").size(), 2u) << t.role_runs();
  EXPECT_EQ(t.plan(agent).value("status", ""), "blocked");
}

// A developer that may only edit asks to run a command: the lane waits for
// the user, whose answer reaches the tool and puts the task back to work.
TEST(Pipeline2, ADevelopersPermissionRequestBlocksUntilTheUserAllowsIt) {
  Pipeline2 t;
  std::string agent, id;
  int dev = 0;
  ASSERT_NO_FATAL_FAILURE(t.start_asking(agent, id, dev));
  write_file(t.standin + "/ask/" + std::to_string(dev), asks_to_make_test());
  const auto task_status = [&] {
    return testing::sql(t.s.db, "SELECT status FROM agent_tasks WHERE plan_id = '" + id + "' AND task_id = 'T1';");
  };
  const json plan = t.wait_status(agent, "blocked", 60s);
  ASSERT_EQ(plan.value("status", ""), "blocked") << t.diagnostics();
  const json decision = t.column("SELECT json(decision) FROM agent_plan_work WHERE plan_id = '" + id + "';");
  EXPECT_EQ(decision.value("category", ""), "permission") << decision.dump();
  EXPECT_EQ(decision.value("task_id", ""), "T1") << decision.dump();
  EXPECT_EQ(decision.at("options"), json::array({"answer", "stop"})) << decision.dump();
  EXPECT_NE(decision.value("detail", "").find("make test"), std::string::npos) << decision.dump();
  EXPECT_EQ(task_status(), "blocked");
  // The tool still waits for its answer.
  const std::string answers = t.standin + "/role-runs/" + std::to_string(dev) + "/answers";
  EXPECT_FALSE(fs::exists(answers));

  const std::string run =
      testing::sql(t.s.db, "SELECT id FROM runs WHERE task_id = '" + id + ":T1' AND ended_at IS NULL;");
  ASSERT_FALSE(run.empty());
  auto allowed = t.s.call("POST", "/v1/runs/" + run + "/permissions/ask-1",
                          R"({"decision":"allow"})");
  ASSERT_EQ(allowed.status / 100, 2) << allowed.body;
  ASSERT_TRUE(eventually([&] { return fs::exists(answers); })) << t.diagnostics();
  const json reply = json::parse(testing::read_file(answers));
  EXPECT_EQ(reply.at("response").at("request_id"), "ask-1") << reply.dump();
  EXPECT_EQ(reply.at("response").at("response").at("behavior"), "allow") << reply.dump();
  ASSERT_TRUE(eventually([&] { return !t.payloads("permission.resolved").empty(); })) << t.diagnostics();
  EXPECT_EQ(t.payloads("permission.resolved").at(0).value("request_id", ""), "ask-1");
  t.wait_status(agent, "working");
  EXPECT_EQ(testing::sql(t.s.db, "SELECT coalesce(decision, 'none') FROM agent_plan_work WHERE plan_id = '" + id + "';"),
            "none");
  EXPECT_EQ(task_status(), "developing");

  // The same run then delivers and the plan goes on to its end.
  const std::string tree = testing::sql(
      t.s.db, "SELECT json_extract(checkpoint, '$.lanes.T1.worktree') FROM agent_plan_work WHERE plan_id = '" + id + "';");
  ASSERT_FALSE(tree.empty());
  write_file(tree + "/README.md", "# tool\nversion\n");
  t.answer_role(dev, done_report("README.md"));
  t.wait_status(agent, "verified", 120s);
  EXPECT_EQ(t.runs_of("developer.contract.v5").size(), 1u) << t.role_runs();
}

// The developer's tool asks, then closes its input: the user's answer is
// taken but never reaches it, so it is reported undelivered, not resolved,
// and the lane stays blocked on the request until the run ends.
TEST(Pipeline2, AnAnswerTheToolNeverGetsIsUndeliveredAndTheLaneStaysBlocked) {
  Pipeline2 t;
  std::string agent, id;
  int dev = 0;
  ASSERT_NO_FATAL_FAILURE(t.start_asking(agent, id, dev));
  const std::string ask = t.standin + "/ask/" + std::to_string(dev);
  write_file(ask + ".close", "");
  write_file(ask, asks_to_make_test());
  t.wait_status(agent, "blocked", 60s);
  const auto block = [&] {
    return t.column("SELECT json(decision) FROM agent_plan_work WHERE plan_id = '" + id + "';");
  };
  ASSERT_EQ(block().value("category", ""), "permission") << block().dump() << t.diagnostics();
  const std::string run_dir = t.standin + "/role-runs/" + std::to_string(dev);
  ASSERT_TRUE(eventually([&] { return fs::exists(run_dir + "/input-closed"); })) << t.diagnostics();

  const std::string run =
      testing::sql(t.s.db, "SELECT id FROM runs WHERE task_id = '" + id + ":T1' AND ended_at IS NULL;");
  ASSERT_FALSE(run.empty());
  auto allowed = t.s.call("POST", "/v1/runs/" + run + "/permissions/ask-1", R"({"decision":"allow"})");
  EXPECT_EQ(allowed.status / 100, 2) << allowed.body;
  const auto undelivered = [&] {
    for (const auto& d : t.payloads("diagnostic")) {
      if (d.value("code", "") == "permission_undelivered") return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(undelivered)) << t.diagnostics();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(t.payloads("permission.resolved").empty());
  EXPECT_FALSE(fs::exists(run_dir + "/answers"));
  EXPECT_EQ(t.plan(agent).value("status", ""), "blocked");
  EXPECT_EQ(block().value("category", ""), "permission") << block().dump();
  // The run's end decides: the request it never had answered interrupts it.
  t.answer_role(dev, done_report("README.md"));
  EXPECT_TRUE(eventually([&] { return block().value("category", "") == "interrupted"; }, 30s))
      << block().dump() << t.diagnostics();
}

// The lane's merge into the plan branch runs outside the engine's lock. While
// the server's git is held in that merge, a note to the plan is taken and
// the user's cancel goes through; when git goes on, the merge finds its claim
// lost, says so once, and the plan's trees go.
TEST(Pipeline2, ACancelWhileALanesMergeRunsStopsThePlanAndNothingWaitsForGit) {
  testing::TempDir held;
  const std::string real = capture("git --exec-path");
  write_file(held.path + "/git", "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = --ff-only ]; then\n    : > '" +
                                     held.path + "/reached'\n    while [ ! -e '" + held.path +
                                     "/go' ]; do sleep 0.01; done\n  fi\ndone\nexec '" +
                                     real.substr(0, real.find_last_not_of("\n") + 1) + "/git' \"$@\"\n");
  fs::permissions(held.path + "/git", fs::perms::owner_all);
  testing::Env env = standin_path();
  env["PATH"] = held.path + ":" + env["PATH"];
  Team t(true, env);
  t.contract("developer.contract.v5", 0, done_report("README.md"), {{"README.md", "# tool\nversion\n"}});
  t.contract("qa.contract.v5", 0, fenced({{"verdict", "pass"}, {"summary", "ok"}}));
  t.answer_brief();
  json only = task("T1");
  only["write_scope"] = {"README.md"};
  auto [agent, id] = t.ready_plan("c1", 1, {only});
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
  ASSERT_TRUE(eventually([&] { return fs::exists(held.path + "/reached"); }, 120s)) << t.diagnostics();

  // git is held: neither of these can wait for it.
  auto noted = t.s.call("POST", "/v1/plans/" + id + "/messages", json{{"to", "lead"}, {"text", "Keep it short."}}.dump());
  EXPECT_EQ(noted.status, 201) << noted.body;
  auto cancelled = t.s.call("POST", "/v1/plans/" + id + "/cancel");
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  t.wait_status(agent, "cancelled");
  // The trees stay while git works in them.
  EXPECT_NE(capture("git -C '" + t.repo + "' worktree list --porcelain").find(id), std::string::npos);

  write_file(held.path + "/go", "");
  EXPECT_TRUE(eventually([&] {
    return capture("git -C '" + t.repo + "' worktree list --porcelain").find(id) == std::string::npos;
  }, 60s)) << capture("git -C '" + t.repo + "' worktree list --porcelain");
  const std::string log = t.s.proc->stderr_text();
  std::size_t lost = 0;
  for (auto at = log.find("work claim lost"); at != std::string::npos; at = log.find("work claim lost", at + 1)) ++lost;
  EXPECT_EQ(lost, 1u) << log;
  EXPECT_EQ(t.plan(agent).value("status", ""), "cancelled");
  EXPECT_EQ(capture("git -C '" + t.repo + "' status --porcelain"), "");
}

TEST(Pipeline2, CredentialInTheDeliveryStopsIt) {
  Pipeline2 t;
  // Split so that this file holds no credential itself.
  const std::string key = std::string("AK") + "IA" + "ABCDEFGHIJ234567";
  t.contract("developer.contract.v5", 0, done_report("config.txt"), {{"config.txt", "key = " + key + "\n"}});
  t.contract("qa.contract.v5", 0, fenced({{"verdict", "pass"}, {"summary", "ok"}}));
  t.answer_brief();
  json only = task("T1");
  only["write_scope"] = {"config.txt"};
  auto [agent, id] = t.ready_plan("c1", 1, {only});
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
  // The stopped delivery goes to the lead's routing first, which leaves it
  // to the user.
  std::vector<int> routing;
  ASSERT_TRUE(eventually([&] {
    routing = t.runs_of("lead-routing.v7");
    return !routing.empty();
  }, 120s)) << json(t.handoffs()).dump() << t.diagnostics();
  EXPECT_EQ(t.plan(agent).value("status", ""), "working");
  const json block = t.packet(routing[0]).at("block");
  EXPECT_EQ(block.value("category", ""), "secret_leak");
  t.answer_role(routing[0], fenced({{"route", "user"},
                                    {"brief", "Should the key stay in config.txt?"},
                                    {"diagnosis", "The delivery carries a cloud key."}}));
  t.wait_status(agent, "blocked", 60s);
  ASSERT_EQ(t.plan(agent).value("status", ""), "blocked") << json(t.handoffs()).dump() << t.diagnostics();
  const json decision = t.column("SELECT json(decision) FROM agent_plan_work WHERE plan_id = '" + id + "';");
  EXPECT_EQ(decision.value("category", ""), "secret_leak");
  EXPECT_EQ(decision.value("detail", ""),
            "credentials in the delivery: config.txt:1 aws_access_key\nThe delivery carries a cloud key.\n"
            "Should the key stay in config.txt?");
  EXPECT_EQ(t.runs_of("lead-routing.v7").size(), 1u);
  // Both QA rounds passed; only the delivery was stopped.
  EXPECT_EQ(t.runs_of("qa.contract.v5").size(), 2u);
  for (const auto& e : t.plan_events(id)) EXPECT_NE(e.value("status", ""), "verified");
}

}  // namespace
}  // namespace morvalix::e2e
