/*
 * Drives the lead's routing of blocked tasks through a seeded plan p1 and a fake runner. A test
 * blocks a lane with blockLane(), which makes the service start a run under the task id
 * p1:routing. It then plays the lead's reply by ending that run with end(lastRun(), ...), and
 * checks what was stored in the plan and checkpoint, what the next run was told, and which
 * hand-offs went out on the bus. The block has to come first, because lastRun() and packet() need
 * at least one routing run to exist.
 */
#include <gtest/gtest.h>

#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "server/internal/plans/leadtext/leadtext.h"
#include "server/internal/work/engine/engine_test.h"
#include "server/internal/work/gitops/test_support.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"

namespace morvalix::work {
namespace {

using testing::Engine;
using testing::kCtx;
using testing::Seed;
using testing::SeedTask;

// Wraps the body the way a lead replies, with some prose and one fenced JSON block. Joining two
// results gives a reply with two blocks, which the retry test uses as an invalid answer.
std::string answer(std::string_view body) { return "Routed.\n```json\n" + std::string(body) + "\n```\n"; }

namespace gt = gitops::testing;

// A pipeline-2 plan at work with T1 (developer w2, its lane on a real tree,
// so a finished T1 can be reviewed on its diff) and T2 (developer w5), each
// on its own lane; the runner is ready but offers the dispatcher no room, so
// only what a test calls starts runs.
class Routing : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    runs_.accept = true;
    gt::make_repo(root_.path() / "repo");
    const store::PlanWork tree = gt::add_tree(root_.path() / "repo", root_.path() / "lane", "agent/p1-T1");
    ready(options());
    PlanCheckpoint pc;
    pc.plan.step = "tasks";
    for (const char* id : {"T1", "T2"}) {
      Checkpoint lane;
      lane.task_id = id;
      lane.step = "developer";
      lane.gate_command = "make check";
      if (lane.task_id == "T1") {
        lane.worktree = tree.worktree;
        lane.git_dir = tree.git_dir;
        lane.branch = tree.branch;
        // The base is the commit the lane's tree stands on at set-up, so the lane starts with no
        // changes of its own.
        lane.base = gt::trimmed(gt::git(root_.path() / "lane", {"rev-parse", "HEAD"}));
      }
      pc.lanes[id] = lane;
    }
    // The refusal cases lean on this team: it has no qa worker, w6 is custom and so no match for
    // the developer role, and w5 is a developer who does not own T1.
    seed(Seed{.pipeline = 2,
              .tasks = {SeedTask{.id = "T1", .status = "developing", .worker = "w2"},
                        SeedTask{.id = "T2", .status = "developing", .worker = "w5"}},
              .checkpoint = encode(pc),
              .team = testing::snapshot({testing::worker("w1", "lead"), testing::worker("w2", "developer"),
                                         testing::worker("w5", "developer"), testing::worker("w6", "custom")})});
  }

  // Blocks the way a stage would, with the service held and the transaction pointed at the task's
  // lane. The ASSERT macros leave this helper but not the calling test, so callers check starts()
  // or the stored state afterwards.
  void blockLane(const std::string& task, const std::string& category, const std::string& detail) {
    Service::ForTest held(*svc_);
    auto x = svc_->load(kCtx, "p1");
    ASSERT_TRUE(x) << x.error().message();
    (*x)->c = (*x)->lane(task);
    auto r = svc_->lead().Block(kCtx, held.tx(**x), category, detail);
    ASSERT_TRUE(r) << r.error().message();
  }

  // The routing runs started, by their place among all runs (a blocked
  // plan also starts the lead's closing summary).
  std::vector<std::size_t> routings() {
    std::lock_guard lock(runs_.mu);
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < runs_.starts.size(); ++i) {
      if (runs_.starts[i].TaskID == "p1:routing") out.push_back(i);
    }
    return out;
  }
  json::Ordered packet(std::size_t i) {
    // routings() locks runs_.mu itself, so it is called before the lock below; inside it, one
    // thread would lock the same mutex twice.
    const std::size_t at = routings().at(i);
    std::lock_guard lock(runs_.mu);
    return testing::parse(runs_.starts.at(at).Text);
  }
  std::size_t starts() { return routings().size(); }
  // The fake runner numbers all runs from 1 in start order, while routings() holds zero-based
  // places. If a closing summary sits between two routing runs, their places are 0 and 2 and this
  // returns run3, not run2.
  std::string lastRun() { return "run" + std::to_string(routings().back() + 1); }

  gt::TempDir root_;
};

