// The stall watchdog on the fake clock: stuck plans found, two recoveries
// that release lost runs and requeue idle lanes, then the user's block.
#include <gtest/gtest.h>

#include "server/internal/work/engine/engine_test.h"
#include "server/internal/work/schedule/schedule.h"

namespace morvalix::work {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string laneRunning(const std::string& run) {
  return R"({"plan":{"step":"tasks"},"lanes":{"T1":{"task_id":"T1","step":"developer","run_id":")" + run +
         R"(","queued_at":"2026-03-01T09:00:00Z"}}})";
}

class Watchdog : public Engine {
 protected:
  Service& ready() { return Engine::ready(options()); }
  // One pass at the given time.
  void pass(Service& s, const std::string& time) {
    clock_.Set(at(time));
    Service::ForTest held(s);
    auto r = Service::ForTest::schedule(s).watchdog(kCtx, held);
    ASSERT_TRUE(r) << r.error().message();
  }
  // T1's lane gets a new run, as a restart of its developer would give it.
  void runAgain(Service&, const std::string& run) {
    edit([&](store::Plan&, PlanCheckpoint& pc) {
      Checkpoint& c = pc.lanes.at("T1");
      c.run_id = run;
      pc.waits.erase("T1");
      c.waiting.clear();
    });
  }
};

TEST_F(Watchdog, WhatCountsAsStuck) {
  struct Case {
    std::string name;
    std::string checkpoint;
    std::string task_status;
    bool stuck;
  };
  const std::string waiting =
      R"({"plan":{"step":"tasks"},"lanes":{"T1":{"task_id":"T1","step":"developer","waiting":"%s"}}})";
  auto lane = [&](const std::string& reason) {
    std::string s = waiting;
    return s.replace(s.find("%s"), 2, reason);
  };
  const std::vector<Case> cases = {
      {"nothing runs, nothing recorded", R"({"plan":{"step":"tasks"}})", "pending", true},
      {"a lane waits for a dependency only", lane("dependency"), "pending", true},
      {"a lane waits for capacity", lane("capacity"), "pending", false},
      {"a lane's run is missing from the registry", laneRunning("gone"), "developing", true},
  };
  Service& s = ready();
  for (const auto& c : cases) {
    db_.exec("DELETE FROM agent_plans");
    seed({.tasks = {{.id = "T1", .status = c.task_status}}, .checkpoint = c.checkpoint});
    pass(s, "2026-03-01T10:00:00Z");
    EXPECT_EQ(storedCheckpoint().stall.since, c.stuck ? "2026-03-01T10:00:00Z" : "") << c.name;
  }
}

