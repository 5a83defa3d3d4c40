/*
 * Checks the capacity snapshot end to end: plans go into the store as rows with checkpoint JSON,
 * live runs are handed to a fake run list, and the service turns both into usage counts, active
 * rows and queued rows. The tests share the fixture's clock, event bus, database and run list, so
 * state must be in place before the build that should see it. Once a snapshot exists, Capacity
 * returns the held one, and a later change shows only after a dispatch pass has rebuilt and
 * published it.
 */
#include <gtest/gtest.h>

#include "server/internal/work/engine/engine_test.h"

namespace morvalix::work {
namespace {

using namespace std::chrono_literals;
using testing::Engine;
using testing::Seed;
using testing::kCtx;

// Builds a live run with fixed provider, model, thread and project. Leaving out last means the run
// has sent no event yet; its quiet time then counts from started, which the stalled checks below
// rely on.
runs::ActiveRole role(std::string run, std::string plan, std::string task, std::string worker, std::string role_name,
                      timefmt::Time started, timefmt::Time last = {}) {
  runs::ActiveRole r;
  r.RunID = std::move(run);
  r.PlanID = std::move(plan);
  r.TaskID = std::move(task);
  r.WorkerID = std::move(worker);
  r.Role = std::move(role_name);
  r.Provider = "claude";
  r.Model = "m1";
  r.ThreadID = "t1";
  r.ProjectID = "pa";
  r.StartedAt = started;
  r.LastEventAt = last;
  return r;
}

// A dispatch pass as a change of the agent settings runs one; with no runner
// ready it only builds the capacity snapshot and publishes it when it changed.
Result<void> pass(Service& s) {
  // The settings are written back unchanged, so the pass is the one effect the tests look at. Its
  // result comes back through the write, which is how a failed publish becomes visible to the
  // caller.
  auto settings = s.AgentSettings(kCtx);
  if (!settings) return fail(settings.error());
  return s.PutAgentSettings(kCtx, *settings);
}

// Goes through the contract's own writer, so a comparison covers field names, order and format
// exactly as they stand in the event payload.
std::string encoded(const contract::CapacityUpdated& c) {
  json::Writer w;
  contract::write(w, c);
  return w.take();
}

TEST_F(Engine, CapacityIsPublishedOnlyWhenItChanges) {
  auto& s = svc();
  auto first = s.Capacity(kCtx);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(encoded(**first),
            R"({"observed_at":"2026-03-01T10:00:00Z","developers":{"used":0,"limit":10},"total":{"used":0,"limit":16},)"
            R"("active":[],"queued":[]})");
  // The first build has nothing to compare with, so even an idle snapshot goes out, once.
  auto events = bus_.of("capacity.updated");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, encoded(**first));
  EXPECT_EQ(events[0].event_id, "work:ID1");
  // Run, thread and project stay empty because the snapshot spans all projects and belongs to none
  // of them.
  EXPECT_EQ(events[0].run_id, "");
  EXPECT_EQ(events[0].thread_id, "");
  EXPECT_EQ(events[0].project_id, "");
  // A later build with the same content publishes nothing and keeps the time.
  clock_.Advance(5s);
  ASSERT_TRUE(pass(s));
  EXPECT_EQ(bus_.of("capacity.updated").size(), 1u);
  // The clock stands at 10:00:05 here. The time staying at 10:00:00 shows that observed_at is left
  // out of the comparison; otherwise every pass would publish.
  EXPECT_EQ((*s.Capacity(kCtx))->observed_at, "2026-03-01T10:00:00Z");
  // A failed publish keeps the old snapshot, so the next build tries again.
  runs_.set({role("R1", "p9", "", "w1", "lead", clock_.Now())});
  // An exploring plan is not among the statuses the dispatcher schedules (working, queued,
  // blocked), yet its run must still count in the total.
  db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot) "
           "VALUES('p9', 't1', 'pa', 'exploring', '{}')");
  bus_.fail_next = true;
  EXPECT_FALSE(pass(s));
  // The run is already live, but the held snapshot still says 0: reading does not rebuild, and the
  // failed publish replaced nothing.
  EXPECT_EQ((*s.Capacity(kCtx))->total.used, 0);
  ASSERT_TRUE(pass(s));
  EXPECT_EQ((*s.Capacity(kCtx))->total.used, 1);
  // One event from the first build and one from the retry; the failed attempt leaves none on the
  // bus.
  EXPECT_EQ(bus_.of("capacity.updated").size(), 2u);
}

