/*
 * Takes tasks and whole plans through the steps of pipeline 2 on git worktrees: setup, developer,
 * QA, integration, the lead's review and the final QA. A test plants a plan with a lane at some
 * step, moves it on with onLane() or by ending a run with a fenced JSON answer, and then reads the
 * lane, the plan checkpoint, the decision, the hand-offs and the recorded starts. Setup jobs are
 * recorded, and the test hands in their result through apply(). Passing "" as onLane's last
 * argument runs the call for the plan itself, not for a lane. Table cases share one fixture, so
 * each pass first clears what the last one left in the database, the recorders and the trees.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/jsonread/parse.h"
#include "server/internal/work/engine/pipeline2_fixture.h"
#include "server/internal/work/lead/lead.h"
#include "server/internal/work/gitops/test_support.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"

namespace morvalix::work {
namespace {

using testing::Engine;
using testing::Pipeline2;
using testing::block;
using testing::kDone;
using testing::kPass;
using testing::kFailToDev;
using testing::teamOf2;
using testing::kCtx;
using testing::Seed;
using testing::SeedTask;
using testing::SetupLanes;
using testing::finished;
namespace fs = std::filesystem;
namespace gt = gitops::testing;

TEST_F(SetupLanes, DeveloperStartsOnlyInASetUpTree) {
  struct Case {
    std::string name;
    // No value means the project's setup command has not been read yet, while an empty string
    // means it was read and there is none.
    std::optional<std::string> command;
    bool ok;
    bool repair;
    std::string integration;
    // Whether the plan tree is set up. It matters when the integration is "verifying", because the
    // work is then checked on the plan tree and not in the lane.
    bool plan_ok;
    std::string plan_command;
    std::string want_job;  // the setup command sent; empty: the developer starts
    std::string want_tree;
  };
  for (const Case& c : std::vector<Case>{
           {"setup never ran", "touch .setup-ran", false, false, "", true, "", "touch .setup-ran", "lane"},
           {"setup already ran", "touch .setup-ran", true, false, "", true, "", "", ""},
           {"repairing its own setup", "touch .setup-ran", false, true, "", true, "", "", ""},
           {"project has no setup", "", false, false, "", true, "", "", ""},
           // The project's setup is off: read once, found empty, nothing sent.
           {"command not read yet", std::nullopt, false, false, "", true, "", "", ""},
           {"checked on the plan tree", "", true, false, "verifying", false, "touch .plan-ran", "touch .plan-ran",
            "plan"},
       }) {
    SCOPED_TRACE(c.name);
    reset();
    jobs_.sent.clear();
    restoreLane();
    planSetupOK_ = c.plan_ok;
    laneSetup(c.command, c.ok, c.repair, c.integration, c.plan_command);
    plant("developer");
    // Asks for the developer step directly. The step itself decides whether a setup job has to go
    // first, so the cases differ just in the state planted before this call.
    ASSERT_TRUE(onLane([&](Tx& x) { return svc_->runStep(kCtx, x, "developer"); }));
    const auto sent = jobs_.all();
    if (c.want_job.empty()) {
      EXPECT_TRUE(sent.empty());
      ASSERT_EQ(roleRuns(), 1u);
      EXPECT_EQ(runs_.starts[0].TaskID, "p1:T1");
      EXPECT_EQ(lane().step, "developer");
      if (!c.command) {
        // The empty result is kept in the lane, which turns "not read yet" into "read, none".
        EXPECT_EQ(lane().setup_command, std::optional<std::string>(""));
      }
      continue;
    }
    EXPECT_EQ(roleRuns(), 0u);
    ASSERT_EQ(sent.size(), 1u);
    // In the plan tree case the lane counts as set up and has no command of its own, yet "touch
    // .plan-ran" is sent with the plan's worktree as its directory.
    EXPECT_EQ(sent[0].value("command", ""), c.want_job);
    EXPECT_EQ(sent[0].value("cwd", ""), c.want_tree == "lane" ? lane_.worktree : plan_.worktree);
    EXPECT_EQ(lane().step, "setup");
    // The lane remembers which step asked for the setup, so that a pass can return there.
    EXPECT_EQ(lane().setup_next, "developer");
  }
}

TEST_F(SetupLanes, PassedSetupStartsTheDeveloperAndAFailedOneGoesToTheLead) {
  laneSetup("touch .setup-ran", false);
  plant("developer");
  ASSERT_TRUE(onLane([&](Tx& x) { return svc_->runStep(kCtx, x, "developer"); }));
  // The passed job is enough to start the developer: the lane takes the step from setup_next and
  // clears that field.
  ASSERT_TRUE(apply(finished(lastJob(), "passed", 0)));
  ASSERT_EQ(roleRuns(), 1u);
  EXPECT_EQ(runs_.starts[0].TaskID, "p1:T1");
  EXPECT_EQ(packet(0)["setup_ok"], true);
  auto c = lane();
  EXPECT_TRUE(c.setup_ok);
  EXPECT_EQ(c.step, "developer");
  EXPECT_EQ(c.setup_next, "");
  const auto pc = storedCheckpoint();
  // The command that passed is also recorded on the plan checkpoint, outside the lane.
  ASSERT_EQ(pc.setup_commands.size(), 1u);
  EXPECT_EQ(pc.setup_commands[0].command, "touch .setup-ran");

  reset();
  jobs_.sent.clear();
  plant("developer");
  ASSERT_TRUE(onLane([&](Tx& x) { return svc_->runStep(kCtx, x, "developer"); }));
  // A failed setup is run once more before it counts.
  for (int i = 0; i < 2 && !decision(); ++i) ASSERT_TRUE(apply(finished(lastJob(), "failed", 3, "npm ERR!")));
  auto d = decision();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->category, "environment");
  EXPECT_EQ(d->detail, "setup failed: npm ERR!");
  // The block is also put in the triage slot, although no lead run is started for it here.
  EXPECT_TRUE(storedCheckpoint().triage.block);
  EXPECT_EQ(roleRuns(), 0u);
}

TEST_F(SetupLanes, DeliveryThatChangesASetupInputIsSetUpAgain) {
  struct Case {
    std::string name;
    // Decides where the delivery goes after setup: to a QA worker, or to the lead's review when
    // the team has none.
    bool with_qa;
    std::vector<std::string> files;
    std::string want_next;  // the step setup returns to; empty: no setup
  };
  for (const Case& c : std::vector<Case>{
           {"manifest in a subfolder, then QA", true, {"src/a.txt", "src/web/package.json"}, "qa"},
           {"lock file, then the lead's review", false, {"src/yarn.lock"}, "lead_review"},
           {"no setup input", true, {"src/a.txt", "src/README.md"}, ""},
       }) {
    SCOPED_TRACE(c.name);
    reset();
    jobs_.sent.clear();
    restoreLane();
    // QA's diff stages the lane's files: the last case's leave the index too.
    gt::git(treeAt("lane"), {"reset", "-q", "--hard", base_});
    gt::git(treeAt("lane"), {"clean", "-fdq"});
    // The lane starts out as set up, so a setup job in this test can come just from the files the
    // developer delivers.
    laneSetup("touch .setup-ran", true);
    plant("developer", c.with_qa, "r1");
    // The content does not matter, since the same "{}" is written to each file. The cases differ
    // by file name, also below a subfolder.
    for (const auto& f : c.files) write(f, "{}\n");
    end("r1", block(kDone));
    if (c.want_next.empty()) {
      EXPECT_TRUE(jobs_.all().empty());
      EXPECT_EQ(lane().step, "qa");
      ASSERT_EQ(roleRuns(), 1u);
      EXPECT_EQ(runs_.starts[0].Role, "qa");
      continue;
    }
    EXPECT_EQ(roleRuns(), 0u);
    ASSERT_EQ(jobs_.all().size(), 1u);
    EXPECT_EQ(jobs_.all()[0].value("cwd", ""), lane_.worktree);
    auto l = lane();
    // The earlier pass no longer counts once an input has changed. If the flag stayed true, QA
    // would test against outdated dependencies.
    EXPECT_FALSE(l.setup_ok);
    EXPECT_EQ(l.step, "setup");
    EXPECT_EQ(l.setup_next, c.want_next);
    ASSERT_TRUE(apply(finished(lastJob(), "passed", 0)));
    if (c.with_qa) {
      ASSERT_EQ(roleRuns(), 1u);
      EXPECT_EQ(runs_.starts[0].Role, "qa");
      EXPECT_EQ(packet(0)["setup_ok"], true);
    } else {
      // Without QA the lane goes on to the lead's review, which shows as a block of category
      // "task_done" and not as a new step to run.
      ASSERT_TRUE(lane().blocked);
      EXPECT_EQ(lane().blocked->category, "task_done");
    }
  }
}

TEST_F(SetupLanes, ASyncThatBringsInAManifestSetsTheLaneUpAgain) {
  struct Case {
    std::string name;
    std::string file;
    bool want_setup;
  };
  // T1 depends on T0, and the two have separate scopes. What arrives in T1's lane under web/ can
  // therefore come just from the integrated T0.
  tasks_ = {SeedTask{.id = "T0", .status = "done", .scope = {"web"}},
            SeedTask{.id = "T1", .status = "developing", .depends_on = {"T0"}, .scope = {"src"}}};
  for (const Case& c : std::vector<Case>{{"manifest from the integrated task", "web/package.json", true},
                                         {"documentation only", "web/notes.md", false}}) {
    SCOPED_TRACE(c.name);
    reset();
    jobs_.sent.clear();
    restoreLane();
    // Both trees go back to the common base, or the first case's manifest would still be there for
    // the second.
    gt::git(treeAt("lane"), {"reset", "-q", "--hard", base_});
    gt::git(treeAt("plan"), {"reset", "-q", "--hard", base_});
    fs::create_directories(treeAt("plan") / "web");
    gt::write_text(treeAt("plan") / c.file, "{}\n");
    gt::git(treeAt("plan"), {"add", "-A"});
    gt::git(treeAt("plan"), {"commit", "-q", "-m", "T0"});
    // The new plan head is ahead of the lane's base, which is what makes the developer step bring
    // the lane up to date first.
    const std::string head = gt::trimmed(gt::git(treeAt("plan"), {"rev-parse", "HEAD"}));
    laneSetup("touch .setup-ran", true);
    plant("developer");
    ASSERT_TRUE(onLane([&](Tx& x) { return svc_->runStep(kCtx, x, "developer"); }));
    auto l = lane();
    // The sync has to happen before the setup check: the lane takes the new head as its base, and
    // the files that came with it decide whether setup_ok survives.
    EXPECT_EQ(l.base, head);
    EXPECT_TRUE(fs::exists(treeAt("lane") / c.file));
    EXPECT_EQ(l.setup_ok, !c.want_setup);
    EXPECT_EQ(jobs_.all().size(), c.want_setup ? 1u : 0u);
    EXPECT_EQ(roleRuns(), c.want_setup ? 0u : 1u);
    EXPECT_EQ(l.step, c.want_setup ? "setup" : "developer");
  }
}

TEST_F(Pipeline2, SignInDecisionNamesTheProviderOfTheBlockedStep) {
  // The third argument is the worker's provider. The lead and the developer use the default, which
  // the developer case expects to be "claude".
  team_ = testing::snapshot({testing::worker("w1", "lead"), testing::worker("w2", "developer"),
                             testing::worker("w3", "analyst", "acp"), testing::worker("w4", "qa", "codex")});
  struct Case {
    std::string step;
    std::string setup_next;
    std::string want;
  };
  // During "setup" the provider is that of the step setup returns to, so setup with "qa" next
  // names codex, just as the QA step does.
  for (const Case& c : std::vector<Case>{{"qa", "", "codex"},
                                         {"setup", "qa", "codex"},
                                         {"developer", "", "claude"},
                                         {"analyst_task", "", "acp"}}) {
    SCOPED_TRACE(c.step);
    reset();
    plant(c.step);
    ASSERT_TRUE(onLane([&](Tx& x) {
      // Set on the loaded lane just before the block, so that Block() sees both the step and the
      // step after it.
      x.c->setup_next = c.setup_next;
      return svc_->lead().Block(kCtx, x, "auth", "auth_failed");
    }));
    auto d = stored().work->decision;
    ASSERT_TRUE(d);
    EXPECT_EQ(d->category, "auth");
    EXPECT_EQ(d->provider, c.want);
    EXPECT_EQ(d->options, (std::vector<std::string>{"retry", "stop"}));
  }
}

TEST_F(Pipeline2, DeliveredTaskGoesToQAWithItsDiffAndPasses) {
  plant("developer", true, "r1");
  write("src/a.txt", "a\n");
  end("r1", block(kDone));
  // Hand-offs read as sender, recipient and text: the developer w2 passes Task T1 to the QA worker
  // w4.
  EXPECT_EQ(handoffs(), std::vector<std::string>{"w2>w4: Test: Task T1"});
  ASSERT_EQ(runs_.starts.size(), 1u);
  const runs::RoleStart& s = runs_.starts[0];
  EXPECT_EQ(s.Role, "qa");
  EXPECT_EQ(s.WorkerID, "w4");
  EXPECT_TRUE(s.Fresh);
  EXPECT_EQ(s.TaskID, "p1:qa:task:T1");
  EXPECT_EQ(s.Cwd, lane_.worktree);
  EXPECT_TRUE(s.Instructions.starts_with("qa.contract.v5 "));
  auto p = packet(0);
  std::vector<std::string> keys;
  for (auto& [k, _] : p.items()) keys.push_back(k);
  // The packet's keys come in sorted order, so the same facts give the same text.
  EXPECT_TRUE(std::ranges::is_sorted(keys));
  EXPECT_EQ(p["phase"], "task");
  EXPECT_EQ(p["base_commit"], base_);
  // The developer's file was never committed by the test, yet QA's diff has to show it.
  EXPECT_NE(p["diff"].get<std::string>().find("+a"), std::string::npos) << p["diff"];
  EXPECT_EQ(p["write_scope"], json::Ordered(std::vector<std::string>{"src"}));
  EXPECT_EQ(p["environment"]["MORVALIX_PORT"], "20040");
  EXPECT_TRUE(p["setup_command"].is_string());
  // These keys are left out when there is nothing to say: no earlier verdict to correct and no
  // analyst result for this task. An empty validation_error, by contrast, is sent.
  EXPECT_FALSE(p.contains("previous_verdict"));
  EXPECT_FALSE(p.contains("analyst"));
  EXPECT_EQ(p["validation_error"], "");
  EXPECT_EQ(lane().step, "qa");
  EXPECT_EQ(lane().qa_phase, "task");

  end("run1", block(kPass));
  // QA's delivery: the lead hears of it, the lane is committed and, cut from
  // the plan head, fast-forwarded into the plan branch.
  EXPECT_EQ(handoffs(), (std::vector<std::string>{"w2>w4: Test: Task T1", "w4>w1: QA delivery",
                                                  "w4>w1: Task T1: done"}));
  const store::AgentTask t = stored().tasks->at(0);
  EXPECT_EQ(t.status, "done");
  ASSERT_EQ(t.commits.size(), 1u);
  EXPECT_EQ(evidenceText(t.evidence, "commit"), t.commits[0]);
  EXPECT_EQ(evidenceText(t.evidence, "integration"), "ff");
  // A fast-forward makes no merge commit, so the plan branch ends exactly on the task's one
  // commit.
  EXPECT_EQ(gt::trimmed(gt::git(treeAt("plan"), {"rev-parse", "HEAD"})), t.commits[0]);
  EXPECT_TRUE(fs::exists(treeAt("plan") / "src" / "a.txt"));
  // The lane entry is dropped after integration. Later checks have to read the task and its
  // evidence, not the lane.
  EXPECT_FALSE(storedCheckpoint().lanes.contains("T1"));
  // The receipt ties the evidence to the QA run that gave the verdict, with its phase and time.
  auto receipt = testing::parse(t.evidence)["qa"];
  EXPECT_EQ(receipt["run_id"], "run1");
  EXPECT_EQ(receipt["phase"], "task");
  EXPECT_EQ(receipt["verdict"], "pass");
  EXPECT_TRUE(receipt["at"].is_string());
  EXPECT_EQ(evidenceText(t.evidence, "tests"), "pass");
  EXPECT_EQ(db_.text("SELECT review FROM plan_notes WHERE plan_id = 'p1' AND task_id = 'T1'"), "pass · 0 findings");
}

TEST_F(Pipeline2, UnreadableVerdictIsRetriedOnceWithTheReason) {
  plant("qa", true, "r1");
  end("r1", "All fine, no block.");
  ASSERT_EQ(runs_.starts.size(), 1u);
  auto p = packet(0);
  // The retry is shown its own earlier answer next to the reason it was refused, so it can repeat
  // the verdict in the right form.
  EXPECT_EQ(p["previous_verdict"], "All fine, no block.");
  EXPECT_EQ(p["validation_error"], "invalid_qa_verdict: expected exactly one fenced JSON block");
  EXPECT_EQ(lane().attempts, 1);
  end("run1", block(kPass));
  // The valid verdict was taken: the lane went on to its commit.
  EXPECT_EQ(stored().tasks->at(0).status, "done");
  EXPECT_FALSE(storedCheckpoint().lanes.contains("T1"));

  // A second unreadable answer in a row blocks.
  reset();
  // The first half finished its lane, so the lane has to be put back before a second one can
  // start.
  restoreLane();
  plant("qa", true, "r1");
  end("r1", "nothing");
  // Verdicts are matched by exact case: "Pass" is refused although "pass" is valid, and the
  // message quotes the word as it was sent.
  end("run1", block(R"({"verdict":"Pass"})"));
  auto d = decision();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->category, "invalid_qa_verdict");
  EXPECT_EQ(d->detail, R"(invalid_qa_verdict: verdict "Pass" not in pass|fail|blocked)");
}

TEST_F(Pipeline2, FailedQAGetsOneRoutedFixRoundThenBlocks) {
  plant("qa", true, "r1");
  end("r1", block(kFailToDev));
  EXPECT_EQ(handoffs(), std::vector<std::string>{"w4>w2: a.txt is empty on Windows"});
  ASSERT_EQ(runs_.starts.size(), 1u);
  EXPECT_EQ(runs_.starts[0].TaskID, "p1:T1");
  EXPECT_EQ(packet(0)["feedback"], "a.txt is empty on Windows");
  // One failed verdict raises two counts: the task's round, and the lane's qa_fails that decides
  // whether another fix round is allowed.
  EXPECT_EQ(stored().tasks->at(0).round, 1);
  EXPECT_EQ(lane().qa_fails, 1);

  // Back in QA, a second failure goes to the lead (here: the user) instead.
  edit([](store::Plan&, PlanCheckpoint& pc) {
    pc.lanes.at("T1").run_id = "r2";
    pc.lanes.at("T1").step = "qa";
  });
  running(*svc_, "r2");
  end("r2", block(kFailToDev));
  auto d = decision();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->category, "qa_failed");
  EXPECT_EQ(d->detail, "a.txt is empty on Windows");
  // Still the one developer run of the first fix round: the second failure must not start another.
  EXPECT_EQ(roleRuns(), 1u);
}

TEST_F(Pipeline2, VerdictsThatDoNotGoToTheDeveloper) {
  struct Case {
    std::string name;
    std::string verdict;
    std::string want_step;      // the task's status when the lane goes on
    std::string want_category;  // when it blocks
    std::string want_detail;
  };
  for (const Case& c : std::vector<Case>{
           {"another worker", R"({"verdict":"fail","route":{"to":"developer","worker_id":"w9","brief":"b"},"summary":"s"})",
            "", "qa_failed", "b"},
           {"to the lead", R"({"verdict":"fail","route":{"to":"lead","brief":""},"summary":"spec unclear"})", "",
            "qa_failed", "spec unclear"},
           {"infrastructure", R"({"verdict":"fail","category":"permission","route":{"to":"developer","brief":"no key"}})",
            "", "permission", "no key"},
           {"blocked for the user", R"({"verdict":"blocked","category":"permission","route":{"to":"user","brief":"need .env"}})",
            "", "permission", "need .env"},
           {"evidence unavailable passes",
            R"({"verdict":"blocked","route":{"to":"user","brief":"evidence_unavailable: no browser"},"summary":"s"})",
            "done", "", ""},
       }) {
    SCOPED_TRACE(c.name);
    // Each case plants the same plan and task ids again, and the recorded starts are cleared so
    // that zero runs can be checked for each verdict.
    db_.exec("DELETE FROM agent_tasks");
    db_.exec("DELETE FROM agent_plan_work");
    db_.exec("DELETE FROM agent_plans");
    runs_.starts.clear();
    plant("qa", true, "r1");
    end("r1", block(c.verdict));
    // None of these verdicts may start the developer, not even the infrastructure case, whose
    // route names the developer.
    EXPECT_EQ(roleRuns(), 0u);
    if (!c.want_step.empty()) {
      // The plan counts missing evidence as a pass, so a "blocked" verdict whose brief begins with
      // evidence_unavailable still finishes the task.
      EXPECT_EQ(stored().tasks->at(0).status, c.want_step);
      continue;
    }
    auto d = decision();
    ASSERT_TRUE(d);
    // The verdict's own category is used when it has one, as with "permission". Without one the
    // block becomes "qa_failed".
    EXPECT_EQ(d->category, c.want_category);
    // The detail is the route's brief, or the summary when the brief is empty: the case routed to
    // the lead yields "spec unclear".
    EXPECT_EQ(d->detail, c.want_detail);
  }
}

TEST_F(Pipeline2, DeveloperEndsRerunOnceThenBlock) {
  plant("developer", true, "r1");
  end("r1", "no report");
  ASSERT_EQ(runs_.starts.size(), 1u);
  EXPECT_EQ(runs_.starts[0].Role, "developer");
  // The reason for the refusal goes back as feedback, so the rerun knows that its report was the
  // problem and not its code.
  const auto feedback = packet(0)["feedback"].get<std::string>();
  EXPECT_TRUE(feedback.starts_with("invalid_dev_report: ")) << feedback;
  // The developer packet carries the tree's facts and the lane's environment.
  auto p = packet(0);
  EXPECT_EQ(p["environment"]["PORT"], p["environment"]["MORVALIX_PORT"]);
  // The name is built from the plan id and the task id in lower case: p1 and T1 give
  // "morvalix-p1-t1".
  EXPECT_EQ(p["environment"]["COMPOSE_PROJECT_NAME"], "morvalix-p1-t1");
  EXPECT_EQ(p["setup_ok"], true);
  EXPECT_EQ(p["gate_command"], "");
  end(lastRun(), "still no report");
  auto d = decision();
  ASSERT_TRUE(d);
  // The second missing report is filed as "unclear" and keeps the parser's reason as its detail.
  EXPECT_EQ(d->category, "unclear");
  EXPECT_TRUE(d->detail.starts_with("invalid_dev_report: "));

  db_.exec("DELETE FROM agent_tasks");
  db_.exec("DELETE FROM agent_plan_work");
  db_.exec("DELETE FROM agent_plans");
  plant("developer", true, "r1");
  // A readable report that says "blocked" gets no rerun. Its blocked_reason becomes the category
  // and its blocked_detail the text.
  end("r1", block(R"({"status":"blocked","summary":"s","changed_files":[],"tests_run":[],"blocked_reason":"environment","blocked_detail":"no db"})"));
  d = decision();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->category, "environment");
  EXPECT_EQ(d->detail, "no db");
}

TEST_F(Pipeline2, ResumptionByStep) {
  // A stored baseline step becomes "tasks"; nothing runs.
  plant("developer", true, "", "baseline");
  ASSERT_TRUE(onLane([&](Tx& x) { return svc_->resume(kCtx, x); }, ""));
  EXPECT_EQ(storedCheckpoint().plan.step, "tasks");
  EXPECT_TRUE(runs_.starts.empty());

  struct Case {
    std::string name;
    bool dev;
    bool with_qa;
    std::string want_step;
    std::size_t want_runs;
  };
  // Makes the plan count as having delivered work, which the final step needs in order to have
  // something to accept.
  delivered_ = true;
  for (const Case& c : std::vector<Case>{
           {"dev instance without QA finishes without QA", true, false, "final", 0},
           {"normal instance goes to final QA", false, false, "qa", 1},
       }) {
    SCOPED_TRACE(c.name);
    reset();
    // The lane's step is "done" and the plan's is "final", so resume() acts on the plan. Both
    // cases lack a QA worker and differ just in the dev instance flag.
    plant("done", c.with_qa, "", "final", c.dev, true);
    ASSERT_TRUE(onLane([&](Tx& x) { return svc_->resume(kCtx, x); }, ""));
    EXPECT_EQ(storedCheckpoint().plan.step, c.want_step);
    if (c.want_runs == 0) {
      auto p = stored();
      EXPECT_EQ(p.status, "verified");
      EXPECT_EQ(p.result, "verified_without_qa");
      auto fa = testing::parse(p.work->final_acceptance);
      std::vector<std::string> keys;
      for (auto& [k, _] : fa.items()) keys.push_back(k);
      // There is no "qa" key here. "result" takes its place and says that the work was accepted
      // without QA.
      EXPECT_EQ(keys, (std::vector<std::string>{"branch", "commits", "result", "untested"}));
      EXPECT_EQ(fa["result"], "verified_without_qa");
      EXPECT_EQ(fa["commits"].size(), 1u);
    }
    ASSERT_EQ(roleRuns(), c.want_runs);
    if (c.want_runs == 1) {
      EXPECT_EQ(runs_.starts[0].TaskID, "p1:qa:final:");
      auto p = packet(0);
      EXPECT_EQ(p["phase"], "final");
      // The final QA checks the whole plan and has no single task, so the packet has no task
      // acceptance and the task part of the TaskID is empty.
      EXPECT_TRUE(p["acceptance"].is_null());
      EXPECT_EQ(p["write_scope"], json::Ordered(std::vector<std::string>{"src"}));
    }
  }
}

TEST_F(Pipeline2, FinalQAPassDeliversThePlan) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // what final QA leaves in the plan tree
    bool delivered;
    std::string want_category;  // empty: verified
    std::string want_detail;    // a prefix
  };
  // Split so that this file holds no credential itself.
  const std::string key = std::string("AK") + "IA" + "ABCDEFGHIJ234567";
  // With the lead available, a stopped delivery is first given to a routing run before the plan is
  // blocked.
  leadReady_ = true;
  for (const Case& c : std::vector<Case>{
           {"a new test is committed as task QA", {{"src/a_test.txt", "ok\n"}}, false, "", ""},
           {"a credential stops the delivery", {{"src/k.txt", "key = " + key + "\n"}}, false, "secret_leak",
            "credentials in the delivery: src/k.txt:1 aws_access_key"},
           {"a file outside the plan's scope", {{"docs/x.md", "x\n"}}, true, "environment", "outside_scope: docs/x.md"},
           {"a head that is not the last commit", {}, false, "environment", "unexpected_final_head: "},
       }) {
    SCOPED_TRACE(c.name);
    reset();
    // The plan tree keeps commits and loose files from the case before, and either would change
    // which head and which files the delivery finds.
    gt::git(treeAt("plan"), {"reset", "-q", "--hard", base_});
    gt::git(treeAt("plan"), {"clean", "-q", "-fd"});
    delivered_ = c.delivered;
    plant("done", true, "", "final");
    ASSERT_TRUE(onLane([&](Tx& x) { return svc_->resume(kCtx, x); }, ""));
    ASSERT_EQ(runs_.starts.size(), 1u);
    // Written between the start and the end of the final QA run, so the files count as what that
    // run left behind.
    for (const auto& [rel, content] : c.files) writePlan(rel, content);
    end("run1", block(kPass));
    auto p = stored();
    if (!c.want_category.empty()) {
      // The stopped delivery goes to the lead's routing first, which leaves
      // it to the user.
      EXPECT_EQ(p.status, "working");
      // The second start is the lead's routing run. Its packet names the category that stopped the
      // delivery, and its answer of "user" then turns that into the plan's decision.
      ASSERT_EQ(runs_.starts.size(), 2u);
      EXPECT_EQ(runs_.starts[1].TaskID, "p1:routing");
      EXPECT_EQ(packet(1)["block"]["category"], c.want_category);
      end("run2", block(R"({"route":"user","brief":"keep it?","diagnosis":"stopped"})"));
      p = stored();
      EXPECT_EQ(p.status, "blocked");
      ASSERT_TRUE(p.work->decision);
      EXPECT_EQ(p.work->decision->category, c.want_category);
      EXPECT_TRUE(p.work->decision->detail.starts_with(c.want_detail)) << p.work->decision->detail;
      // The decision keeps three parts on separate lines: the original detail, the lead's
      // diagnosis and the lead's brief.
      EXPECT_TRUE(p.work->decision->detail.ends_with("\nstopped\nkeep it?")) << p.work->decision->detail;
      const auto h = handoffs();
      ASSERT_EQ(h.size(), 3u);
      EXPECT_EQ(h[0], "w4>w1: QA delivery");
      EXPECT_EQ(h[2], "w1>user: keep it?");
      continue;
    }
    EXPECT_EQ(handoffs(), std::vector<std::string>{"w4>w1: QA delivery"});
    EXPECT_EQ(p.status, "verified");
    ASSERT_EQ(p.work->commits.size(), 1u);
    EXPECT_EQ(p.work->commits[0].task_id, "QA");
    // The test file has no task of its own, so it is committed under the id "QA" and listed among
    // the plan's commits.
    EXPECT_TRUE(p.work->commits[0].message.starts_with("QA: QA regression coverage")) << p.work->commits[0].message;
    auto fa = testing::parse(p.work->final_acceptance);
    std::vector<std::string> keys;
    for (auto& [k, _] : fa.items()) keys.push_back(k);
    // A delivery with QA carries a "qa" receipt where one without QA carries "result".
    EXPECT_EQ(keys, (std::vector<std::string>{"branch", "commits", "qa", "untested"}));
    EXPECT_EQ(fa["branch"], "agent/p1");
    EXPECT_EQ(fa["commits"][0]["task_id"], "QA");
    EXPECT_EQ(fa["qa"]["phase"], "final");
    EXPECT_EQ(fa["qa"]["run_id"], "run1");
    EXPECT_EQ(fa["untested"], json::Ordered::array());
  }
}

TEST_F(Pipeline2, DeliverFinishesWithWhatIsDone) {
  struct Case {
    std::string name;
    std::vector<std::string> statuses;  // of T1 (the lane's), T2, T3
    std::string want_plan;
    std::vector<std::string> want_tasks;
  };
  for (const Case& c : std::vector<Case>{
           {"one of three done", {"developing", "done", "pending"}, "working", {"cancelled", "done", "cancelled"}},
           {"none done", {"developing", "pending", "blocked"}, "failed", {"cancelled", "cancelled", "cancelled"}},
       }) {
    SCOPED_TRACE(c.name);
    reset();
    runs_.cancelled.clear();
    restoreLane();
    tasks_.clear();
    // Builds T1, T2 and so on from the list of statuses. T1 belongs to the planted lane with its
    // running r1.
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      tasks_.push_back(SeedTask{.id = "T" + std::to_string(i + 1), .status = c.statuses[i], .scope = {"src"}});
    }
    delivered_ = true;
    plant("developer", true, "r1");
    ASSERT_TRUE(onLane([&](Tx& x) {
      x.p.status = "blocked";
      // The block is kept both on the plan checkpoint and as the plan's open decision, so both
      // have to be set here, and both have to be cleared by the delivery.
      x.pc.plan.blocked = store::WorkDecision{.category = "review_dispute", .detail = "stuck"};
      x.p.work->decision = x.pc.plan.blocked;
      return svc_->save(kCtx, x);
    }, ""));
    ASSERT_TRUE(onLane([&](Tx& x) { return svc_->handOff(&StageHandoffs::deliverDone, kCtx, x); }, ""));
    auto p = stored();
    EXPECT_EQ(p.status, c.want_plan);
    EXPECT_FALSE(p.work->decision);
    std::vector<std::string> statuses;
    for (const auto& t : *p.tasks) statuses.push_back(t.status);
    // Finished work is kept and everything else is cancelled, whether it was running, pending or
    // blocked: "developing, done, pending" becomes "cancelled, done, cancelled".
    EXPECT_EQ(statuses, c.want_tasks);
    EXPECT_EQ(runs_.cancelled, std::vector<std::string>{"r1"});
    auto pc = storedCheckpoint();
    EXPECT_TRUE(pc.lanes.empty());
    EXPECT_FALSE(pc.plan.blocked);
    // The lane's worktree goes with the lane, so the unfinished changes of the cancelled task do
    // not reach the plan.
    EXPECT_FALSE(fs::exists(treeAt("lane")));
    if (c.want_plan == "working") {
      // The task phase is over: the plan goes to its final QA.
      EXPECT_EQ(pc.plan.step, "qa");
      ASSERT_EQ(roleRuns(), 1u);
      EXPECT_EQ(runs_.starts[0].TaskID, "p1:qa:final:");
    } else {
      // With no finished task there is nothing to check, so the plan fails without a final QA run.
      EXPECT_EQ(roleRuns(), 0u);
    }
  }
}

TEST_F(Pipeline2, DevInstanceOptionalRoleSwitches) {
  struct Case {
    std::string name;
    bool dev;
    bool optional_roles;
    bool with_qa;
    bool want_criteria;
    bool want_delivery;
  };
  // The criteria text needs a dev instance with optional roles. The delivery text needs both of
  // these and also a team without QA, which is why the second case gets just one of them.
  for (const Case& c : std::vector<Case>{
           {"dev instance, optional roles, no QA", true, true, false, true, true},
           {"dev instance, optional roles, a QA worker", true, true, true, true, false},
           {"normal instance", false, true, false, false, false},
           {"dev instance without the experiment", true, false, false, false, false},
       }) {
    SCOPED_TRACE(c.name);
    reset();
    plant("developer", c.with_qa, "r1", "tasks", c.dev, c.optional_roles);
    // An unreadable report is the quickest way to a new developer run, whose packet is the one
    // looked at below.
    end("r1", "no report");
    ASSERT_EQ(runs_.starts.size(), 1u);
    auto p = packet(0);
    EXPECT_EQ(p.contains("criteria_instruction"), c.want_criteria);
    EXPECT_EQ(p.contains("delivery"), c.want_delivery);
    if (c.want_criteria) {
      EXPECT_EQ(p["criteria_instruction"],
                "When there are no Analyst criteria, derive them from the request and the repository yourself.");
    }
    if (c.want_delivery) {
      EXPECT_EQ(p["delivery"], "Deliver directly to integration; no QA is configured.");
    }
  }
}

TEST_F(Pipeline2, IntegrationFixKeepsQAsTestsOutOfThePlanCommits) {
  plant("qa", true);
  // Stands for a test that QA wrote in the plan tree during the integration check.
  writePlan("src/a_test.txt", "ok\n");
  ASSERT_TRUE(onLane([&](Tx& x) {
    x.c->qa_phase = "integration";
    return svc_->handOff(&StageHandoffs::keepIntegrationQA, kCtx, x);
  }));
  EXPECT_TRUE(fs::exists(treeAt("lane") / "src" / "a_test.txt"));
  EXPECT_TRUE(stored().work->commits.empty());
  // The plan tree must end up clean. A leftover file there would be picked up by whatever is
  // committed to the plan next.
  EXPECT_EQ(gt::trimmed(gt::git(treeAt("plan"), {"status", "--porcelain"})), "");
  // Both trees stand on the same commit afterwards, so the fix starts from exactly what the plan
  // holds.
  EXPECT_EQ(gt::trimmed(gt::git(treeAt("plan"), {"rev-parse", "HEAD"})),
            gt::trimmed(gt::git(treeAt("lane"), {"rev-parse", "HEAD"})));
}

TEST_F(Pipeline2, ReopenedFinalTaskGetsANewLaneWithinItsRounds) {
  struct Case {
    std::string name;
    std::string worker;
    // The rounds the task has already used. Two is over the limit, while zero leaves room and
    // becomes one when the task is reopened.
    std::int64_t round;
    std::string want_category;  // empty: reopened
  };
  for (const Case& c : std::vector<Case>{
           {"no task of the routed worker", "w9", 0, "qa_failed"},
           {"rounds used up", "w2", 2, "review_dispute"},
           {"reopened", "w2", 0, ""},
       }) {
    SCOPED_TRACE(c.name);
    reset();
    delivered_ = true;
    tasks_ = {SeedTask{.id = "T1", .status = "done", .scope = {"src"}}};
    plant("done", true, "", "qa");
    ASSERT_TRUE(onLane([&](Tx& x) {
      // By the time of the final QA the lanes of finished tasks are gone, so the planted one is
      // removed to show that a new one is made.
      x.pc.lanes.clear();
      x.task("T1")->round = c.round;
      return svc_->save(kCtx, x);
    }, ""));
    ASSERT_TRUE(onLane([&](Tx& x) {
      return svc_->handOff(&StageHandoffs::reopenFinalTask, kCtx, x, reports::QARoute{.to = "developer", .worker_id = c.worker, .brief = "the flag is ignored"});
    }, ""));
    auto p = stored();
    if (!c.want_category.empty()) {
      auto d = decision();
      ASSERT_TRUE(d);
      EXPECT_EQ(d->category, c.want_category);
      // A refused reopening keeps QA's brief as the detail, so whoever decides still sees what was
      // wrong.
      EXPECT_EQ(d->detail, "the flag is ignored");
      continue;
    }
    EXPECT_EQ(p.tasks->at(0).round, 1);
    auto pc = storedCheckpoint();
    // The plan leaves its final phase and goes back to the tasks, since one of them is open again.
    EXPECT_EQ(pc.plan.step, "tasks");
    ASSERT_TRUE(pc.lanes.contains("T1"));
    EXPECT_EQ(pc.lanes.at("T1").feedback, "the flag is ignored");
    ASSERT_EQ(roleRuns(), 1u);
    EXPECT_EQ(runs_.starts[0].TaskID, "p1:T1");
    EXPECT_EQ(packet(0)["feedback"], "the flag is ignored");
  }
}

TEST_F(Pipeline2, CitedScreenshotsBecomeTaskEvidence) {
  gt::write_text(root_.path() / "shot.png", "png");
  // a1 is a usable image. a2 points at the same existing file, so it is its text type that rules
  // it out, and a3 is an image whose file does not exist.
  db_.exec("INSERT INTO attachments(id, thread_id, name, mime, kind, size, path) VALUES "
           "('a1', 't1', 'shot.png', 'image/png', 'image', 3, ?), "
           "('a2', 't1', 'notes.txt', 'text/plain', 'text', 3, ?), "
           "('a3', 't1', 'gone.png', 'image/png', 'image', 3, ?)",
           {(root_.path() / "shot.png").string(), (root_.path() / "shot.png").string(),
            (root_.path() / "gone.png").string()});
  plant("qa", true, "r1");
  end("r1", block(R"({"verdict":"pass","acceptance":[{"item":"shows the flag","met":true,"screenshots":["a1","zz"]},)"
                  R"({"item":"prints it","met":true,"screenshots":["a1","a2","a3"]}],"summary":"ok"})"));
  auto t = stored().tasks->at(0);
  auto ev = testing::parse(t.evidence);
  // a1 is cited by two items but stored once.
  ASSERT_EQ(ev["screenshots"].size(), 1u) << t.evidence;
  EXPECT_EQ(ev["screenshots"][0]["id"], "a1");
  EXPECT_EQ(ev["screenshots"][0]["kind"], "image");
  // The ids that cannot be used are listed in the order they were cited: "zz", which has no row,
  // from the first item, then a2 and a3 from the second.
  EXPECT_EQ(ev["qa"]["dropped_screenshots"], json::Ordered({"zz", "a2", "a3"}));

  // A final verdict's screenshots go to the task whose criteria (its own or
  // the analyst's) name the cited item, and to no other.
  reports::QAVerdict v;
  v.acceptance = std::vector<reports::QAAcceptance>{{.screenshots = {"s1"}, .item = "the analyst's item"},
                                                    {.screenshots = {"s2"}, .item = "nobody's item"}};
  v.screenshots = {{"s1", "one.png", "image/png", 1, "image"}, {"s2", "two.png", "image/png", 1, "image"}};
  ASSERT_TRUE(onLane([&](Tx& x) -> Result<void> {
    x.pc.analysis.tasks["T1"] = R"({"task_id":"T1","acceptance":["the analyst's item"]})";
    // Emptied first, because the task verdict above has already stored a1 and the check below must
    // see just what finalScreenshots() adds.
    x.task("T1")->evidence = "{}";
    finalScreenshots(x, v);
    auto got = testing::parse(x.task("T1")->evidence)["screenshots"];
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["id"], "s1");
    return {};
  }, ""));
}

TEST_F(Pipeline2, WithoutQAWorkerTheDeliveryGoesToTheLeadsReview) {
  leadReady_ = true;
  plant("developer", false, "r1");
  write("src/a.txt", "a\n");
  end("r1", block(kDone));
  auto c = lane();
  ASSERT_TRUE(c.blocked);
  EXPECT_EQ(c.blocked->category, "task_done");
  EXPECT_EQ(c.blocked->detail, "Review: Task T1");
  EXPECT_FALSE(c.lead_queued);
  auto p = stored();
  EXPECT_EQ(p.tasks->at(0).status, "reviewing");
  // The lane is blocked but the plan is not: the review is the lead's to settle, so the user gets
  // no decision to answer.
  EXPECT_EQ(p.status, "working");
  EXPECT_FALSE(p.work->decision);
  EXPECT_EQ(handoffs(), std::vector<std::string>{"w2>w1: Review: Task T1"});

  ASSERT_EQ(runs_.starts.size(), 1u);
  const runs::RoleStart& s = runs_.starts[0];
  EXPECT_EQ(s.TaskID, "p1:routing");
  // The review run gets a worker with its own tool list. Reading the repository is the one
  // built-in tool in it, so the lead can judge the delivery but not change it.
  ASSERT_TRUE(s.Worker && s.Worker->tools);
  EXPECT_EQ(s.Worker->tools->builtin, std::vector<std::string>{"repo_read"});
  const auto review = packet(0)["review"];
  EXPECT_NE(review["diff"].get<std::string>().find("+a"), std::string::npos) << review.dump();
  EXPECT_EQ(review["task"]["id"], "T1");
  auto pc = storedCheckpoint();
  // The triage slot holds the block under review, which ties the routing run's answer to this
  // task.
  EXPECT_EQ(pc.triage.block->category, "task_done");
  // A finished task's review is no loop.
  EXPECT_EQ(pc.handoff_count, 1);
  EXPECT_EQ(pc.loop_handoffs, 0);
}

TEST_F(Pipeline2, HandOffsCountAndStopAtTheLimit) {
  plant("qa", true);
  const store::Worker lead = testing::worker("w1", "lead");
  const store::Worker dev = testing::worker("w2", "developer");
  ASSERT_TRUE(onLane([&](Tx& x) -> Result<void> {
    auto ok = systemRoute(*svc_, kCtx, x, "fix it", &lead, &dev);
    // A route has two ways to say no: an error, or a successful result holding false. The first
    // call must give true, the one at the limit false.
    EXPECT_TRUE(ok && *ok);
    EXPECT_EQ(x.pc.handoff_count, 1);
    EXPECT_EQ(x.pc.loop_handoffs, 1);
    // Jumps straight to the limit. The loop count is what stops the next route, not the total
    // number of hand-offs, which is still 1.
    x.pc.loop_handoffs = 40;
    auto stopped = systemRoute(*svc_, kCtx, x, "again", &lead, &dev);
    EXPECT_TRUE(stopped && !*stopped);
    return {};
  }));
  auto d = decision();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->category, "handoff_limit");
  // The limit's block goes to the lead with a hand-off of its own.
  EXPECT_EQ(handoffs(), (std::vector<std::string>{"w1>w2: fix it", "w4>w1: again"}));
}

TEST_F(Pipeline2, SpentRunBudgetBlocksAndTheLeadWritesTheClosing) {
  // The single allowed run is already spent, so the QA run that should follow the delivery has no
  // budget.
  maxRuns_ = 1;
  runsUsed_ = 1;
  plant("developer", true, "r1");
  end("r1", block(kDone));
  auto p = stored();
  EXPECT_EQ(p.status, "blocked");
  ASSERT_TRUE(p.work->decision);
  EXPECT_EQ(p.work->decision->category, "budget");
  EXPECT_EQ(p.work->decision->detail, "plan_budget_exhausted");
  // The lead's closing run starts although the run budget is used up, since it is there to explain
  // the stop.
  ASSERT_EQ(runs_.starts.size(), 1u);
  EXPECT_EQ(runs_.starts[0].Role, "lead");
  // The closing run's end reaches the closing, not the lane.
  end("run1", "  The work stopped: the run budget is used up.  ");
  std::vector<std::string> seen;
  for (const auto& e : bus_.of("work.closing")) {
    auto m = contract::read_work_closing(e.payload);
    ASSERT_TRUE(m);
    // Folds each event into one string: the status, "+run" once a run id is known, and the text if
    // there is one. That makes the order and content comparable in one list.
    seen.push_back(m->status + (m->run_id ? "+run" : "") + (m->text ? ": " + *m->text : ""));
  }
  // The text of the last entry has lost the blanks that the run's answer had around it.
  EXPECT_EQ(seen, (std::vector<std::string>{"preparing", "preparing+run",
                                            "completed+run: The work stopped: the run budget is used up."}));
}

}  // namespace
}  // namespace morvalix::work
