/*
 * Checks, with git trees on disk, what becomes of a plan when the lead routes a block, a finished
 * task is reopened, a plan is replanned, a review packet is built or the user asks for a
 * follow-up. A typical test plants a plan with its lane, bends the loaded state inside a callback,
 * makes one engine call, and reads back the stored records, the events and the recorded run
 * starts. Small adapters put the plan service on the same stores, runs and bus as the engine, so
 * the effects of a replan show up in the same places. A test that needs that service must create
 * it before planting, because the engine takes its options when it is built.
 */
#include <gtest/gtest.h>

#include <future>

#include "server/internal/work/engine/pipeline2_fixture.h"
#include "server/internal/work/lead/lead.h"
#include "server/internal/work/engine/internal.h"

namespace morvalix::work {
namespace {

using testing::kCtx;
using testing::Pipeline2;
using testing::Seed;
using testing::SeedTask;
using testing::worker;
namespace fs = std::filesystem;
namespace gt = gitops::testing;

std::size_t runsOf(const std::vector<runs::RoleStart>& starts, const std::string& role) {
  return std::ranges::count_if(starts, [&](const runs::RoleStart& s) { return s.Role == role; });
}

// The run events the engine reads as a developer's evidence.
class FakeEvidence final : public Evidence {
 public:
  Result<std::vector<contract::Envelope>> RunEvents(const Context&, const std::string& run_id) override {
    auto it = runs.find(run_id);
    // An unknown run is an error and not an empty list. The review packet test relies on the
    // difference: after the map is cleared the packet must report null, which an empty list of
    // events could not bring about.
    if (it == runs.end()) return fail(Error("no such run"));
    return it->second;
  }
  std::map<std::string, std::vector<contract::Envelope>> runs;
};

// Builds the event a finished shell command leaves behind. The status stays "ok" whatever the exit
// code, so shell("make lint", 1) is a tool call that worked around a command that failed, and
// exit_code alone tells the two apart.
contract::Envelope shell(const std::string& command, std::int64_t exit) {
  json::Ordered payload = {{"tool_call_id", "c"}, {"status", "ok"}};
  payload["shell"] = {{"command", command}, {"exit_code", exit}};
  contract::Envelope e;
  e.type = "tool.completed";
  // The payload travels as JSON text, so it has to be dumped here, after the shell part has been
  // added.
  e.payload = payload.dump();
  return e;
}

// The record stores and run registry of the engine fixture as the plan
// service uses them for a revision during work.
class PlanStoreOf final : public plans::Store {
 public:
  explicit PlanStoreOf(work::Store& s) : s_(s) {}
  Result<std::vector<attachments::Attachment>> Attachments(const Context&,
                                                           const std::vector<std::string>& ids) override {
    std::vector<attachments::Attachment> out;
    // Walks the uploads and not the ids, so the answer comes in upload order and an id asked for
    // twice is returned once. An id without an upload is left out without an error; the caller has
    // to notice that the answer is short.
    for (const auto& a : uploaded) {
      if (std::ranges::find(ids, a.id) != ids.end()) out.push_back(a);
    }
    return out;
  }
  // Methods answering "unused" fail on purpose. If a path under test starts to need one, the test
  // stops on that error instead of going on with an empty record.
  Result<store::Thread> CreateAgentThread(const Context&, const store::Thread&) override { return fail("unused"); }
  // The thread's uploads.
  std::vector<attachments::Attachment> uploaded;
  Result<void> CreatePlan(const Context&, const store::Plan&) override { return fail("unused"); }
  Result<void> DeleteEmptyAgentThread(const Context&, const std::string&) override { return fail("unused"); }
  Result<void> DeletePlan(const Context&, const std::string&) override { return fail("unused"); }
  Result<store::Plan> Plan(const Context& ctx, const std::string& id) override { return s_.Plan(ctx, id); }
  Result<store::Plan> PlanForWork(const Context& ctx, const std::string& id) override {
    return s_.PlanForWork(ctx, id);
  }
  Result<std::vector<store::Plan>> PlansIn(const Context& ctx, const std::vector<std::string>& st) override {
    return s_.PlansIn(ctx, st);
  }
  Result<std::string> ProjectGate(const Context& ctx, const std::string& id) override { return s_.ProjectGate(ctx, id); }
  Result<std::string> ProjectSetup(const Context& ctx, const std::string& id) override {
    return s_.ProjectSetup(ctx, id);
  }
  Result<void> SavePlan(const Context& ctx, const store::Plan& p,
                        const std::optional<store::PlanRevision>& r) override {
    return s_.SavePlan(ctx, p, r);
  }
  // Goes to the same SavePlan as above, but here the revision is mandatory, while the other
  // overload may be given none.
  Result<void> SavePlanLead(const Context& ctx, const store::Plan& p, const store::PlanRevision& r) override {
    return s_.SavePlan(ctx, p, r);
  }
  Result<store::ThreadTarget> Target(const Context& ctx, const std::string& id) override { return s_.Target(ctx, id); }
  Result<store::TeamSnapshot> TeamSnapshot(const Context&, const std::string&) override { return fail("unused"); }
  Result<store::TeamTemplate> TeamTemplate(const Context&, const std::string&) override { return fail("unused"); }
  Result<std::vector<store::Plan>> ThreadPlans(const Context&, const std::string&) override { return fail("unused"); }

