#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "server/internal/work/engine/pipeline2_fixture.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/roles/roles.h"

namespace morvalix::work {
namespace {

using namespace std::chrono_literals;
using testing::ControlledMemory;
using testing::kCtx;
using testing::Pipeline2;
using testing::Seed;
using testing::SeedTask;
using testing::teamOf2;

// T1's developer run r1 ends without a report, so the engine starts the
// developer again: that start asks the project memory.
class RoleMemoryStarts : public Pipeline2 {
 protected:
  void SetUp() override {
    Pipeline2::SetUp();
    tune_ = [this](Options& o) { o.Memory = &memory_; };
  }
  std::size_t startsOf(const std::string& plan) {
    std::lock_guard lock(runs_.mu);
    return std::ranges::count_if(runs_.starts, [&](const runs::RoleStart& s) { return s.PlanID == plan; });
  }
  ControlledMemory memory_;
};

TEST_F(RoleMemoryStarts, DeveloperStartCarriesTheBlockAndLeavesNoClaim) {
  plant("developer", true, "r1");
  end("r1", "no report");
  ASSERT_EQ(runs_.starts.size(), 1u);
  EXPECT_EQ(runs_.starts[0].Role, "developer");
  EXPECT_EQ(runs_.starts[0].Memory.text, "## Project rules\n- rule for developer\n");
  EXPECT_EQ(runs_.starts[0].Memory.manifest.records, std::vector<std::string>{"mem-1"});
  ASSERT_EQ(memory_.seen().size(), 1u);
  EXPECT_EQ(memory_.seen()[0].Role, "developer");
  EXPECT_EQ(memory_.seen()[0].Branch, lane_.branch);
  // The memory claim the query ran under is gone and the lane runs the new run.
  EXPECT_FALSE(lane().claim);
  EXPECT_EQ(lane().run_id, "run1");
}

TEST_F(RoleMemoryStarts, FailingMemoryStartsNoDeveloperAndBlocksTheEnvironment) {
  memory_.refuse = Error("memory down");
  plant("developer", true, "r1");
  end("r1", "no report");
  EXPECT_EQ(roleRuns(), 0u);
  auto d = decision();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->category, "environment");
  EXPECT_NE(d->detail.find("memory down"), std::string::npos) << d->detail;
  EXPECT_FALSE(lane().claim);
  EXPECT_TRUE(lane().run_id.empty());
}

// While p1's developer start waits for its memory, the engine's lock is free:
// p2's role end is handled (its blocked developer goes to the lead, whose
// memory is not held) and a note to p2 is taken; p1, cancelled
// meanwhile, starts nothing once the answer comes.
TEST_F(RoleMemoryStarts, SlowQueryHoldsNoLockAndAStaleAnswerStartsNothing) {
  leadReady_ = true;
  memory_.holdPlan = "p1";
  plant("developer");
  thread("t2", "pa");
  seed(Seed{.id = "p2",
            .thread = "t2",
            .pipeline = 2,
            .tasks = {SeedTask{.id = "T1", .status = "developing", .scope = {"src"}}},
            .checkpoint = R"({"plan":{"step":"tasks"},"lanes":{"T1":{"task_id":"T1","step":"developer",)"
                          R"("run_id":"r2"}}})",
            .team = teamOf2(true)});
  running(*svc_, "r2", "p2");

  auto first = std::async(std::launch::async, [&] { return onLane([&](Tx& x) { return Service::ForTest::roles(*svc_).develop(kCtx, x); }); });
  ASSERT_TRUE(memory_.waitHeld());

  runs::RoleEnd e;
  e.RunID = "r2";
  e.PlanID = "p2";
  e.ThreadID = "t2";
  e.Outcome = "run.completed";
  e.Text = testing::block(R"({"status":"blocked","summary":"s","changed_files":[],"tests_run":[],)"
                          R"("blocked_reason":"unclear","blocked_detail":"which flag?"})");
  ended(e);
  auto p2 = stored("p2");
  EXPECT_EQ(p2.tasks->at(0).status, "blocked");
  auto note = svc_->Message(kCtx, "p2", MessageRequest{"lead", "keep the old flag", {}});
  ASSERT_TRUE(note) << note.error().message();

  ASSERT_TRUE(svc_->Cancel(kCtx, "p1"));
  ASSERT_EQ(first.wait_for(0s), std::future_status::timeout);
  memory_.release();
  auto started = first.get();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().is(ErrClaimLostMark)) << started.error().message();
  EXPECT_EQ(startsOf("p1"), 0u);
  EXPECT_EQ(stored().status, "cancelled");
  for (const auto& [id, lane] : storedCheckpoint().lanes) EXPECT_FALSE(lane.claim) << id;
}

}  // namespace
}  // namespace morvalix::work
