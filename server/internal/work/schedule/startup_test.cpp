// Role runs that ended before they did any work: retried once by themselves
// after a short delay, then handed to the user, on the fake clock.
#include <gtest/gtest.h>

#include "server/internal/runs/errors.h"
#include "server/internal/work/engine/engine_test.h"

namespace morvalix::work {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// T1's developer run r1 in flight.
constexpr const char* kRunning =
    R"({"plan":{"step":"tasks"},"lanes":{"T1":{"task_id":"T1","step":"developer","run_id":"r1",)"
    R"("queued_at":"2026-03-01T09:00:00Z"}}})";

// Drives the retry code against one plan, p1, whose task T1 has the developer run r1 in flight.
// Tests hand the engine a run's end, move the fake clock to fire the retry timer, then read the
// stored checkpoint and the recorded starts.
class Startup : public Engine {
 protected:
  // Every start seen here is a retry.
  Service& ready() {
    runs_.accept = true;
    return Engine::ready(options());
  }
  // With the defaults a start failure code counts as a failure to start; with started true the
  // same code under run.failed goes to the normal routing. The request fields matter because the
  // record stores the encoded request and the retry starts from that copy.
  static runs::RoleEnd ended(const std::string& run, const std::string& code, bool started = false,
                             const std::string& outcome = "run.failed", const std::string& detail = "") {
    runs::RoleEnd e;
    e.RunID = run;
    e.PlanID = "p1";
    e.ThreadID = "t1";
    e.Outcome = outcome;
    e.Started = started;
    e.Failure = runs::Failure{code, detail};
    e.Request.Role = "developer";
    e.Request.TaskID = "T1";
    e.Request.PlanID = "p1";
    e.Request.ThreadID = "t1";
    e.Request.Provider = "claude";
    e.Request.Text = R"({"task":"T1"})";
    return e;
  }
  // Waits until the ending has left the engine's queue, because the assertions that follow read
  // the state it saves.
  void end(Service& s, const runs::RoleEnd& e) {
    s.RoleEnded(e);
    ASSERT_TRUE(eventually([&] { return !s.endingQueued(e.RunID); }));
  }
  // Reads the saved checkpoint, so a change that was never saved fails the test. Step records are
  // keyed "step:" plus the task id.
  std::optional<StartupRetry> record(const std::string& key = "step:T1") {
    auto pc = storedCheckpoint();
    auto it = pc.startup_retries.find(key);
    if (it == pc.startup_retries.end()) return std::nullopt;
    return it->second;
  }
  // Counts accepted starts only: a start refused for capacity leaves the number as it was.
  std::size_t starts() {
    std::lock_guard lock(runs_.mu);
    return runs_.starts.size();
  }
};

TEST_F(Startup, OnlyFailuresToStartAreRetriedWithTheirDelay) {
  struct Case {
    std::string name;
    runs::RoleEnd end;
    std::string at;  // empty: left to the normal end routing
    std::string category;
  };
  // The clock stands at 10:00:00, so a due time of 10:00:20 shows the slow delay and 10:00:05 the
  // normal one. An interrupted run is retried even though it had started.
  const std::vector<Case> cases = {
      {"missing tool", ended("r1", "cli_not_found"), "2026-03-01T10:00:20Z", ""},
      {"tool exits at once", ended("r1", "cli_exit"), "2026-03-01T10:00:20Z", ""},
      {"spawn failed", ended("r1", "spawn_failed"), "2026-03-01T10:00:05Z", ""},
      {"interrupted", ended("r1", "runner_disconnected", true, "run.interrupted"), "2026-03-01T10:00:05Z",
       "interrupted"},
      {"tool exit after the start", ended("r1", "cli_exit", true), "", ""},
      {"rate limited", ended("r1", "rate_limited"), "", ""},
  };
  Service& s = ready();
  for (const auto& c : cases) {
    // Each case needs a fresh plan: the retry mark left in the checkpoint by an earlier case would
    // turn the next failure at this step into a block.
    db_.exec("DELETE FROM agent_plans");
    seed({.tasks = {{.id = "T1", .status = "developing"}}, .checkpoint = kRunning});
    end(s, c.end);
    auto rec = record();
    if (c.at.empty()) {
      EXPECT_FALSE(rec) << c.name;
      EXPECT_EQ(storedCheckpoint().lanes.at("T1").run_id, "") << c.name << ": the normal routing ended the run";
      continue;
    }
    ASSERT_TRUE(rec) << c.name;
    EXPECT_EQ(rec->at, c.at) << c.name;
    EXPECT_EQ(rec->attempts, 1) << c.name;
    // A plain start failure leaves the category empty; it becomes "environment" only when the
    // record blocks.
    EXPECT_EQ(rec->category, c.category) << c.name;
    EXPECT_EQ(rec->run_id, "r1") << c.name;
    EXPECT_EQ(rec->task_id, "T1") << c.name;
    EXPECT_FALSE(rec->blocked) << c.name;
    EXPECT_EQ(stored().status, "working") << c.name;
  }
  // The clock never moved, so the retries are recorded and armed but none has fired.
  EXPECT_EQ(starts(), 0u);
}

TEST_F(Startup, MissingToolRetriedAfterTwentySecondsThenBlocksAndTheUserRetries) {
  Service& s = ready();
  seed({.tasks = {{.id = "T1", .status = "developing"}}, .checkpoint = kRunning});
  end(s, ended("r1", "cli_not_found"));
  // 19 s and then 1 s bracket the 20 s delay, so a retry on the 5 s delay would be caught here.
  clock_.Advance(19s);
  EXPECT_EQ(starts(), 0u);
  clock_.Advance(1s);
  ASSERT_EQ(starts(), 1u);
  {
    // The lock ends with this block because starts() takes the same mutex.
    std::lock_guard lock(runs_.mu);
    EXPECT_EQ(runs_.starts[0].Role, "developer");
    EXPECT_EQ(runs_.starts[0].TaskID, "T1");
    EXPECT_EQ(runs_.starts[0].Text, R"({"task":"T1"})");
  }
  EXPECT_EQ(storedCheckpoint().lanes.at("T1").run_id, "run1");
  // The record must follow the new run: the end of run1 is matched to its record by this id.
  EXPECT_EQ(record()->run_id, "run1");
  EXPECT_EQ(record()->at, "");
  EXPECT_EQ(stored().work->runs_used, 1);

  // The second failure at the same step asks the user.
  end(s, ended("run1", "cli_not_found", false, "run.failed", "claude not on PATH"));
  auto p = stored();
  EXPECT_EQ(p.status, "blocked");
  ASSERT_TRUE(p.work->decision);
  EXPECT_EQ(p.work->decision->category, "environment");
  EXPECT_EQ(p.work->decision->detail, "cli_not_found: claude not on PATH");
  EXPECT_EQ(p.work->decision->options, (std::vector<std::string>{"retry", "stop"}));
  EXPECT_TRUE(record()->blocked);
  EXPECT_EQ(storedCheckpoint().lanes.at("T1").run_id, "");
  clock_.Advance(1min);
  EXPECT_EQ(starts(), 1u) << "a blocked start waits for the user";

  // The user's retry starts the same request again at once.
  auto decided = s.Decide(kCtx, "p1", Decision{"retry", ""});
  ASSERT_TRUE(decided) << decided.error().message();
  EXPECT_EQ(decided->status, "working");
  ASSERT_EQ(starts(), 2u);
  EXPECT_EQ(record()->run_id, "run2");
  EXPECT_FALSE(record()->blocked);
  // The answer resets attempts but leaves the step's mark set, and it is the mark that makes the
  // next failure block.
  EXPECT_EQ(record()->attempts, 0);

  // The step's automatic retry is spent: the next failure blocks at once.
  end(s, ended("run2", "cli_not_found"));
  EXPECT_EQ(stored().status, "blocked");
  EXPECT_EQ(starts(), 2u);

  // A completed run drops the record.
  ASSERT_TRUE(s.Decide(kCtx, "p1", Decision{"retry", ""}));
  ASSERT_EQ(starts(), 3u);
  // A cancelled run is neither interrupted nor failed, so its end clears the record instead of
  // queueing another start.
  end(s, ended("run3", "", true, "run.cancelled"));
  EXPECT_FALSE(record());
}

// A plan whose checkpoint cannot be decoded, ahead of p1 in the store's
// order: p1's retry is still armed when the runner comes back.
TEST_F(Startup, ABrokenPlanLeavesTheOthersRetriesArmed) {
  Service& s = ready();
  seed({.tasks = {{.id = "T1", .status = "developing"}}, .checkpoint = kRunning});
  s.RunnerDisconnected();
  ASSERT_TRUE(eventually([&] { return !s.runnerReady(); }));
  end(s, ended("r1", "spawn_failed"));
  thread("t0", "pa");
  seed({.id = "p0", .thread = "t0", .created_at = "2026-03-01T07:00:00Z"});
  db_.exec(R"(UPDATE agent_plan_work SET checkpoint = '{"plan":[]}' WHERE plan_id = 'p0')");
  // The timer fires and is dropped while the record keeps its due time, so only the restore on the
  // runner's return can arm it again.
  clock_.Advance(5s);
  EXPECT_EQ(starts(), 0u) << "no start while the runner is away";
  s.RunnerReady();
  ASSERT_TRUE(eventually([&] { return s.runnerReady(); }));
  clock_.Advance(5s);
  EXPECT_TRUE(eventually([&] { return starts() == 1u; }));
  EXPECT_EQ(storedCheckpoint().lanes.at("T1").run_id, "run1");
}

TEST_F(Startup, WaitsForTheRunnerAndForCapacityWithoutSpendingTheAttempt) {
  Service& s = ready();
  seed({.tasks = {{.id = "T1", .status = "developing"}}, .checkpoint = kRunning});
  s.RunnerDisconnected();
  ASSERT_TRUE(eventually([&] { return !s.runnerReady(); }));
  end(s, ended("r1", "spawn_failed"));
  clock_.Advance(5s);
  EXPECT_EQ(starts(), 0u) << "no start while the runner is away";
  EXPECT_EQ(record()->at, "2026-03-01T10:00:05Z");

  // Back, the registry first refuses for capacity: the start comes back in
  // 5 s, the attempt unspent and nothing blocked.
  runs_.refuse = Error(runs::ErrCapacity);
  s.RunnerReady();
  ASSERT_TRUE(eventually([&] { return s.runnerReady(); }));
  // The due time has passed, so the timer is armed with a zero wait and needs no further time to
  // fire. The refusal at 10:00:05 moves the record to 10:00:10.
  clock_.Advance(0s);
  EXPECT_EQ(record()->at, "2026-03-01T10:00:10Z");
  EXPECT_EQ(record()->attempts, 1);
  EXPECT_FALSE(record()->blocked);
  EXPECT_EQ(stored().status, "working");
  runs_.refuse.reset();
  clock_.Advance(5s);
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(storedCheckpoint().lanes.at("T1").run_id, "run1");
}

TEST_F(Startup, AnyOtherStartFailureBlocksWithTheRunnersError) {
  Service& s = ready();
  seed({.tasks = {{.id = "T1", .status = "developing"}}, .checkpoint = kRunning});
  end(s, ended("r1", "isolation_failed"));
  // Neither capacity nor a busy thread, so the retry blocks at once, and this error replaces the
  // detail of the first failure.
  runs_.refuse = Error("bubblewrap missing");
  clock_.Advance(5s);
  auto p = stored();
  EXPECT_EQ(p.status, "blocked");
  ASSERT_TRUE(p.work->decision);
  EXPECT_EQ(p.work->decision->category, "environment");
  EXPECT_EQ(p.work->decision->detail, "runner_unavailable: bubblewrap missing");
}

}  // namespace
}  // namespace morvalix::work