 private:
  // Borrowed, not owned: the adapter must not outlive the fixture's store. That holds because the
  // store belongs to the base fixture, which is destroyed after the members of LeadRoutes.
  work::Store& s_;
};

// Passes the plan service's run calls on to the engine's own registry. A lead run started for a
// replan is therefore recorded in runs_.starts next to the developer and QA runs, where the tests
// count it.
class PlanRunsOf final : public plans::Runs {
 public:
  explicit PlanRunsOf(work::Runs& r) : r_(r) {}
  Result<void> Cancel(const Context& ctx, const std::string& id) override { return r_.Cancel(ctx, id); }
  Result<std::vector<contract::TranscriptMessage>> ChatTranscript(const Context& ctx, const std::string& id) override {
    return r_.ChatTranscript(ctx, id);
  }
  Result<std::string> StartRole(const Context& ctx, const runs::RoleStart& s) override { return r_.StartRole(ctx, s); }

 private:
  work::Runs& r_;
};

// Lets the plan service publish on the engine's bus, so one list of events holds what both of them
// send and a test can compare its length before and after a refused call.
class PlanBusOf final : public plans::Publisher {
 public:
  explicit PlanBusOf(work::Publisher& p) : p_(p) {}
  Result<contract::Envelope> Append(const contract::Envelope& e) override { return p_.Append(e); }

 private:
  work::Publisher& p_;
};

// The tests depend on this exact team. There are two developers, so a choice between w2 and w5 is
// visible, and there is no analyst, so a route to one must be refused. QA joins only on request.
// The order matters as well: the reopen test changes w2 through its index 1.
std::string routingTeam(bool with_qa = false) {
  store::TeamSnapshot s;
  s.source = "project";
  s.project_id = "pa";
  s.team.workers = {worker("w1", "lead"), worker("w2", "developer"), worker("w5", "developer"),
                    worker("w6", "custom")};
  if (with_qa) s.team.workers.push_back(worker("w4", "qa"));
  // With two rounds, a task whose round is 2 has none left. The tests plant that number whenever
  // they want the rounds used up.
  s.team.settings.fix_rounds = 2;
  // Both limits are 40, and tests reach them by planting 40 as the count of hand-offs or of used
  // runs. Changing one of them here means changing those tests too.
  s.team.settings.handoff_limit = 40;
  s.team.settings.max_runs_per_plan = 40;
  s.hash = "h";
  return store::to_json(s);
}

// Without a worker_id the lead looks for a worker by the route's own name, so route("qa", ...)
// finds w4 through its role. A non-empty task_id turns the route into a reopening of that task,
// whatever the name says, unless the name is deliver, continue or accept, which are handled
// earlier.
reports::LeadRoute route(std::string name, std::string brief, std::optional<std::string> worker_id = {},
                         std::optional<std::string> task_id = {}) {
  return reports::LeadRoute{.route = std::move(name),
                            .worker_id = std::move(worker_id),
                            .task_id = std::move(task_id),
                            .brief = std::move(brief),
                            .diagnosis = "looked at it"};
}

// The category matters more than the detail: a QA route answering a "task_done" block puts the
// lane back into the task phase of QA, which it does not do for other categories.
store::WorkDecision finished() {
  return store::WorkDecision{.task_id = "T1", .category = "task_done", .detail = "Review: Task T1"};
}

// Fixture for the route tests. It keeps the fakes the engine and the plan service point to, and
// adds helpers that plant state or carry out one route on a loaded lane.
class LeadRoutes : public Pipeline2 {
 protected:
  void SetUp() override {
    Pipeline2::SetUp();
    team_ = routingTeam();
    // Kept as a callback because the options do not exist yet. It runs when the engine is built
    // and looks at plans_svc_ at that moment, so a plan service created later would never reach
    // the engine. New lanes are made with real git under the test's own root.
    tune_ = [this](Options& o) {
      o.CreateLane = gitops::CreateLane;
      o.WorktreesDir = (root_.path() / kTrees).string();
      o.Evidence = &evidence_;
      if (plans_svc_) o.Plans = plans_svc_.get();
    };
  }
  void TearDown() override {
    Pipeline2::TearDown();
    // The engine holds plain pointers to the plan service and to evidence_, and svc_ lives in the
    // base class, which is destroyed after this one. Resetting the engine first, and the plan
    // service only then, keeps those pointers from outliving what they point to.
    svc_.reset();
    plans_svc_.reset();
  }

  // The plan service the engine asks for revisions.
  void withPlans(plans::RoleMemory* memory = nullptr) {
    // Every part is passed as a plain pointer to a fixture member, and the service built from them
    // is owned by plans_svc_. The memory is optional and stays null unless a test wants to watch
    // the lookup.
    plans::Options o;
    o.Memory = memory;
    o.Store = &plan_store_;
    o.Runs = &plan_runs_;
    o.Publisher = &plan_bus_;
    o.NewID = [this] { return "PL" + std::to_string(++ids_); };
    plans_svc_ = std::make_unique<plans::Service>(std::move(o));
  }

  // Carries out one route on a loaded lane. The callback runs in the same transaction just before
  // the route, which lets a test set rounds, attempts or a conflict that planting does not offer.
  // The result tells only whether the call failed; a route that ends in a block still succeeds, so
  // tests must look at the lane as well.
  Result<void> apply(const store::WorkDecision& b, const reports::LeadRoute& r,
                     const std::function<void(Tx&)>& before = {}) {
    return onLane([&](Tx& x) -> Result<void> {
      if (before) before(x);
      return Service::ForTest::lead(*svc_).applyLeadRoute(kCtx, x, b, r);
    });
  }

  // Returns the statuses in the order they were published, so a test can ask both whether a status
  // was ever sent and which one came first.
  std::vector<std::string> taskStatuses(const std::string& task_id) {
    std::vector<std::string> out;
    for (const auto& e : bus_.of("task.updated")) {
      auto v = testing::parse(e.payload);
      if (v.value("task_id", "") == task_id) out.push_back(v.value("status", ""));
    }
    return out;
  }