TEST_F(Engine, CapacityRowsOfRunsServerWorkAndWaits) {
  const auto now = clock_.Now();
  // p1 works: a developer run, a QA run gone quiet, a lane testing, a lane
  // waiting on a lock file another plan's lane holds, a pending task with two
  // open dependencies, and its setup activity.
  seed(Seed{.tasks = {{.id = "T1", .status = "developing", .scope = {"a/"}},
                      {.id = "T2", .status = "developing", .scope = {"b/"}},
                      {.id = "T3", .status = "checking", .scope = {"c/"}},
                      {.id = "T4", .status = "queued", .scope = {"web/package.json"}},
                      {.id = "T5", .depends_on = {"T1", "T2"}, .scope = {"e/"}},
                      {.id = "T6", .status = "done", .scope = {"f/"}}},
            .checkpoint = R"({"plan":{"step":"tasks"},"lanes":{
              "T1":{"task_id":"T1","step":"developer","run_id":"R1","worktree":"/w/1"},
              "T2":{"task_id":"T2","step":"qa","run_id":"R2","worktree":"/w/2"},
              "T3":{"task_id":"T3","step":"gate","queued_at":"2026-03-01T09:30:00Z","worktree":"/w/3"},
              "T4":{"task_id":"T4","step":"developer","waiting":"resource","worktree":"/w/4"}},
              "waits":{"T4":{"reason":"resource","since":"2026-03-01T09:45:00Z"}},
              "activity":{"step":"setup","command":"npm ci","started_at":"2026-03-01T09:50:00Z"}})",
            .worktree = "/w/p1"});
  // p2, same repository, holds package.json in its lane.
  thread("t2", "pb");
  seed(Seed{.id = "p2", .thread = "t2", .project = "pb", .summary = "Other",
            .tasks = {{.id = "T1", .status = "developing", .scope = {"package.json"}}},
            .checkpoint = R"({"plan":{"step":"tasks"},"lanes":{"T1":{"task_id":"T1","step":"checks","blocked":{
              "category":"environment","detail":"x","options":["retry","stop"]},"worktree":"/w/9"}}})",
            .worktree = "/w/p2"});
  // p3 waits in the queue behind p1 of its project.
  thread("t3", "pa");
  // p3 has a repo_key of its own, so the project it shares with p1 is what holds it back, not the
  // repository.
  seed(Seed{.id = "p3", .thread = "t3", .status = "queued", .summary = "Queued",
            .checkpoint = R"({"plan":{},"queued_since":"2026-03-01T09:55:00Z"})", .repo_key = "repo-q"});
  // The clock reads 10:00, so R1 started at 09:41 and has been quiet for 19 minutes. R2 started at
  // 09:20 and last spoke at 09:35, 25 minutes ago, which is enough to count as stalled.
  runs_.set({role("R1", "p1", "p1:T1", "w2", "developer", now - 19min),
             role("R2", "p1", "p1:T2", "w4", "qa", now - 40min, now - 25min)});
  auto& s = svc();
  auto built = s.Capacity(kCtx);
  ASSERT_TRUE(built) << built.error().message();
  auto snap = *built;
  // R1 is the one developer; the QA run R2 counts in the total alone. The gate of T3 and the setup
  // command are work of the server and use up no run.
  EXPECT_EQ(snap->developers.used, 1);
  EXPECT_EQ(snap->total.used, 2);

  struct Row {
    std::string plan, task, step, started, project_title;
  };
  std::vector<Row> active;
  for (const auto& r : snap->active) active.push_back({r.plan_id, r.task_id, r.step, r.started_at, r.project_title});
  // Must stop the test on a mismatch, since the loop below indexes want_active by the size of
  // active.
  ASSERT_EQ(active.size(), 4u);
  // Runs come first, then the plan's setup activity, then the lane at its gate. A stalled row
  // keeps the start of its run (09:20), not its last event, and T3 without a run takes the time
  // its lane was queued.
  const Row want_active[] = {
      {"p1", "T1", "developing", "2026-03-01T09:41:00Z", ""},
      {"p1", "T2", "stalled", "2026-03-01T09:20:00Z", ""},
      {"p1", "", "setup", "2026-03-01T09:50:00Z", "Alpha"},
      {"p1", "T3", "testing", "2026-03-01T09:30:00Z", ""},
  };
  for (std::size_t i = 0; i < active.size(); ++i) {
    EXPECT_EQ(active[i].plan, want_active[i].plan) << i;
    EXPECT_EQ(active[i].task, want_active[i].task) << i;
    EXPECT_EQ(active[i].step, want_active[i].step) << i;
    EXPECT_EQ(active[i].started, want_active[i].started) << i;
    EXPECT_EQ(active[i].project_title, want_active[i].project_title) << i;
  }
  EXPECT_EQ(snap->active[0].task_title, "Task T1");
  EXPECT_EQ(snap->active[0].worker_name, "Name w2");
  EXPECT_EQ(snap->active[0].plan_title, "Add a flag");
  EXPECT_EQ(snap->active[0].plan_tasks, 6);
  // T6 is the one task of the six that is done.
  EXPECT_EQ(snap->active[0].plan_integrated, 1);
  EXPECT_EQ(snap->active[2].thread_title, "Thread t1");
  EXPECT_EQ(snap->active[3].worker_id, "w2");

  struct Wait {
    std::string plan, task, reason, detail, since;
  };
  std::vector<Wait> queued;
  for (const auto& w : snap->queued) queued.push_back({w.plan_id, w.task_id, w.reason, w.detail, w.since});
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0].task, "T4");
  EXPECT_EQ(queued[0].reason, "resource");
  // This T1 is the task of p2 that holds package.json; the T1 of p1 writes only under a/.
  EXPECT_EQ(queued[0].detail, "lockfile \u00b7 T1");
  EXPECT_EQ(queued[0].since, "2026-03-01T09:45:00Z");
  EXPECT_EQ(queued[1].task, "T5");
  EXPECT_EQ(queued[1].reason, "dependency");
  // T5 has no lane yet, so its wait is worked out from depends_on: both tasks are still developing
  // and both are named.
  EXPECT_EQ(queued[1].detail, "T1, T2");
  EXPECT_EQ(queued[1].since, "2026-03-01T08:00:00Z") << "the plan's creation without a wait or queue time";
  EXPECT_EQ(queued[2].plan, "p3");
  EXPECT_EQ(queued[2].task, "");
  EXPECT_EQ(queued[2].reason, "project");
  EXPECT_EQ(queued[2].since, "2026-03-01T09:55:00Z");
  EXPECT_EQ(snap->queued[2].by_plan_id, "p1");
  EXPECT_EQ(snap->queued[2].by_plan_title, "Add a flag");
  EXPECT_EQ(snap->queued[2].by_thread_id, "t1");
  EXPECT_EQ(snap->queued[2].by_project_id, "pa");
  // A single known holder goes into the by_plan fields; the list is for waits on the workspace, as
  // in the next test.
  EXPECT_TRUE(snap->queued[2].by_plan_ids.empty());

  // After 25 quiet minutes the developer run shows stalled too.
  clock_.Advance(6min);
  // At 10:06 R1 has been quiet since 09:41, exactly 25 minutes. The pass is needed because time
  // alone does not refresh the held snapshot.
  ASSERT_TRUE(pass(s));
  snap = *s.Capacity(kCtx);
  EXPECT_EQ(snap->active[0].step, "stalled");
}