// Checks one block from end to end: the run that starts, the packet it reads, the plan and
// checkpoint left behind, and the hand-off event.
TEST_F(Routing, BlockTakesTheSlotWithAReadOnlyRoutingRun) {
  blockLane("T1", "unclear", "which flag name?");
  ASSERT_EQ(starts(), 1u);
  const runs::RoleStart s = runs_.starts[routings().at(0)];
  EXPECT_EQ(s.TaskID, "p1:routing");
  EXPECT_EQ(s.Role, "lead");
  EXPECT_EQ(s.WorkerID, "w1");
  EXPECT_TRUE(s.Fresh);
  ASSERT_TRUE(s.Worker && s.Worker->tools);
  EXPECT_EQ(s.Worker->permission, "read_only");
  EXPECT_EQ(s.Worker->tools->builtin, std::vector<std::string>{"repo_read"});
  EXPECT_TRUE(s.Instructions.starts_with("lead-routing.v7 (fixed):\n"));
  EXPECT_TRUE(s.Instructions.ends_with(plans::leadtext::question_policy()));
  auto p = packet(0);
  EXPECT_EQ(p["block"]["task_id"], "T1");
  EXPECT_EQ(p["block"]["category"], "unclear");
  EXPECT_EQ(p["gate_command"], "make check");
  EXPECT_TRUE(p["setup_command"].is_null());
  EXPECT_TRUE(p["review"].is_null());
  // Handing the block from w2 to the lead w1 is itself a hand-off, so the first packet already
  // shows 1 of 40.
  EXPECT_EQ(p["handoff_count"], 1);
  EXPECT_EQ(p["handoff_limit"], 40);
  EXPECT_EQ(p["validation_error"], "");
  EXPECT_EQ(p["tasks"].size(), 2u);

  // The user is not asked: the plan works on, the task shows its block.
  auto plan = stored();
  EXPECT_EQ(plan.status, "working");
  EXPECT_FALSE(plan.work->decision);
  EXPECT_EQ(plan.tasks->at(0).status, "blocked");
  auto pc = storedCheckpoint();
  EXPECT_EQ(pc.triage.run_id, "run1");
  EXPECT_EQ(pc.triage.attempts, 1);
  EXPECT_EQ(pc.handoff_count, 1);
  EXPECT_EQ(pc.loop_handoffs, 1);
  EXPECT_EQ(plan.work->runs_used, 1);
  auto handoff = testing::parse(bus_.of("team.handoff").at(0).payload);
  EXPECT_EQ(handoff["from_worker"], "w2");
  EXPECT_EQ(handoff["to_worker"], "w1");
  EXPECT_EQ(handoff["summary"], "which flag name?");
}

// The first bad answer starts a second run that is told what was wrong; the second bad one closes
// the slot and asks the user. The decision's category stays invalid_lead_route, and its detail
// carries the parser's reason for the last answer.
TEST_F(Routing, InvalidAnswerIsRetriedOnceThenGoesToTheUser) {
  blockLane("T1", "unclear", "d");
  const std::string route = R"({"route":"continue","brief":"b","diagnosis":"d"})";
  // Each block would be valid alone; two in one reply leave the choice open, so the answer is
  // refused.
  end(lastRun(), answer(route) + answer(route));
  ASSERT_EQ(starts(), 2u);
  EXPECT_EQ(packet(1)["validation_error"], "invalid_lead_route");
  EXPECT_EQ(storedCheckpoint().triage.attempts, 2);

  end(lastRun(), "no block at all");
  EXPECT_EQ(starts(), 2u);
  auto plan = stored();
  EXPECT_EQ(plan.status, "blocked");
  ASSERT_TRUE(plan.work->decision);
  EXPECT_EQ(plan.work->decision->category, "invalid_lead_route");
  EXPECT_EQ(plan.work->decision->task_id, "T1");
  EXPECT_EQ(plan.work->decision->detail, "missing_json_block");
  EXPECT_FALSE(storedCheckpoint().triage.block);
}

