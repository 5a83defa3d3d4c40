/*
 * Drives one plan's task lanes through the developer, verifier, reviewer and integration steps
 * against a real git repository and a real store, with agent runs and the runner link recorded
 * instead of executed. A typical test plants a lane at a chosen step, calls a stage directly or
 * ends a run with a canned answer, and then reads the result back from the stored plan, the
 * checkpoint, the event bus and the recorded run starts. Because those recorders and tables are
 * shared within a test, table-driven cases delete the plan rows, and clear the recorded starts
 * where they count them, before planting again. Later parts cover pure decision and evidence
 * helpers, the freezing of team policies at a plan's first start, and lane integration with
 * cancels and restarts in the middle of a merge.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/jsonread/parse.h"
#include "server/internal/plans/planspec/planspec.h"
#include "server/internal/runs/errors.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/projectstore/store.h"
#include "server/internal/work/engine/engine_test.h"
#include "server/internal/work/engine/pipeline2_fixture.h"
#include "server/internal/work/roles/roles.h"
#include "server/internal/work/engine/lane_trees_fixture.h"
#include "server/internal/work/gitops/test_support.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"

namespace morvalix::work {
namespace {

using testing::Engine;
using testing::kCtx;
using testing::Seed;
using testing::SeedTask;
namespace fs = std::filesystem;
namespace gt = gitops::testing;

// Puts the body in a fenced json block after a line of prose, the shape in which a run's final
// answer carries its report. Tests that pass plain text instead get `missing_json_block` in the
// review path.
std::string done_block(std::string_view body) { return "Done.\n```json\n" + std::string(body) + "\n```\n"; }

// Stored on the task exactly as written here and compared byte for byte later. Its summary `added`
// is also the text expected in the plan note once the lane is integrated.
const std::string kDoneReport = R"({"status":"done","summary":"added","changed_files":["src/a.txt"],"tests_run":[]})";
// An empty findings list matters to the integration tests: the plan note for this review must read
// `accept · 0 findings`.
const std::string kAccept = R"({"verdict":"accept","findings":[],"checked_acceptance":[]})";
// The verdict asks for changes, yet one finding is only a nit and the other blocker was not
// introduced by the diff. Neither counts against the task, so ReviewVerdicts expects it to be
// done.
const std::string kNitsOnly =
    R"({"verdict":"changes_requested","findings":[{"severity":"nit","file":"src/a.txt","message":"style","introduced_by_diff":true},{"severity":"blocker","file":"old.txt","message":"old","introduced_by_diff":false}],"checked_acceptance":[]})";
// The findings array is handed on as compact JSON in this key order.
// ReviewDisputeAfterTheLastRound compares that text literally, so a change here needs the same
// change there.
const std::string kBlocker =
    R"({"verdict":"changes_requested","findings":[{"severity":"blocker","file":"src/a.txt","line":1,"message":"breaks","introduced_by_diff":true}],"checked_acceptance":[]})";

// Builds the frozen team as JSON with one worker per role, so the tests can name w2 as the
// developer and w3 as the reviewer. The two parameters are the limits the tests push against: fix
// rounds per task and runs per plan.
std::string teamWith(std::int64_t fix_rounds, std::int64_t max_runs = 40) {
  store::TeamSnapshot s;
  s.source = "project";
  s.project_id = "pa";
  s.team.workers = {testing::worker("w1", "lead"), testing::worker("w2", "developer"),
                    testing::worker("w3", "reviewer", "codex")};
  s.team.settings.fix_rounds = fix_rounds;
  s.team.settings.handoff_limit = 40;
  s.team.settings.max_runs_per_plan = max_runs;
  s.hash = "h";
  return store::to_json(s);
}

// The runner link: keeps every frame it is given.
class KeepFrames final : public Dispatcher {
 public:
  // Parses each frame on arrival and reports success, so no test sees a dispatch failure from this
  // link. The lock keeps the list consistent if the engine dispatches from another thread than the
  // one reading it.
  Result<void> Dispatch(const Context&, std::string_view frame) override {
    std::lock_guard lock(mu);
    frames.push_back(testing::parse(frame));
    return {};
  }
  // Walks from the newest frame back, so a repeated check yields the latest job. Without a
  // `verify.run` frame the result is empty, which callers must rule out before answering the job.
  std::string lastVerify() {
    std::lock_guard lock(mu);
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      if (it->value("kind", "") == "verify.run") return it->value("task_id", "");
    }
    return {};
  }
  std::mutex mu;
  std::vector<json::Ordered> frames;
};

// A plan in work with one task T1 (scope "src/", profile "make test") whose
// lane has its own worktree, cut from the plan tree, in a real repository.
class Roles : public testing::LaneTrees {
 protected:
  // Sets up the lane in a fixed order: worktree, plan rows, profile, work record, then the
  // service. With a `run_id` the lane is mid-run and `end()` can finish that run; without one, the
  // test calls a stage itself. `runs_used` is the budget already spent.
  void plant(const std::string& step, std::int64_t fix_rounds = 2, std::int64_t max_runs = 40,
             std::int64_t runs_used = 0, const std::string& run_id = "") {
    // An integrated lane of an earlier case took its tree and branch along.
    if (!fs::exists(treeAt("lane"))) {
      // Drops git's records of worktrees whose directories are gone. A stale record for this path
      // would make the following add refuse to use it again.
      gt::git(root_.path() / "repo", {"worktree", "prune"});
      lane_ = gt::add_tree(root_.path() / "repo", treeAt("lane"), "agent/p1-T1", "agent/p1");
      // The lane has no commit of its own yet, so this is the plan branch's head at the cut. Tests
      // compare against it to prove that nothing was committed or that a lane's base did not move.
      base_ = gt::trimmed(gt::git(treeAt("lane"), {"rev-parse", "HEAD"}));
    }
    // Empty commands together with `setup_ok` put the lane past its set-up, so a test starts
    // directly at `step`.
    json::Ordered lane = {{"task_id", "T1"},    {"step", step},         {"worktree", lane_.worktree},
                          {"git_dir", lane_.git_dir}, {"branch", lane_.branch}, {"base", base_},
                          {"run_id", run_id},   {"gate_command", ""},   {"setup_command", ""},
                          {"setup_ok", true}};
    json::Ordered pc = {{"plan", {{"step", "tasks"}, {"gate_command", ""}, {"setup_command", ""}}},
                        {"lanes", {{"T1", lane}}}};
    seed(Seed{.tasks = {SeedTask{.id = "T1", .status = "developing", .scope = {"src"}}},
              .checkpoint = pc.dump(),
              .team = teamWith(fix_rounds, max_runs)});
    // Patched in the stored JSON before PlanForWork loads it, so the loaded plan already names the
    // profile. The hand-off to the verifier is later expected to carry this same text.
    db_.exec("UPDATE agent_plans SET plan = json_set(plan, '$.tasks[0].test_profile', 'make test')");
    auto p = plans_.PlanForWork(kCtx, "p1");
    ASSERT_TRUE(p);
    // The plan tree and the spent budget go into the loaded record, so both must be set before
    // SaveWork writes it back.
    onPlanTree(*p->work);
    p->work->runs_used = runs_used;
    ASSERT_TRUE(plans_.SaveWork(kCtx, *p));
    auto o = options();
    // The runner link and the worktree directory are options of the service, so they are filled in
    // before `svc(o)` creates it.
    o.Runner = &runner_;
    o.WorktreesDir = (root_.path() / kTrees).string();
    auto& s = svc(o);
    if (!run_id.empty()) running(s, run_id);
  }

  // Leaves the file uncommitted in the lane's worktree, as a developer run would, so the scope
  // check and the commit step have a change to find.
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((treeAt("lane") / rel).parent_path());
    gt::write_text(treeAt("lane") / rel, content);
  }

  store::AgentTask task() { return stored().tasks->at(0); }
  // Reads the checkpoint again on each call. An integrated lane is removed from it, and `at` then
  // throws, so use this only while T1 is still in the lanes.
  Checkpoint lane() { return storedCheckpoint().lanes.at("T1"); }
  // Renders the published hand-offs in order as `from>to: summary`, for example `w2>verifier: make
  // test`. The list covers the whole test, since planting again does not clear the bus.
  std::vector<std::string> handoffs() {
    std::vector<std::string> out;
    for (const auto& e : bus_.of("team.handoff")) {
      auto v = testing::parse(e.payload);
      out.push_back(v["from_worker"].get<std::string>() + ">" + v["to_worker"].get<std::string>() + ": " +
                    v["summary"].get<std::string>());
    }
    return out;
  }
  // Collects the status of each `task.updated` event in publishing order, without telling tasks
  // apart. It shows the states passed through, where the stored task shows just the last one.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : bus_.of("task.updated")) out.push_back(testing::parse(e.payload)["status"]);
    return out;
  }

  KeepFrames runner_;
};

// Calls the developer stage directly and inspects the run it asks for: the addressing `p1:T1`, the
// worker, the access, the scope and the text. Afterwards the lane must hold the new run's id and
// the plan's used runs must have gone from 0 to 1.
TEST_F(Roles, DeveloperRunStartsWithItsPacketAndContract) {
  plant("developer");
  ASSERT_TRUE(onLane([&](Tx& x) { return Service::ForTest::roles(*svc_).develop(kCtx, x); }));
  ASSERT_EQ(runs_.starts.size(), 1u);
  const auto& s = runs_.starts[0];
  EXPECT_EQ(s.TaskID, "p1:T1");
  EXPECT_EQ(s.Role, "developer");
  EXPECT_EQ(s.WorkerID, "w2");
  EXPECT_FALSE(s.Fresh);
  EXPECT_EQ(s.Access, "worker");
  EXPECT_EQ(s.Cwd, lane_.worktree);
  EXPECT_EQ(s.WriteScope, std::vector<std::string>{"src"});
  // The fixed contract opens the instructions and the question policy closes them, so anything put
  // in between is allowed but nothing may come before or after.
  EXPECT_TRUE(s.Instructions.starts_with("developer.contract.v3 (fixed):\n"));
  EXPECT_TRUE(s.Instructions.ends_with(kQuestionPolicy));
  // Pins the policy's length in bytes, so even a small edit to its wording fails here and has to
  // be made knowingly.
  EXPECT_EQ(kQuestionPolicy.size(), 1161u);
  ASSERT_TRUE(s.Limits);
  auto packet = testing::parse(s.Text);
  std::vector<std::string> keys;
  for (auto& [k, v] : packet.items()) keys.push_back(k);
  // Comparing vectors checks the order of the keys as well as their set, so an extra, missing or
  // moved key fails.
  EXPECT_EQ(keys, (std::vector<std::string>{"feedback", "goal", "task", "user_notes"}));
  EXPECT_EQ(packet["task"]["id"], "T1");
  EXPECT_EQ(lane().run_id, "run1");
  EXPECT_EQ(stored().work->runs_used, 1);
  EXPECT_EQ(task().status, "developing");
}

// The limit is 80 runs. With 79 used, 79 is below 80 and the 80th run starts; with 80 used,
// nothing starts and the plan is blocked with a budget decision. Ending a run that was already
// started must not be refused by the same limit.
TEST_F(Roles, RunBudgetAllowsTheLastRunAndRefusesTheNext) {
  struct Case {
    std::int64_t used;
    bool starts;
  };
  for (const Case& c : {Case{79, true}, Case{80, false}}) {
    // Each pass seeds the same plan id again, so the rows of the previous pass have to go first.
    db_.exec("DELETE FROM agent_tasks");
    db_.exec("DELETE FROM agent_plan_work");
    db_.exec("DELETE FROM agent_plans");
    runs_.starts.clear();
    plant("developer", 2, 80, c.used);
    // A spent budget is not an error of the stage: the call still succeeds, and the refusal shows
    // as a decision on the plan.
    ASSERT_TRUE(onLane([&](Tx& x) { return Service::ForTest::roles(*svc_).develop(kCtx, x); }));
    EXPECT_EQ(runs_.starts.size(), c.starts ? 1u : 0u) << c.used;
    if (!c.starts) {
      auto p = stored();
      EXPECT_EQ(p.status, "blocked");
      EXPECT_EQ(p.work->decision->category, "budget");
      EXPECT_EQ(p.work->decision->detail, "plan_budget_exhausted");
    }
  }
  // The 80th run's end is still handled: its report goes to the checks.
  db_.exec("DELETE FROM agent_tasks");
  db_.exec("DELETE FROM agent_plan_work");
  db_.exec("DELETE FROM agent_plans");
  // All 80 runs are used and `r80` is still under way. Its report must be processed, because the
  // budget limits starts and not ends.
  plant("developer", 2, 80, 80, "r80");
  write("src/a.txt", "a\n");
  end("r80", done_block(kDoneReport));
  EXPECT_EQ(lane().step, "verify");
}

// When the run registry refuses a start, a busy thread or lack of capacity makes the lane wait
// under that reason, to be tried again without the user. Another error blocks the plan as an
// environment problem. In all three cases no run id may stay on the lane, since no run exists.
TEST_F(Roles, RegistryRefusalsWaitOrBlock) {
  struct Case {
    Error err;
    std::string waiting;
    std::string category;
  };
  for (const Case& c : {Case{Error(runs::ErrThreadBusy), "thread", ""}, Case{Error(runs::ErrCapacity), "capacity", ""},
                        Case{Error("runner gone"), "", "environment"}}) {
    db_.exec("DELETE FROM agent_tasks");
    db_.exec("DELETE FROM agent_plan_work");
    db_.exec("DELETE FROM agent_plans");
    runs_.refuse = c.err;
    plant("developer");
    ASSERT_TRUE(onLane([&](Tx& x) { return Service::ForTest::roles(*svc_).develop(kCtx, x); }));
    EXPECT_EQ(lane().waiting, c.waiting) << c.err.message();
    EXPECT_EQ(lane().run_id, "") << c.err.message();
    auto p = stored();
    // A plan without a decision compares as the empty category, which is what the two waiting
    // cases expect.
    EXPECT_EQ(p.work->decision ? p.work->decision->category : "", c.category) << c.err.message();
  }
}

// A run that ends in something other than completion cannot be judged by its report. The plan is
// blocked as interrupted, the event type becomes the detail, and the lane's run id is cleared so
// that a late second end finds nothing to act on.
TEST_F(Roles, EndsThatDidNotCompleteBlockTheLane) {
  plant("developer", 2, 40, 1, "r1");
  end("r1", "", "run.cancelled");
  auto p = stored();
  EXPECT_EQ(p.status, "blocked");
  EXPECT_EQ(p.work->decision->category, "interrupted");
  EXPECT_EQ(p.work->decision->detail, "run.cancelled");
  EXPECT_EQ(lane().run_id, "");
  // A second end for the same lane finds no run and changes nothing.
  const auto before = bus_.events.size();
  end("r1", "", "run.failed");
  EXPECT_EQ(stored().work->decision->detail, "run.cancelled");
  EXPECT_EQ(bus_.events.size(), before);
}

// Follows one lane from the developer's report to the start of the review. The report moves the
// lane to `verify`, where it stops until the runner answers; the passed result then commits the
// change and starts the reviewer.
TEST_F(Roles, DoneDeveloperGoesThroughTheChecksToTheVerifier) {
  plant("developer", 2, 40, 1, "r1");
  write("src/a.txt", "a\n");
  end("r1", done_block(kDoneReport));
  auto t = task();
  // Just the JSON from inside the fence is kept as the report, without the prose around it.
  EXPECT_EQ(t.dev_report, kDoneReport);
  EXPECT_EQ(evidenceText(t.evidence, "dev_run_id"), "r1");
  EXPECT_EQ(evidenceText(t.evidence, "scope"), "ok");
  EXPECT_EQ(lane().step, "verify");
  EXPECT_EQ(handoffs(), std::vector<std::string>{"w2>verifier: make test"});
  EXPECT_EQ(statuses().front(), "checking");

  // The verifier passes the profile: the lane is committed and reviewed.
  VerifyResult passed;
  // The id comes from the recorded job frame, since ApplyVerify matches a result to its lane by
  // that id. An empty one means no check was dispatched, which the assertion below catches first.
  passed.task_id = runner_.lastVerify();
  passed.outcome = "passed";
  passed.exit_code = 0;
  ASSERT_FALSE(passed.task_id.empty());
  ASSERT_TRUE(svc_->ApplyVerify(passed));
  // The developer only wrote the file; the commit is made by the engine, and not before the check
  // has passed.
  EXPECT_EQ(task().commits.size(), 1u);
  EXPECT_EQ(handoffs(), (std::vector<std::string>{"w2>verifier: make test",
                                                  "verifier>w3: Review task commits and test evidence"}));
  ASSERT_EQ(runs_.starts.size(), 1u);
  EXPECT_EQ(runs_.starts[0].Role, "reviewer");
  EXPECT_EQ(lane().step, "reviewer");
  EXPECT_EQ(task().status, "reviewing");
}

// The report claims `src/a.txt`, but the worktree holds `docs/x.md`, and it is the latter that
// gets named. The scope check thus goes by the tree and not by what the developer says. The
// violation costs round 1 and sends the developer straight back to work with the path as feedback.
TEST_F(Roles, FileOutsideTheScopeIsAFixRoundWithoutCommit) {
  plant("developer", 2, 40, 1, "r1");
  write("docs/x.md", "x\n");
  end("r1", done_block(kDoneReport));
  auto t = task();
  EXPECT_EQ(t.round, 1);
  EXPECT_EQ(evidenceText(t.evidence, "scope"), "outside_scope");
  EXPECT_TRUE(t.commits.empty());
  EXPECT_EQ(handoffs(), std::vector<std::string>{"server>w2: Round 1: outside_scope: docs/x.md"});
  ASSERT_EQ(runs_.starts.size(), 1u);
  EXPECT_EQ(runs_.starts[0].TaskID, "p1:T1");
  EXPECT_EQ(testing::parse(runs_.starts[0].Text)["feedback"], "outside_scope: docs/x.md");
  // The complete chain of states for one failed round; the check happens before the verifier, so
  // no verify step appears in it.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"checking", "changes_requested", "developing"}));
  // The lane's head is still where it was cut, so the file outside the scope did not reach the
  // branch.
  EXPECT_EQ(gt::trimmed(gt::git(treeAt("lane"), {"rev-parse", "HEAD"})), base_);
}

// Sorts reports by who can act on them. A product decision or a block without a reason needs the
// user and stops the plan. An environment complaint or an unreadable report does not: the lane
// goes on to `verify`, and the complaint is kept as evidence detail.
TEST_F(Roles, DeveloperReportsDecideTheNextStep) {
  struct Case {
    std::string name;
    std::string answer;
    std::string category;  // the block, or empty
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"product decision",
       R"({"status":"blocked","summary":"s","changed_files":[],"tests_run":[],"blocked_reason":"product_decision","blocked_detail":"red or blue?"})",
       "product_decision", "red or blue?"},
      {"no reason", R"({"status":"blocked","summary":"s","changed_files":[],"tests_run":[]})", "unclear", ""},
      {"environment goes on", R"({"status":"blocked","summary":"s","changed_files":[],"tests_run":[],"blocked_reason":"environment","blocked_detail":"no db"})",
       "", "developer_environment: no db"},
      {"invalid report goes on", R"({"status":"fine"})", "", "invalid_dev_report: invalid_dev_report"},
  };
  for (const auto& c : cases) {
    db_.exec("DELETE FROM agent_tasks");
    db_.exec("DELETE FROM agent_plan_work");
    db_.exec("DELETE FROM agent_plans");
    plant("developer", 2, 40, 1, "r1");
    end("r1", done_block(c.answer));
    auto p = stored();
    // An empty category stands for the cases that go on; their `detail` is looked up in the task's
    // evidence instead of in a decision.
    if (c.category.empty()) {
      EXPECT_EQ(p.status, "working") << c.name;
      EXPECT_EQ(lane().step, "verify") << c.name;
      EXPECT_EQ(evidenceText(task().evidence, "detail"), c.detail) << c.name;
    } else {
      ASSERT_TRUE(p.work->decision) << c.name;
      EXPECT_EQ(p.work->decision->category, c.category) << c.name;
      EXPECT_EQ(p.work->decision->detail, c.detail) << c.name;
      EXPECT_EQ(p.work->decision->task_id, "T1") << c.name;
    }
  }
}

// A blocked developer question is answered through Decide, and the answer must reach the next run
// as feedback.
TEST_F(Roles, AnswerGoesToTheNextDeveloperPacket) {
  plant("developer", 2, 40, 1, "r1");
  end("r1", done_block(R"({"status":"blocked","summary":"s","changed_files":[],"tests_run":[],"blocked_reason":"product_decision","blocked_detail":"which?"})"));
  auto p = stored();
  ASSERT_TRUE(p.work && p.work->decision);
  EXPECT_EQ(p.work->decision->options, (std::vector<std::string>{"answer", "stop"}));
  // Three blanks trim to nothing, so the answer is invalid and no run starts. The plan stays
  // blocked, which is why the second attempt can still succeed.
  auto blank = svc_->Decide(kCtx, "p1", {"answer", "   "});
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().is(plans::ErrInvalid));
  EXPECT_TRUE(runs_.starts.empty());
  auto answered = svc_->Decide(kCtx, "p1", {"answer", "  blue  "});
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->status, "working");
  ASSERT_EQ(runs_.starts.size(), 1u);
  // The surrounding blanks are trimmed: `  blue  ` arrives as `User answer: blue`.
  EXPECT_EQ(testing::parse(runs_.starts[0].Text)["feedback"], "User answer: blue");
}

// Calls the commit-and-review stage directly, as if the check had just passed. It covers both
// halves: the commit with its fixed author and the plan and task ids in its message, and the
// packet the reviewer is given.
TEST_F(Roles, VerifiedLaneIsCommittedAndReviewed) {
  plant("verify");
  write("src/a.txt", "a\n");
  ASSERT_TRUE(onLane([&](Tx& x) { return Service::ForTest::roles(*svc_).commitReview(kCtx, x); }));
  auto t = task();
  ASSERT_EQ(t.commits.size(), 1u);
  EXPECT_EQ(evidenceText(t.evidence, "commit"), t.commits[0]);
  // Prints the author line and then the full message, so one string serves all three searches
  // below.
  const auto log = gt::git(treeAt("lane"), {"log", "-1", "--format=%an <%ae>%n%B"});
  EXPECT_NE(log.find("morvalix <agent@morvalix.invalid>"), std::string::npos) << log;
  EXPECT_NE(log.find("p1"), std::string::npos) << log;
  EXPECT_NE(log.find("T1"), std::string::npos) << log;
  EXPECT_EQ(handoffs(), std::vector<std::string>{"verifier>w3: Review task commits and test evidence"});
  ASSERT_EQ(runs_.starts.size(), 1u);
  const auto& s = runs_.starts[0];
  EXPECT_EQ(s.Role, "reviewer");
  // The review starts fresh, unlike the developer's run, which is started with this flag off.
  EXPECT_TRUE(s.Fresh);
  EXPECT_EQ(s.WorkerID, "w3");
  EXPECT_TRUE(s.Instructions.starts_with("reviewer.contract.v4 (fixed):\n"));
  auto packet = testing::parse(s.Text);
  std::vector<std::string> keys;
  for (auto& [k, v] : packet.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"acceptance", "baseline", "diff", "gate", "gate_baseline", "gate_command",
                                            "gate_status", "goal", "task", "task_diff", "tests_changed",
                                            "user_notes", "verification"}));
  // The two diffs are probed for different things: `diff` for the changed path and `task_diff` for
  // the added line itself.
  EXPECT_NE(packet["diff"].get<std::string>().find("src/a.txt"), std::string::npos);
  EXPECT_NE(packet["task_diff"].get<std::string>().find("+a"), std::string::npos);
  // No baseline was recorded for this lane; the packet still carries the key, with an empty
  // outcome.
  EXPECT_EQ(packet["baseline"], testing::parse(R"({"outcome":""})"));
  EXPECT_EQ(lane().step, "reviewer");
  EXPECT_EQ(task().status, "reviewing");
}

// The team has one reviewer. T0 is added as a lane whose review run is under way, so T1's review
// starts nothing and waits for a free worker.
TEST_F(Roles, SecondReviewerWaitsForTheFirst) {
  plant("reviewer");
  db_.exec("UPDATE agent_plan_work SET checkpoint = json_set(checkpoint, '$.lanes.T0', "
           "json('{\"task_id\":\"T0\",\"step\":\"reviewer\",\"run_id\":\"rX\"}'))");
  ASSERT_TRUE(onLane([&](Tx& x) { return Service::ForTest::roles(*svc_).review(kCtx, x); }));
  EXPECT_TRUE(runs_.starts.empty());
  EXPECT_EQ(lane().waiting, "worker");
}

// Maps each kind of review answer to the state of the task. Acceptance, also in the form of
// findings that do not count, is integrated at once. A real blocker starts a fix round, and an
// answer that proves nothing leaves the task unverified.
TEST_F(Roles, ReviewVerdicts) {
  struct Case {
    std::string name;
    std::string answer;
    std::string status;       // the task's status afterwards
    std::string integration;  // its evidence: a lane cut from the plan head fast-forwards at once
  };
  for (const Case& c : std::vector<Case>{
           {"accept", done_block(kAccept), "done", "ff"},
           {"nits and old blockers only", done_block(kNitsOnly), "done", "ff"},
           {"blocker", done_block(kBlocker), "developing", ""},
           {"unverified", done_block(R"({"verdict":"unverified","findings":[],"checked_acceptance":[]})"), "unverified", ""},
           {"no block", "looks fine", "unverified", ""},
       }) {
    db_.exec("DELETE FROM agent_tasks");
    db_.exec("DELETE FROM agent_plan_work");
    db_.exec("DELETE FROM agent_plans");
    runs_.starts.clear();
    // After an accepted case the lane's tree and branch are gone, so planting cuts them anew for
    // the next one.
    plant("reviewer", 2, 40, 1, "r1");
    end("r1", c.answer);
    const auto p = stored();
    EXPECT_EQ(task().status, c.status) << c.name << " " << (p.work->decision ? p.work->decision->detail : "");
    EXPECT_EQ(evidenceText(task().evidence, "integration"), c.integration) << c.name;
    // The lane is looked up just for cases that were not integrated, because an integrated lane
    // has left the checkpoint and the lookup would throw.
    if (c.integration.empty()) {
      EXPECT_EQ(lane().integration, "") << c.name;
    }
  }
}

// With one fix round allowed, the first blocker uses round 1 and sends the developer back to work.
// The same blocker in the next review has no round left, so it becomes a dispute that the user
// must settle.
TEST_F(Roles, ReviewDisputeAfterTheLastRound) {
  plant("reviewer", 1, 40, 1, "r1");
  end("r1", done_block(kBlocker));
  // The findings alone, without the verdict around them, in the exact text that the hand-off and
  // the decision detail both carry.
  const std::string blockers =
      R"([{"severity":"blocker","file":"src/a.txt","line":1,"message":"breaks","introduced_by_diff":true}])";
  EXPECT_EQ(handoffs(), std::vector<std::string>{"w3>w2: Round 1: " + blockers});
  ASSERT_EQ(runs_.starts.size(), 1u);
  EXPECT_EQ(runs_.starts[0].TaskID, "p1:T1");
  EXPECT_EQ(runs_.starts[0].Role, "developer");

  // The developer's next run ends; put the lane back at review with that run.
  db_.exec("UPDATE agent_plan_work SET checkpoint = json_set(checkpoint, '$.lanes.T1.step', 'reviewer')");
  // The lane's step decides how an ended run is read. With the step set back to `reviewer`, the
  // end of `run1` counts as a second review although the run was started for the developer.
  end("run1", done_block(kBlocker));
  auto p = stored();
  EXPECT_EQ(p.status, "blocked");
  ASSERT_TRUE(p.work->decision);
  EXPECT_EQ(p.work->decision->task_id, "T1");
  EXPECT_EQ(p.work->decision->category, "review_dispute");
  EXPECT_EQ(p.work->decision->detail, blockers);
  EXPECT_EQ(p.work->decision->options, (std::vector<std::string>{"ask_lead_to_replan", "stop"}));
  EXPECT_EQ(task().status, "blocked");

  // Taken before the refused choices, so the comparison after the loop proves that a refusal
  // leaves the checkpoint untouched.
  const auto checkpoint = stored().work->checkpoint;
  for (const std::string option : {"retry", "accept_manual"}) {
    auto r = svc_->Decide(kCtx, "p1", {option, ""});
    ASSERT_FALSE(r) << option;
    EXPECT_TRUE(r.error().is(plans::ErrInvalid)) << option;
  }
  EXPECT_EQ(stored().work->checkpoint, checkpoint);
  auto stopped = svc_->Decide(kCtx, "p1", {"stop", ""});
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->status, "cancelled");
}

// A review answer without a readable block says nothing about the code, so it costs the developer
// no round. The user is asked, and `retry` starts a reviewer again, not a developer.
TEST_F(Roles, InvalidReviewIsRetriedOnTheUsersWord) {
  plant("reviewer", 2, 40, 1, "r1");
  // Nothing was written to the tree, so `--allow-empty` is needed: git refuses to commit without a
  // change.
  gt::git(treeAt("lane"), {"commit", "-q", "--allow-empty", "-m", "work"});
  end("r1", "no block here");
  auto p = stored();
  EXPECT_EQ(task().status, "unverified");
  EXPECT_EQ(p.work->decision->category, "test_failure");
  EXPECT_EQ(p.work->decision->detail, "invalid_review: missing_json_block");
  EXPECT_EQ(p.work->decision->options, (std::vector<std::string>{"retry", "stop"}));
  auto retried = svc_->Decide(kCtx, "p1", {"retry", ""});
  ASSERT_TRUE(retried) << retried.error().message();
  ASSERT_EQ(runs_.starts.size(), 1u);
  EXPECT_EQ(runs_.starts[0].Role, "reviewer");
  EXPECT_EQ(task().status, "reviewing");
}

// The state of the plan is checked as a precondition: a plan at work answers with ErrPlanState,
// not with the ErrInvalid used for a bad option.
TEST_F(Roles, DecideRefusesPlansThatAreNotBlocked) {
  plant("developer");
  auto r = svc_->Decide(kCtx, "p1", {"retry", ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(plans::ErrPlanState));
}

// Goes through the rules for a choice one by one: `accept_manual` is refused even when offered,
// names are matched with their case, an answer needs more than whitespace, and replanning by the
// lead is allowed once.
TEST_F(Roles, ValidDecisionOrder) {
  plant("developer");
  struct Case {
    std::vector<std::string> options;
    std::int64_t replans;
    std::string option, answer;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {{"accept_manual", "retry"}, 0, "accept_manual", "", false},
           {{"retry", "stop"}, 0, "Retry", "", false},
           {{"retry", "stop"}, 0, "retry", "", true},
           {{"answer", "stop"}, 0, "answer", " \t", false},
           {{"answer", "stop"}, 0, "answer", "x", true},
           {{"ask_lead_to_replan", "stop"}, 0, "ask_lead_to_replan", "", true},
           {{"ask_lead_to_replan", "stop"}, 1, "ask_lead_to_replan", "", false},
       }) {
    // The decision and the replan count are set on the loaded copy in memory, so the rows do not
    // affect each other and nothing needs resetting.
    auto x = loaded();
    x->p.work->decision = store::WorkDecision{.category = "c", .options = c.options};
    x->pc.replans = c.replans;
    auto r = validDecision(*x, c.option, c.answer);
    EXPECT_EQ(r.has_value(), c.ok) << c.option << " [" << c.answer << "]";
    if (!r) {
      EXPECT_TRUE(r.error().is(plans::ErrInvalid));
    }
  }
}

// The rows agree with a step of half the limit, rounded up and at least 4, on top of what was
// already granted or overrun. Limit 11 gives 6, and limit 5 gives 4 instead of 3. A limit of 0
// behaves like 40 and gives 20. With limit 40 and 43 loops the overrun of 3 is added: 3 + 20 = 23.
// With 4 already granted at limit 5 it is 4 + 4 = 8.
TEST(Decisions, HandoffAllowance) {
  struct Case {
    std::int64_t limit, extra, loops, want;
  };
  for (const Case& c : {Case{0, 0, 0, 20}, Case{40, 0, 43, 23}, Case{5, 0, 0, 4}, Case{11, 0, 0, 6},
                        Case{5, 4, 0, 8}}) {
    EXPECT_EQ(extraHandoffs(c.limit, c.extra, c.loops), c.want) << c.limit << " " << c.extra << " " << c.loops;
  }
}

// Builds the event of a finished shell call. A missing exit code is written as an explicit null,
// while an empty output or source is left out altogether, so tests can tell the two kinds of
// absence apart.
contract::Envelope shell(const std::string& command, std::optional<std::int64_t> exit, const std::string& output = "",
                         const std::string& source = "") {
  json::Ordered payload = {{"tool_call_id", "c"}, {"status", "ok"}};
  payload["shell"] = {{"command", command}};
  payload["shell"]["exit_code"] = exit ? json::Ordered(*exit) : json::Ordered(nullptr);
  if (!source.empty()) payload["shell"]["exit_code_source"] = source;
  if (!output.empty()) payload["output"] = output;
  contract::Envelope e;
  e.type = "tool.completed";
  e.payload = payload.dump();
  return e;
}

// Covers the limits of the command evidence: how many commands are kept, how long their output may
// be, and which fields are written out.
TEST(Evidence, RanCommandsKeepTheLastFortyWithCutTails) {
  std::vector<contract::Envelope> events;
  for (int i = 0; i < 50; ++i) events.push_back(shell("cmd " + std::to_string(i), 0));
  events.push_back(contract::Envelope{.type = "tool.completed", .payload = "not json"});
  // Of the 50 readable events the last 40 stay, so the first one kept is number 50 - 40 = 10. The
  // unreadable payload at the end is skipped and takes none of the 40 places.
  auto ran = ranCommands(events);
  ASSERT_EQ(ran.size(), 40u);
  EXPECT_EQ(ran.front().command, "cmd 10");
  EXPECT_EQ(ran.back().command, "cmd 49");

  // 1201 bytes whose cut at 1200 from the end falls inside "é".
  const std::string output = "é" + std::string(1199, 'x');
  ASSERT_EQ(output.size(), 1201u);
  auto cut = ranCommands({shell("make", std::nullopt, output, "inferred")});
  ASSERT_EQ(cut.size(), 1u);
  // `é` takes two bytes, and the last 1200 bytes would begin with its second one. That half
  // character is dropped, which leaves the 1199 x's behind the ellipsis and keeps the text valid
  // UTF-8.
  EXPECT_EQ(cut[0].output_tail, "…" + std::string(1199, 'x'));
  // The source `inferred` marks the exit code as approximate, even when there is no code at all.
  EXPECT_TRUE(cut[0].approximate_exit_code);
  EXPECT_FALSE(cut[0].exit_code);
  json::Writer w;
  write_json(w, ranCommands({shell("ls", std::nullopt)})[0]);
  // An unknown exit code is written as null, whereas the empty tail and the unset flag do not
  // appear.
  EXPECT_EQ(w.str(), R"({"command":"ls","exit_code":null})");
}

// A developer's claim counts when a recorded command contains it and ended with 0. An unknown exit
// code is not a pass, and neither is a command that was not run.
TEST(Evidence, ClaimsNeedARunThatPassed) {
  const std::vector<RanCommand> ran = {
      {"cd app && go  test ./... -run X", 0, false, ""},
      {"npm test", 1, false, ""},
      {"cargo test", std::nullopt, false, ""},
  };
  struct Case {
    std::string claim;
    bool passed;
  };
  // The first claim matches although the recorded command has a `cd` before it, further arguments
  // after it and different spacing: runs of blanks and tabs are treated as one space.
  for (const Case& c : std::vector<Case>{{"go  test\t./...", true},
                                          {"npm test", false},
                                          {"cargo test", false},
                                          {"pytest", false}}) {
    EXPECT_EQ(passedRun(c.claim, ran), c.passed) << c.claim;
  }
  const std::string report =
      R"({"status":"done","summary":"s","changed_files":[],"tests_run":[{"command":"go test ./..."},{"command":"npm test","exit_code":0},{"command":"go   test ./...","exit_code":0},{"command":"pytest","exit_code":2}]})";
  // `npm test` is claimed with exit code 0 but was recorded with 1. `pytest` was not recorded
  // either, yet the report itself says it ended with 2, so there is no claim of success to doubt.
  EXPECT_EQ(unverifiedClaims(report, ran), std::vector<std::string>{"npm test"});
}

class RecordingMemory final : public plans::RoleMemory {
 public:
  Result<runs::MemoryContext> RoleContext(const Context&, const plans::RoleQuery& q) override {
    // Recorded before the refusal is decided, so a failing call can still be examined.
    queries.push_back(q);
    if (refuse) return fail("memory down");
    return runs::MemoryContext{};
  }
  std::vector<plans::RoleQuery> queries;
  bool refuse = false;
};

// Shows how a memory query is put together from the run about to start, its lane and the plan. T9
// is a lane in the checkpoint without a task in the plan, for the case where no single task can be
// named.
TEST_F(Engine, RoleMemoryQueriesPathsAndRole) {
  seed(Seed{.tasks = {SeedTask{.id = "T1", .scope = {"src/"}}, SeedTask{.id = "T2", .scope = {"web/"}}},
            .checkpoint = R"({"plan":{"step":"tasks"},"lanes":{"T1":{"task_id":"T1","step":"developer"},)"
                          R"("T9":{"task_id":"T9","step":"developer"}}})"});
  RecordingMemory memory;
  auto o = options();
  o.Memory = &memory;
  auto& s = svc(o);
  Service::ForTest held(s);
  auto x = s.load(kCtx, "p1");
  ASSERT_TRUE(x);
  runs::RoleStart start;
  start.Role = "custom";
  start.WriteScope = {"scope/"};
  start.Attachments = {contract::AttachmentRef{.name = "a.png"}, contract::AttachmentRef{.name = "b.txt"}};
  start.Text = R"({"note":"see docs/guide.md"})";
  (*x)->c = (*x)->lane("T1");
  ASSERT_TRUE(s.roleMemory(kCtx, held.tx(**x), start));
  ASSERT_EQ(memory.queries.size(), 1u);
  const auto& q = memory.queries[0];
  // The role `custom` is asked for as `developer`, while `reviewer` further down is passed on
  // unchanged.
  EXPECT_EQ(q.Role, "developer");
  EXPECT_EQ(q.PlanID, "p1");
  // The sources keep this order: the write scope, the attachments with `./` in front, a path found
  // in the run's text, and last the scope of the lane's task.
  EXPECT_EQ(q.Paths, (std::vector<std::string>{"scope/", "./a.png", "./b.txt", "docs/guide.md", "src/"}));
  EXPECT_EQ(q.TaskText, "Task T1\ng");

  // A lane whose task the plan does not know asks with every task.
  (*x)->c = (*x)->lane("T9");
  start.Role = "reviewer";
  ASSERT_TRUE(s.roleMemory(kCtx, held.tx(**x), start));
  EXPECT_EQ(memory.queries[1].Role, "reviewer");
  EXPECT_EQ(memory.queries[1].TaskText, "Task T1\ng\nTask T2\ng");
  // An error from the memory service is handed on to the caller and not swallowed.
  memory.refuse = true;
  EXPECT_FALSE(s.roleMemory(kCtx, held.tx(**x), start));
  // Without a memory service nothing is asked and nothing fails.
}

// The plan's team as the project has it now, against the snapshot the plan
// was made with (w1 lead, w2 developer, w3 reviewer, w4 qa).
class RolePolicies : public Engine {
 protected:
  // Begins with the same worker ids as the frozen snapshot and lets `change` alter them before the
  // team is returned, so each test states just what differs today.
  store::Team current(const std::function<void(store::Team&)>& change = {}) {
    store::Team t;
    t.workers = {testing::worker("w1", "lead"), testing::worker("w2", "developer"),
                 testing::worker("w3", "reviewer", "codex"), testing::worker("w4", "qa")};
    t.settings.max_runs_per_plan = 40;
    if (change) change(t);
    return t;
  }
  void put(const store::Team& t) {
    auto r = projects_.PutProjectTeam(kCtx, "pa", t);
    ASSERT_TRUE(r) << r.error().message();
  }
  // checkRoles on the stored plan; `first` drops its work record, as before
  // its first start.
  Result<void> check(ExecutionPtr& x, bool first) {
    // The loaded plan is moved into the caller's `x` before the check runs on it, so the caller
    // can look at the snapshot and validation afterwards, also when the check fails.
    Service::ForTest held(*svc_);
    auto loaded = svc_->load(kCtx, "p1");
    if (!loaded) return fail(loaded.error());
    x = std::move(*loaded);
    // Removes the work record from the loaded copy alone. The stored plan keeps its record, so a
    // later call with `first` false sees a plan in work.
    if (first) x->p.work.reset();
    store::ThreadTarget target;
    target.access = "full";
    return checkRoles(kCtx, stores_, held.tx(*x), target);
  }
  // Flattens an assignment error to `worker/code/task`, for example `w2/role_paused/T1`. An error
  // without such details gives an empty list, which then fails the comparison.
  static std::vector<std::string> codes(const Error& e) {
    std::vector<std::string> out;
    if (const auto* a = e.detail<plans::planspec::AssignmentError>()) {
      for (const auto& r : a->reasons) out.push_back(r.worker_id + "/" + r.code + "/" + r.task_id);
    }
    return out;
  }
};

// At the first start, what a worker may do is taken from the project's current team: copies,
// permission, scope, tools and the paused flag. Who the worker is stays as the plan was made:
// name, model and role.
TEST_F(RolePolicies, FirstStartFreezesTheCurrentPoliciesOfTheSameWorkers) {
  seed(Seed{.status = "ready", .tasks = {SeedTask{.id = "T1"}}});
  put(current([](store::Team& t) {
    auto& dev = t.workers[1];
    dev.name = "Renamed";
    dev.model = "m9";
    dev.copies = 2;
    dev.permission = "edits";
    dev.write_scope = std::vector<std::string>{"src", "docs"};
    dev.handoff_to = std::vector<std::string>{"lead"};
    t.workers[2].role = "developer";  // another role under the same id keeps the frozen one
    t.workers[2].permission = "full";
    t.workers[3].paused = true;
  }));
  svc();
  ExecutionPtr x;
  ASSERT_TRUE(check(x, true));
  auto snap = plans::decodeSnapshot(x->p.team_snapshot);
  ASSERT_TRUE(snap);
  const auto& dev = snap->team.workers[1];
  // The current team calls this worker `Renamed` with model `m9`; both are ignored in favour of
  // the frozen values.
  EXPECT_EQ(dev.name, "Name w2");
  EXPECT_EQ(dev.model, "m1");
  EXPECT_EQ(dev.copies, std::optional<std::int64_t>(2));
  EXPECT_EQ(dev.permission, "edits");
  EXPECT_EQ(dev.write_scope, (std::optional<std::vector<std::string>>{{"src", "docs"}}));
  // Defaults of the current worker come along; hand-off targets only in pipeline 2.
  ASSERT_TRUE(dev.tools);
  EXPECT_EQ(dev.tools->builtin, (std::vector<std::string>{"repo_read", "edit", "bash", "browser"}));
  EXPECT_EQ(dev.handoff_to, (std::optional<std::vector<std::string>>{{"qa", "lead", "analyst"}}));
  EXPECT_EQ(snap->team.workers[2].role, "reviewer");
  // The worker under this id is now a developer with full permission. Since the role no longer
  // matches, none of its new policy is taken over, and the reviewer stays unable to write.
  EXPECT_EQ(snap->team.workers[2].permission, "read_only");
  EXPECT_TRUE(snap->team.workers[3].paused);
  // The freeze changes the team, so its hash has to be computed again over the merged result; the
  // old one would no longer belong to it.
  EXPECT_EQ(snap->hash, store::projectstore::TeamHash(snap->team));
  EXPECT_EQ(snap->hash.size(), 64u);
  EXPECT_EQ(x->p.validation, R"({"reasons":[]})");

  // Once in work nothing is frozen again.
  put(current([](store::Team& t) { t.workers[1].copies = 3; }));
  // `check` loads the plan anew, so the stored text is what the call for a plan in work must leave
  // as it is, in spite of the new copies in the project.
  const std::string before = stored().team_snapshot;
  ASSERT_TRUE(check(x, false));
  EXPECT_EQ(x->p.team_snapshot, before);
}

// Counterpart of the test above: there the current hand-off targets are ignored, while with
// pipeline 2 the same change replaces the frozen list.
TEST_F(RolePolicies, PipelineTwoFreezesHandOffTargetsToo) {
  seed(Seed{.status = "ready", .pipeline = 2, .tasks = {SeedTask{.id = "T1"}}});
  put(current([](store::Team& t) { t.workers[1].handoff_to = std::vector<std::string>{"lead"}; }));
  svc();
  ExecutionPtr x;
  ASSERT_TRUE(check(x, true));
  EXPECT_EQ(plans::decodeSnapshot(x->p.team_snapshot)->team.workers[1].handoff_to,
            (std::optional<std::vector<std::string>>{{"lead"}}));
}

// A worker must be fit for its task in the project's team today and in the frozen snapshot. Each
// case names the findings as `worker/code/task`; an empty list means the check passes.
TEST_F(RolePolicies, AssignmentsAreCheckedAgainstTheCurrentAndTheFrozenTeam) {
  const auto paused = [](store::Team& t) { t.workers[1].paused = true; };
  const auto reader = [](store::Team& t) { t.workers[1].permission = "read_only"; };
  store::TeamSnapshot frozenPaused = plans::decodeSnapshot(testing::snapshot(
      {testing::worker("w1", "lead"), testing::worker("w2", "developer")})).value();
  frozenPaused.team.workers[1].paused = true;
  // A snapshot taken from a template that does not exist. With no project team either, the frozen
  // workers are what is left to check, so this one must not be paused.
  store::TeamSnapshot gone = frozenPaused;
  gone.source = "template";
  gone.source_template_id = "deleted";
  gone.team.workers[1].paused = false;

  struct Case {
    std::string name;
    std::function<void(store::Team&)> team;  // none: the project has no team
    std::string snapshot;                    // empty: the fixture's
    bool first;
    std::vector<std::string> want;
  };
  // The rows with a paused frozen worker run as plans in work, because a first start would copy
  // the current paused flag over the frozen one. When both teams object, the finding from the
  // current team comes first.
  const std::vector<Case> cases = {
      {"current team as frozen", [](store::Team&) {}, "", true, {}},
      {"paused now", paused, "", true, {"w2/role_paused/T1"}},
      {"read-only now", reader, "", true, {"w2/role_cannot_write/T1"}},
      {"paused when frozen, in work", [](store::Team&) {}, store::to_json(frozenPaused), false, {"w2/role_paused/T1"}},
      {"both, in work", reader, store::to_json(frozenPaused), false,
       {"w2/role_cannot_write/T1", "w2/role_paused/T1"}},
      {"deleted template: the frozen workers", nullptr, store::to_json(gone), true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.exec("DELETE FROM agent_tasks");
    db_.exec("DELETE FROM agent_plan_work");
    db_.exec("DELETE FROM agent_plans");
    db_.exec("DELETE FROM project_teams");
    seed(Seed{.status = "ready", .tasks = {SeedTask{.id = "T1"}}, .team = c.snapshot});
    if (c.team) put(current(c.team));
    svc();
    const std::string before = stored().team_snapshot;
    ExecutionPtr x;
    auto r = check(x, c.first);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(codes(r.error()), c.want);
    // A failed check must not leave a half-made freeze behind: the snapshot is still the stored
    // one.
    EXPECT_EQ(x->p.team_snapshot, before);
  }

  // A project without a team cannot be checked at all.
  db_.exec("DELETE FROM agent_tasks");
  db_.exec("DELETE FROM agent_plan_work");
  db_.exec("DELETE FROM agent_plans");
  db_.exec("DELETE FROM project_teams");
  seed(Seed{.status = "ready", .tasks = {SeedTask{.id = "T1"}}});
  ExecutionPtr x;
  auto r = check(x, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(store::ErrTeamNotFound)) << r.error().message();
}

// True just for an invalid plan whose listed reasons are all about roles, with at least one reason
// and no open question. A single foreign code, an empty list or unreadable validation makes it
// false, as no such plan becomes valid through a change of the team alone.
TEST_F(Engine, RoleInvalidOnlyForRoleFindings) {
  const std::string roleOnly =
      R"({"reasons":[{"worker_id":"w2","code":"role_paused","task_id":"T1","detail":""},)"
      R"({"worker_id":"w2","code":"role_cannot_write","task_id":"T2","detail":""}]})";
  struct Case {
    std::string name;
    std::string status;
    std::string validation;
    bool decisions;
    bool want;
  };
  const std::vector<Case> cases = {
      {"role findings only", "invalid", roleOnly, false, true},
      {"mixed with another code", "invalid",
       R"({"reasons":[{"worker_id":"w2","code":"role_paused","task_id":"T1","detail":""},)"
       R"({"worker_id":"","code":"outside_scope","task_id":"T1","detail":""}]})",
       false, false},
      {"no reasons", "invalid", R"({"reasons":[]})", false, false},
      {"unreadable validation", "invalid", "{", false, false},
      {"decisions still asked", "invalid", roleOnly, true, false},
      {"not invalid", "ready", roleOnly, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Execution x;
    x.p.status = c.status;
    x.p.plan = "{}";
    x.p.validation = c.validation;
    // Open questions are read from the parsed plan and not from the JSON text in `x.p.plan`, which
    // stays empty here.
    if (c.decisions) x.plan.decisions_needed.push_back(contract::PlanDecision{.id = "d1"});
    EXPECT_EQ(roleInvalid(x), c.want);
  }
}

}  // namespace
}  // namespace morvalix::work

namespace morvalix::work {
namespace {

// Two lanes T1 and T2 of one plan, each with a commit, both cut from the
// plan head and queued for integration.
class Integration : public Roles {
 protected:
  // PATH is copied into a string, since the pointer from getenv may not survive a later setenv.
  // The second tree is cut here, before any integration, so that both lanes share one base.
  void SetUp() override {
    Roles::SetUp();
    if (const char* path = ::getenv("PATH")) path_ = path;
    lane2_ = gt::add_tree(root_.path() / "repo", treeAt("lane2"), "agent/p1-T2", "agent/p1");
  }
  // PATH goes back only once the engine is closed (PausedGit).
  void TearDown() override {
    Roles::TearDown();
    ::setenv("PATH", path_.c_str(), 1);
  }

  // Plants T1, adds T2 by SQL, and gives each lane a commit. The queue times are a second apart,
  // so T1 goes first. A test that wants a conflict passes T1's file as `second_file`.
  void queue(const std::string& second_file = "src/b.txt", const std::string& profile = "make test") {
    plant("reviewer");
    json::Ordered t2 = {{"task_id", "T2"},           {"step", "reviewer"},       {"worktree", lane2_.worktree},
                        {"git_dir", lane2_.git_dir}, {"branch", lane2_.branch},  {"base", base_},
                        {"setup_ok", true},          {"gate_command", ""},       {"setup_command", ""},
                        {"integration", "queued"},   {"queued_at", "2026-03-01T09:00:02Z"}};
    db_.exec("UPDATE agent_plan_work SET checkpoint = json_set(checkpoint, '$.lanes.T1.integration', 'queued', "
             "'$.lanes.T1.queued_at', '2026-03-01T09:00:01Z', '$.lanes.T2', json(?))",
             {t2.dump()});
    // T2 is a copy of T1's plan entry with its own id, title and profile, so both tasks have the
    // same scope and worker.
    db_.exec("UPDATE agent_plans SET plan = json_set(plan, '$.tasks[1]', json_set(json_extract(plan, '$.tasks[0]'), "
             "'$.id', 'T2', '$.title', 'Task T2', '$.test_profile', ?))",
             {profile});
    db_.exec("INSERT INTO agent_tasks(plan_id, task_id, status, worker_id) VALUES('p1', 'T2', 'integrating', 'w2')");
    // Has no condition on purpose: both tasks need a report and an accepted review before they can
    // be integrated.
    db_.exec("UPDATE agent_tasks SET status = 'integrating', dev_report = ?, review = ?",
             {kDoneReport, kAccept});
    commitIn("lane", "src/a.txt", "a\n");
    commitIn("lane2", second_file, "b\n");
  }

  void commitIn(const std::string& tree, const std::string& rel, const std::string& content) {
    fs::create_directories((treeAt(tree) / rel).parent_path());
    gt::write_text(treeAt(tree) / rel, content);
    gt::git(treeAt(tree), {"add", "-A"});
    gt::git(treeAt(tree), {"commit", "-q", "-m", "work " + rel});
  }

  std::string planHead() { return gt::trimmed(gt::git(treeAt("plan"), {"rev-parse", "HEAD"})); }

  // Loads the plan anew and runs one integration step, which handles one lane. Two queued lanes
  // therefore need two calls.
  Result<void> integrate() {
    Service::ForTest held(*svc_);
    auto x = svc_->load(kCtx, "p1");
    if (!x) return fail(x.error());
    return svc_->lanes().Integrate(kCtx, held.tx(**x));
  }

  // Delivers the result of the retest straight to the hand-off for T2, without going through a
  // runner job. The lane has to be selected first, because the hand-off works on the current lane.
  Result<void> verified(const std::string& outcome, const std::string& tail = "") {
    Service::ForTest held(*svc_);
    auto x = svc_->load(kCtx, "p1");
    if (!x) return fail(x.error());
    (*x)->c = (*x)->lane("T2");
    VerifyResult r;
    r.outcome = outcome;
    r.output_tail = tail;
    return svc_->handOff(&StageHandoffs::integrationVerified, kCtx, held.tx(**x), r);
  }

  // An unknown id yields an empty task, so a test fails on the comparison that follows and not
  // with an exception.
  store::AgentTask taskOf(const std::string& id) {
    const auto p = stored();
    for (const auto& t : *p.tasks) {
      if (t.task_id == id) return t;
    }
    return {};
  }

  store::PlanWork lane2_;
  std::string path_;
};

// The two ways into the plan branch. T1 starts from the plan's head and is fast-forwarded without
// a new test run. That moves the head, so T2 needs a merge commit, and the combined result has to
// pass T2's profile before the task is done.
TEST_F(Integration, FirstLaneFastForwardsTheSecondIsMergedAndRetested) {
  queue();
  // Read beforehand, because the integration removes the lane's tree together with its branch.
  const std::string t1_head = gt::trimmed(gt::git(treeAt("lane"), {"rev-parse", "HEAD"}));
  ASSERT_TRUE(integrate());
  // T1 was queued first and was cut from the plan head: a fast-forward.
  auto t1 = taskOf("T1");
  EXPECT_EQ(t1.status, "done");
  EXPECT_EQ(evidenceText(t1.evidence, "integration"), "ff");
  EXPECT_EQ(planHead(), t1_head);
  EXPECT_FALSE(storedCheckpoint().lanes.contains("T1"));
  EXPECT_FALSE(fs::exists(treeAt("lane")));
  EXPECT_EQ(gt::trimmed(gt::git(root_.path() / "repo", {"branch", "--list", "agent/p1-T1"})), "");
  EXPECT_EQ(handoffs(), std::vector<std::string>{"w3>w1: Task T1: done"});
  EXPECT_EQ(db_.count("SELECT count(*) FROM plan_notes"), 1);
  EXPECT_EQ(db_.text("SELECT summary FROM plan_notes WHERE task_id = 'T1'"), "added");
  EXPECT_EQ(db_.text("SELECT review FROM plan_notes WHERE task_id = 'T1'"), "accept · 0 findings");
  EXPECT_EQ(db_.text("SELECT commit_sha FROM plan_notes WHERE task_id = 'T1'"), t1_head);

  // T2 was cut from the old head: a merge commit, then its test profile.
  ASSERT_TRUE(integrate());
  Checkpoint l2 = storedCheckpoint().lanes.at("T2");
  EXPECT_EQ(l2.integration, "verifying");
  EXPECT_EQ(l2.step, "verify");
  // The head before the merge is remembered as the point to return to if the retest fails.
  EXPECT_EQ(l2.integration_head, t1_head);
  EXPECT_EQ(evidenceText(taskOf("T2").evidence, "integration_step"), "tests");
  // `%P` prints the parents' hashes: 40 + 1 + 40 = 81 characters mean two parents and thus a real
  // merge commit.
  EXPECT_EQ(gt::trimmed(gt::git(treeAt("plan"), {"log", "-1", "--format=%P"})).size(), 81u);
  // A lane still verifying holds the queue.
  ASSERT_TRUE(verified("passed"));
  auto t2 = taskOf("T2");
  EXPECT_EQ(t2.status, "done");
  EXPECT_EQ(evidenceText(t2.evidence, "integration"), "merged_retested");
  auto commits = stored().work->commits;
  std::vector<std::string> shas;
  for (const auto& c : commits) shas.push_back(c.sha);
  // T1's commit comes first and the merge commit at the plan's head last; the one between them
  // belongs to T2's lane.
  ASSERT_EQ(shas.size(), 3u);
  EXPECT_EQ(shas[0], t1_head);
  EXPECT_EQ(shas[2], planHead());
  EXPECT_EQ(db_.count("SELECT count(*) FROM plan_notes"), 2);
  EXPECT_TRUE(storedCheckpoint().lanes.empty());
}

// A failed retest must not leave T2's work on the plan branch. The branch returns to the head
// before the merge, the lane takes that head as its new base, and the developer gets the failure
// as feedback in a new round.
TEST_F(Integration, FailedRetestRollsThePlanBranchBack) {
  queue();
  ASSERT_TRUE(integrate());
  ASSERT_TRUE(integrate());
  const std::string before = storedCheckpoint().lanes.at("T2").integration_head;
  // Makes sure the merge really moved the branch; otherwise the rollback below would pass without
  // having done anything.
  ASSERT_NE(planHead(), before);
  ASSERT_TRUE(verified("failed", "FAIL: TestB"));
  EXPECT_EQ(planHead(), before);
  Checkpoint l2 = storedCheckpoint().lanes.at("T2");
  EXPECT_EQ(l2.integration, "");
  EXPECT_EQ(l2.base, before);
  EXPECT_EQ(l2.feedback, "integration_failed: FAIL: TestB");
  // The lane has the plan head merged in.
  gt::git(treeAt("lane2"), {"merge-base", "--is-ancestor", before, "HEAD"});
  EXPECT_EQ(taskOf("T2").round, 1);
  ASSERT_FALSE(runs_.starts.empty());
  EXPECT_EQ(runs_.starts.back().TaskID, "p1:T2");
}

// Both lanes create `src/a.txt` with different content, so the second merge conflicts. The step
// itself succeeds and records a decision for the user. The lane stays queued, and a missing
// MERGE_HEAD shows that the merge was undone.
TEST_F(Integration, ConflictBlocksAndLeavesNoMergeBehind) {
  queue("src/a.txt");
  ASSERT_TRUE(integrate());
  ASSERT_TRUE(integrate());
  auto p = stored();
  ASSERT_TRUE(p.work->decision);
  EXPECT_EQ(p.work->decision->category, "environment");
  EXPECT_TRUE(p.work->decision->detail.starts_with("integration_conflict: src/a.txt\n")) << p.work->decision->detail;
  EXPECT_EQ(storedCheckpoint().lanes.at("T2").integration, "queued");
  EXPECT_FALSE(storedCheckpoint().lanes.at("T2").claim) << "the merge's claim is released with the block";
  EXPECT_FALSE(fs::exists(plan_.git_dir + "/MERGE_HEAD"));
}

// A git first on PATH that stops in the command carrying `arg` until it is
// released, so a test acts while an engine step runs git outside the lock.
// Released, it passes every command through; it stays on PATH until the
// fixture's tear-down has closed the engine, whose background work reads the
// environment while it runs (a setenv beside that read is a data race).
class PausedGit {
 public:
  PausedGit(const fs::path& dir, const std::string& arg) : dir_(dir) {
    const char* old = ::getenv("PATH");
    fs::create_directories(dir_);
    // Asked before PATH changes. The script needs the real git by its full path, or it would find
    // and call itself.
    const std::string real = gt::trimmed(gt::git(dir_, {"--exec-path"})) + "/git";
    // The script looks through its arguments for `arg`. On a match it creates `reached`, then
    // waits in steps of 10 ms until `go` exists, and finally runs the real git with the arguments
    // unchanged.
    gt::write_text(dir_ / "git", "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = '" + arg + "' ]; then\n    : > '" +
                                     (dir_ / "reached").string() + "'\n    while [ ! -e '" + (dir_ / "go").string() +
                                     "' ]; do sleep 0.01; done\n  fi\ndone\nexec '" + real + "' \"$@\"\n");
    fs::permissions(dir_ / "git", fs::perms::owner_all);
    ::setenv("PATH", (dir_.string() + ":" + (old ? old : "")).c_str(), 1);
  }
  // Releasing twice does no harm, since it just writes the `go` file again. From then on later
  // commands with the same argument pass without a stop.
  ~PausedGit() { release(); }
  bool reached() const { return testing::eventually([&] { return fs::exists(dir_ / "reached"); }); }
  void release() const { gt::write_text(dir_ / "go", ""); }

 private:
  fs::path dir_;
};

// A claim marks that git is working in the trees without the lock. A cancel in that time takes
// effect on the plan at once, but the clean-up waits until the merge has ended, and the merge then
// finds its claim lost and records no result.
TEST_F(Integration, ACancelWhileTheClaimedMergeRunsWaitsForItsEnd) {
  queue();
  ASSERT_TRUE(integrate());  // T1 fast-forwards; T2 needs a merge commit
  const std::string before = planHead();
  const std::string lane2 = gt::trimmed(gt::git(treeAt("lane2"), {"rev-parse", "HEAD"}));
  Result<void> merged;
  {
    PausedGit paused(root_.path() / "bin", "--no-ff");
    // The step blocks inside git, so it runs on its own thread while the test cancels from this
    // one. `merged` is read after the join.
    std::thread step([&] { merged = integrate(); });
    ASSERT_TRUE(paused.reached());
    ASSERT_TRUE(storedCheckpoint().lanes.at("T2").claim);
    EXPECT_EQ(storedCheckpoint().lanes.at("T2").claim->kind, "integrate");
    // The lock is free while git merges: the user's cancel goes through.
    auto cancelled = svc_->Cancel(kCtx, "p1");
    EXPECT_TRUE(cancelled) << cancelled.error().message();
    // Lets the cancel's background work finish first, so an empty `cleaned_at` means the clean-up
    // was held back and not merely that it was still to come.
    svc_->WaitBackground();
    EXPECT_TRUE(storedCheckpoint().cleaned_at.empty()) << "no clean-up while git works in the trees";
    paused.release();
    step.join();
  }
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().is(ErrClaimLostMark)) << merged.error().message();
  svc_->WaitBackground();
  EXPECT_EQ(stored().status, "cancelled");
  EXPECT_FALSE(storedCheckpoint().lanes.at("T2").claim);
  EXPECT_EQ(storedCheckpoint().lanes.at("T2").integration, "queued") << "the lost merge is not recorded";
  EXPECT_FALSE(storedCheckpoint().cleaned_at.empty()) << "the claim's end starts the clean-up";
  // The merge ran to its end: the plan branch holds the whole lane on top of
  // where it was, and the plan tree has nothing half done.
  const std::string head = planHead();
  EXPECT_EQ(gt::trimmed(gt::git(treeAt("plan"), {"rev-parse", "HEAD^1"})), before);
  EXPECT_EQ(gt::trimmed(gt::git(treeAt("plan"), {"rev-parse", "HEAD^2"})), lane2);
  EXPECT_EQ(gt::git(treeAt("plan"), {"status", "--porcelain"}), "");
  EXPECT_FALSE(fs::exists(plan_.git_dir + "/MERGE_HEAD"));
}

// The server stopped while the claimed merge ran, before or after git made
// its commit: recovery puts the plan branch back where it was, releases the
// claim, and the lane is integrated again.
TEST_F(Integration, ARestartDuringTheClaimedMergeResetsThePlanTreeAndIntegratesAgain) {
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "after the commit" : "mid-merge");
    // The old service is closed before its rows are deleted beneath it; queueing then plants a new
    // one.
    if (svc_) svc_->Close();
    svc_.reset();
    db_.exec("DELETE FROM agent_tasks");
    db_.exec("DELETE FROM agent_plan_work");
    db_.exec("DELETE FROM agent_plans");
    db_.exec("DELETE FROM plan_notes");
    // The previous pass left the integrated work on the plan branch. Both trees go back to the
    // common base, so T1 can fast-forward again and T2 needs a merge again.
    gt::git(treeAt("plan"), {"reset", "-q", "--hard", base_});
    if (fs::exists(treeAt("lane2"))) gt::git(treeAt("lane2"), {"reset", "-q", "--hard", base_});
    queue();
    ASSERT_TRUE(integrate());
    const std::string before = planHead();
    const std::string lane2 = gt::trimmed(gt::git(treeAt("lane2"), {"rev-parse", "HEAD"}));
    // Runs by hand the merge the engine would have made. `--no-commit` stops with the merge
    // prepared but not committed, and `--no-edit` completes it without opening an editor.
    auto args = gitops::merge_args();
    args.insert(args.end(), {std::string("merge"), std::string("--no-ff"),
                             std::string(committed ? "--no-edit" : "--no-commit"), lane2});
    gt::git(treeAt("plan"), args);
    // Adds the claim that a server stopped at this point would have left in the store, which is
    // how recovery knows that the plan tree needs resetting.
    db_.exec("UPDATE agent_plan_work SET checkpoint = json_set(checkpoint, '$.lanes.T2.claim', "
             "json('{\"id\":\"c1\",\"kind\":\"integrate\"}'))");
    {
      // The restart's recovery finds the claim the merge left behind.
      auto r = svc_->Recover(kCtx);
      ASSERT_TRUE(r) << r.error().message();
    }
    EXPECT_FALSE(storedCheckpoint().lanes.at("T2").claim);
    EXPECT_EQ(gt::git(treeAt("plan"), {"status", "--porcelain"}), "");
    EXPECT_FALSE(fs::exists(plan_.git_dir + "/MERGE_HEAD"));
    EXPECT_EQ(planHead(), before) << "the retest's rollback point is the head before the merge";
    ASSERT_TRUE(integrate());
    Checkpoint l2 = storedCheckpoint().lanes.at("T2");
    EXPECT_EQ(l2.integration, "verifying");
    EXPECT_EQ(l2.integration_head, before);
    EXPECT_EQ(gt::trimmed(gt::git(treeAt("plan"), {"rev-parse", "HEAD^1"})), before);
    EXPECT_EQ(gt::trimmed(gt::git(treeAt("plan"), {"rev-parse", "HEAD^2"})), lane2);
  }
}

// The same race as for the merge, but in the step that brings the plan branch into a lane. The new
// base may be recorded only while the claim holds; after the cancel the lane keeps its old one.
TEST_F(Integration, ACancelDuringALanesSyncLosesTheClaimAndKeepsTheLaneBase) {
  queue();
  ASSERT_TRUE(integrate());  // T1 is done and the plan branch moved past T2's base
  // T2 now depends on T1, whose work is on the plan branch but not in T2's tree, so the sync has
  // something to bring in.
  db_.exec("UPDATE agent_plans SET pipeline = 2, plan = json_set(plan, '$.tasks[1].depends_on', json('[\"T1\"]'))");
  Result<void> synced;
  {
    // The git command of the sync carries this argument, so the script stops there and lets the
    // others through.
    PausedGit paused(root_.path() / "bin", "--autostash");
    std::thread step([&] {
      synced = onLane(
          [&](Tx& x) -> Result<void> {
            const contract::Task task = *x.planTask("T2");
            auto waits = svc_->handOff(&StageHandoffs::syncLane, kCtx, x, task);
            if (!waits) return fail(waits.error());
            return {};
          },
          "T2");
    });
    ASSERT_TRUE(paused.reached());
    EXPECT_EQ(storedCheckpoint().lanes.at("T2").claim->kind, "sync");
    auto cancelled = svc_->Cancel(kCtx, "p1");
    EXPECT_TRUE(cancelled) << cancelled.error().message();
    paused.release();
    step.join();
  }
  ASSERT_FALSE(synced);
  EXPECT_TRUE(synced.error().is(ErrClaimLostMark)) << synced.error().message();
  svc_->WaitBackground();
  EXPECT_EQ(stored().status, "cancelled");
  EXPECT_FALSE(storedCheckpoint().lanes.at("T2").claim);
  EXPECT_EQ(storedCheckpoint().lanes.at("T2").base, base_) << "the lost sync is not recorded";
}

// A pipeline-2 lane past its checks, with the runner link recording verify jobs.
using testing::SetupLanes;

// If the changes of a lane cannot be listed, the delivery must stop as an environment problem.
// Neither a role run nor a set-up job may start on the basis of an unknown list of files.
TEST_F(SetupLanes, DeliveryWhoseChangesCannotBeListedBlocksTheEnvironment) {
  laneSetup("touch .setup-ran", true);
  plant("checks");
  // A base the lane's repository does not know makes the listing fail (the
  // scope check before the delivery would fail on it first).
  ASSERT_TRUE(onLane([&](Tx& x) {
    // A well-formed hash that names no commit, so git itself rejects it. It is set within the same
    // call that runs the delivery, so earlier steps still work with the true base.
    x.c->base = std::string(40, 'f');
    return Service::ForTest::roles(*svc_).delivered(kCtx, x);
  }));
  auto d = decision();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->category, "environment");
  EXPECT_TRUE(d->detail.starts_with("setup failed: ")) << d->detail;
  EXPECT_EQ(roleRuns(), 0u);
  EXPECT_TRUE(jobs_.all().empty());
}

}  // namespace
}  // namespace morvalix::work
