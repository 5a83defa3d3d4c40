// Verifier jobs, verification steps, setup, baseline, the final check and
// blocks, through the engine over a real SQLite file, real git trees, a fake
// runner link that keeps the commands it is given and a fake clock.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/jsonread/parse.h"
#include "server/internal/work/engine/engine_test.h"
#include "server/internal/work/roles/roles.h"
#include "server/internal/work/gitops/test_support.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/roles/verifier.h"

namespace morvalix::work {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using gitops::testing::git;
using gitops::testing::trimmed;
using gitops::testing::write_text;

// Keeps the frames and answers none of them. A test plays the runner's part itself: it takes the
// job id from lastJob, builds a result for it and hands that to the service. The mutex is needed
// because the service can dispatch from background work while the test reads.
class FakeRunner final : public Dispatcher {
 public:
  Result<void> Dispatch(const Context&, std::string_view frame) override {
    std::lock_guard lock(mu);
    // The refusal comes before the frame is kept, so a job that could not be sent does not show up
    // in of() or lastJob().
    if (down) return fail("no runner connected");
    frames.push_back(*jsonread::parse(frame));
    return {};
  }
  // Returns copies made under the lock. References into frames could dangle as soon as a later
  // dispatch makes the vector grow.
  std::vector<json::Ordered> of(const std::string& kind) {
    std::lock_guard lock(mu);
    std::vector<json::Ordered> out;
    for (const auto& f : frames) {
      if (f.value("kind", "") == kind) out.push_back(f);
    }
    return out;
  }
  // The frame's task_id carries the id of the verifier job, not a plan's task such as T1. With no
  // job sent the result is an empty string.
  std::string lastJob() {
    auto runs = of("verify.run");
    return runs.empty() ? std::string() : runs.back().value("task_id", "");
  }
  std::mutex mu;
  std::vector<json::Ordered> frames;
  bool down = false;
};

// Every ended session leaves one screenshot named after its job and how it ended.
class FakeBrowser final : public runs::BrowserSessions {
 public:
  std::optional<contract::BrowserEnv> StartSession(const std::string& id, const std::string&, const std::string&,
                                                   const std::string& label) override {
    // The token repeats the session's label, so a test can tell for whom the session was opened:
    // the label "Verifier" gives "tok-Verifier".
    return contract::BrowserEnv{"ws://127.0.0.1:9/" + id, "tok-" + label};
  }
  std::vector<contract::AttachmentRef> EndSession(const std::string& id, bool failed) override {
    return {contract::AttachmentRef{(failed ? "fail-" : "page-") + id, "shot.png", "image/png", 10, "image"}};
  }
};

// Builds the runner's answer to one job; the id goes into task_id, where the service looks for its
// job. An empty exit code stands for a run that ended without one, as in the cancel test.
VerifyResult result(const std::string& id, const std::string& outcome, std::optional<std::int64_t> exit,
                    const std::string& tail = "") {
  VerifyResult r;
  r.task_id = id;
  r.outcome = outcome;
  r.exit_code = exit;
  r.output_tail = tail;
  return r;
}

// Gives the tests one repository with a plan tree and two lane trees on branches of their own, so
// that head checks, commits and changed files are read from real git. The runner is the fake one,
// so no command of a profile is executed.
class Verify : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    repo_ = fs::path(dir_.path()) / "repo";
    gitops::testing::make_repo(repo_);
    // Taken before any tree is added. It is the base of the lanes and of the plan, and the state
    // to which the setup input test resets its tree.
    base_ = trimmed(git(repo_, {"rev-parse", "HEAD"}));
    plan_ = gitops::testing::add_tree(repo_, fs::path(dir_.path()) / "trees" / "p1", "agent/p1");
    // Both lane branches start from the plan's branch, not from the repository's own, as the last
    // argument shows.
    lane_ = gitops::testing::add_tree(repo_, fs::path(dir_.path()) / "trees" / "p1-T1", "agent/p1--t1", plan_.branch);
    lane2_ = gitops::testing::add_tree(repo_, fs::path(dir_.path()) / "trees" / "p1-T2", "agent/p1--t2", plan_.branch);
    // Setup and gate are switched off for the project, so a test starts with just the task's own
    // profile to run. The setup tests switch the setup command on again before they create the
    // service.
    db_.exec("UPDATE projects SET path = ?, setup_command_off = 1, gate_command_off = 1 WHERE id = 'pa'", {repo_.string()});
    db_.exec("UPDATE projects SET path = NULL WHERE id = 'pb'");
  }

  Options opts() {
    auto o = options();
    o.Runner = &runner_;
    o.WorktreesDir = (fs::path(dir_.path()) / "trees").string();
    return o;
  }

  // Describes a lane that is past its setup: the flag is set and the command is known to be empty,
  // so resuming it leads straight to the given step. A test that wants a setup has to undo both
  // fields.
  Checkpoint lane(const std::string& task, const store::PlanWork& tree, const std::string& step) {
    Checkpoint c;
    c.task_id = task;
    c.step = step;
    c.worktree = tree.worktree;
    c.git_dir = tree.git_dir;
    c.branch = tree.branch;
    c.base = base_;
    c.setup_ok = true;
    c.setup_command = "";
    // Copied when the lane is built, so gate_ has to be set before this call; a later change does
    // not reach the lane.
    c.gate_command = gate_;
    c.queued_at = "2026-03-01T09:00:00Z";
    return c;
  }

  // Plan p1 in work on the plan tree with tasks T1 and T2 and the profiles given.
  void seedPlan(const PlanCheckpoint& pc, const std::vector<std::string>& test_profiles = {"make unit", "make e2e"},
                const std::string& status = "working", const std::string& id = "p1") {
    seed(Seed{.id = id, .status = status, .tasks = {SeedTask{.id = "T1"}, SeedTask{.id = "T2"}},
              .checkpoint = encode(pc), .worktree = plan_.worktree});
    // Completes the row the seed has just written, so it must come after it. The flag setup_ok
    // keeps the plan tree from asking for a setup of its own.
    db_.exec("UPDATE agent_plan_work SET git_dir = ?, branch = ?, setup_ok = 1 WHERE plan_id = ?",
             {plan_.git_dir, plan_.branch, id});
    db_.exec("UPDATE agent_plans SET base_commit = ? WHERE id = ?", {base_, id});
    // The profiles go to the tasks by position: the first to T1, the second to T2. With a shorter
    // list, the remaining tasks keep the profile they were seeded with.
    for (std::size_t i = 0; i < test_profiles.size(); ++i) {
      db_.exec("UPDATE agent_plans SET plan = json_set(plan, '$.tasks[" + std::to_string(i) +
                   "].test_profile', ?) WHERE id = ?",
               {test_profiles[i], id});
    }
  }

  // Runs fn on the plan's checkpoint of task (empty: the plan's own) under the lock.
  Result<void> on(const std::string& task, const std::function<Result<void>(Tx&)>& fn,
                  const std::string& id = "p1") {
    // The guard is taken before the load and lives until fn has returned, so the plan that fn
    // changes is still the one read here.
    Service::ForTest held(*svc_);
    auto x = svc_->load(kCtx, id);
    if (!x) return fail(x.error());
    (*x)->c = task.empty() ? &(*x)->pc.plan : (*x)->lane(task);
    // A wrong task name in a test ends as a failed result with a message, instead of a null
    // pointer inside fn.
    if ((*x)->c == nullptr) return fail("no lane " + task);
    return fn(held.tx(**x));
  }

  Result<void> apply(const VerifyResult& r) { return svc_->ApplyVerify(r); }

  // The runner comes: its first pass finds every task of the plan done and
  // sends the final check.
  void finalCheckSent() {
    // The pass runs in the background, so the helper has to wait for the frame. The assertion
    // below leaves only this helper when it fails; the calling test goes on.
    svc_->RunnerReady();
    ASSERT_TRUE(eventually([&] { return !runner_.of("verify.run").empty(); }));
  }

  // Reads the stored plan, not the one in memory, so it shows what was really saved. An unknown
  // task gives an empty string, just as an absent key does, so expecting "" does not prove that
  // the task exists.
  std::string evidence(const std::string& task, const std::string& key) {
    auto p = stored();
    for (const auto& t : *p.tasks) {
      if (t.task_id == task) return evidenceText(t.evidence, key);
    }
    return {};
  }
  // An unknown task gives a default record, on which a check of status or commits then fails.
  store::AgentTask taskRecord(const std::string& task) {
    auto p = stored();
    for (const auto& t : *p.tasks) {
      if (t.task_id == task) return t;
    }
    return {};
  }

  gitops::testing::TempDir dir_;
  fs::path repo_;
  std::string base_;
  // Empty at the start of each test, because gtest builds a new fixture object for each; empty
  // means that the lanes have no gate.
  std::string gate_;
  store::PlanWork plan_, lane_, lane2_;
  FakeRunner runner_;
};