// Each case blocks T1, gives one well-formed answer that the plan's state rules out, and expects
// the exact refusal text in the retry's packet. That text is what the lead corrects itself by, so
// a changed wording has to be changed here too.
TEST_F(Routing, RoutesTheTeamOrTheThreadCannotCarryAreRefused) {
  struct Case {
    std::string name;
    std::string category;
    std::string access;
    std::string route;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"accept unfinished", "unclear", "full", R"({"route":"accept","brief":"b","diagnosis":"d"})",
       "accept_is_for_finished_tasks: choose a teammate, continue, deliver or replan"},
      {"continue finished", "task_done", "full", R"({"route":"continue","brief":"b","diagnosis":"d"})",
       "finished_task_needs_a_review: choose accept, review, developer or qa"},
      {"another owner", "unclear", "full", R"({"route":"developer","worker_id":"w5","brief":"b","diagnosis":"d"})",
       "routing_worker_not_task_owner"},
      {"asking thread", "unclear", "ask", R"({"route":"developer","brief":"b","diagnosis":"d"})",
       "routing_worker_cannot_write"},
      {"no such role", "unclear", "full", R"({"route":"qa","brief":"b","diagnosis":"d"})",
       "invalid_routing_worker"},
      {"role mismatch", "unclear", "full", R"({"route":"developer","worker_id":"w6","brief":"b","diagnosis":"d"})",
       "invalid_routing_worker"},
      {"review unfinished", "unclear", "full", R"({"route":"review","worker_id":"w6","brief":"b","diagnosis":"d"})",
       "review_needs_a_read_only_teammate: name a specialist from the team for a finished task"},
      {"review by a developer", "task_done", "full",
       R"({"route":"review","worker_id":"w5","brief":"b","diagnosis":"d"})",
       "review_needs_a_read_only_teammate: name a specialist from the team for a finished task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The thread's access decides whether a developer may write. It is set again for each case, so
    // the asking thread does not carry over into the next one.
    db_.exec("UPDATE threads SET access = ? WHERE id = 't1'", {c.access});
    const std::size_t before = starts();
    blockLane("T1", c.category, "d");
    ASSERT_EQ(starts(), before + 1);
    end(lastRun(), answer(c.route));
    ASSERT_EQ(starts(), before + 2);
    // A case uses two runs, the block's and the retry's. For the third case before is 4, so
    // packet(4) is the first question and packet(5) the retry that holds the error.
    EXPECT_EQ(packet(before + 1)["validation_error"], c.want);
    // Hand the block to the user so the next case starts from a free slot.
    end(lastRun(), "none");
    EXPECT_EQ(stored().work->decision->category, "invalid_lead_route");
    Service::ForTest held(*svc_);
    auto x = svc_->load(kCtx, "p1");
    ASSERT_TRUE(x);
    (*x)->c = (*x)->lane("T1");
    // Clears the user's decision and T1's block by hand, since all cases share one plan and the
    // next one blocks T1 again.
    ASSERT_TRUE(resolveBlock(*svc_, kCtx, held.tx(**x)));
  }
}

// The question to the user is built from three lines in a fixed order: what the worker reported,
// the lead's diagnosis, then the lead's brief. The block's own category is kept, so the user sees
// why the task stopped.
TEST_F(Routing, UserRouteAsksWithTheBlockTheDiagnosisAndTheBrief) {
  blockLane("T1", "product_decision", "tabs or spaces?");
  end(lastRun(), answer(R"({"route":"user","brief":"Which indent do you want?","diagnosis":"No style guide."})"));
  auto plan = stored();
  EXPECT_EQ(plan.status, "blocked");
  ASSERT_TRUE(plan.work->decision);
  EXPECT_EQ(plan.work->decision->category, "product_decision");
  EXPECT_EQ(plan.work->decision->detail, "tabs or spaces?\nNo style guide.\nWhich indent do you want?");
  EXPECT_EQ(plan.work->decision->options, (std::vector<std::string>{"answer", "stop"}));
  // The first hand-off went from the developer to the lead, so the last one on the bus is the
  // lead's to the user.
  auto handoff = testing::parse(bus_.of("team.handoff").back().payload);
  EXPECT_EQ(handoff["to_worker"], "user");
  EXPECT_EQ(handoff["diagnosis"], "No style guide.");
  EXPECT_FALSE(storedCheckpoint().triage.block);
}

// A run that fails is not asked again, unlike one that answers badly: the count stays at 1 and the
// failure code becomes the decision's detail.
TEST_F(Routing, FailedRoutingRunGoesToTheUser) {
  blockLane("T1", "unclear", "d");
  end(lastRun(), "", "run.failed");
  auto plan = stored();
  ASSERT_TRUE(plan.work->decision);
  EXPECT_EQ(plan.work->decision->category, "interrupted");
  EXPECT_EQ(plan.work->decision->detail, "run.failed");
  EXPECT_EQ(starts(), 1u);
}

// The lead has one slot per plan. A second lane that blocks meanwhile is marked lead_queued and
// gets no run until the first block is settled.
TEST_F(Routing, LaneBlockedDuringARoutingIsQueuedAndRoutedNext) {
  blockLane("T1", "unclear", "first");
  blockLane("T2", "environment", "second");
  EXPECT_EQ(starts(), 1u);
  auto pc = storedCheckpoint();
  EXPECT_TRUE(pc.lanes.at("T2").lead_queued);
  EXPECT_EQ(pc.triage.block->task_id, "T1");
  auto plan = stored();
  EXPECT_EQ(plan.status, "working");
  EXPECT_EQ(plan.tasks->at(1).status, "blocked");

  end(lastRun(), answer(R"({"route":"user","brief":"b","diagnosis":"d"})"));
  ASSERT_EQ(starts(), 2u);
  EXPECT_EQ(packet(1)["block"]["task_id"], "T2");
  EXPECT_EQ(packet(1)["block"]["detail"], "second");
  pc = storedCheckpoint();
  EXPECT_FALSE(pc.lanes.at("T2").lead_queued);
  EXPECT_EQ(pc.triage.run_id, lastRun());
  // The user sees T1's question, not the block the lead now works on.
  EXPECT_EQ(stored().work->decision->task_id, "T1");
}