  // T1 finished and integrated (no lane), T2 at work in the fixture's lane.
  void plantTwoTasks(std::int64_t t1_round) {
    // T2 gets the fixture's existing tree, with the gate and setup commands blank and setup
    // already marked as done, so the engine has no setup left to run for it.
    json::Ordered lane = {{"task_id", "T2"},         {"step", "developer"},  {"worktree", lane_.worktree},
                          {"git_dir", lane_.git_dir}, {"branch", lane_.branch}, {"base", base_},
                          {"gate_command", ""},      {"setup_command", ""},   {"setup_ok", true}};
    json::Ordered pc = {{"plan", {{"step", "tasks"}, {"gate_command", ""}, {"setup_command", ""}}},
                        {"lanes", {{"T2", lane}}}};
    seed(Seed{.pipeline = 2,
              .tasks = {SeedTask{.id = "T1", .status = "done", .scope = {"src"}},
                        SeedTask{.id = "T2", .status = "developing", .scope = {"lib"}}},
              .checkpoint = pc.dump(),
              .team = team_});
    // Seeding writes the tasks and the checkpoint; the location of the plan's own tree, its setup
    // state and T1's used rounds are added to the stored record here. They must be saved before a
    // test loads the plan.
    auto p = plans_.PlanForWork(kCtx, "p1");
    ASSERT_TRUE(p);
    p->work->worktree = plan_.worktree;
    p->work->git_dir = plan_.git_dir;
    p->work->branch = plan_.branch;
    p->work->repo_key = (root_.path() / "repo" / ".git").string();
    p->work->setup_ok = true;
    p->tasks->at(0).round = t1_round;
    ASSERT_TRUE(plans_.SaveWork(kCtx, *p));
    Options o = options();
    tune_(o);
    svc(o);
  }