// Follows one lane through a failure, its automatic re-run and a pass, and checks what each stage
// leaves in the checkpoint, the evidence and the screenshots.
TEST_F(Verify, FlakyCheckKeepsBothAttemptsScreenshots) {
  PlanCheckpoint pc;
  pc.plan.step = "tasks";
  pc.lanes["T1"] = lane("T1", lane_, "verify");
  seedPlan(pc);
  FakeBrowser browser;
  auto o = opts();
  o.Browser = &browser;
  svc(o);
  ASSERT_TRUE(on("T1", [&](Tx& x) { return svc_->resumeStep(kCtx, x); }));
  auto runs = runner_.of("verify.run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["command"], "make unit");
  EXPECT_EQ(runs[0]["cwd"], lane_.worktree);
  EXPECT_EQ(runs[0]["timeout_s"], 600);
  EXPECT_EQ(runs[0]["browser"]["token"], "tok-Verifier");
  EXPECT_EQ(taskRecord("T1").status, "checking");

  const std::string first = runner_.lastJob();
  ASSERT_TRUE(apply(result(first, "failed", 1, "boom")));
  // One automatic re-run of the same command.
  ASSERT_EQ(runner_.of("verify.run").size(), 2u);
  const std::string second = runner_.lastJob();
  // The re-run is a job of its own, so an answer that names the first job cannot be taken for the
  // second one's.
  EXPECT_NE(first, second);
  // Between the two runs the first failure is held here alone; verification is filled when the
  // second result arrives.
  EXPECT_EQ(storedCheckpoint().lanes.at("T1").verify_retry->outcome, "failed");

  ASSERT_TRUE(apply(result(second, "passed", 0, "ok")));
  auto cp = storedCheckpoint().lanes.at("T1");
  ASSERT_TRUE(cp.verification);
  EXPECT_EQ(cp.verification->outcome_detail, "flaky");
  ASSERT_TRUE(cp.verification->first_attempt);
  EXPECT_EQ(cp.verification->first_attempt->output_tail, "boom");
  // Cleared once it has become first_attempt. A value left here would deny the lane's next check
  // its re-run.
  EXPECT_FALSE(cp.verify_retry);
  EXPECT_EQ(evidence("T1", "outcome_detail"), "flaky");
  EXPECT_EQ(evidence("T1", "tests"), "passed");
  auto ev = *jsonread::parse(taskRecord("T1").evidence);
  // The re-run's screenshot, then the first attempt's.
  ASSERT_EQ(ev["screenshots"].size(), 2u);
  EXPECT_EQ(ev["screenshots"][0]["id"], "page-" + second);
  EXPECT_EQ(ev["screenshots"][1]["id"], "fail-" + first);
  // No gate: on to commit and review.
  EXPECT_EQ(cp.step, "reviewer");
  EXPECT_EQ(taskRecord("T1").commits.size(), 1u);
}

// Each row fails the same step twice and checks where the lane goes next. The baseline excuses the
// task's own test in the second row, but not the gate in the third, although a failed baseline is
// stored for the gate too.
TEST_F(Verify, FailedChecksByStepAndBaseline) {
  struct Case {
    std::string name;
    std::string step;
    std::string baseline;  // the baseline outcome of "make unit", or empty
    std::string gate;
    std::string want_step;
    std::string want_feedback;
    // Empty for the gate row, because a gate result is written under "gate" and leaves "tests"
    // untouched.
    std::string want_tests;
  };
  const std::vector<Case> cases = {
      {"test fails twice", "verify", "", "", "developer", "test_failed: second", "failed"},
      {"test failed before any change too", "verify", "failed", "make gate", "gate", "", "baseline_failing"},
      {"gate fails twice, never excused", "gate", "failed", "make gate", "developer", "gate_failed: second", ""},
  };
  for (const auto& c : cases) {
    // The cases share the plan id p1, so the rows of the case before have to go before the plan
    // can be seeded again.
    db_.exec("DELETE FROM agent_baselines");
    db_.exec("DELETE FROM agent_tasks");
    db_.exec("DELETE FROM agent_plan_work");
    db_.exec("DELETE FROM agent_plans");
    runner_.frames.clear();
    gate_ = c.gate;
    PlanCheckpoint pc;
    pc.plan.step = "tasks";
    pc.plan.gate_command = c.gate;
    pc.lanes["T1"] = lane("T1", lane_, c.step);
    seedPlan(pc);
    if (!c.baseline.empty()) {
      db_.exec("INSERT INTO agent_baselines(plan_id, test_profile, result) VALUES('p1', 'make unit', ?)",
               {R"({"outcome":")" + c.baseline + R"(","exit_code":1})"});
      // Without this row the third case would show little: the gate could then fail simply because
      // no baseline was found to excuse it.
      db_.exec("INSERT INTO agent_baselines(plan_id, test_profile, result) VALUES('p1', 'make gate', ?)",
               {R"({"outcome":"failed","exit_code":1})"});
    }
    svc(opts());
    ASSERT_TRUE(on("T1", [&](Tx& x) { return svc_->resumeStep(kCtx, x); })) << c.name;
    ASSERT_TRUE(apply(result(runner_.lastJob(), "failed", 2, "first"))) << c.name;
    // The second failure is the one that counts, so the feedback ends in "second" and the output
    // "first" survives only in first_attempt.
    ASSERT_TRUE(apply(result(runner_.lastJob(), "failed", 2, "second"))) << c.name;
    auto cp = storedCheckpoint().lanes.at("T1");
    EXPECT_EQ(cp.step, c.want_step) << c.name;
    EXPECT_EQ(cp.feedback, c.want_feedback) << c.name;
    EXPECT_EQ(evidence("T1", "tests"), c.want_tests) << c.name;
    if (c.want_step == "gate") {
      // The gate runs next, as a new job.
      EXPECT_EQ(runner_.of("verify.run").back()["command"], "make gate") << c.name;
      // Two runs of the failing test and then one of the gate make three jobs.
      EXPECT_EQ(runner_.of("verify.run").size(), 3u) << c.name;
    }
    // The service is closed and dropped before the next case deletes the rows, so no background
    // work of the old one meets the new data.
    svc_->Close();
    svc_.reset();
  }
}

TEST_F(Verify, ResultsAreNormalisedAndTimedOut) {
  PlanCheckpoint pc;
  pc.plan.step = "tasks";
  pc.lanes["T1"] = lane("T1", lane_, "verify");
  seedPlan(pc);
  svc(opts());

  // "passed" with exit code 1 is an error, which blocks.
  ASSERT_TRUE(on("T1", [&](Tx& x) { return svc_->resumeStep(kCtx, x); }));
  // The outcome and the exit code contradict each other, and the result is taken as "error". That
  // is not "failed", so there is no re-run and this single answer is enough to block.
  ASSERT_TRUE(apply(result(runner_.lastJob(), "passed", 1, "odd")));
  auto p = stored();
  EXPECT_EQ(p.status, "blocked");
  ASSERT_TRUE(p.work->decision);
  EXPECT_EQ(p.work->decision->category, "environment");
  EXPECT_EQ(p.work->decision->detail, "error: odd");

  // A job that never answers ends at its time-out plus the grace, 610 s.
  db_.exec("UPDATE agent_plans SET status = 'working'");
  // Together with the line above it puts the plan back to work by hand. The lane keeps a block of
  // its own in the checkpoint, which is why the next call resets that as well.
  db_.exec("UPDATE agent_plan_work SET status = 'working', decision = NULL");
  ASSERT_TRUE(on("T1", [&](Tx& x) {
    x.c->blocked.reset();
    x.c->step = "verify";
    return svc_->resumeStep(kCtx, x);
  }));
  const std::string job = runner_.lastJob();
  // The profile's limit is 600 s and the grace 10 s. At 609 s the job must still be the lane's;
  // one second later it must be gone.
  clock_.Advance(609s);
  svc_->WaitBackground();
  EXPECT_EQ(storedCheckpoint().lanes.at("T1").verify_id, job);
  clock_.Advance(1s);
  svc_->WaitBackground();
  p = stored();
  EXPECT_EQ(p.status, "blocked");
  // The text is the outcome, a colon and the output tail, which is empty here because the runner
  // never answered.
  EXPECT_EQ(p.work->decision->detail, "timeout: ");
  EXPECT_EQ(storedCheckpoint().lanes.at("T1").verify_id, "");

  // The runner's late result finds no job and changes nothing.
  const std::string before = stored().work->checkpoint;
  // A result for an unknown job is not an error: the call succeeds, and the comparison of the
  // stored checkpoint shows that it was ignored.
  ASSERT_TRUE(apply(result(job, "passed", 0, "late")));
  EXPECT_EQ(stored().work->checkpoint, before);
}

// Checks that a needed setup is put in front of the lane's step, has a longer limit than a test,
// and hands back to the step when it passes.
TEST_F(Verify, SetupGetsTwentyMinutesAndRunsBeforeTheStep) {
  db_.exec("UPDATE projects SET setup_command = 'npm ci', setup_command_off = 0");
  PlanCheckpoint pc;
  pc.plan.step = "tasks";
  Checkpoint l = lane("T1", lane_, "verify");
  l.setup_ok = false;
  // A reset command means "not yet known", which differs from the empty text that says the project
  // has none. With the flag unset, setupNeeded is true and the command is read from the project.
  l.setup_command.reset();
  pc.lanes["T1"] = l;
  seedPlan(pc);
  svc(opts());
  // Uses resume where most tests here use resumeStep, because the setup has to be considered
  // before the step itself starts.
  ASSERT_TRUE(on("T1", [&](Tx& x) { return svc_->resume(kCtx, x); }));
  auto runs = runner_.of("verify.run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["command"], "npm ci");
  EXPECT_EQ(runs[0]["timeout_s"], 1200);
  auto cp = storedCheckpoint().lanes.at("T1");
  EXPECT_EQ(cp.step, "setup");
  // The step is "setup" for the time being, so the one to return to has to be kept separately, or
  // a passed setup would not know where to go on.
  EXPECT_EQ(cp.setup_next, "verify");
  EXPECT_EQ(cp.setup_command, "npm ci");
  // With 1200 s and the same grace of 10 s the job would end at 1210 s, so at 1209 s it must still
  // be running.
  clock_.Advance(1209s);
  svc_->WaitBackground();
  EXPECT_FALSE(storedCheckpoint().lanes.at("T1").verify_id.empty());

  // Passed: the flag is set, the command recorded, and the step goes on.
  ASSERT_TRUE(apply(result(runner_.lastJob(), "passed", 0)));
  cp = storedCheckpoint().lanes.at("T1");
  EXPECT_TRUE(cp.setup_ok);
  EXPECT_EQ(cp.step, "verify");
  // The plan keeps the command with its exit code and an empty output, next to the flag of the
  // lane itself.
  EXPECT_EQ(storedCheckpoint().setup_commands, (std::vector<SetupCheck>{{"npm ci", 0, ""}}));
  EXPECT_EQ(runner_.of("verify.run").back()["command"], "make unit");
}

// Puts a setup that fails beside a lane whose project has no setup command, to show that one
// blocks and the other passes on without a job.
TEST_F(Verify, SetupFailureAndNoCommand) {
  db_.exec("UPDATE projects SET setup_command = 'npm ci', setup_command_off = 0");
  PlanCheckpoint pc;
  pc.plan.step = "tasks";
  Checkpoint l = lane("T1", lane_, "verify");
  l.setup_ok = false;
  l.setup_command.reset();
  pc.lanes["T1"] = l;
  Checkpoint none = lane("T2", lane2_, "verify");
  none.setup_ok = false;
  none.setup_command = "";  // the project has none
  pc.lanes["T2"] = none;
  seedPlan(pc);
  svc(opts());
  ASSERT_TRUE(on("T1", [&](Tx& x) { return svc_->resume(kCtx, x); }));
  ASSERT_TRUE(apply(result(runner_.lastJob(), "failed", 1, "e1")));
  // A setup gets the same automatic re-run as a test, so it takes two failures to block, and the
  // decision shows the output of the second.
  ASSERT_TRUE(apply(result(runner_.lastJob(), "failed", 1, "npm ERR!")));
  auto p = stored();
  EXPECT_EQ(p.work->decision->detail, "setup failed: npm ERR!");
  EXPECT_EQ(p.work->decision->options, (std::vector<std::string>{"retry", "stop"}));

  // No setup command: nothing runs for it and the step goes on at once.
  const auto before = runner_.of("verify.run").size();
  ASSERT_TRUE(on("T2", [&](Tx& x) { return svc_->resume(kCtx, x); }));
  auto runs = runner_.of("verify.run");
  // Exactly one more job, and it is the test itself. It starts at once because the failed setup of
  // T1 no longer holds the repository.
  ASSERT_EQ(runs.size(), before + 1);
  EXPECT_EQ(runs.back()["command"], "make e2e");
  EXPECT_EQ(storedCheckpoint().lanes.at("T2").step, "verify");
}

// The lanes have separate trees but belong to one repository, and that is what limits them to one
// running job. Checks both how the waiting lane is shown and how it gets its turn.
TEST_F(Verify, OneJobPerRepositoryTheOthersWait) {
  PlanCheckpoint pc;
  pc.plan.step = "tasks";
  pc.lanes["T1"] = lane("T1", lane_, "verify");
  pc.lanes["T2"] = lane("T2", lane2_, "verify");
  seedPlan(pc);
  svc(opts());
  ASSERT_TRUE(on("T1", [&](Tx& x) { return svc_->resumeStep(kCtx, x); }));
  const std::string first = runner_.lastJob();
  // Counted before T2 is resumed, so that the check below can tell the event of the waiting lane
  // from those T1 has already caused.
  const auto updates = bus_.of("task.updated").size();
  ASSERT_TRUE(on("T2", [&](Tx& x) { return svc_->resumeStep(kCtx, x); }));
  EXPECT_EQ(runner_.of("verify.run").size(), 1u);
  auto cp = storedCheckpoint();
  // The wait is recorded in three places that have to agree: the lane, the plan's list of waits
  // and the task's evidence. The event then carries it to the clients.
  EXPECT_EQ(cp.lanes.at("T2").waiting, "verifier");
  EXPECT_EQ(cp.waits.at("T2").reason, "verifier");
  EXPECT_EQ(evidence("T2", "waiting"), "verifier");
  auto events = bus_.of("task.updated");
  ASSERT_GT(events.size(), updates);
  EXPECT_NE(events.back().payload.find(R"("waiting":"verifier")"), std::string::npos);
  EXPECT_EQ(Service::ForTest::roles(*svc_).verifyingJob("repo-a"), first);

  // The first result frees the repository: the second job starts.
  ASSERT_TRUE(apply(result(first, "passed", 0)));
  // The test resumes nothing here; applying the first result is what starts the waiting job.
  ASSERT_EQ(runner_.of("verify.run").size(), 2u);
  const std::string second = runner_.lastJob();
  EXPECT_EQ(runner_.of("verify.run").back()["command"], "make e2e");
  EXPECT_EQ(Service::ForTest::roles(*svc_).verifyingJob("repo-a"), second);
  cp = storedCheckpoint();
  EXPECT_EQ(cp.lanes.at("T2").waiting, "");
  // The reason must disappear when the job starts, or the task would be shown as waiting while its
  // check runs.
  EXPECT_EQ(evidence("T2", "waiting"), "");
  EXPECT_EQ(cp.lanes.at("T1").step, "reviewer");
}

// Losing the runner has to end the running job and the one still waiting for the repository alike,
// without asking the user the first time.
TEST_F(Verify, LostRunnerInterruptsRunningAndQueuedJobs) {
  PlanCheckpoint pc;
  pc.plan.step = "tasks";
  pc.lanes["T1"] = lane("T1", lane_, "verify");
  pc.lanes["T2"] = lane("T2", lane2_, "verify");
  seedPlan(pc);
  svc(opts());
  ASSERT_TRUE(on("T1", [&](Tx& x) { return svc_->resumeStep(kCtx, x); }));
  const std::string first = runner_.lastJob();
  ASSERT_TRUE(on("T2", [&](Tx& x) { return svc_->resumeStep(kCtx, x); }));
  svc_->RunnerLostAsync();
  // The call before returns at once and the work is done in the background, so the test waits
  // until both lanes have let go of their jobs.
  ASSERT_TRUE(eventually([&] {
    auto cp = storedCheckpoint();
    return cp.lanes.at("T1").verify_id.empty() && cp.lanes.at("T2").verify_id.empty();
  }));
  auto cp = storedCheckpoint();
  for (const auto* id : {"T1", "T2"}) {
    // The first interruption of a step only waits for capacity.
    EXPECT_EQ(cp.lanes.at(id).waiting, "capacity") << id;
    // The key is built from the task and the step, so the first interruption is noted per step: T1
    // in verify has "step:T1:verify" and does not use up the one of T2.
    EXPECT_TRUE(cp.infrastructure_retries.at(std::string("step:") + id + ":verify")) << id;
  }
  EXPECT_EQ(stored().status, "working");
  EXPECT_EQ(Service::ForTest::roles(*svc_).verifyingJob("repo-a"), "");
  const std::string before = stored().work->checkpoint;
  ASSERT_TRUE(apply(result(first, "passed", 0)));
  EXPECT_EQ(stored().work->checkpoint, before);
  // Still one frame: the queued job was never sent, and the late answer for T1 did not start it.
  EXPECT_EQ(runner_.of("verify.run").size(), 1u);
}

// Cancelling has to reach the runner for the job it is running, while the queued job is unknown to
// it and is just dropped.
TEST_F(Verify, CancelStopsTheRunningJobAndDropsTheQueuedOne) {
  PlanCheckpoint pc;
  pc.plan.step = "tasks";
  pc.lanes["T1"] = lane("T1", lane_, "verify");
  pc.lanes["T2"] = lane("T2", lane2_, "verify");
  seedPlan(pc);
  auto o = opts();
  // Keeps the cleanup away from the real machine: /bin/true accepts any arguments and reports
  // success, and the replaced KillStrays ends no processes.
  o.Docker = "/bin/true";
  o.KillStrays = [](const Context&, const CleanupScope&) -> Result<void> { return {}; };
  svc(o);
  ASSERT_TRUE(on("T1", [&](Tx& x) { return svc_->resumeStep(kCtx, x); }));
  const std::string first = runner_.lastJob();
  ASSERT_TRUE(on("T2", [&](Tx& x) { return svc_->resumeStep(kCtx, x); }));
  auto cancelled = svc_->Cancel(kCtx, "p1");
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  svc_->WaitBackground();
  // The runner keeps a check under "verify:" and its job id.
  auto stops = runner_.of("run.cancel");
  // One cancel and not two, because T2's job had not been sent.
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["run_id"], "verify:" + first);
  // The runner's answer to the cancel frees the repository; the queued job
  // of the cancelled plan never runs.
  ASSERT_TRUE(apply(result(first, "error", std::nullopt)));
  EXPECT_EQ(runner_.of("verify.run").size(), 1u);
  // The repository is free again and no job has taken it, so the queue did not hand it on to the
  // cancelled plan.
  EXPECT_EQ(Service::ForTest::roles(*svc_).verifyingJob("repo-a"), "");
  EXPECT_EQ(stored().status, "cancelled");
}

// After Close neither a timer nor a result may change the stored plan, whichever of the two entry
// points the result comes through.
TEST_F(Verify, ClosedServiceTakesNoResults) {
  PlanCheckpoint pc;
  pc.plan.step = "tasks";
  pc.lanes["T1"] = lane("T1", lane_, "verify");
  seedPlan(pc);
  svc(opts());
  ASSERT_TRUE(on("T1", [&](Tx& x) { return svc_->resumeStep(kCtx, x); }));
  const std::string job = runner_.lastJob();
  svc_->Close();
  // Well past the 610 s at which an open service would end the job as timed out.
  clock_.Advance(700s);
  svc_->ReceiveVerify(result(job, "passed", 0));
  ASSERT_TRUE(apply(result(job, "passed", 0)));
  svc_->WaitBackground();
  // The job id stays in the checkpoint and the plan keeps working: closing is not treated as an
  // answer to the check.
  EXPECT_EQ(storedCheckpoint().lanes.at("T1").verify_id, job);
  EXPECT_EQ(stored().status, "working");
}

// Three plans share the repository: p1 runs while p2 and then p3 wait. When p2 is cancelled in
// between, its turn must pass to p3 and not leave the queue standing.
TEST_F(Verify, QueuedJobOfACancelledPlanIsSkipped) {
  thread("t2", "pa");
  PlanCheckpoint a;
  a.plan.step = "tasks";
  a.lanes["T1"] = lane("T1", lane_, "verify");
  seedPlan(a);
  PlanCheckpoint b;
  b.plan.step = "tasks";
  b.lanes["T1"] = lane("T1", lane2_, "verify");
  seed(Seed{.id = "p2", .thread = "t2", .tasks = {SeedTask{.id = "T1"}}, .checkpoint = encode(b),
            .worktree = plan_.worktree});
  // Each plan gets a command of its own, since the command in the frame is how the test sees whose
  // job was started.
  db_.exec("UPDATE agent_plans SET plan = json_set(plan, '$.tasks[0].test_profile', 'make two') WHERE id = 'p2'");
  thread("t3", "pa");
  seed(Seed{.id = "p3", .thread = "t3", .tasks = {SeedTask{.id = "T1"}}, .checkpoint = encode(b),
            .worktree = plan_.worktree});
  db_.exec("UPDATE agent_plans SET plan = json_set(plan, '$.tasks[0].test_profile', 'make three') WHERE id = 'p3'");
  svc(opts());
  ASSERT_TRUE(on("T1", [&](Tx& x) { return svc_->resumeStep(kCtx, x); }));
  const std::string first = runner_.lastJob();
  ASSERT_TRUE(on("T1", [&](Tx& x) { return svc_->resumeStep(kCtx, x); }, "p2"));
  ASSERT_TRUE(on("T1", [&](Tx& x) { return svc_->resumeStep(kCtx, x); }, "p3"));
  ASSERT_EQ(runner_.of("verify.run").size(), 1u);
  // Written straight to the database, so the service is not told and still has the job queued. It
  // has to notice the new status when the job's turn comes.
  db_.exec("UPDATE agent_plans SET status = 'cancelled' WHERE id = 'p2'");
  ASSERT_TRUE(apply(result(first, "passed", 0)));
  auto runs = runner_.of("verify.run");
  // The jobs of p1 and p3; one for p2 would make three.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs.back()["command"], "make three");
}

// A job that cannot be sent has to block the lane and give up its place, or the repository would
// stay taken by a job nobody runs.
TEST_F(Verify, NoRunnerBlocksAndStartsTheNextJob) {
  PlanCheckpoint pc;
  pc.plan.step = "tasks";
  pc.lanes["T1"] = lane("T1", lane_, "verify");
  seedPlan(pc);
  svc(opts());
  runner_.down = true;
  // The step itself still succeeds: the refusal of the runner is turned into a block, not returned
  // as an error.
  ASSERT_TRUE(on("T1", [&](Tx& x) { return svc_->resumeStep(kCtx, x); }));
  auto p = stored();
  EXPECT_EQ(p.status, "blocked");
  EXPECT_EQ(p.work->decision->detail, "no runner connected");
  EXPECT_EQ(storedCheckpoint().lanes.at("T1").verify_id, "");
  // No job is registered for the repository any more, so another lane's check could start.
  EXPECT_EQ(Service::ForTest::roles(*svc_).verifyingJob("repo-a"), "");
}

// Two lanes that cannot be checked: one whose task the plan does not have, and one whose tree does
// not exist. Both must block without sending a job.
TEST_F(Verify, StepsWithoutACommand) {
  PlanCheckpoint pc;
  pc.plan.step = "tasks";
  pc.lanes["T9"] = lane("T9", lane_, "verify");  // a task no longer planned
  pc.lanes["T1"] = lane("T1", lane2_, "verify");
  pc.lanes["T1"].worktree = (fs::path(dir_.path()) / "gone").string();
  seedPlan(pc);
  svc(opts());
  ASSERT_TRUE(on("T9", [&](Tx& x) { return svc_->resumeStep(kCtx, x); }));
  EXPECT_TRUE(runner_.of("verify.run").empty());
  auto p = stored();
  EXPECT_EQ(p.work->decision->category, "unclear");
  EXPECT_EQ(p.work->decision->detail, "unknown_task");
  // A tree that is gone cannot be checked: no job.
  ASSERT_TRUE(on("T1", [&](Tx& x) { return svc_->resumeStep(kCtx, x); }));
  EXPECT_TRUE(runner_.of("verify.run").empty());
  // Read from the lane and not from the plan's decision, which the block of T9 has already set.
  EXPECT_EQ(storedCheckpoint().lanes.at("T1").blocked->category, "environment");
}

// Walks a baseline in which both tasks name the same profile, once with a failing re-run and once
// with a passing one. The result of the shared run has to reach the evidence of both tasks.
TEST_F(Verify, BaselineRunsEveryProfileOnce) {
  struct Case {
    std::string rerun;  // the outcome of the shared profile's automatic re-run
    std::string want_baseline;
    std::string want_detail;
  };
  const std::vector<Case> cases = {{"failed", "failed", ""}, {"passed", "passed", "flaky"}};
  gate_ = "make gate";
  for (const auto& c : cases) {
    db_.exec("DELETE FROM agent_baselines");
    db_.exec("DELETE FROM agent_tasks");
    db_.exec("DELETE FROM agent_plan_work");
    db_.exec("DELETE FROM agent_plans");
    runner_.frames.clear();
    PlanCheckpoint pc;
    pc.plan.step = "baseline";
    pc.plan.gate_command = gate_;
    seedPlan(pc, {"make unit", "make unit"});
    svc(opts());
    ASSERT_TRUE(on("", [&](Tx& x) { return svc_->resume(kCtx, x); })) << c.rerun;
    std::vector<std::string> commands;
    std::size_t seen = 0;
    // Two rounds are expected, one per distinct command. The limit of five ends the loop even if
    // the walk kept sending jobs, and the comparison of the commands would then fail.
    for (int i = 0; i < 5; ++i) {
      auto runs = runner_.of("verify.run");
      // No frame beyond those already seen means that the walk has ended.
      if (runs.size() <= seen) break;
      commands.push_back(runs.back()["command"]);
      EXPECT_EQ(runs.back()["cwd"], plan_.worktree);
      const bool unit = commands.back() == "make unit";
      ASSERT_TRUE(apply(result(runner_.lastJob(), unit ? "failed" : "passed", unit ? 1 : 0, "t"))) << c.rerun;
      if (unit) {
        // The automatic re-run of the failing one.
        ASSERT_TRUE(apply(result(runner_.lastJob(), c.rerun, c.rerun == "passed" ? 0 : 1, "t"))) << c.rerun;
      }
      // In the round of "make unit" runs holds one frame and the re-run adds another, so seen is
      // 2. The gate's frame makes three, which starts the next round; after it seen is 3 and the
      // loop stops.
      seen = runs.size() + (unit ? 1 : 0);
    }
    // Two tasks share one profile: it runs once, then the gate.
    EXPECT_EQ(commands, (std::vector<std::string>{"make unit", "make gate"})) << c.rerun;
    auto p = stored();
    EXPECT_EQ(p.status, "working") << c.rerun;
    // A failed test does not hold up the baseline. The plan goes on to its tasks, and the failure
    // serves later to excuse the same test.
    EXPECT_EQ(storedCheckpoint().plan.step, "tasks") << c.rerun;
    ASSERT_EQ(p.work->baselines.size(), 2u) << c.rerun;
    for (const auto* task : {"T1", "T2"}) {
      EXPECT_EQ(evidence(task, "baseline"), c.want_baseline) << c.rerun << " " << task;
      EXPECT_EQ(evidence(task, "gate_baseline"), "passed") << c.rerun << " " << task;
      EXPECT_EQ(evidence(task, "outcome_detail"), c.want_detail) << c.rerun << " " << task;
    }
    svc_->Close();
    svc_.reset();
  }
}

// Covers the two ends of the baseline: a gate that fails before any change blocks the plan, while
// the mode "assume" runs nothing at all.
TEST_F(Verify, BaselineGateFailureAndAssumedMode) {
  gate_ = "make gate";
  PlanCheckpoint pc;
  pc.plan.step = "baseline";
  pc.plan.gate_command = gate_;
  // Neither entry leads to a job: one is a description for a person and the other is empty, which
  // profiles leaves out.
  seedPlan(pc, {"manual: click it", ""});
  svc(opts());
  ASSERT_TRUE(on("", [&](Tx& x) { return svc_->resume(kCtx, x); }));
  // The manual description is skipped; the gate runs.
  ASSERT_EQ(runner_.of("verify.run").size(), 1u);
  ASSERT_TRUE(apply(result(runner_.lastJob(), "failed", 1, "x")));
  // The gate is run again like any other check, so the block comes with the second failure and
  // shows its output.
  ASSERT_TRUE(apply(result(runner_.lastJob(), "failed", 1, "lint errors")));
  auto p = stored();
  EXPECT_EQ(p.status, "blocked");
  ASSERT_TRUE(p.work->decision);
  EXPECT_EQ(*p.work->decision, (store::WorkDecision{.category = "environment",
                                                   .detail = "project check fails before any change: lint errors",
                                                   .options = {"retry", "stop"}}));
  svc_->Close();
  svc_.reset();

  // "assume": every profile recorded without a job.
  db_.exec("DELETE FROM agent_baselines");
  db_.exec("DELETE FROM agent_tasks");
  db_.exec("DELETE FROM agent_plan_work");
  db_.exec("DELETE FROM agent_plans");
  db_.exec("UPDATE projects SET baseline_mode = 'assume'");
  runner_.frames.clear();
  seedPlan(pc, {"make unit", "make e2e"});
  svc(opts());
  ASSERT_TRUE(on("", [&](Tx& x) { return svc_->resume(kCtx, x); }));
  EXPECT_TRUE(runner_.of("verify.run").empty());
  p = stored();
  // The two test profiles and the gate, each with the same short entry.
  ASSERT_EQ(p.work->baselines.size(), 3u);
  for (const auto& [profile, r] : p.work->baselines) EXPECT_EQ(r, R"({"outcome":"assumed"})") << profile;
  EXPECT_EQ(evidence("T2", "baseline"), "assumed");
  EXPECT_EQ(storedCheckpoint().plan.step, "tasks");
  EXPECT_EQ(storedCheckpoint().plan.baseline_mode, "assume");
}

// First delivers a clean plan tree, then spoils it in three ways. The checks pass in all cases, so
// what blocks the later ones is the state of the tree, its head or its content.
TEST_F(Verify, FinalCheckDeliversOrBlocks) {
  // The plan branch with one commit recorded, everything else clean.
  write_text(fs::path(plan_.worktree) / "src.txt", "work\n");
  git(plan_.worktree, {"add", "src.txt"});
  git(plan_.worktree, {"commit", "-q", "-m", "T1 work"});
  // The accepted head. It is written into the plan's list of commits and is the state to which
  // each later case resets the tree.
  const std::string head = trimmed(git(plan_.worktree, {"rev-parse", "HEAD"}));
  PlanCheckpoint pc;
  pc.plan.step = "tasks";
  // Seeds a plan whose tasks are all done and whose recorded commit is the current head, which is
  // what the final check starts from. It is shared by the clean run and the cases below.
  auto seedFinal = [&] {
    seedPlan(pc, {"make unit"});
    db_.exec("UPDATE agent_tasks SET status = 'done'");
    db_.exec("UPDATE agent_plan_work SET commits = ?", {R"([{"sha":")" + head + R"(","task_id":"T1","message":"T1 work"}])"});
  };
  seedFinal();
  svc(opts());
  finalCheckSent();
  ASSERT_EQ(runner_.of("verify.run").size(), 1u);
  ASSERT_TRUE(apply(result(runner_.lastJob(), "passed", 0, "ok")));
  auto p = stored();
  EXPECT_EQ(p.status, "verified");
  auto fa = *jsonread::parse(p.work->final_acceptance);
  std::vector<std::string> keys;
  for (auto& [k, v] : fa.items()) keys.push_back(k);
  // Compares the order as well as the names. The walk first writes an object with "tests" alone,
  // so this also shows that the finish step kept that part and added the others.
  EXPECT_EQ(keys, (std::vector<std::string>{"branch", "commits", "diffstat", "tests"}));
  EXPECT_EQ(fa["branch"], plan_.branch);
  EXPECT_EQ(fa["commits"][0]["sha"], head);
  EXPECT_NE(fa["diffstat"].get<std::string>().find("src.txt"), std::string::npos);
  EXPECT_EQ(fa["tests"]["make unit"]["outcome"], "passed");
  svc_->Close();
  svc_.reset();

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string category;
    std::string detail_prefix;
  };
  // Joined from pieces at run time, so the text never stands whole in this source. The delivery
  // check is expected to report it by file, line and kind.
  const std::string key = std::string("AK") + "IA" + "ABCDEFGHIJ234567";
  const std::vector<Case> cases = {
      {"stray file", [&] { write_text(fs::path(plan_.worktree) / "stray.txt", "x\n"); }, "environment",
       "uncommitted_final_changes: ?? stray.txt"},
      {"head moved", [&] { git(plan_.worktree, {"commit", "-q", "--allow-empty", "-m", "extra"}); }, "environment",
       "unexpected_final_head: "},
      {"credential delivered",
       [&] {
         write_text(fs::path(plan_.worktree) / "conf.txt", "key=" + key + "\n");
         git(plan_.worktree, {"add", "conf.txt"});
         git(plan_.worktree, {"commit", "-q", "-m", "conf"});
         // Makes the new commit the recorded one. Otherwise the head would not match and the case
         // would block as unexpected_final_head before showing anything about the content.
         db_.exec("UPDATE agent_plan_work SET commits = ?",
                  {R"([{"sha":")" + trimmed(git(plan_.worktree, {"rev-parse", "HEAD"})) + R"(","task_id":"T1","message":"c"}])"});
       },
       "secret_leak", "credentials in the delivery: conf.txt:1 aws_access_key"},
  };
  for (const auto& c : cases) {
    db_.exec("DELETE FROM agent_baselines");
    db_.exec("DELETE FROM agent_tasks");
    db_.exec("DELETE FROM agent_plan_work");
    db_.exec("DELETE FROM agent_plans");
    // The reset takes back commits of the case before, and the clean below removes untracked files
    // such as stray.txt, which a reset leaves in place.
    git(plan_.worktree, {"reset", "-q", "--hard", head});
    git(plan_.worktree, {"clean", "-qfd"});
    runner_.frames.clear();
    seedFinal();
    // Runs after seedFinal, because the last case overwrites the list of commits that seedFinal
    // writes.
    c.arrange();
    svc(opts());
    finalCheckSent();
    ASSERT_TRUE(apply(result(runner_.lastJob(), "passed", 0, "ok"))) << c.name;
    p = stored();
    EXPECT_EQ(p.status, "blocked") << c.name;
    ASSERT_TRUE(p.work->decision) << c.name;
    EXPECT_EQ(p.work->decision->category, c.category) << c.name;
    // Compares the beginning only, since the text after "unexpected_final_head: " depends on
    // commit ids that differ from run to run.
    EXPECT_TRUE(p.work->decision->detail.starts_with(c.detail_prefix)) << c.name << ": " << p.work->decision->detail;
    svc_->Close();
    svc_.reset();
  }
}

