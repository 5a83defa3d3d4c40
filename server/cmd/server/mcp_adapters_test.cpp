/*
 * Runs the ask_teammate tool against a real work engine through the adapter, with agent runs faked
 * by the engine's test fixture. The setup seeds a plan with one lane in development and makes the
 * call look like that lane's developer. The test then asks once for a refusal and once for an
 * answer, which it supplies itself by ending the consulted run.
 */
#include <gtest/gtest.h>

#include <future>

#include "server/cmd/server/mcp_adapters.h"
#include "server/internal/mcp/tool/memory.h"
#include "server/internal/work/engine_test.h"

namespace morvalix::server {
namespace {

using namespace std::chrono_literals;
namespace wt = work::testing;

// The ask_teammate tool reaching the real work engine through the adapter.
class Teammates : public wt::Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    runs_.accept = true;
    work::PlanCheckpoint pc;
    pc.plan.step = "tasks";
    work::Checkpoint lane;
    lane.task_id = "T1";
    lane.step = "developer";
    lane.run_id = "dev1";
    pc.lanes["T1"] = lane;
    wt::Seed s;
    s.pipeline = 2;
    s.tasks = {wt::SeedTask{.id = "T1", .status = "developing"}};
    s.checkpoint = work::encode(pc);
    s.team = wt::snapshot({wt::worker("w1", "lead"), wt::worker("w2", "developer"), wt::worker("w4", "qa")});
    seed(s);
    svc();
    call_.Teammates = std::make_shared<MCPTeammates>(*svc_);
    call_.Scope.PlanID = "p1";
    // These match the lane seeded above: run dev1 is the developer step of T1, and w2 is the
    // team's developer.
    call_.Scope.RunID = "dev1";
    call_.Scope.Role = "developer";
    call_.Scope.WorkerID = "w2";
  }
  Result<mcp::tool::Result> ask(std::string_view args) {
    return mcp::tool::AskTeammate().Handle(Context(), call_, args);
  }
  mcp::tool::Call call_;
};

TEST_F(Teammates, AnswerAndRefusalReachTheTool) {
  auto refused = ask(R"({"to":"qa","question":"Is it done?"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "handoff_not_allowed");

  // The question blocks until the teammate's run ends, so it is asked on another thread while this
  // one plays the teammate.
  auto answer = std::async(std::launch::async, [&] { return ask(R"({"to":"lead","question":"Which flag?"})"); });
  ASSERT_TRUE(wt::eventually([&] {
    // The asking thread may be adding to the starts at this moment.
    std::lock_guard lock(runs_.mu);
    return !runs_.starts.empty();
  }));
  EXPECT_EQ(runs_.starts[0].Role, "consult");
  EXPECT_EQ(runs_.starts[0].WorkerID, "w1");
  runs::RoleEnd end;
  end.RunID = "run1";
  end.PlanID = "p1";
  end.Outcome = "run.completed";
  end.Text = "Use --fast.";
  // Ends the consulted run, which releases the waiting question; calling get before this would
  // wait on an answer nobody gives.
  svc_->RoleEnded(end);
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Content.size(), 1u);
  EXPECT_EQ(got->Content[0].Text, "Use --fast.");
}

}  // namespace
}  // namespace morvalix::server