// Each plan has its own project and repo_key, so neither explains the wait of p3. The reason falls
// back to the workspace, and the row names both plans that hold one.
TEST_F(Engine, AQueuedPlanWithoutConflictsListsTheWorkspaceHolders) {
  thread("t2", "pb");
  db_.exec("INSERT INTO projects(id, name, path, position) VALUES('pc', 'Gamma', '/c', 2)");
  thread("t3", "pc");
  seed(Seed{.id = "p1", .thread = "t1", .worktree = "/w/1", .repo_key = "r1"});
  // A blocked plan holds its workspace only while work of it is in flight.
  seed(Seed{.id = "p2", .thread = "t2", .project = "pb", .status = "blocked",
            .checkpoint = R"({"plan":{"step":"tasks","run_id":"r9"}})", .worktree = "/w/2", .repo_key = "r2"});
  seed(Seed{.id = "p3", .thread = "t3", .project = "pc", .status = "queued", .checkpoint = R"({"plan":{}})",
            .repo_key = "r3"});
  auto& s = svc();
  auto built = s.Capacity(kCtx);
  ASSERT_TRUE(built) << built.error().message();
  auto snap = *built;
  ASSERT_EQ(snap->queued.size(), 1u);
  EXPECT_EQ(snap->queued[0].reason, "workspace");
  // p2 is listed although it is blocked, because the run_id in its plan checkpoint marks work in
  // flight.
  EXPECT_EQ(snap->queued[0].by_plan_ids, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(snap->queued[0].worker_name, "Name w1") << "a plan-level row shows the lead";
}

}  // namespace
}  // namespace morvalix::work