// A lane that changed what its setup installs from needs the setup again, whether the change is
// committed or still lies in the tree; other files leave the flag alone.
TEST_F(Verify, ChangedSetupInputsClearTheLaneFlag) {
  struct Case {
    std::string name;
    std::string file;
    bool committed;
    bool want_ok;
  };
  const std::vector<Case> cases = {
      {"package.json in a subfolder", "web/package.json", true, false},
      {"a lock file not yet committed", "uv.lock", false, false},
      {"documentation only", "docs/guide.md", true, true},
  };
  for (const auto& c : cases) {
    db_.exec("DELETE FROM agent_tasks");
    db_.exec("DELETE FROM agent_plan_work");
    db_.exec("DELETE FROM agent_plans");
    git(lane_.worktree, {"reset", "-q", "--hard", base_});
    git(lane_.worktree, {"clean", "-qfd"});
    PlanCheckpoint pc;
    pc.plan.step = "tasks";
    // Built with the flag set, so a false value afterwards can come from the recheck alone.
    pc.lanes["T1"] = lane("T1", lane_, "developer");
    seedPlan(pc);
    const fs::path file = fs::path(lane_.worktree) / c.file;
    fs::create_directories(file.parent_path());
    write_text(file, "{}\n");
    // When this is skipped the file stays untracked, so a comparison of commits with the base
    // would not find it.
    if (c.committed) {
      git(lane_.worktree, {"add", c.file});
      git(lane_.worktree, {"commit", "-q", "-m", "change"});
    }
    svc(opts());
    bool ok = true;
    ASSERT_TRUE(on("T1", [&](Tx& x) -> Result<void> {
      auto r = Service::ForTest::roles(*svc_).recheckSetupInputs(kCtx, x);
      // Copied while the lock is held, because the loaded plan is gone once the call has returned.
      ok = x.c->setup_ok;
      return r;
    })) << c.name;
    EXPECT_EQ(ok, c.want_ok) << c.name;
    svc_->Close();
    svc_.reset();
  }
  // The file name decides, whatever folders precede it and even with a slash at the end, but the
  // case of the letters has to match.
  EXPECT_TRUE(setupInput("a/b/yarn.lock/"));
  EXPECT_FALSE(setupInput("Package.json"));
}

