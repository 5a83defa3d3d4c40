// A plan in work survives kill -9 through the real server and runner: a run
// the runner still holds goes on after the server's restart; a run lost with
// both programs is started again once and asks the user the second time; an
// exploring plan's lost lead run starts again once the runner is back; a
// setup check lost with the runner is sent again once; a plan that no
// longer decodes stops no other plan's recovery.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "tests/e2e/plan_team.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::eventually;
namespace fs = std::filesystem;

struct Crash : Team {
  Crash()
      : Team(true, {{"PATH", std::string(MORVALIX_STANDIN_PATH) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")}}) {}

  void kill_server() {
    s.proc->signal(SIGKILL);
    s.proc->wait(10s);
  }
  void kill_runner() {
    runner->process().signal(SIGKILL);
    runner->process().wait(10s);
    runner.reset();
  }
  void restart_server() { s = testing::start_server(MORVALIX_SERVER_BIN, dir, env); }

  // The role run with this number runs the named contract.
  bool runs(int n, const std::string& marker) {
    return role_started(n) && role_run(n, "args").find(marker) != std::string::npos;
  }
  json decision(const std::string& plan_id) {
    const std::string d = testing::sql(
        s.db, "SELECT coalesce(json_extract(decision, '$'), 'null') FROM agent_plan_work WHERE plan_id = '" + plan_id + "';");
    return d.empty() ? json() : json::parse(d);
  }
  // Whether the runner's hello reached this server, which settles its resume.
  bool runner_attached() {
    return eventually(
        [&] {
          auto r = s.call("GET", "/v1/health");
          return r.status == 200 && !json::parse(r.body, nullptr, false).value("runner", json()).is_null();
        },
        60s);
  }

  // Plans of one repository take turns: a second plan works on a project of
  // its own, with the same team, from chat "c2".
  void second_project() {
    const std::string repo2 = dir.path + "/proj2";
    fs::create_directories(repo2);
    git(repo2, "init -q -b main");
    testing::write_file(repo2 + "/README.md", "# tool\n");
    git(repo2, "add README.md");
    git(repo2, "commit -q -m init");
    auto created = s.call("POST", "/v1/projects", json{{"path", repo2}, {"provider", "claude"}}.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string project2 = json::parse(created.body).at("id");
    const json team = json::parse(s.call("GET", "/v1/projects/" + project + "/team").body);
    ASSERT_EQ(s.call("PUT", "/v1/projects/" + project2 + "/team",
                     json{{"workers", team.at("workers")}, {"settings", team.at("settings")}}.dump())
                  .status,
              200);
    ASSERT_EQ(s.call("PATCH", "/v1/projects/" + project2, R"({"auto_relay":false})").status, 200);
    ASSERT_EQ(s.call("PUT", "/v1/threads/c2",
                     json{{"project_id", project2}, {"provider", "claude"}, {"title", "e2e c2"}}.dump())
                      .status / 100,
              2);
  }

  // A one-task plan whose developer (role run 3, after the analyst's) is at work.
  std::pair<std::string, std::string> developing() {
    answer_brief();
    auto [agent, id] = ready_plan("c1", 1, {task("T1")});
    EXPECT_EQ(s.call("POST", "/v1/plans/" + id + "/start").status, 200);
    EXPECT_TRUE(eventually([&] { return runs(3, "developer.contract.v"); }, 60s)) << diagnostics();
    return {agent, id};
  }
};

std::string done_report(const std::string& file) {
  return fenced({{"status", "done"}, {"summary", "wrote " + file}, {"changed_files", {file}}, {"tests_run", json::array()}});
}

TEST(Recovery, ARunTheRunnerHoldsGoesOnAfterTheServersKill) {
  Crash t;
  auto [agent, id] = t.developing();
  const std::string run = testing::sql(
      t.s.db, "SELECT id FROM runs WHERE task_id = '" + id + ":T1' AND ended_at IS NULL;");
  ASSERT_FALSE(run.empty());
  t.kill_server();
  t.restart_server();
  // The developer must not answer before the runner is back: a run that ends
  // while no server listens is not on the runner's resume list and is
  // interrupted, as any run the runner no longer holds.
  ASSERT_TRUE(t.runner_attached()) << t.diagnostics();
  EXPECT_EQ(testing::sql(t.s.db, "SELECT coalesce(ended_at, 'open') FROM runs WHERE id = '" + run + "';"), "open");

  // The runner's answer is taken as if nothing happened and the delivery
  // goes on to QA.
  const std::string tree = testing::sql(
      t.s.db, "SELECT json_extract(checkpoint, '$.lanes.T1.worktree') FROM agent_plan_work WHERE plan_id = '" + id + "';");
  ASSERT_FALSE(tree.empty());
  testing::write_file(tree + "/README.md", "# tool\nversion\n");
  t.answer_role(3, done_report("README.md"));
  ASSERT_TRUE(eventually([&] { return t.runs(4, "qa.contract.v"); }, 60s)) << t.diagnostics();
  EXPECT_EQ(testing::sql(t.s.db, "SELECT outcome FROM runs WHERE id = '" + run + "';"), "run.completed");
  EXPECT_FALSE(t.role_started(5));
  EXPECT_EQ(t.plan(agent).value("status", ""), "working");
  EXPECT_TRUE(t.decision(id).is_null());
}

// The user's answer then: "retry" starts the developer again, "stop"
// cancels the plan and removes its trees.
TEST(Recovery, ARunLostWithBothProgramsIsStartedAgainOnceThenTheUserDecides) {
  for (const std::string option : {"retry", "stop"}) {
    SCOPED_TRACE(option);
    Crash t;
    auto [agent, id] = t.developing();
    t.kill_server();
    t.kill_runner();
    t.restart_server();
    t.start_runner();
    // Back in the queue and started again, nobody asked.
    ASSERT_TRUE(eventually([&] { return t.runs(4, "developer.contract.v"); }, 60s)) << t.diagnostics();
    EXPECT_EQ(t.plan(agent).value("status", ""), "working");
    EXPECT_TRUE(t.decision(id).is_null());

    // The same loss at the same step asks the user.
    t.kill_server();
    t.kill_runner();
    t.restart_server();
    t.start_runner();
    auto blocked = t.wait_status(agent, "blocked", 60s);
    ASSERT_EQ(blocked.value("status", ""), "blocked") << t.diagnostics();
    const json d = t.decision(id);
    EXPECT_EQ(d.value("category", ""), "interrupted") << d.dump();
    EXPECT_EQ(d.value("detail", ""), "server_restarted") << d.dump();
    EXPECT_EQ(d.value("options", json()), json({"retry", "stop"})) << d.dump();
    EXPECT_FALSE(t.role_started(5));

    auto decided = t.s.call("POST", "/v1/plans/" + id + "/decide", json{{"option", option}}.dump());
    ASSERT_EQ(decided.status, 200) << decided.body;
    if (option == "retry") {
      ASSERT_TRUE(eventually([&] { return t.runs(5, "developer.contract.v"); }, 60s)) << t.diagnostics();
      EXPECT_EQ(t.plan(agent).value("status", ""), "working");
      EXPECT_TRUE(t.decision(id).is_null());
      continue;
    }
    EXPECT_EQ(json::parse(decided.body).value("status", ""), "cancelled") << decided.body;
    t.wait_status(agent, "cancelled");
    EXPECT_TRUE(eventually([&] {
      return capture("git -C '" + t.repo + "' worktree list --porcelain").find(id) == std::string::npos;
    })) << capture("git -C '" + t.repo + "' worktree list --porcelain");
    EXPECT_TRUE(eventually([&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(t.s.data_dir + "/worktrees/" + t.project, ec)) {
        if (e.path().filename().string().starts_with(id)) return false;
      }
      return true;
    })) << t.s.data_dir;
    EXPECT_FALSE(t.role_started(5));
  }
}

// Two plans in work when both programs die, and one plan's checkpoint is
// then unreadable: recovery still interrupts and requeues the other plan's
// lost run, and names the broken plan in its log.
TEST(Recovery, ABrokenPlanDoesNotStopTheOthersRecovery) {
  Crash t;
  auto [agent1, id1] = t.developing();
  ASSERT_NO_FATAL_FAILURE(t.second_project());
  t.answer_brief();
  auto [agent2, id2] = t.ready_plan("c2", 4, {task("T1")});
  const int earlier = static_cast<int>(t.runs_of("developer.contract.v").size());
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id2 + "/start").status, 200);
  const std::string dev2 = id2 + ":T1";
  ASSERT_TRUE(eventually([&] {
    return testing::sql(t.s.db, "SELECT count(*) FROM runs WHERE task_id = '" + dev2 + "';") == "1";
  }, 60s)) << t.diagnostics();
  // The run is recorded before the runner starts its process: counted once
  // the stand-in plays it, or it would join the count after the kill.
  ASSERT_TRUE(eventually([&] { return static_cast<int>(t.runs_of("developer.contract.v").size()) == earlier + 1; },
                         60s))
      << t.diagnostics();
  const int before = earlier + 1;
  t.kill_server();
  t.kill_runner();
  // Fault injection: no route writes a checkpoint, let alone a broken one.
  // The first plan made is the first recovered.
  testing::sql(t.s.db, "PRAGMA ignore_check_constraints = 1; UPDATE agent_plan_work SET checkpoint = '{\"plan\": not json' "
                       "WHERE plan_id = '" + id1 + "';");
  t.restart_server();
  t.start_runner();
  ASSERT_TRUE(eventually([&] {
    return testing::sql(t.s.db, "SELECT count(*) FROM runs WHERE task_id = '" + dev2 + "';") == "2";
  }, 60s)) << testing::sql(t.s.db, "SELECT status, checkpoint FROM agent_plan_work WHERE plan_id = '" + id2 + "';")
           << "\n" << t.diagnostics();
  EXPECT_EQ(testing::sql(t.s.db, "SELECT outcome FROM runs WHERE task_id = '" + dev2 + "' ORDER BY rowid LIMIT 1;"),
            "run.interrupted");
  // The requeued run's record comes before its agent starts, too.
  EXPECT_TRUE(eventually([&] { return static_cast<int>(t.runs_of("developer.contract.v").size()) == before + 1; },
                         60s))
      << t.role_runs();
  EXPECT_EQ(t.plan(agent2).value("status", ""), "working");
  EXPECT_TRUE(t.decision(id2).is_null());
  const std::string log = t.s.proc->stderr_text();
  const auto named = log.find("recover plan");
  ASSERT_NE(named, std::string::npos) << log;
  EXPECT_NE(log.find(id1, named), std::string::npos) << log;
}

// An exploring plan whose row no longer decodes beside a plan in work, both
// programs killed: the plan service's recovery fails on the broken plan, and
// the working plan's lost developer run is still interrupted and started
// again.
TEST(Recovery, AnUnreadableExploringPlanDoesNotStopTheWorkingPlansRecovery) {
  Crash t;
  auto [agent1, id1] = t.developing();
  const std::string dev1 = id1 + ":T1";
  ASSERT_NO_FATAL_FAILURE(t.second_project());
  t.answer_brief();
  auto sent = t.send("c2");
  const std::string agent2 = sent.at("thread").at("id");
  const std::string id2 = sent.at("plan").at("id");
  t.wait_status(agent2, "brief_ready");
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id2 + "/explore").status, 200);
  ASSERT_TRUE(eventually([&] { return t.runs_of("lead-contract.v").size() == 2; }, 60s)) << t.diagnostics();
  ASSERT_EQ(t.runs_of("developer.contract.v").size(), 1U);
  t.kill_server();
  t.kill_runner();
  // Fault injection: no route stores a work row for an exploring plan, let
  // alone one that does not decode. Its plans row stays readable, so the
  // plan lists still name it and each recovery pass meets it.
  testing::sql(t.s.db, "PRAGMA ignore_check_constraints = 1; INSERT INTO agent_plan_work(plan_id, worktree, branch, "
                       "git_dir, status, checkpoint) VALUES('" + id2 + "', '', '', '', 'working', '{\"plan\": not json');");
  t.restart_server();
  t.start_runner();
  ASSERT_TRUE(eventually([&] {
    return testing::sql(t.s.db, "SELECT count(*) FROM runs WHERE task_id = '" + dev1 + "';") == "2";
  }, 60s)) << testing::sql(t.s.db, "SELECT status, checkpoint FROM agent_plan_work WHERE plan_id = '" + id1 + "';")
           << "\n" << t.diagnostics();
  EXPECT_EQ(testing::sql(t.s.db, "SELECT outcome FROM runs WHERE task_id = '" + dev1 + "' ORDER BY rowid LIMIT 1;"),
            "run.interrupted");
  EXPECT_TRUE(eventually([&] { return t.runs_of("developer.contract.v").size() == 2; }, 60s)) << t.role_runs();
  EXPECT_EQ(t.plan(agent1).value("status", ""), "working");
  EXPECT_TRUE(t.decision(id1).is_null());
  const std::string log = t.s.proc->stderr_text();
  const auto named = log.find("recover plan");
  ASSERT_NE(named, std::string::npos) << log;
  EXPECT_NE(log.find(id2, named), std::string::npos) << log;
  EXPECT_EQ(t.s.call("GET", "/v1/capacity").status, 200);
}