  FakeEvidence evidence_;
  PlanStoreOf plan_store_{stores_};
  PlanRunsOf plan_runs_{runs_};
  PlanBusOf plan_bus_{bus_};
  std::unique_ptr<plans::Service> plans_svc_;
};

// A lane whose rounds are used up still gets a developer when the lead says so. With fix_rounds at
// 2 the route first lowers the round to min(2, 2 - 1) = 1, and the fix then counts it up again, so
// the stored round ends at 2 and a run starts instead of a block.
TEST_F(LeadRoutes, DeveloperRouteGrantsOneMoreRoundWithTheBrief) {
  plant("lead_review", false);
  auto r = apply(finished(), route("developer", "Handle an empty name", "w2"), [](Execution& x) {
    x.task("T1")->round = 2;  // every round used
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(handoffs(), std::vector<std::string>{"w1>w2: Handle an empty name"});
  auto statuses = taskStatuses("T1");
  EXPECT_NE(std::ranges::find(statuses, "changes_requested"), statuses.end());
  EXPECT_EQ(stored().tasks->at(0).round, 2);
  ASSERT_EQ(runs_.starts.size(), 1u);
  EXPECT_EQ(runs_.starts[0].Role, "developer");
  EXPECT_EQ(packet(0)["feedback"], "Handle an empty name");
  EXPECT_EQ(lane().step, "developer");
}

// A developer sent to a lane that stopped in setup is repairing the environment, and the lane has
// to remember this. The category is read again much later, when the repair runs out of rounds, to
// name the block.
TEST_F(LeadRoutes, DeveloperRouteFromSetupMarksAnEnvironmentRepair) {
  plant("setup", false);
  auto r = apply(store::WorkDecision{.task_id = "T1", .category = "environment", .detail = "npm ci failed"},
                 route("developer", "Pin the lockfile", "w2"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(lane().repair_setup);
  EXPECT_EQ(lane().repair_category, "environment");
  ASSERT_EQ(runs_.starts.size(), 1u);

  // Once the rounds are used up the block keeps the repair's category.
  auto again = onLane([&](Tx& x) -> Result<void> {
    // The route above left its developer run on the lane. Its id is dropped so that the second fix
    // meets an idle lane. Calling fixRouted directly also avoids the extra round that a route
    // through the lead would grant.
    x.c->run_id.clear();
    x.task("T1")->round = 2;
    return fixRouted(*svc_, kCtx, x, "still failing");
  });
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(lane().blocked);
  EXPECT_EQ(lane().blocked->category, "environment");
}

TEST_F(LeadRoutes, QARouteOnAFinishedTaskStartsTheTaskPhase) {
  // The team is part of what gets planted, so it has to be replaced before plant() is called.
  team_ = routingTeam(true);
  plant("lead_review", true);
  auto r = apply(finished(), route("qa", "Check the empty case in a browser"), [](Execution& x) {
    // Both values are wrong on purpose. The route must overwrite the phase and reset the attempts;
    // with the defaults left in place the checks below could pass without it doing either.
    x.c->qa_phase = "integration";
    x.c->attempts = 3;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(handoffs(), std::vector<std::string>{"w1>w4: Check the empty case in a browser"});
  EXPECT_EQ(lane().qa_phase, "task");
  EXPECT_EQ(lane().step, "qa");
  EXPECT_EQ(lane().attempts, 0);
  ASSERT_EQ(runs_.starts.size(), 1u);
  EXPECT_EQ(runs_.starts[0].Role, "qa");
}

// The lead's "continue" goes through the same decision as a user's retry. For a hand-off limit
// this must raise the allowance too: with 40 hand-offs used out of 40, clearing the block alone
// would leave the lane at its limit.
TEST_F(LeadRoutes, ContinueResumesLikeTheUsersRetry) {
  plant("developer", false);
  const store::WorkDecision limit{.task_id = "T1", .category = "handoff_limit", .detail = "too many", .options = {"retry", "stop"}};
  auto r = apply(limit, route("continue", "Keep going, it is nearly done"), [](Execution& x) { x.pc.loop_handoffs = 40; });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(storedCheckpoint().extra_handoffs, extraHandoffs(40, 0, 40));
  EXPECT_FALSE(lane().blocked);
  ASSERT_EQ(runs_.starts.size(), 1u);
  EXPECT_EQ(packet(0)["feedback"], "Keep going, it is nearly done");
}

// The team has no analyst, so the lookup yields no worker. The refusal is no error: the call
// succeeds, starts nothing, and leaves a block that carries the lead's brief as its detail.
TEST_F(LeadRoutes, RouteToAWorkerTheTeamLacksIsNotAllowed) {
  plant("lead_review", false);
  auto r = apply(finished(), route("analyst", "Find the parser"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(runsOf(runs_.starts, "analyst"), 0u);
  ASSERT_TRUE(lane().blocked);
  EXPECT_EQ(lane().blocked->category, "handoff_not_allowed");
  EXPECT_EQ(lane().blocked->detail, "Find the parser");
}

TEST_F(LeadRoutes, ConflictedLaneGetsThePlanHeadMergedForItsDeveloper) {
  fs::create_directories(treeAt("plan") / "src");
  gt::write_text(treeAt("plan") / "src" / "a.txt", "plan\n");
  gt::git(treeAt("plan"), {"add", "-A"});
  gt::git(treeAt("plan"), {"commit", "-qm", "plan side"});
  const std::string head = gt::trimmed(gt::git(treeAt("plan"), {"rev-parse", "HEAD"}));
  // Plan and lane each commit their own src/a.txt with different text, so merging the plan head
  // must stop on that file.
  write("src/a.txt", "lane\n");
  gt::git(treeAt("lane"), {"add", "-A"});
  gt::git(treeAt("lane"), {"commit", "-qm", "lane side"});
  plant("qa", false);
  auto r = apply(store::WorkDecision{.task_id = "T1", .category = "merge_conflict", .detail = "src/a.txt"},
                 route("developer", "Keep both lines", "w2"), [](Execution& x) { x.c->integration = "conflict"; });
  ASSERT_TRUE(r) << r.error().message();
  const Checkpoint c = lane();
  EXPECT_EQ(c.base, head);
  EXPECT_EQ(c.integration, "");
  EXPECT_EQ(c.qa_phase, "");
  EXPECT_EQ(c.step, "developer");
  // The file is still unmerged, which shows the merge was left open in the lane for the developer.
  // A merge that stops on conflicts counts as prepared: the base moves to the plan head and the
  // conflict mark goes, even though git reported a failure.
  EXPECT_EQ(gt::trimmed(gt::git(treeAt("lane"), {"diff", "--name-only", "--diff-filter=U"})), "src/a.txt");
  ASSERT_EQ(runs_.starts.size(), 1u);
  EXPECT_EQ(runs_.starts[0].Role, "developer");
}

// Here git refuses the merge before it begins, so no path is unmerged and there is nothing for a
// developer to resolve. The lane must keep its old base and its conflict mark; moving either would
// claim that the plan head had been merged in.
TEST_F(LeadRoutes, ConflictFixThatCannotMergeBlocksOnTheEnvironment) {
  fs::create_directories(treeAt("plan") / "src");
  gt::write_text(treeAt("plan") / "src" / "a.txt", "plan\n");
  gt::git(treeAt("plan"), {"add", "-A"});
  gt::git(treeAt("plan"), {"commit", "-qm", "plan side"});
  write("src/a.txt", "uncommitted\n");  // the merge refuses to overwrite it
  plant("developer", false);
  auto r = apply(store::WorkDecision{.task_id = "T1", .category = "merge_conflict", .detail = "src/a.txt"},
                 route("developer", "Resolve it", "w2"), [](Execution& x) { x.c->integration = "conflict"; });
  ASSERT_TRUE(r) << r.error().message();
  const Checkpoint c = lane();
  ASSERT_TRUE(c.blocked);
  EXPECT_EQ(c.blocked->category, "environment");
  EXPECT_EQ(c.base, base_);
  EXPECT_EQ(c.integration, "conflict");
  EXPECT_EQ(runsOf(runs_.starts, "developer"), 0u);
}

TEST_F(LeadRoutes, TaskWithoutItsOwnTreeGetsARepairLane) {
  plant("developer", false);
  auto r = apply(store::WorkDecision{.task_id = "T1", .category = "test_failure", .detail = "broken after merge"},
                 route("developer", "Fix the regression", "w2"), [](Execution& x) {
                   x.task("T1")->status = "done";
                   // Clearing the tree is what selects the repair: a lane with a task but no
                   // worktree is given a new lane before any developer is sent. The round goes
                   // from 0 to 1 on the way.
                   x.c->worktree.clear();
                 });
  ASSERT_TRUE(r) << r.error().message();
  const Checkpoint c = lane();
  EXPECT_FALSE(c.worktree.empty());
  EXPECT_NE(c.worktree, lane_.worktree);
  EXPECT_EQ(c.feedback, "Fix the regression");
  EXPECT_EQ(stored().tasks->at(0).round, 1);

  // With the rounds used up no lane is made and the plan is blocked.
  auto spent = onLane([&](Tx& x) -> Result<void> {
    x.c->run_id.clear();
    x.c->worktree.clear();
    x.task("T1")->round = 2;
    // Called directly, because the route itself would first lower round 2 to 1 and so never find
    // the rounds used up.
    return Service::ForTest::lead(*svc_).recreateRepairLane(kCtx, x, "Try once more");
  });
  ASSERT_TRUE(spent) << spent.error().message();
  ASSERT_TRUE(lane().blocked);
  EXPECT_EQ(lane().blocked->category, "environment");
  EXPECT_EQ(lane().blocked->detail, "Try once more");
}

// A fix in the plan's integration phase has no task of its own, so the block must land on the
// plan's checkpoint and not on a lane.
TEST_F(LeadRoutes, PlanLevelFixInIntegrationQABlocksTheEnvironment) {
  plant("developer", false);
  auto r = onLane(
      [&](Tx& x) -> Result<void> {
        x.pc.plan.qa_phase = "integration";
        return fixRouted(*svc_, kCtx, x, "The merged build fails");
      },
      "");
  ASSERT_TRUE(r) << r.error().message();
  const auto pc = storedCheckpoint();
  ASSERT_TRUE(pc.plan.blocked);
  EXPECT_EQ(pc.plan.blocked->category, "environment");
  EXPECT_EQ(pc.plan.blocked->detail, "The merged build fails");
}

// T2 asks for finished T1 to be redone. T1 gets a lane carrying the brief and its round rises from
// 0 to 1, while T2 goes back to queued and lists T1 among the tasks it comes after, so it cannot
// go on before T1 is redone.
TEST_F(LeadRoutes, ReopeningAFinishedTaskGivesItANewLaneWhileTheAskerWaits) {
  plantTwoTasks(0);
  auto r = onLane(
      [&](Tx& x) -> Result<void> {
        const auto rt = route("developer", "T1 drops the header", "w2", "T1");
        if (auto v = validateReopen(x, "full", rt); !v) return v;
        return svc_->handOff(&StageHandoffs::reopenTask, kCtx, x, rt);
      },
      "T2");
  ASSERT_TRUE(r) << r.error().message();
  const auto pc = storedCheckpoint();
  ASSERT_TRUE(pc.lanes.contains("T1"));
  EXPECT_FALSE(pc.lanes.at("T1").worktree.empty());
  EXPECT_EQ(pc.lanes.at("T1").feedback, "T1 drops the header");
  EXPECT_EQ(pc.lanes.at("T2").after, std::vector<std::string>{"T1"});
  EXPECT_EQ(pc.lanes.at("T2").waiting, "dependency");
  const auto tasks = *stored().tasks;
  EXPECT_EQ(tasks[0].round, 1);
  EXPECT_EQ(tasks[1].status, "queued");
  EXPECT_EQ(taskStatuses("T1").front(), "pending");
}

// Reopening grants no extra round, unlike a developer route on the lane's own task. With round 2
// of 2 used, T1 gets no lane, and the block falls on T2, the lane that asked.
TEST_F(LeadRoutes, ReopeningATaskWithoutRoundsLeftIsADispute) {
  plantTwoTasks(2);
  auto r = onLane(
      [&](Tx& x) {
        return svc_->handOff(&StageHandoffs::reopenTask, kCtx, x, route("developer", "T1 again", "w2", "T1"));
      },
      "T2");
  ASSERT_TRUE(r) << r.error().message();
  const auto pc = storedCheckpoint();
  EXPECT_FALSE(pc.lanes.contains("T1"));
  ASSERT_TRUE(pc.lanes.at("T2").blocked);
  EXPECT_EQ(pc.lanes.at("T2").blocked->category, "review_dispute");
}

TEST_F(LeadRoutes, ReopenNeedsAnotherFinishedTaskAndAWriter) {
  struct Case {
    reports::LeadRoute route;
    std::string access;
    std::string permission;  // of T1's worker w2
    // The full message expected from the refusal; an empty one means the route is accepted.
    std::string want;
  };
  const std::string invalid = "reopen_invalid: task_id must name another finished task, with route developer";
  // The refusals cover the asking task itself, an unknown task, a route that writes nothing, and a
  // worker whose permission does not let it write under this access. The two accepted cases name
  // w5 and w6, whose permissions the loop leaves alone.
  const std::vector<Case> cases = {
      {route("developer", "b", "w2", "T2"), "full", "", invalid},
      {route("developer", "b", "w2", "T9"), "full", "", invalid},
      {route("qa", "b", {}, "T1"), "full", "", invalid},
      {route("developer", "b", "w2", "T1"), "ask", "edits", "routing_worker_cannot_write"},
      {route("developer", "b", "w5", "T1"), "auto", "edits", ""},
      {route("custom", "b", "w6", "T1"), "full", "", ""},
  };
  plantTwoTasks(0);
  for (const auto& c : cases) {
    auto r = onLane(
        [&](Tx& x) -> Result<void> {
          auto team = teamOf(x.p.team_snapshot);
          // Set in every case, even to an empty value, so a permission from one case cannot leak
          // into the next.
          team.team.workers[1].permission = c.permission;
          x.p.team_snapshot = store::to_json(team);
          return validateReopen(x, c.access, c.route);
        },
        "T2");
    EXPECT_EQ(r ? std::string() : r.error().message(), c.want) << c.route.route << " " << *c.route.task_id;
  }
}

// The block is recorded first and the revision started after it, so the user sees the dispute
// while the lead works. The replan counts as one run and one replan, and the brief becomes the
// plan's feedback.
TEST_F(LeadRoutes, ReplanRouteShowsTheDisputeWhileTheLeadRevises) {
  withPlans();
  plant("lead_review", false);
  auto r = apply(finished(), route("replan", "The split into tasks is wrong"));
  ASSERT_TRUE(r) << r.error().message();
  const auto p = stored();
  ASSERT_TRUE(p.work->decision);
  EXPECT_EQ(p.work->decision->category, "review_dispute");
  EXPECT_EQ(p.work->decision->detail, "The split into tasks is wrong");
  const auto pc = storedCheckpoint();
  EXPECT_TRUE(pc.automatic_replan);
  EXPECT_EQ(pc.replans, 1);
  EXPECT_EQ(pc.plan.step, "replan");
  EXPECT_EQ(pc.plan.feedback, "The split into tasks is wrong");
  ASSERT_EQ(runs_.starts.size(), 1u);
  EXPECT_EQ(runs_.starts[0].Role, "lead");
  EXPECT_EQ(pc.plan.run_id, "run1");
  EXPECT_EQ(p.work->runs_used, 1);

  // Once replanned, the user is no longer offered another replan.
  auto x = loaded();
  ASSERT_TRUE(x);
  x->c = x->lane("T1");
  EXPECT_FALSE(validDecision(*x, "ask_lead_to_replan", ""));
}

// The replanning lead's memory is asked with the engine's lock released:
// while the query waits the lock is free, and the lead starts with the
// answer once it comes.
TEST_F(LeadRoutes, TheReplanningLeadsMemoryIsAskedWithoutTheEnginesLock) {
  testing::ControlledMemory memory;
  memory.holdPlan = "p1";
  withPlans(&memory);
  plant("lead_review", false);
  // Needs a second thread: the call stays inside the held memory query until release(), and this
  // thread has to look at the lock in the meantime.
  auto replanned = std::async(std::launch::async, [&] { return apply(finished(), route("replan", "Start over")); });
  ASSERT_TRUE(memory.waitHeld());
  EXPECT_TRUE(svc_->lockFree()) << "the engine's lock is held across the lead's memory query";
  EXPECT_TRUE(runs_.starts.empty());
  // Must come before get(), which waits for the other thread; the other way round, neither would
  // ever finish.
  memory.release();
  auto r = replanned.get();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(runs_.starts.size(), 1u);
  EXPECT_EQ(runs_.starts[0].Role, "lead");
  EXPECT_EQ(runs_.starts[0].Memory.text, "## Project rules\n- rule for lead\n");
  ASSERT_EQ(memory.seen().size(), 1u) << "the start takes the answer looked up before it";
  EXPECT_EQ(memory.seen()[0].Role, "lead");
  EXPECT_EQ(storedCheckpoint().plan.run_id, "run1");
}

TEST_F(LeadRoutes, ReplanWaitsWhileWorkIsInFlightAndStopsAtTheBudget) {
  withPlans();
  plant("lead_review", false);
  auto r = apply(finished(), route("replan", "Start over"), [](Execution& x) {
    Checkpoint busy;
    busy.task_id = "T2";
    // A pending verification is enough to count T2 as busy, although it has no run. The replan
    // then stays at "replan_wait" and starts no lead.
    busy.verify_id = "v1";
    x.pc.lanes.emplace("T2", busy);
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(storedCheckpoint().plan.step, "replan_wait");
  EXPECT_TRUE(runs_.starts.empty());

  // A user's replan with every run used is a budget block instead.
  auto spent = onLane([&](Tx& x) -> Result<void> {
    x.p.work->runs_used = 40;
    return svc_->handOff(&StageHandoffs::replan, kCtx, x);
  });
  ASSERT_TRUE(spent) << spent.error().message();
  ASSERT_TRUE(lane().blocked);
  EXPECT_EQ(lane().blocked->category, "budget");
  EXPECT_EQ(lane().blocked->detail, "plan_budget_exhausted");
  EXPECT_TRUE(runs_.starts.empty());
}

TEST_F(LeadRoutes, ReviewPacketHoldsTheDiffAndWhatTheDeveloperReallyRan) {
  plant("lead_review", false);
  write("src/new.txt", "fresh\n");
  // The first command has two spaces where the report has one and must still match. The second ran
  // with exit code 1 while the report claims 0, so "make lint" is the one claim left unverified.
  evidence_.runs["dev1"] = {shell("make  test", 0), shell("make lint", 1)};
  const std::string report =
      R"({"status":"done","summary":"s","changed_files":["src/new.txt"],"tests_run":[{"command":"make test","exit_code":0},{"command":"make lint","exit_code":0}]})";
  auto built = [&]() -> Result<json::Ordered> {
    // The enclosing lambda limits how long this guard lives, so it is gone before lane() is called
    // and before a second guard is made further down.
    Service::ForTest held(*svc_);
    auto x = svc_->load(kCtx, "p1");
    if (!x) return fail(x.error());
    (*x)->task("T1")->dev_report = report;
    (*x)->task("T1")->evidence = setEvidence((*x)->task("T1")->evidence, "dev_run_id", "dev1");
    (*x)->pc.triage.block = finished();
    return Service::ForTest::lead(*svc_).reviewPacket(kCtx, held.tx(**x));
  }();
  ASSERT_TRUE(built) << built.error().message();
  const json::Ordered& p = *built;
  std::vector<std::string> keys;
  for (auto& [k, _] : p.items()) keys.push_back(k);
  // The packet's JSON keeps the order of insertion, so this checks the order of the keys as well
  // as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"task", "diff", "developer_report", "specialist_review", "consults",
                                            "commands_run", "unverified_claims"}));
  EXPECT_EQ(p["task"]["id"], "T1");
  EXPECT_NE(p["diff"].get<std::string>().find("+fresh"), std::string::npos);
  EXPECT_EQ(p["developer_report"]["summary"], "s");
  EXPECT_TRUE(p["specialist_review"].is_null());
  ASSERT_EQ(p["commands_run"].size(), 2u);
  EXPECT_EQ(p["commands_run"][1]["command"], "make lint");
  EXPECT_EQ(p["commands_run"][1]["exit_code"], 1);
  EXPECT_EQ(p["unverified_claims"], json::Ordered::array({"make lint"}));
  EXPECT_FALSE(lane().claim);

  // No evidence is told apart from evidence of nothing.
  evidence_.runs.clear();
  Service::ForTest held(*svc_);
  auto x = svc_->load(kCtx, "p1");
  ASSERT_TRUE(x);
  (*x)->task("T1")->evidence = setEvidence("{}", "dev_run_id", "dev1");
  (*x)->pc.triage.block = finished();
  auto bare = Service::ForTest::lead(*svc_).reviewPacket(kCtx, held.tx(**x));
  ASSERT_TRUE(bare);
  EXPECT_TRUE((*bare)["commands_run"].is_null());
  EXPECT_TRUE((*bare)["unverified_claims"].is_null());
  (*x)->pc.triage.block->task_id = "T7";
  // T7 has no lane, and the packet must fail by name rather than come back empty.
  auto missing = Service::ForTest::lead(*svc_).reviewPacket(kCtx, held.tx(**x));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "review_lane_missing");
}

TEST(ReviewDiff, KeepsTheEndCutAtACharacter) {
  const std::string whole(60000, 'x');
  EXPECT_EQ(reviewDiffTail(whole), whole);
  // The last 60000 bytes would begin in the middle of the two-byte "é". The cut moves on to the
  // next whole character, leaving 59999 letters behind the ellipsis, which is not counted against
  // the limit.
  const std::string longer = "é" + std::string(59999, 'y');  // 60001 bytes
  EXPECT_EQ(reviewDiffTail(longer), "…" + std::string(59999, 'y'));
}

// ---- follow-ups ----

class Followups : public LeadRoutes {
 protected:
  // A verified pipeline-2 plan, or one blocked on T2 whose lane is the
  // fixture's tree.
  void plantFinished(const std::vector<std::string>& ids, const std::string& status = "verified",
                     const std::string& plan_id = "p1") {
    json::Ordered pc = {{"plan", {{"step", "final"}, {"gate_command", ""}, {"setup_command", ""}}}};
    std::vector<SeedTask> tasks;
    for (const auto& id : ids) tasks.push_back(SeedTask{.id = id, .status = "done", .scope = {"src/" + id}});
    // A blocked plan needs at least two ids, and the second must be "T2", since the lane and the
    // decision below name it.
    if (status == "blocked") {
      tasks[1].status = "blocked";
      pc["plan"]["step"] = "tasks";
      pc["lanes"] = {{"T2", {{"task_id", "T2"}, {"step", "developer"}, {"worktree", lane_.worktree},
                             {"git_dir", lane_.git_dir}, {"branch", lane_.branch}, {"base", base_},
                             {"blocked", {{"task_id", "T2"}, {"category", "environment"}, {"detail", "d"},
                                          {"options", {"retry", "stop"}}}}}}};
    }
    if (plan_id != "p1") thread("t" + plan_id, "pa");
    seed(Seed{.id = plan_id, .thread = plan_id == "p1" ? "t1" : "t" + plan_id, .status = status, .pipeline = 2, .tasks = tasks, .checkpoint = pc.dump(), .team = team_});
    auto p = plans_.PlanForWork(kCtx, plan_id);
    ASSERT_TRUE(p);
    p->work->worktree = plan_.worktree;
    p->work->git_dir = plan_.git_dir;
    p->work->branch = plan_.branch;
    p->work->setup_ok = true;
    if (status == "blocked") {
      p->work->decision = store::WorkDecision{.task_id = "T2", .category = "environment", .detail = "d",
                                              .options = {"retry", "stop"}};
      // Gives T2 a commit whose move to the follow-up task can be followed.
      p->tasks->at(1).commits = {"c2"};
    }
    ASSERT_TRUE(plans_.SaveWork(kCtx, *p));
    // The engine is built once; later calls in the same test only add another plan to its stores.
    if (svc_) return;
    Options o = options();
    tune_(o);
    svc(o);
  }
  contract::Plan doc() {
    auto p = stored();
    return *contract::read_plan(testing::parse(p.plan));
  }
};

// The note is trimmed and serves as both goal and acceptance. The new task waits for the last one,
// goes to w2 as no assignee was named, and may write wherever the earlier tasks could.
TEST_F(Followups, VerifiedPlanWorksAgainOnANewLastTask) {
  plantFinished({"T1", "T2", "T3"});
  const auto before = stored().revision;
  auto r = svc_->Followup(kCtx, "p1", FollowupRequest{.note = "  Add a README  "});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, "working");
  const auto plan = doc();
  ASSERT_EQ(plan.tasks.size(), 4u);
  const contract::Task& t = plan.tasks[3];
  EXPECT_EQ(t.id, "T4");
  EXPECT_EQ(t.title, "Follow-up");
  EXPECT_EQ(t.goal, "Add a README");
  EXPECT_EQ(t.acceptance, std::vector<std::string>{"Add a README"});
  EXPECT_EQ(t.depends_on, std::vector<std::string>{"T3"});
  EXPECT_EQ(t.assignee, "w2");
  EXPECT_EQ(t.write_scope, (std::vector<std::string>{"src/T1", "src/T2", "src/T3"}));
  const auto p = stored();
  EXPECT_EQ(p.revision, before + 1);
  ASSERT_EQ(p.tasks->size(), 4u);
  EXPECT_EQ(p.tasks->at(3).status, "pending");
  EXPECT_EQ(p.tasks->at(3).worker_id, "w2");
  EXPECT_EQ(handoffs(), std::vector<std::string>{"w1>w2: follow-up: Add a README"});
  EXPECT_EQ(storedCheckpoint().plan.base, gt::trimmed(gt::git(treeAt("plan"), {"rev-parse", "HEAD"})));
}

// Two tasks would suggest T3 as the next name, but that is taken, and the gap at T2 is not filled
// either.
TEST_F(Followups, NumberingSkipsTakenIdentifiers) {
  plantFinished({"T1", "T3"});
  auto r = svc_->Followup(kCtx, "p1", FollowupRequest{.note = "more"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(doc().tasks.back().id, "T4");
}

TEST_F(Followups, RefusalsChangeNothing) {
  struct Case {
    std::string status;
    FollowupRequest req;
    const Sentinel* want;
  };
  std::string accepted;
  // Alternates a two-byte and a one-byte character: 4000 characters in 6000 bytes. It is accepted
  // at the end and refused with one more letter, which shows that the limit counts characters and
  // not bytes.
  for (int i = 0; i < 4000; ++i) accepted += i % 2 ? "a" : "ü";
  const std::vector<Case> cases = {
      {"verified", {.note = accepted + "b"}, &plans::ErrInvalid},
      {"verified", {.note = "   "}, &plans::ErrInvalid},
      {"verified", {.note = "n", .assignee = "developer"}, &plans::ErrInvalid},
      {"verified", {.note = "n", .assignee = "w6"}, &plans::ErrInvalid},
      {"working", {.note = "n"}, &plans::ErrPlanState},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "p" + std::to_string(++n);
    plantFinished({"T1", "T2"}, c.status, id);
    const auto before = stored(id);
    const auto events = bus_.events.size();
    auto r = svc_->Followup(kCtx, id, c.req);
    ASSERT_FALSE(r) << c.status << " " << c.req.note.size();
    EXPECT_TRUE(r.error().is(*c.want)) << c.status << " " << c.req.note.size() << ": " << r.error().message();
    EXPECT_EQ(stored(id).revision, before.revision);
    EXPECT_EQ(stored(id).tasks->size(), 2u);
    EXPECT_EQ(bus_.events.size(), events);
  }
  plantFinished({"T1", "T2"}, "verified", "p9");
  auto r = svc_->Followup(kCtx, "p9", FollowupRequest{.note = accepted});
  EXPECT_TRUE(r) << r.error().message();
}

// The follow-up takes over T2's lane and its commit, so the work in that tree is kept. T2 goes
// back to pending and now depends on T4; T4 itself depends on nothing, since waiting for T2 in
// turn would be a cycle.
TEST_F(Followups, BlockedTaskHandsItsLaneToTheFollowup) {
  plantFinished({"T1", "T2", "T3"}, "blocked");
  auto r = svc_->Followup(kCtx, "p1", FollowupRequest{.note = "Finish T2 differently"});
  ASSERT_TRUE(r) << r.error().message();
  const auto pc = storedCheckpoint();
  EXPECT_FALSE(pc.lanes.contains("T2"));
  ASSERT_TRUE(pc.lanes.contains("T4"));
  EXPECT_EQ(pc.lanes.at("T4").step, "adopt");
  EXPECT_EQ(pc.lanes.at("T4").task_id, "T4");
  EXPECT_FALSE(pc.lanes.at("T4").blocked);
  EXPECT_EQ(pc.lanes.at("T4").waiting, "capacity");
  const auto plan = doc();
  EXPECT_TRUE(plan.tasks[3].depends_on.empty());
  EXPECT_EQ(plan.tasks[1].depends_on, std::vector<std::string>{"T4"});
  const auto p = stored();
  EXPECT_EQ(p.status, "working");
  EXPECT_FALSE(p.work->decision);
  EXPECT_EQ(p.tasks->at(1).status, "pending");
  EXPECT_TRUE(p.tasks->at(1).commits.empty());
  EXPECT_EQ(p.tasks->at(3).commits, std::vector<std::string>{"c2"});
}

TEST_F(Followups, AttachmentsTravelAsANoteOfTheFollowup) {
  withPlans();
  gt::write_text(root_.path() / "shot.png", "png");
  db_.exec("INSERT INTO attachments(id, thread_id, name, mime, kind, size, path) VALUES "
           "('a1', 't1', 'shot.png', 'image/png', 'image', 3, ?)",
           {(root_.path() / "shot.png").string()});
  // The plan service's store answers from this list and not from the table, so the upload is
  // entered in both with the same id and path.
  plan_store_.uploaded = {attachments::Attachment{.id = "a1",
                                                  .name = "shot.png",
                                                  .mime = "image/png",
                                                  .size = 3,
                                                  .kind = "image",
                                                  .thread_id = "t1",
                                                  .path = (root_.path() / "shot.png").string()}};
  plantFinished({"T1", "T2"});
  // A recipient the plan's pipeline lacks, or an attachment the thread
  // lacks, refuses the follow-up before anything is stored.
  for (const FollowupRequest& req : {FollowupRequest{.to = "reviewer", .attachments = {"a1"}, .note = "see it"},
                                     FollowupRequest{.attachments = {"nope"}, .note = "see it"}}) {
    const auto events = bus_.events.size();
    auto bad = svc_->Followup(kCtx, "p1", req);
    ASSERT_FALSE(bad) << req.to;
    EXPECT_EQ(stored().tasks->size(), 2u);
    EXPECT_TRUE(stored().messages.value_or(std::vector<store::PlanMessage>{}).empty());
    EXPECT_EQ(bus_.events.size(), events);
  }

  // Without a recipient the note is stored for "auto" and is still being triaged when the call
  // returns. It holds the trimmed text and the attachment, while the follow-up task is added as
  // usual.
  auto r = svc_->Followup(kCtx, "p1", FollowupRequest{.attachments = {"a1"}, .note = " Match the screenshot "});
  ASSERT_TRUE(r) << r.error().message();
  const auto p = stored();
  EXPECT_EQ(p.tasks->size(), 3u);
  ASSERT_TRUE(p.messages);
  ASSERT_EQ(p.messages->size(), 1u);
  const store::PlanMessage& note = p.messages->at(0);
  EXPECT_EQ(note.to, "auto");
  EXPECT_EQ(note.text, "Match the screenshot");
  EXPECT_EQ(note.status, "triaging");
  ASSERT_EQ(note.attachments.size(), 1u);
  EXPECT_EQ(note.attachments[0].id, "a1");
  EXPECT_EQ(bus_.of("plan.message").size(), 1u);
}

}  // namespace
}  // namespace morvalix::work
