// Checks on a plan's code through the real programs: a pipeline-1 plan runs
// its project's setup and a baseline of every profile and of the gate in the
// real runner's sandbox before its tasks; a gate that fails on the base
// blocks the plan; an assumed baseline runs nothing; a check the runner
// refuses ends at once; the checks of two lanes of one repository take
// turns; and cancel stops a running check, keeping a task already done. The
// commands append to a log in the test's folder (under /tmp, which the
// sandbox may write).
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "tests/e2e/plan_team.h"
#include "tests/support/programs.h"
#include "tests/support/scripted_runner.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::read_file;
namespace fs = std::filesystem;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct Checks : Team {
  std::string log;
  Checks()
      : Team(true, {{"PATH", std::string(MORVALIX_STANDIN_PATH) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")}}) {
    log = dir.path + "/checks.log";
  }

  void patch_project(const json& body) {
    auto r = s.call("PATCH", "/v1/projects/" + project, body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // A task whose own check appends `word` to the log.
  json checked_task(const std::string& id, const std::string& word, const std::string& assignee = "w2",
                    const std::string& scope = "README.md") {
    json t = task(id, assignee);
    t["test_profile"] = "echo " + word + " >> " + log;
    t["write_scope"] = {scope};
    return t;
  }

  // The ready plan switched to pipeline 1 and started.
  std::pair<std::string, std::string> start(json tasks) {
    auto [agent, id] = ready(std::move(tasks));
    auto started = s.call("POST", "/v1/plans/" + id + "/start");
    EXPECT_EQ(started.status, 200) << started.body;
    return {agent, id};
  }
  // The ready plan switched to pipeline 1, not started.
  std::pair<std::string, std::string> ready(json tasks) {
    answer_brief();
    auto [agent, id] = ready_plan("c1", 1, std::move(tasks));
    testing::sql(s.db, "UPDATE agent_plans SET pipeline = 1 WHERE id = '" + id + "';");
    return {agent, id};
  }

  std::string work(const std::string& id, const std::string& expr) {
    return testing::sql(s.db, "SELECT " + expr + " FROM agent_plan_work WHERE plan_id = '" + id + "';");
  }
  std::string step(const std::string& id) { return work(id, "json_extract(checkpoint, '$.plan.step')"); }
  std::string baselines(const std::string& id) {
    return testing::sql(s.db, "SELECT group_concat(test_profile || '=' || json_extract(result, '$.outcome'), '|') "
                              "FROM (SELECT * FROM agent_baselines WHERE plan_id = '" + id +
                                  "' ORDER BY test_profile);");
  }
};

TEST(Verify, SetupAndBaselineRunInTheRunnerBeforeTheTasks) {
  Checks t;
  t.patch_project({{"setup_command", "echo setup $(pwd) >> " + t.log}, {"gate_command", "echo gate >> " + t.log}});
  auto [agent, id] = t.start({t.checked_task("T1", "unit")});
  ASSERT_TRUE(eventually([&] { return t.step(id) == "tasks"; }, 60s)) << t.step(id) << t.diagnostics();
  const std::string tree = t.work(id, "worktree");
  auto got = lines(read_file(t.log));
  ASSERT_GE(got.size(), 3u) << read_file(t.log);
  EXPECT_EQ(got[0], "setup " + tree);
  EXPECT_EQ(got[1], "unit");
  EXPECT_EQ(got[2], "gate");
  EXPECT_EQ(t.baselines(id), "echo gate >> " + t.log + "=passed|echo unit >> " + t.log + "=passed");
  EXPECT_EQ(t.work(id, "json_extract(checkpoint, '$.setup_commands[0].command')"), "echo setup $(pwd) >> " + t.log);
  EXPECT_EQ(t.work(id, "setup_ok"), "1");
  EXPECT_EQ(t.plan(agent).value("status", ""), "working");
  // The task's lane then sets up its own tree, and the task shows its baseline.
  ASSERT_TRUE(eventually([&] { return t.work(id, "json_extract(checkpoint, '$.lanes.T1.setup_ok')") == "1"; }, 60s))
      << t.work(id, "checkpoint") << t.diagnostics();
  got = lines(read_file(t.log));
  ASSERT_EQ(got.size(), 4u) << read_file(t.log);
  EXPECT_TRUE(got[3].starts_with("setup " + t.s.data_dir + "/worktrees/")) << got[3];
  EXPECT_NE(got[3], "setup " + tree);
  EXPECT_EQ(testing::sql(t.s.db, "SELECT json_extract(evidence, '$.baseline') || ',' || "
                                 "json_extract(evidence, '$.gate_baseline') FROM agent_tasks WHERE plan_id = '" +
                                     id + "';"),
            "passed,passed");
}

TEST(Verify, AGateFailingOnTheBaseBlocksThePlan) {
  Checks t;
  t.patch_project({{"gate_command", "echo broken gate; exit 3"}});
  auto [agent, id] = t.start({task("T1")});
  t.wait_status(agent, "blocked", 60s);
  auto decision = json::parse(t.work(id, "decision"));
  EXPECT_EQ(decision, (json{{"category", "environment"},
                            {"detail", "project check fails before any change: broken gate\n"},
                            {"options", {"retry", "stop"}}}))
      << decision.dump();
  // It failed twice: the automatic re-run is part of the baseline too.
  EXPECT_EQ(t.baselines(id), "echo broken gate; exit 3=failed");
  EXPECT_NE(t.work(id, "json_extract(checkpoint, '$.plan.step')"), "tasks");
}

TEST(Verify, AnAssumedBaselineRunsNothing) {
  Checks t;
  t.patch_project({{"gate_command", "echo gate >> " + t.log}, {"baseline_mode", "assume"}});
  auto [agent, id] = t.start({t.checked_task("T1", "unit")});
  ASSERT_TRUE(eventually([&] { return t.step(id) == "tasks"; }, 60s)) << t.diagnostics();
  EXPECT_FALSE(fs::exists(t.log)) << read_file(t.log);
  EXPECT_EQ(t.baselines(id), "echo gate >> " + t.log + "=assumed|echo unit >> " + t.log + "=assumed");
  EXPECT_EQ(testing::sql(t.s.db, "SELECT json_extract(evidence, '$.baseline') FROM agent_tasks WHERE plan_id = '" +
                                     id + "';"),
            "assumed");
}

TEST(Verify, ACheckTheRunnerRefusesEndsAtOnce) {
  Checks t;
  t.patch_project({{"setup_command", "make deps"}, {"gate_command", "make check"}});
  auto [agent, id] = t.ready({task("T1")});
  // A runner that refuses every check takes over the link.
  auto runner = t.scripted_runner();
  ASSERT_TRUE(runner);
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
  // Setup first, in the plan tree, with at least twenty minutes.
  auto setup = runner->next("verify.run", 30s);
  ASSERT_TRUE(setup.has_value()) << t.diagnostics();
  EXPECT_EQ(setup->at("command"), "make deps");
  EXPECT_EQ(setup->at("timeout_s"), 1200);
  EXPECT_EQ(setup->at("cwd"), t.work(id, "worktree"));
  runner->receipt(setup->at("cid").get<std::string>(), "ok");
  runner->frame({{"kind", "verify.result"}, {"task_id", setup->at("task_id")}, {"outcome", "passed"},
                {"exit_code", 0}, {"duration_ms", 5}, {"output_tail", "done\n"}});
  auto cmd = runner->next("verify.run", 30s);
  ASSERT_TRUE(cmd.has_value()) << t.diagnostics();
  EXPECT_EQ(cmd->at("command"), "make check");
  EXPECT_EQ(cmd->at("timeout_s"), 600);
  EXPECT_EQ(cmd->at("cwd"), t.work(id, "worktree"));
  const auto sent = std::chrono::steady_clock::now();
  runner->receipt(cmd->at("cid").get<std::string>(), "invalid");
  t.wait_status(agent, "blocked", 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 20s);
  auto decision = json::parse(t.work(id, "decision"));
  EXPECT_EQ(decision.value("category", ""), "environment");
  // The refused gate of the baseline counts as a gate failing on the base.
  EXPECT_EQ(decision.value("detail", ""), "project check fails before any change: runner_command_invalid");
  EXPECT_EQ(t.baselines(id), "make check=error");
}

TEST(Verify, ChecksOfOneRepositoryTakeTurns) {
  Checks t;
  // Two copies of the developer, so both tasks get a lane at once.
  json team = {{"workers",
                {{{"id", "w1"}, {"role", "lead"}, {"color", "green"}, {"provider", "claude"}, {"model", "m1"}},
                 {{"id", "w2"}, {"role", "developer"}, {"color", "green"}, {"provider", "claude"}, {"model", "m1"},
                  {"specialty", "general"}, {"copies", 2}},
                 {{"id", "w3"}, {"role", "analyst"}, {"color", "green"}, {"provider", "claude"}, {"model", "m1"}},
                 {{"id", "w4"}, {"role", "qa"}, {"color", "green"}, {"provider", "claude"}, {"model", "m1"}}}},
               {"settings", {{"fix_rounds", 2}, {"max_runs_per_plan", 40}}}};
  auto put = t.s.call("PUT", "/v1/projects/" + t.project + "/team", team.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  t.patch_project({{"setup_command", "echo start >> " + t.log + "; sleep 1; echo end >> " + t.log}});
  json t2 = task("T2");
  t2["write_scope"] = {"docs/"};
  auto [agent, id] = t.start({task("T1"), t2});
  ASSERT_TRUE(eventually([&] {
    return t.work(id, "json_extract(checkpoint, '$.lanes.T1.setup_ok') AND "
                      "json_extract(checkpoint, '$.lanes.T2.setup_ok')") == "1";
  }, 90s)) << t.work(id, "checkpoint") << t.diagnostics();
  // The plan tree, then each lane: never two at once.
  auto got = lines(read_file(t.log));
  EXPECT_EQ(got, (std::vector<std::string>{"start", "end", "start", "end", "start", "end"})) << read_file(t.log);
  // The lane that asked second showed it waited for the verifier.
  const std::string waited = testing::sql(
      t.s.db, "SELECT count(*) FROM events WHERE type = 'task.updated' AND "
              "json_extract(envelope, '$.payload.plan_id') = '" + id +
                  "' AND json_extract(envelope, '$.payload.evidence.waiting') = 'verifier';");
  EXPECT_GE(std::atoi(waited.c_str()), 1) << waited;
}

TEST(Verify, CancelStopsTheRunningCheckAndCancelsUnfinishedTasks) {
  Checks t;
  t.patch_project({{"setup_command", "make deps"}});
  // Two scopes apart, so the plan is ready at once.
  json t2 = task("T2");
  t2["write_scope"] = {"docs/"};
  auto [agent, id] = t.ready({task("T1"), t2});
  auto runner = t.scripted_runner();
  ASSERT_TRUE(runner);
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
  auto setup = runner->next("verify.run", 30s);
  ASSERT_TRUE(setup.has_value()) << t.diagnostics();
  runner->receipt(setup->at("cid").get<std::string>(), "ok");
  const std::string job = setup->at("task_id");

  auto cancelled = t.s.call("POST", "/v1/plans/" + id + "/cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(json::parse(cancelled.body).value("status", ""), "cancelled");
  // The runner files a check under "verify:" and the job id.
  auto stop = runner->next("run.cancel", 10s);
  ASSERT_TRUE(stop.has_value()) << t.diagnostics();
  EXPECT_EQ(stop->at("run_id"), "verify:" + job);
  EXPECT_EQ(testing::sql(t.s.db, "SELECT group_concat(task_id || '=' || status, ',') FROM (SELECT * FROM agent_tasks "
                                 "WHERE plan_id = '" + id + "' ORDER BY task_id);"),
            "T1=cancelled,T2=cancelled");
  EXPECT_EQ(t.work(id, "status"), "cancelled");

  // The stopped check's late answer moves nothing.
  runner->frame({{"kind", "verify.result"}, {"task_id", job}, {"outcome", "error"}, {"output_tail", ""}});
  auto ack = runner->next("ack");
  while (ack && ack->at("upto").get<std::uint64_t>() < runner->last_tseq()) ack = runner->next("ack");
  ASSERT_TRUE(ack.has_value()) << t.diagnostics();
  auto again = t.s.call("POST", "/v1/plans/" + id + "/cancel");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"code\":\"plan_state\"}\n");
  EXPECT_EQ(t.plan(agent).value("status", ""), "cancelled");
  EXPECT_EQ(t.work(id, "setup_ok"), "0");

  // Nor does a cancelled plan take notes.
  auto note = t.s.call("POST", "/v1/plans/" + id + "/messages", R"({"to":"lead","text":"x"})");
  EXPECT_EQ(note.status, 409) << note.body;
  EXPECT_EQ(json::parse(note.body).value("code", ""), "plan_state");
}

// The real runner's check stops on cancel; a task already done stays so.
TEST(Verify, CancelStopsTheRealRunnersCheckAndKeepsADoneTask) {
  Pipeline1Team t;
  const std::string log = t.dir.path + "/checks.log";
  // No baseline, so the long check runs only as T1's own.
  auto patched = t.s.call("PATCH", "/v1/projects/" + t.project, R"({"baseline_mode":"assume"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  t.contract("developer.contract.v3", 1, commit_report("b/two.txt"), {{"b/two.txt", "two\n"}});
  t.contract("developer.contract.v3", 2, commit_report("a/one.txt"), {{"a/one.txt", "one\n"}});
  t.contract("reviewer.contract.v4", 0, fenced(kReviewAccept));
  // T1 waits for T2, so T2 is done before T1's check starts.
  json t1 = Pipeline1Team::task_in("T1", "First file", "a");
  t1["depends_on"] = {"T2"};
  t1["test_profile"] = "echo begin >> " + log + "; sleep 8; echo end >> " + log;
  auto [agent, id] = t.start({Pipeline1Team::task_in("T2", "Second file", "b"), t1});
  ASSERT_TRUE(eventually([&] { return fs::exists(log); }, 120s)) << t.role_runs() << t.diagnostics();
  const auto tasks = [&] {
    return testing::sql(t.s.db, "SELECT group_concat(task_id || '=' || status, ',') FROM (SELECT * FROM agent_tasks "
                                "WHERE plan_id = '" + id + "' ORDER BY task_id);");
  };
  EXPECT_EQ(tasks(), "T1=checking,T2=done");

  auto cancelled = t.s.call("POST", "/v1/plans/" + id + "/cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(json::parse(cancelled.body).value("status", ""), "cancelled");
  EXPECT_EQ(tasks(), "T1=cancelled,T2=done");
  // Past the check's own end: the runner stopped it before it wrote again.
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(read_file(log), "begin\n");
  EXPECT_EQ(t.plan(agent).value("status", ""), "cancelled");
}

}  // namespace
}  // namespace morvalix::e2e
