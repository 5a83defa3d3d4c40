/*
 * Drives the analyst and the specialist review through a real service and checks what they leave
 * behind. A test plants a stored plan over a real git repository, runs one step under the plan's
 * lock, then plays a role's answer back with end and reads the stored checkpoint, the recorded run
 * starts and the hand-off events. The order matters: plant sets up the service that the later
 * calls use, and end names its run after the number of starts so far, so it has to follow one. One
 * answer can start the next run by itself, which is why the tests count starts after end as well.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/jsonread/parse.h"
#include "server/internal/work/engine/engine_test.h"
#include "server/internal/work/gitops/test_support.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/roles/roles.h"

namespace morvalix::work {
namespace {

using testing::Engine;
using testing::kCtx;
using testing::Seed;
using testing::SeedTask;
namespace fs = std::filesystem;
namespace gt = gitops::testing;

// Gives a JSON body the form a role's answer needs: some prose, then a fenced json block. The
// plain text "No block here." is refused with missing_json_block, so a test that wants a different
// error has to wrap its body here.
std::string clarified(std::string_view body) { return "Clarified.\n```json\n" + std::string(body) + "\n```\n"; }

// Entries follow the order of ids, so a test can answer in another order than it was asked, or for
// the wrong tasks. Each entry carries one pattern inside the tree and one at ../outside; the
// second is there to be dropped, so the stored text is shorter than the answer.
std::string analystAnswer(const std::vector<std::string>& ids) {
  json::Ordered tasks = json::Ordered::array();
  for (const auto& id : ids) {
    tasks.push_back({{"task_id", id},
                     {"acceptance", {"prints " + id}},
                     {"edge_cases", {"empty input"}},
                     {"patterns", {{{"path", "README.md"}, {"note", "style"}}, {{"path", "../outside"}, {"note", "x"}}}},
                     {"notes", ""}});
  }
  return clarified(json::Ordered{{"tasks", tasks}}.dump());
}

// The defaults give a team with an analyst and no optional roles; the lead w1 and the developer w2
// are in the team whatever the shape.
struct TeamShape {
  bool analyst = true;
  bool optional_roles = false;
};

// The snapshot is decoded, changed and encoded again because the optional-roles switch is set on
// the typed settings. The worker ids given here are the ones the hand-off checks expect, such as
// "w1>w3".
std::string teamFor(TeamShape shape) {
  std::vector<store::Worker> workers = {testing::worker("w1", "lead"), testing::worker("w2", "developer")};
  if (shape.analyst) workers.push_back(testing::worker("w3", "analyst"));
  auto s = plans::decodeSnapshot(testing::snapshot(workers)).value();
  s.team.settings.experiment_optional_roles = shape.optional_roles;
  return store::to_json(s);
}

// A pipeline-2 plan in work over a real repository with tasks T1 and T2 of
// w2; the plan checkpoint or T1's lane (its own tree) is the one at work.
class Helpers : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    runs_.accept = true;
    gt::make_repo(root_.path() / "repo");
    // The lane's call names agent/p1, the branch given to the plan's tree here, so the plan's tree
    // is added first.
    plan_ = gt::add_tree(root_.path() / "repo", root_.path() / "plan", "agent/p1");
    lane_ = gt::add_tree(root_.path() / "repo", root_.path() / "lane", "agent/p1-T1", "agent/p1");
    // Taken before a test writes into the lane, so that a diff against base_ shows what the test
    // itself adds there.
    base_ = gt::trimmed(gt::git(root_.path() / "lane", {"rev-parse", "HEAD"}));
  }

  // plan_step "analyst" works on the plan checkpoint; a lane_step gives T1 a
  // lane at that step.
  void plant(const std::string& plan_step, const std::string& lane_step = "", TeamShape shape = {},
             bool dev = false, const std::string& feedback = "") {
    json::Ordered pc = {{"plan", {{"step", plan_step}, {"gate_command", ""}, {"setup_command", ""}}}};
    // With an empty lane_step the checkpoint has no lanes at all, so on and analyze must then be
    // called without lane.
    if (!lane_step.empty()) {
      pc["lanes"]["T1"] = {{"task_id", "T1"},         {"step", lane_step},       {"worktree", lane_.worktree},
                           {"git_dir", lane_.git_dir}, {"branch", lane_.branch},  {"base", base_},
                           {"gate_command", ""},       {"setup_command", ""},     {"setup_ok", true},
                           {"feedback", feedback}};
    }
    seed(Seed{.pipeline = 2,
              // T2 counts as delivered, so no dispatch pass starts a lane of its own.
              .tasks = {SeedTask{.id = "T1", .status = "developing"}, SeedTask{.id = "T2", .status = "done"}},
              .checkpoint = pc.dump(),
              .team = teamFor(shape)});
    // The seeded plan does not know the directories made in SetUp. They are put into its work
    // record and saved before the service is set up below, so that the service loads a plan that
    // points at real trees.
    auto p = plans_.PlanForWork(kCtx, "p1");
    ASSERT_TRUE(p);
    p->work->worktree = plan_.worktree;
    p->work->git_dir = plan_.git_dir;
    p->work->branch = plan_.branch;
    p->work->setup_ok = true;
    ASSERT_TRUE(plans_.SaveWork(kCtx, *p));
    auto o = options();
    o.Dev = dev;
    svc(o);
  }

  // Runs fn under the lock with the plan checkpoint, or T1's lane, current.
  Result<void> on(const std::function<Result<void>(Tx&)>& fn, bool lane = false) {
    // The lock is taken before the plan is loaded and held until fn returns, so the state fn works
    // on is read and changed under the same lock.
    Service::ForTest held(*svc_);
    auto x = svc_->load(kCtx, "p1");
    if (!x) return fail(x.error());
    // Role methods take their current checkpoint from c, so pointing it at T1's lane is what turns
    // the same call into work on a lane.
    if (lane) (*x)->c = (*x)->lane("T1");
    return fn(held.tx(**x));
  }
  Result<void> analyze(bool lane = false) {
    return on([&](Tx& x) { return Service::ForTest::roles(*svc_).analyze(kCtx, x); }, lane);
  }

  // Ends the newest run: after one start the id is "run1", after two "run2". The handling may
  // start a further run before this returns, so the next call of end then refers to that one.
  void end(const std::string& text, const std::string& outcome = "run.completed") {
    runs::RoleEnd e;
    e.RunID = "run" + std::to_string(runs_.starts.size());
    e.PlanID = "p1";
    e.ThreadID = "t1";
    e.Outcome = outcome;
    e.Text = text;
    ended(e);
  }

  json::Ordered packet(std::size_t i) { return testing::parse(runs_.starts.at(i).Text); }
  // Role runs other than the closing summary a block of the plan starts.
  std::size_t roleRuns() {
    return std::ranges::count_if(runs_.starts, [](const runs::RoleStart& s) {
      return s.TaskID.find(":closing:") == std::string::npos;
    });
  }
  // Ids in packet order, so comparing with a vector checks the order of the tasks as well as the
  // choice.
  std::vector<std::string> packetTasks(std::size_t i) {
    std::vector<std::string> out;
    const json::Ordered p = packet(i);
    for (const auto& t : p["tasks"]) out.push_back(t["id"].get<std::string>());
    return out;
  }
  // Each hand-off becomes "from>to: summary", in the order the bus holds them, so one comparison
  // covers sender, receiver and text.
  std::vector<std::string> handoffs() {
    std::vector<std::string> out;
    for (const auto& e : bus_.of("team.handoff")) {
      auto v = testing::parse(e.payload);
      out.push_back(v["from_worker"].get<std::string>() + ">" + v["to_worker"].get<std::string>() + ": " +
                    v["summary"].get<std::string>());
    }
    return out;
  }
  // The block of the plan checkpoint, or of T1's lane.
  std::optional<store::WorkDecision> blocked(bool lane = false) {
    // Reads the stored checkpoint, not a loaded copy, so a block counts only once it has been
    // saved. Asking for the lane when none was planted throws from at.
    auto pc = storedCheckpoint();
    return lane ? pc.lanes.at("T1").blocked : pc.plan.blocked;
  }

  gt::TempDir root_;
  store::PlanWork plan_, lane_;
  std::string base_;
};

// Three passes over one plan: the first asks about T1 and T2, the second about T2 alone, the third
// about nothing. What decides is the fingerprint stored for each task, compared with the task as
// it stands in the plan.
TEST_F(Helpers, AnalystClarifiesNewTasksAndLaterOnlyAChangedOne) {
  plant("analyst");
  ASSERT_TRUE(analyze());
  ASSERT_EQ(runs_.starts.size(), 1u);
  // Used only before end is called, because a further start can grow the list and leave the
  // reference dangling.
  const runs::RoleStart& s = runs_.starts[0];
  EXPECT_EQ(s.Role, "analyst");
  EXPECT_EQ(s.TaskID, "p1:analyst");
  EXPECT_TRUE(s.Fresh);
  EXPECT_EQ(s.WorkerID, "w3");
  EXPECT_EQ(s.Cwd, plan_.worktree);
  EXPECT_TRUE(s.Instructions.starts_with("analyst.contract.v1 (fixed, takes precedence over extra instructions):\n"));
  EXPECT_NE(s.Instructions.find("Question policy during work"), std::string::npos);
  ASSERT_TRUE(s.Worker && s.Worker->tools);
  EXPECT_EQ(s.Worker->permission, "read_only");
  EXPECT_EQ(s.Worker->tools->builtin, (std::vector<std::string>{"repo_read", "web_fetch"}));
  EXPECT_TRUE(s.Worker->tools->mcp.all && s.Worker->tools->skills.all);
  EXPECT_EQ(packetTasks(0), (std::vector<std::string>{"T1", "T2"}));
  EXPECT_EQ(packet(0)["goal"], "");
  EXPECT_EQ(packet(0)["validation_error"], "");
  // While the run is out, pending holds the tasks that were asked about; an accepted answer
  // empties it, as checked below.
  EXPECT_EQ(storedCheckpoint().analysis.pending, (std::vector<std::string>{"T1", "T2"}));
  EXPECT_EQ(handoffs(), std::vector<std::string>{"w1>w3: Clarify acceptance and existing patterns"});

  // The answer lists the tasks in reverse order and is still accepted, so the set of ids counts
  // and not their order.
  end(analystAnswer({"T2", "T1"}));
  auto pc = storedCheckpoint();
  EXPECT_EQ(pc.plan.step, "tasks");
  EXPECT_TRUE(pc.plan.analyst_routed);
  EXPECT_TRUE(pc.analysis.pending.empty());
  EXPECT_EQ(pc.analysis.run_id, "run1");
  EXPECT_FALSE(pc.analysis.at.empty());
  ASSERT_EQ(pc.analysis.tasks.size(), 2u);
  // A pattern outside the tree is dropped; the rest is kept as written.
  EXPECT_EQ(pc.analysis.tasks.at("T1"),
            R"({"task_id":"T1","acceptance":["prints T1"],"edge_cases":["empty input"],)"
            R"("patterns":[{"path":"README.md","note":"style"}],"notes":""})");
  ASSERT_EQ(pc.analysis.fingerprints.size(), 2u);
  // Kept for the second pass, where T1 is not asked about and its entry must survive the merge of
  // T2's answer.
  const std::string t1Print = pc.analysis.fingerprints.at("T1");
  // Only the form is checked, 64 lower-case hex digits, so the test does not depend on a
  // particular hash value.
  EXPECT_EQ(t1Print.size(), 64u);
  EXPECT_EQ(t1Print.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(t1Print, pc.analysis.fingerprints.at("T2"));
  EXPECT_EQ(handoffs().back(), "w3>w1: Acceptance criteria and repository patterns ready");

  // A revision changes T2's acceptance only: T2 alone goes back to the
  // analyst, without a second hand-off from the lead.
  db_.exec("UPDATE agent_plans SET plan = json_set(plan, '$.tasks[1].acceptance', json('[\"also --help\"]'))");
  // The accepted answer moved the step to "tasks". Setting it back repeats the analyst step while
  // the stored analysis, with its fingerprints, stays in place.
  db_.exec("UPDATE agent_plan_work SET checkpoint = json_set(checkpoint, '$.plan.step', 'analyst')");
  ASSERT_TRUE(analyze());
  ASSERT_EQ(runs_.starts.size(), 2u);
  EXPECT_EQ(packetTasks(1), std::vector<std::string>{"T2"});
  // Both belong to the first pass: the lead's request and the analyst's reply.
  EXPECT_EQ(handoffs().size(), 2u);
  end(analystAnswer({"T2"}));
  pc = storedCheckpoint();
  EXPECT_EQ(pc.analysis.fingerprints.at("T1"), t1Print);
  EXPECT_EQ(pc.analysis.run_id, "run2");
  EXPECT_EQ(pc.plan.step, "tasks");

  // Nothing changed since: the step completes without a run.
  db_.exec("UPDATE agent_plan_work SET checkpoint = json_set(checkpoint, '$.plan.step', 'analyst')");
  ASSERT_TRUE(analyze());
  EXPECT_EQ(runs_.starts.size(), 2u);
  EXPECT_EQ(storedCheckpoint().plan.step, "tasks");
}

// Run by run: the first answer has no block and is retried, the second is valid and resets the
// count. After T1 is renamed, the third and fourth are both invalid, and the fourth blocks the
// plan.
TEST_F(Helpers, InvalidAnalystAnswersAreRetriedOnceThenBlock) {
  // One invalid answer, then a valid one: attempts start over.
  plant("analyst");
  ASSERT_TRUE(analyze());
  // The retry starts inside end, with no second call of analyze, and its packet carries the reason
  // for the refusal.
  end("No block here.");
  ASSERT_EQ(runs_.starts.size(), 2u);
  EXPECT_EQ(packet(1)["validation_error"], "invalid_analyst_output: missing_json_block");
  EXPECT_EQ(packetTasks(1), (std::vector<std::string>{"T1", "T2"}));
  EXPECT_EQ(storedCheckpoint().plan.attempts, 1);
  end(analystAnswer({"T1", "T2"}));
  auto pc = storedCheckpoint();
  EXPECT_EQ(pc.plan.attempts, 0);
  EXPECT_EQ(pc.plan.feedback, "");
  EXPECT_EQ(pc.plan.step, "tasks");

  // Two invalid answers in a row: blocked instead of a third run.
  db_.exec("UPDATE agent_plans SET plan = json_set(plan, '$.tasks[0].title', 'Renamed')");
  db_.exec("UPDATE agent_plan_work SET checkpoint = json_set(checkpoint, '$.plan.step', 'analyst')");
  ASSERT_TRUE(analyze());
  end(analystAnswer({"T1", "T2"}));  // only T1 was asked
  ASSERT_EQ(runs_.starts.size(), 4u);
  EXPECT_EQ(packet(3)["validation_error"], "invalid_analyst_output: invalid_analyst_tasks");
  // The fence and the JSON are well formed here and only the value is wrong. The block therefore
  // names invalid_json_values, the error of the last answer, and not the one before it.
  end(clarified("{\"tasks\":null}"));
  // Counted with roleRuns because the block may start a closing summary, which would raise the
  // plain number of starts.
  EXPECT_EQ(roleRuns(), 4u);
  auto d = blocked();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->category, "invalid_analyst_output");
  EXPECT_EQ(d->detail, "invalid_analyst_output: invalid_json_values");
}

// A skip needs three things at once: the development instance, the optional-roles setting and a
// team without an analyst. The first case has them all; each of the others changes one and must
// then block the hand-off or start the analyst.
TEST_F(Helpers, OptionalAnalystIsSkippedOnlyOnTheDevInstance) {
  // runs leaves out closing summaries, step is the plan's step after analyze, and an empty blocked
  // means that no block is expected.
  struct Case {
    std::string name;
    TeamShape shape;
    bool dev;
    std::size_t runs;
    std::string step;
    std::string blocked;
  };
  const std::vector<Case> cases = {
      {"dev, optional roles, no analyst", {.analyst = false, .optional_roles = true}, true, 0, "tasks", ""},
      {"not dev", {.analyst = false, .optional_roles = true}, false, 0, "analyst", "handoff_not_allowed"},
      {"optional roles off", {.analyst = false}, true, 0, "analyst", "handoff_not_allowed"},
      {"with an analyst", {.analyst = true, .optional_roles = true}, true, 1, "analyst", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case plants the same plan and task ids, so the service, the recorded starts and the
    // rows of the case before have to go first. Otherwise the starts would add up and the seeds
    // would meet existing rows.
    svc_.reset();
    runs_.starts.clear();
    db_.exec("DELETE FROM agent_tasks");
    db_.exec("DELETE FROM agent_plan_work");
    db_.exec("DELETE FROM agent_plans");
    plant("analyst", "", c.shape, c.dev);
    ASSERT_TRUE(analyze());
    EXPECT_EQ(roleRuns(), c.runs);
    EXPECT_EQ(storedCheckpoint().plan.step, c.step);
    auto d = blocked();
    // No block gives an empty text, which matches the cases that expect none.
    EXPECT_EQ(d ? d->category : "", c.blocked);
    if (d) {
      // The block's detail is the summary of the hand-off that could not be made.
      EXPECT_EQ(d->detail, "Clarify acceptance and existing patterns");
    }
  }
}

TEST_F(Helpers, AnalystAnswerOnOneTaskGoesBackToItsDeveloper) {
  plant("tasks", "analyst_task", {}, false, "Does the flag apply to subcommands?");
  // The task was analysed before and has not changed: it is asked anyway.
  db_.exec("UPDATE agent_plan_work SET checkpoint = json_set(checkpoint, '$.analysis.fingerprints', json(?))",
           {json::Ordered{{"T1", taskFingerprint(*loaded()->planTask("T1"))}}.dump()});
  ASSERT_TRUE(analyze(true));
  ASSERT_EQ(runs_.starts.size(), 1u);
  EXPECT_EQ(packetTasks(0), std::vector<std::string>{"T1"});
  // The lane's feedback, here the developer's question, reaches the analyst in the field that
  // otherwise holds the reason for a refused answer.
  EXPECT_EQ(packet(0)["validation_error"], "Does the flag apply to subcommands?");
  EXPECT_TRUE(handoffs().empty());

  // One call covers the whole way back: the answer is stored, the analyst hands over to w2 and the
  // developer's run starts with both the question and the clarification in its packet.
  end(analystAnswer({"T1"}));
  EXPECT_EQ(handoffs(), std::vector<std::string>{"w3>w2: Analyst clarification"});
  ASSERT_EQ(runs_.starts.size(), 2u);
  EXPECT_EQ(runs_.starts[1].TaskID, "p1:T1");
  auto dev = packet(1);
  EXPECT_EQ(dev["feedback"], "Does the flag apply to subcommands?");
  EXPECT_EQ(dev["analyst"]["acceptance"], json::Ordered::array({"prints T1"}));
  auto t = stored().tasks->at(0);
  EXPECT_EQ(t.round, 1);
  EXPECT_EQ(t.status, "developing");
}

TEST_F(Helpers, SpecialistReviewsTheLanesWholeDiffThenTheLeadReviews) {
  plant("tasks", "checks");
  gt::write_text(root_.path() / "lane" / "src" / "q.sql", "SELECT 1;\n");
  // w7 is not in the planted team, so the run has to take its id and provider from the worker
  // passed in and not from a look-up in the team.
  const store::Worker expert = testing::worker("w7", "custom", "codex");
  ASSERT_TRUE(on([&](Tx& x) { return Service::ForTest::roles(*svc_).specialistReview(kCtx, x, "Check the query", expert); }, true));
  ASSERT_EQ(runs_.starts.size(), 1u);
  const runs::RoleStart& s = runs_.starts[0];
  EXPECT_EQ(s.Role, "reviewer");
  EXPECT_EQ(s.TaskID, "p1:review:T1");
  EXPECT_EQ(s.WorkerID, "w7");
  EXPECT_EQ(s.Provider, "codex");
  EXPECT_EQ(s.Cwd, lane_.worktree);
  EXPECT_TRUE(s.Fresh);
  EXPECT_TRUE(s.Instructions.starts_with("specialist-review.v1 (fixed, takes precedence over extra instructions):\n"));
  ASSERT_TRUE(s.Worker && s.Worker->tools);
  EXPECT_EQ(s.Worker->permission, "read_only");
  // Narrower than the analyst's tools in the first test, which also include web_fetch.
  EXPECT_EQ(s.Worker->tools->builtin, std::vector<std::string>{"repo_read"});
  auto p = packet(0);
  EXPECT_EQ(p["brief"], "Check the query");
  EXPECT_EQ(p["task"]["id"], "T1");
  // The untracked file is part of the diff.
  EXPECT_NE(p["diff"].get<std::string>().find("+SELECT 1;"), std::string::npos) << p["diff"];
  // The lane stands at this step only while the review is out; the answer returns it to "checks",
  // where it waits for the lead.
  EXPECT_EQ(storedCheckpoint().lanes.at("T1").step, "specialist_review");
  EXPECT_EQ(stored().tasks->at(0).status, "reviewing");

  // Written as one compact line because the stored review is compared with it character by
  // character.
  const std::string answer =
      R"({"verdict":"blockers","findings":[{"severity":"blocker","file":"src/q.sql","line":1,"message":"unbounded","introduced_by_diff":true}],"summary":"one"})";
  end(clarified(answer));
  auto lane = storedCheckpoint().lanes.at("T1");
  EXPECT_EQ(lane.specialist_review, answer);
  EXPECT_EQ(lane.step, "checks");
  // This block is no failure: task_done is how the finished task is put before the lead.
  ASSERT_TRUE(lane.blocked);
  EXPECT_EQ(lane.blocked->category, "task_done");
  EXPECT_EQ(lane.blocked->detail, "Review: Task T1");
  // The lead's slot was free: the review took it.
  EXPECT_FALSE(lane.lead_queued);
  // Names the block the lead is dealing with now, which ties the free slot to T1.
  ASSERT_TRUE(storedCheckpoint().triage.block);
  EXPECT_EQ(storedCheckpoint().triage.block->task_id, "T1");
  EXPECT_EQ(stored().tasks->at(0).status, "reviewing");

  // An unreadable answer leaves no review behind and still reaches the lead.
  db_.exec("UPDATE agent_plan_work SET checkpoint = json_remove(checkpoint, '$.lanes.T1.blocked', "
           "'$.lanes.T1.lead_queued', '$.triage')");
  ASSERT_TRUE(on([&](Tx& x) { return Service::ForTest::roles(*svc_).specialistReview(kCtx, x, "Again", expert); }, true));
  ASSERT_EQ(runs_.starts.size(), 2u);
  end("Looks fine.");
  lane = storedCheckpoint().lanes.at("T1");
  EXPECT_EQ(lane.specialist_review, "");
  EXPECT_EQ(lane.step, "checks");
  ASSERT_TRUE(lane.blocked);
  EXPECT_EQ(lane.blocked->category, "task_done");
}

// The lane's base becomes a commit that does not exist, so git cannot make the diff. The call
// still succeeds, since the failure is handled by blocking the lane, and no reviewer is started
// without a diff.
TEST_F(Helpers, SpecialistDiffGitFailureBlocksTheLane) {
  plant("tasks", "checks");
  db_.exec("UPDATE agent_plan_work SET checkpoint = json_set(checkpoint, '$.lanes.T1.base', 'no-such-commit')");
  ASSERT_TRUE(on([&](Tx& x) { return Service::ForTest::roles(*svc_).specialistReview(kCtx, x, "b", testing::worker("w7", "custom")); },
                 true));
  EXPECT_EQ(roleRuns(), 0u);
  auto d = blocked(true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->category, "environment");
}

// The limit counts bytes of the diff and not the marker in front: 60000 bytes come back unchanged,
// while 60001 lose the first byte and gain the marker.
TEST(SpecialistDiff, KeepsTheLast60000BytesFromACharacterStart) {
  const std::string exact(60000, 'a');
  EXPECT_EQ(specialistDiff(exact), exact);
  EXPECT_EQ(specialistDiff("b" + exact), "…" + exact);
  // The cut falls inside "é": the kept part starts after it.
  const std::string wide = "\xC3\xA9" + std::string(59999, 'a');
  ASSERT_EQ(wide.size(), 60001u);
  EXPECT_EQ(specialistDiff(wide), "…" + std::string(59999, 'a'));
}

}  // namespace
}  // namespace morvalix::work