// Uses an empty profile and one of a single space, which count as the same after trimming, and no
// gate.
TEST_F(Verify, MissingTestsAreNotedOnce) {
  PlanCheckpoint pc;
  pc.plan.step = "baseline";
  seedPlan(pc, {"", " "});
  svc(opts());
  ASSERT_TRUE(on("", [&](Tx& x) -> Result<void> {
    recordMissingTests(x);
    // The second call stands for a repeated pass over the same plan and must not add a second
    // entry.
    recordMissingTests(x);
    EXPECT_EQ(x.pc.untested, (std::vector<QACheck>{{std::nullopt, "", "not_run", "no_automated_tests"}}));
    x.pc.untested.clear();
    // With a gate the plan has an automated check after all, so nothing is noted although both
    // profiles are still blank.
    x.pc.plan.gate_command = "make check";
    recordMissingTests(x);
    EXPECT_TRUE(x.pc.untested.empty());
    return {};
  }));
}

// ---- blocks ----

TEST_F(Verify, InterruptionWaitsOncePerStepThenAsks) {
  PlanCheckpoint pc;
  pc.plan.step = "tasks";
  pc.lanes["T1"] = lane("T1", lane_, "verify");
  seedPlan(pc);
  svc(opts());
  // Blocks through the lead directly, so the rule can be checked without a running job or a lost
  // runner.
  auto interrupt = [&](const std::string& detail) {
    return on("T1", [&](Tx& x) { return svc_->lead().Block(kCtx, x, "interrupted", detail); });
  };
  ASSERT_TRUE(interrupt("runner_disconnected"));
  auto p = stored();
  EXPECT_EQ(p.status, "working");
  EXPECT_FALSE(p.work->decision);
  auto cp = storedCheckpoint();
  EXPECT_EQ(cp.lanes.at("T1").waiting, "capacity");
  // This mark makes the difference between the two calls: the first finds none, sets it and waits
  // for capacity, and the second finds it and asks the user.
  EXPECT_TRUE(cp.infrastructure_retries.at("step:T1:verify"));
  ASSERT_TRUE(interrupt("runner_disconnected"));
  p = stored();
  EXPECT_EQ(p.status, "blocked");
  EXPECT_EQ(*p.work->decision, (store::WorkDecision{.task_id = "T1", .category = "interrupted",
                                                   .detail = "runner_disconnected", .options = {"retry", "stop"}}));
  EXPECT_EQ(taskRecord("T1").status, "blocked");
  EXPECT_EQ(evidence("T1", "blocked_reason"), "interrupted");
}