// A setup check in flight when the runner dies and another runner takes
// over: the lane waits for capacity again and its check goes to the new
// runner; the same loss at the same step asks the user.
TEST(Recovery, ACheckLostWithTheRunnerIsSentAgainOnceThenTheUserDecides) {
  Crash t;
  auto patched = t.s.call("PATCH", "/v1/projects/" + t.project, R"({"setup_command":"sleep 30"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  t.answer_brief();
  auto [agent, id] = t.ready_plan("c1", 1, {task("T1")});
  const auto checkpoint = [&] {
    return json::parse(testing::sql(t.s.db, "SELECT json(checkpoint) FROM agent_plan_work WHERE plan_id = '" + id + "';"),
                       nullptr, false);
  };
  // The checkpoint running its setup ("plan" or the lane's task id) and the
  // job's id; empty while none does.
  const auto setup_job = [&]() -> std::pair<std::string, std::string> {
    const json cp = checkpoint();
    if (!cp.is_object()) return {};
    std::vector<std::pair<std::string, json>> all = {{"plan", cp.value("plan", json::object())}};
    const json lanes = cp.value("lanes", json::object());
    for (const auto& [task_id, lane] : lanes.items()) all.emplace_back(task_id, lane);
    for (const auto& [where, c] : all) {
      if (c.value("step", "") == "setup" && !c.value("verify_id", "").empty()) return {where, c.value("verify_id", "")};
    }
    return {};
  };
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
  std::pair<std::string, std::string> first;
  ASSERT_TRUE(eventually([&] {
    first = setup_job();
    return !first.second.empty();
  }, 60s)) << t.diagnostics();

  t.kill_runner();
  auto next = t.scripted_runner("runner-b");
  ASSERT_TRUE(next) << t.diagnostics();
  auto again = next->next("verify.run", 30s);
  ASSERT_TRUE(again.has_value()) << checkpoint().dump() << t.diagnostics();
  EXPECT_EQ(again->at("command"), "sleep 30");
  next->receipt(again->at("cid").get<std::string>(), "ok");
  const std::string resent = again->at("task_id");
  EXPECT_NE(resent, first.second);
  std::pair<std::string, std::string> second;
  ASSERT_TRUE(eventually([&] {
    second = setup_job();
    return second.second == resent;
  })) << checkpoint().dump();
  EXPECT_EQ(second.first, first.first);
  const std::string mark = first.first == "plan" ? "step::setup" : "step:" + first.first + ":setup";
  EXPECT_EQ(checkpoint().value("infrastructure_retries", json::object()).value(mark, false), true)
      << checkpoint().dump();
  EXPECT_EQ(t.plan(agent).value("status", ""), "working");
  EXPECT_TRUE(t.decision(id).is_null());

  // The second loss at the same step.
  next->close();
  next.reset();
  auto third = t.scripted_runner("runner-c");
  ASSERT_TRUE(third) << t.diagnostics();
  auto blocked = t.wait_status(agent, "blocked", 60s);
  ASSERT_EQ(blocked.value("status", ""), "blocked") << checkpoint().dump() << t.diagnostics();
  const json d = t.decision(id);
  EXPECT_EQ(d.value("category", ""), "interrupted") << d.dump();
  EXPECT_EQ(d.value("detail", ""), "runner_disconnected") << d.dump();
  EXPECT_EQ(d.value("options", json()), json({"retry", "stop"})) << d.dump();
  EXPECT_TRUE(setup_job().second.empty()) << checkpoint().dump();
  for (const auto& f : third->received()) EXPECT_NE(f.value("kind", ""), "verify.run") << f.dump();
}

TEST(Recovery, AnExploringPlansLostLeadRunStartsAgainOnceTheRunnerIsReady) {
  Crash t;
  t.answer_brief();
  auto sent = t.send("c1");
  const std::string agent = sent.at("thread").at("id");
  const std::string id = sent.at("plan").at("id");
  t.wait_status(agent, "brief_ready");
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/explore").status, 200);
  ASSERT_TRUE(eventually([&] { return t.runs(1, "lead-contract.v"); })) << t.diagnostics();
  t.kill_server();
  t.kill_runner();
  t.restart_server();
  t.start_runner();
  const auto ready = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return t.runs(2, "lead-contract.v"); }, 60s)) << t.diagnostics();
  const auto after = std::chrono::steady_clock::now() - ready;
  EXPECT_GE(after, 3s);
  EXPECT_LE(after, 20s);
  EXPECT_EQ(t.plan(agent).value("status", ""), "exploring");
  t.answer_role(2, fenced(plan_doc({task("T1")})));
  t.wait_status(agent, "ready");
}