TEST_F(Routing, NoRoutingRunOutsideThePlanBudget) {
  auto p = plans_.PlanForWork(kCtx, "p1");
  // With 40 runs used there is no room for one more, so the block goes to the user before any run
  // starts. The interrupted mark keeps the slot paused until the user decides.
  p->work->runs_used = 40;
  ASSERT_TRUE(plans_.SaveWork(kCtx, *p));
  blockLane("T1", "unclear", "d");
  EXPECT_EQ(starts(), 0u);
  auto pc = storedCheckpoint();
  EXPECT_TRUE(pc.triage.interrupted);
  auto plan = stored();
  EXPECT_EQ(plan.status, "blocked");
  EXPECT_EQ(plan.work->decision->category, "budget");
  EXPECT_EQ(plan.work->decision->detail, "plan_budget_exhausted");
}

// Covers interruptTriage() for a slot that holds a block: the first loss is forgiven and
// remembered by a mark, the second at the same step pauses the slot.
TEST_F(Routing, ARoutingRunLostToARestartRunsAgainOnceThenAsksTheUser) {
  blockLane("T1", "unclear", "d");
  ASSERT_EQ(storedCheckpoint().triage.run_id, "run1");
  auto restart = [&] {
    svc_->Close();
    auto o = options();
    // With the runner unavailable, recovery cannot start the run again at once, so the slot can be
    // seen as the restart left it.
    o.Available = [] { return false; };
    auto r = svc(o).Recover(kCtx);
    ASSERT_TRUE(r) << r.error().message();
  };
  runs_.set({});
  restart();
  auto pc = storedCheckpoint();
  EXPECT_EQ(pc.triage.run_id, "");
  EXPECT_EQ(pc.triage.attempts, 0) << "the lost run is no attempt";
  ASSERT_TRUE(pc.triage.block);
  EXPECT_FALSE(pc.triage.interrupted);
  // The mark joins the slot's name with the step of the blocked lane, here developer, so a later
  // step would get a retry of its own.
  EXPECT_TRUE(pc.infrastructure_retries.at("triage:developer"));
  EXPECT_EQ(stored().status, "working");

  // Lost again at the same step: the user decides.
  edit([](store::Plan&, PlanCheckpoint& pc) {
    pc.triage.run_id = "run2";
    pc.triage.attempts = 1;
  });
  restart();
  pc = storedCheckpoint();
  EXPECT_TRUE(pc.triage.interrupted);
  EXPECT_EQ(pc.triage.run_id, "");
  auto plan = stored();
  EXPECT_EQ(plan.status, "blocked");
  ASSERT_TRUE(plan.work->decision);
  EXPECT_EQ(plan.work->decision->task_id, "T1");
  EXPECT_EQ(plan.work->decision->category, "interrupted");
  EXPECT_EQ(plan.work->decision->detail, "server_restarted");
}

TEST_F(Routing, FailingLeadMemoryIsLoggedAndTheRoutingRunStartsWithout) {
  testing::ControlledMemory memory;
  memory.refuse = Error("memory down");
  auto o = options();
  o.Memory = &memory;
  ready(o);
  std::mutex log_mu;
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view line) {
    std::lock_guard l(log_mu);
    lines.emplace_back(line);
  });
  blockLane("T1", "unclear", "which flag name?");
  // The sink refers to lines and log_mu on this test's stack, so it is removed before any ASSERT
  // can leave the test.
  log::set_sink(nullptr);
  ASSERT_EQ(starts(), 1u);
  const runs::RoleStart s = runs_.starts[routings().at(0)];
  // The refused memory query costs the run its memory text and nothing else; the query was still
  // made in the lead's role.
  EXPECT_TRUE(s.Memory.text.empty());
  ASSERT_FALSE(memory.seen().empty());
  EXPECT_EQ(memory.seen()[0].Role, "lead");
  EXPECT_EQ(storedCheckpoint().triage.run_id, "run1");
  const bool logged = std::ranges::any_of(lines, [](const std::string& l) {
    return l.find("lead memory") != std::string::npos && l.find("plan=p1") != std::string::npos &&
           l.find("task=p1:routing") != std::string::npos && l.find("memory down") != std::string::npos;
  });
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace morvalix::work