// Checks what a block offers the user and what becomes of the task's status, which depend on the
// category, on earlier replans and on the status before.
TEST_F(Verify, DecisionOptionsAndTaskStatus) {
  struct Case {
    std::string name;
    std::string category;
    // With 0 a dispute offers to ask the lead for a replan; with 1 that offer is used up and a
    // plain retry takes its place.
    std::int64_t replans;
    std::string task_status;
    std::vector<std::string> options;
    std::string provider;
    std::string want_status;
  };
  const std::vector<Case> cases = {
      {"dispute before a replan", "review_dispute", 0, "reviewing", {"ask_lead_to_replan", "stop"}, "", "blocked"},
      {"dispute after a replan", "review_dispute", 1, "reviewing", {"retry", "stop"}, "", "blocked"},
      {"product question", "product_decision", 0, "developing", {"answer", "stop"}, "", "blocked"},
      {"auth names the provider", "auth", 0, "developing", {"retry", "stop"}, "codex", "blocked"},
      {"manual test keeps unverified", "test_failure", 0, "unverified", {"retry", "stop"}, "", "unverified"},
      {"interrupted run always asks", "interrupted", 0, "developing", {"retry", "stop"}, "", "blocked"},
  };
  for (const auto& c : cases) {
    db_.exec("DELETE FROM agent_tasks");
    db_.exec("DELETE FROM agent_plan_work");
    db_.exec("DELETE FROM agent_plans");
    PlanCheckpoint pc;
    pc.plan.step = "tasks";
    pc.replans = c.replans;
    pc.lanes["T1"] = lane("T1", lane_, "developer");
    seedPlan(pc);
    db_.exec("UPDATE agent_tasks SET status = ? WHERE task_id = 'T1'", {c.task_status});
    // T1's assignee works with codex in the auth case.
    if (!c.provider.empty()) {
      // The worker is changed in the plan and in the task's record alike, so the two agree on who
      // works on T1.
      db_.exec("UPDATE agent_plans SET plan = json_set(plan, '$.tasks[0].assignee', 'w3')");
      db_.exec("UPDATE agent_tasks SET worker_id = 'w3' WHERE task_id = 'T1'");
    }
    svc(opts());
    // The last row blocks in the step "developer". Its first interruption asks at once, unlike one
    // in "verify", which first waits for capacity.
    ASSERT_TRUE(on("T1", [&](Tx& x) { return svc_->lead().Block(kCtx, x, c.category, "d"); })) << c.name;
    auto p = stored();
    ASSERT_TRUE(p.work->decision) << c.name;
    EXPECT_EQ(p.work->decision->options, c.options) << c.name;
    EXPECT_EQ(p.work->decision->provider, c.provider) << c.name;
    EXPECT_EQ(taskRecord("T1").status, c.want_status) << c.name;
    EXPECT_EQ(evidence("T1", "blocked_reason"), c.category) << c.name;
    svc_->Close();
    svc_.reset();
  }
}