TEST_F(Watchdog, TwoRecoveriesThenTheUserIsAsked) {
  Service& s = ready();
  seed({.tasks = {{.id = "T1", .status = "developing"}}, .checkpoint = laneRunning("r1")});
  pass(s, "2026-03-01T10:00:00Z");
  EXPECT_EQ(storedCheckpoint().stall.since, "2026-03-01T10:00:00Z");
  pass(s, "2026-03-01T10:02:00Z");
  EXPECT_EQ(storedCheckpoint().stall.attempts, 0) << "stuck for two minutes only";

  // Three minutes stuck: the lost run is ended, its lane goes back to the
  // capacity queue, and the next recovery waits three minutes.
  pass(s, "2026-03-01T10:03:00Z");
  auto pc = storedCheckpoint();
  EXPECT_EQ(pc.stall.attempts, 1);
  EXPECT_EQ(pc.stall.since, "");
  EXPECT_EQ(pc.stall.next, "2026-03-01T10:06:00Z");
  EXPECT_EQ(pc.lanes.at("T1").run_id, "");
  EXPECT_EQ(pc.lanes.at("T1").waiting, "capacity");
  EXPECT_FALSE(pc.lanes.at("T1").blocked);
  {
    std::lock_guard lock(runs_.mu);
    EXPECT_EQ(runs_.recovered, std::vector<std::string>{"r1"});
  }
  EXPECT_EQ(stored().status, "working");

  runAgain(s, "r2");
  pass(s, "2026-03-01T10:04:00Z");
  pass(s, "2026-03-01T10:07:00Z");
  pc = storedCheckpoint();
  EXPECT_EQ(pc.stall.attempts, 2);
  EXPECT_EQ(pc.stall.next, "2026-03-01T10:13:00Z");
  EXPECT_EQ(pc.lanes.at("T1").waiting, "capacity");

  // Stuck a third time: no more releases to the queue; the user decides.
  runAgain(s, "r3");
  pass(s, "2026-03-01T10:08:00Z");
  pass(s, "2026-03-01T10:11:00Z");
  EXPECT_EQ(stored().status, "working") << "the back-off runs until 10:13";
  EXPECT_EQ(storedCheckpoint().stall.visible, "2026-03-01T10:08:00Z");
  pass(s, "2026-03-01T10:13:00Z");
  auto p = stored();
  EXPECT_EQ(p.status, "blocked");
  ASSERT_TRUE(p.work->decision);
  EXPECT_EQ(p.work->decision->category, "environment");
  EXPECT_EQ(p.work->decision->detail, "work_stalled");
  EXPECT_EQ(p.work->decision->options, (std::vector<std::string>{"retry", "stop"}));
  ASSERT_TRUE(p.work->activity);
  EXPECT_EQ(p.work->activity->step, "stalled");
}

TEST_F(Watchdog, QuietRunsShowAsStalledWithoutARecovery) {
  Service& s = ready();
  seed({.tasks = {{.id = "T1", .status = "developing"}}, .checkpoint = laneRunning("r1")});
  runs::ActiveRole run;
  run.RunID = "r1";
  run.PlanID = "p1";
  run.Role = "developer";
  run.StartedAt = at("2026-03-01T09:00:00Z");
  run.LastEventAt = at("2026-03-01T09:35:00Z");
  runs_.set({run});
  const auto updates = bus_.of("plan.updated").size();
  pass(s, "2026-03-01T10:00:00Z");
  auto p = stored();
  ASSERT_TRUE(p.work->activity);
  EXPECT_EQ(p.work->activity->step, "stalled");
  EXPECT_EQ(p.work->activity->started_at, "2026-03-01T09:35:00Z");
  EXPECT_EQ(bus_.of("plan.updated").size(), updates + 1);
  pass(s, "2026-03-01T10:30:00Z");
  auto pc = storedCheckpoint();
  EXPECT_EQ(pc.stall.since, "");
  EXPECT_EQ(pc.stall.attempts, 0);
  EXPECT_EQ(pc.lanes.at("T1").run_id, "r1");
  EXPECT_EQ(bus_.of("plan.updated").size(), updates + 1) << "an unchanged stall writes nothing";
}

TEST_F(Watchdog, AStalledStartupRetryComesBackInFiveSeconds) {
  Service& s = ready();
  const std::string cp =
      R"({"startup_retries":{"step:T1":{"request":{"Role":"developer","TaskID":"T1"},"run_id":"r1","task_id":"T1",)"
      R"("attempts":1,"detail":"spawn_failed"}},"plan":{"step":"tasks"},"lanes":{"T1":{"task_id":"T1",)"
      R"("step":"developer","run_id":"r1","queued_at":"2026-03-01T09:00:00Z"}}})";
  seed({.tasks = {{.id = "T1", .status = "developing"}}, .checkpoint = cp});
  pass(s, "2026-03-01T10:00:00Z");
  pass(s, "2026-03-01T10:03:00Z");
  auto pc = storedCheckpoint();
  EXPECT_EQ(pc.startup_retries.at("step:T1").at, "2026-03-01T10:03:05Z");
  EXPECT_FALSE(pc.lanes.at("T1").blocked);
  EXPECT_EQ(stored().status, "working");
}

}  // namespace
}  // namespace morvalix::work