// A chat run the runner holds while the server dies and whose runtime
// record then cannot be read: the restarted server ends it, and the runner,
// told so before its welcome, stops the tool, so the thread's next run is
// the only one working.
TEST(Recovery, AChatRunEndedAtTheResumeStopsOnTheRunner) {
  Crash t;
  auto start_chat = [&](const std::string& request) {
    auto r = t.s.call("POST", "/v1/runs",
                      json{{"client_request_id", request}, {"thread_id", "c1"}, {"provider", "claude"}, {"text", "hi"}}
                          .dump());
    EXPECT_EQ(r.status, 202) << r.body;
    return r.status == 202 ? json::parse(r.body).at("run_id").get<std::string>() : std::string();
  };
  auto outcome = [&](const std::string& run) {
    return testing::sql(t.s.db, "SELECT coalesce(outcome, '') FROM runs WHERE id = '" + run + "';");
  };
  const std::string held = start_chat("req-1");
  ASSERT_FALSE(held.empty());
  ASSERT_TRUE(eventually([&] { return t.role_started(1); })) << t.diagnostics();
  ASSERT_TRUE(eventually([&] {
    return testing::sql(t.s.db, "SELECT runtime IS NOT NULL FROM runs WHERE id = '" + held + "';") == "1";
  })) << t.diagnostics();
  const pid_t tool = std::atoi(t.role_run(1, "pid").c_str());
  ASSERT_GT(tool, 0);

  t.kill_server();
  // No route writes a runtime record: it is spoilt in the file itself.
  testing::sql(t.s.db, "PRAGMA ignore_check_constraints = 1; UPDATE runs SET runtime = '{\"Token\": not json' "
                       "WHERE id = '" + held + "';");
  t.restart_server();
  ASSERT_TRUE(t.runner_attached()) << t.diagnostics();
  EXPECT_TRUE(eventually([&] { return outcome(held) == "run.interrupted"; }, 10s)) << t.diagnostics();
  EXPECT_TRUE(eventually([&] { return testing::process_ended(tool); }, 10s)) << "the ended run's tool still runs";

  const std::string next = start_chat("req-2");
  ASSERT_FALSE(next.empty());
  ASSERT_TRUE(eventually([&] { return t.role_started(2); })) << t.diagnostics();
  EXPECT_TRUE(testing::process_ended(tool));
  t.answer_role(2, "done");
  EXPECT_TRUE(eventually([&] { return outcome(next) == "run.completed"; })) << t.diagnostics();
  EXPECT_EQ(outcome(held), "run.interrupted");
  EXPECT_FALSE(t.role_started(3));
}

}  // namespace
}  // namespace morvalix::e2e