// Several lanes can be blocked while the plan shows one decision. Resolving that one has to bring
// up the lane that has waited longest, and the plan works again only after the last.
TEST_F(Verify, ResolvingShowsTheNextBlockedLane) {
  PlanCheckpoint pc;
  pc.plan.step = "tasks";
  pc.lanes["T1"] = lane("T1", lane_, "developer");
  pc.lanes["T2"] = lane("T2", lane2_, "developer");
  pc.lanes["T3"] = lane("T3", lane2_, "developer");
  // T2 was blocked before T3, though T3's time text sorts first.
  pc.lanes["T2"].queued_at = "2026-03-01T10:00:00Z";
  // Half a second later than T2's time, yet smaller as text, because "." sorts before "Z".
  // Comparing the strings would show T3 first; the times have to be compared.
  pc.lanes["T3"].queued_at = "2026-03-01T10:00:00.5Z";
  for (auto id : {"T1", "T2", "T3"}) {
    pc.lanes[id].blocked = store::WorkDecision{.task_id = id, .category = "environment", .detail = id,
                                               .options = {"retry", "stop"}};
  }
  seedPlan(pc);
  db_.exec("UPDATE agent_plans SET status = 'blocked'");
  // The shown decision repeats the block of T1's lane, as it would stand after that lane had
  // blocked first.
  db_.exec("UPDATE agent_plan_work SET status = 'blocked', decision = ?",
           {R"({"task_id":"T1","category":"environment","detail":"T1","options":["retry","stop"]})"});
  svc(opts());
  // Clears T1's block and leaves T2 and T3, so the plan stays blocked and moves to the earlier of
  // the two.
  ASSERT_TRUE(on("T1", [&](Tx& x) { return resolveBlock(*svc_, kCtx, x); }));
  auto p = stored();
  EXPECT_EQ(p.status, "blocked");
  EXPECT_EQ(p.work->decision->task_id, "T2");
  ASSERT_TRUE(on("T2", [&](Tx& x) { return resolveBlock(*svc_, kCtx, x); }));
  EXPECT_EQ(stored().work->decision->task_id, "T3");
  ASSERT_TRUE(on("T3", [&](Tx& x) { return resolveBlock(*svc_, kCtx, x); }));
  p = stored();
  EXPECT_EQ(p.status, "working");
  EXPECT_FALSE(p.work->decision);
}

}  // namespace
}  // namespace morvalix::work
