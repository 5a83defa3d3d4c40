/*
 * Drives the staff service through whole runs against a real store, with a fake run registry,
 * quotas, memory and a clock the tests move by hand. A test starts a routine, inspects the request
 * the registry got, then hands an end to Ended and reads the stored run back. Time stands still
 * unless advanced, which matters twice: a slot is one second wide, so a second run of a routine
 * needs a later second, and limits fire during Advance. The count of pending timers shows whether
 * a limit was left behind.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <cstdlib>

#include <gtest/gtest.h>

#include "server/internal/runs/errors.h"
#include "server/internal/staff/integration/app/app.h"
#include "server/internal/staff/service.h"
#include "server/internal/staff/service_fixture_test.h"

namespace morvalix::staff {
namespace {

using StaffRunsTest = testing::StaffServiceTest;
using testing::daily;

using namespace std::chrono_literals;
using store::staffstore::testing::at;
using store::staffstore::testing::kCtx;
namespace fsys = std::filesystem;

// Follows one run from the call to the stored row and checks the request field by field.
TEST_F(StaffRunsTest, AManualRunStartsAsACustomRoleRunInTheAgentFolder) {
  const auto a = scout();
  const std::string routine = routineOf(a);
  auto run = service.RunRoutine(kCtx, routine);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->Trigger, "manual");
  // The returned run was read before the start; the stored one further down already says
  // "running".
  EXPECT_EQ(run->Status, "claimed");
  // 06:00 UTC is the 09:00 +03 that the prompt shows below.
  EXPECT_EQ(run->Slot, at("2026-03-25T06:00:00Z"));

  ASSERT_EQ(runs.starts.size(), 1u);
  const runs::RoleStart& req = runs.starts[0];
  const std::string dir = folder.path + "/staff/" + a.ID;
  EXPECT_EQ(req.Cwd, dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must shut out group and
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(req.TaskID, "staff:" + run->ID);
  EXPECT_EQ(req.WorkerID, a.ID);
  EXPECT_EQ(req.Role, "custom");
  EXPECT_TRUE(req.Fresh);
  EXPECT_EQ(req.Limits, (runs::Limits{.Developers = 2, .Total = 2}));
  ASSERT_TRUE(req.Worker);
  EXPECT_EQ(req.Worker->copies, 13);
  EXPECT_EQ(req.Worker->role, "custom");
  EXPECT_EQ(req.Worker->permission, "edits");
  // A routine without instructions runs on the agent's.
  EXPECT_EQ(req.Worker->instructions, "Watch the prices.");
  EXPECT_TRUE(req.Instructions.starts_with("You are a Staff agent in Halvorek")) << req.Instructions;
  EXPECT_TRUE(req.Text.starts_with("Run of the routine \"Prices\" of \"Scout\" (started by the user) for the slot "
                                   "Wed 25 Mar 2026 09:00 +03; it is now Wed 25 Mar 2026 09:00 +03.\n"))
      << req.Text;
  EXPECT_EQ(req.UserMessages, std::vector<std::string>{req.Text});
  EXPECT_EQ(req.Context, "Your channels for send_message, all to the user's own places: App.\n");
  // Memory is asked for the agent alone, with the routine's task.
  ASSERT_EQ(memory.queries.size(), 1u);
  // The agent reaches the memory service through the context, not through the query.
  EXPECT_EQ(memory.agents[0], a.ID);
  // The query names a project because this one is linked.
  EXPECT_EQ(memory.queries[0].ProjectID, "p1");
  EXPECT_EQ(memory.queries[0].TaskText, "Watch the prices.\n" + req.Text);
  EXPECT_EQ(req.Memory.text, "remembered");

  // The run's thread is a new "full" agent thread of the agent.
  const auto after = stored(run->ID);
  EXPECT_EQ(after.Status, "running");
  EXPECT_EQ(after.RunID, "run-1");
  ASSERT_TRUE(after.ThreadID);
  EXPECT_EQ(req.ThreadID, *after.ThreadID);
  EXPECT_EQ(db.text("SELECT access || ' ' || kind || ' ' || staff_agent_id || ' ' || title FROM threads WHERE id = $1",
                    {*after.ThreadID}),
            "full agent " + a.ID + " Prices");
  // The one pending timer is the run's time limit.
  EXPECT_EQ(clock->Pending(), 1u);

  // One open run per routine; an unknown routine is not found.
  auto again = service.RunRoutine(kCtx, routine);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrBusy));
  auto unknown = service.RunRoutine(kCtx, "nosuch");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(sst::ErrNotFound));
}

// The rows follow the order of the rules in record. Each gets an agent of its own, so no earlier
// run can keep a routine busy.
TEST_F(StaffRunsTest, EndsAreRecordedByTheFirstRuleThatMatches) {
  struct Case {
    std::string name;
    // Called after the run has started, so it can refer to the latest start and make the limit
    // fire before the end is built.
    std::function<runs::RoleEnd()> end;  // may move the clock or seed the store first
    std::string status, reason;
    std::optional<std::chrono::seconds> retry;  // after the end's now
  };
  const Case cases[] = {
      {"time limit with a permission open",
       [&] {
         // The registry fake numbers its runs from 1, so the number of starts is also the number
         // in the latest id.
         const std::string run_id = "run-" + std::to_string(runs.starts.size());
         db.exec("INSERT INTO runs(id, thread_id, client_request_id, provider) VALUES ($1, $2, $1, 'claude')",
                   {run_id, runs.starts.back().ThreadID});
         // An unanswered permission is an event in the store. With it the same time-out is
         // recorded as needing attention instead of failed.
         db.exec("INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at) "
                   "VALUES ('e1', $1, $2, 1, 'permission.required', '{}', now())",
                   {runs.starts.back().ThreadID, run_id});
         // Exactly the default limit of 20 minutes, enough to fire the timer and so to cancel the
         // run.
         clock->Advance(20min);
         return end(runs.starts.size() - 1, "run.cancelled");
       },
       "needs_attention", "approval_unanswered", std::nullopt},
      {"time limit",
       [&] {
         clock->Advance(20min);
         return end(runs.starts.size() - 1, "run.cancelled");
       },
       "failed", "max_runtime", std::nullopt},
      {"completed", [&] { return end(runs.starts.size() - 1, "run.completed"); }, "done", "",
       std::nullopt},
      {"runner gone",
       [&] { return end(runs.starts.size() - 1, "run.failed", "runner_disconnected"); },
       "deferred", "runner_disconnected", 60s},
      {"runner unavailable",
       [&] { return end(runs.starts.size() - 1, "run.failed", "runner_unavailable"); },
       "deferred", "runner_unavailable", 60s},
      {"rate limited until a known reset",
       [&] {
         // The expected retry is this reset plus 60 seconds. The two decoys reset later, one for
         // another provider and one in a less used window, so picking either gives a wrong time.
         const timefmt::Time reset_at = clock->Now() + 90min;
         store::ProviderQuota other{.provider = "codex", .windows = {{.used_ratio = 1, .resets_at = reset_at + 1h}}};
         // The fullest window of the run's provider decides.
         store::ProviderQuota mine{.provider = "claude",
                                   .windows = {{.used_ratio = 0.5, .resets_at = reset_at + 2h},
                                               {.used_ratio = 0.9, .resets_at = reset_at}}};
         // The other provider comes first, so taking the first entry without comparing providers
         // would fail.
         quotas.quotas = {other, mine};
         return end(runs.starts.size() - 1, "run.failed", "rate_limited");
       },
       "deferred", "quota", 90min + 60s},
      {"rate limited, reset unknown",
       [&] { return end(runs.starts.size() - 1, "run.failed", "rate_limited"); }, "failed",
       "rate_limited", std::nullopt},
      {"quota reset already past",
       [&] {
         // A reset one second ago says nothing about when to retry, so the run fails with its code
         // instead of being deferred.
         quotas.quotas = {{.provider = "claude", .windows = {{.used_ratio = 1, .resets_at = clock->Now() - 1s}}}};
         return end(runs.starts.size() - 1, "run.failed", "quota_exceeded");
       },
       "failed", "quota_exceeded", std::nullopt},
      {"cancelled without a code",
       [&] { return end(runs.starts.size() - 1, "run.cancelled"); }, "failed", "cancelled",
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Quotas set by one row would otherwise turn the "reset unknown" row into a deferral.
    quotas.quotas.clear();
    AgentInput in;
    in.Name = "Agent " + std::to_string(++n);
    in.Provider = "claude";
    in.Schedule = daily();
    auto a = service.Create(kCtx, "p1", in);
    ASSERT_TRUE(a) << a.error().message();
    auto run = service.RunRoutine(kCtx, routineOf(*a));
    ASSERT_TRUE(run) << run.error().message();
    // Counted before the end is built, as moving the clock there is what may cause a cancel.
    const std::size_t cancels = runs.cancelled.size();
    const runs::RoleEnd e = c.end();
    // Just the two time-out rows expect the service to cancel the run itself; "cancelled without a
    // code" is an end that came from elsewhere.
    const bool fired = c.reason == "max_runtime" || c.reason == "approval_unanswered";
    EXPECT_EQ(runs.cancelled.size(), cancels + (fired ? 1 : 0));
    EXPECT_TRUE(service.Ended(e));
    const auto got = stored(run->ID);
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Reason, c.reason);
    if (c.retry) {
      ASSERT_TRUE(got.RetryAt);
      // The clock has not moved since the end was built, so its time is still the time of the end.
      EXPECT_EQ(*got.RetryAt, clock->Now() + *c.retry);
      // A deferred run keeps its thread for the retry.
      EXPECT_EQ(got.ThreadID, std::optional<std::string>(e.ThreadID));
      // The role run is over and a retry will get a new one, so the old id must not stay.
      EXPECT_FALSE(got.RunID);
    } else {
      EXPECT_FALSE(got.RetryAt);
    }
    // Every end disarms its time limit.
    EXPECT_EQ(clock->Pending(), 0u);
    clock->Advance(1h);
  }
}

// The third row wraps its sentinel to show that the reason is found through the wrapping.
TEST_F(StaffRunsTest, RefusedStartsAreDeferredOrFailed) {
  struct Case {
    Error refusal;
    std::string status, reason;
  };
  const Case cases[] = {
      {Error(runs::ErrCapacity), "deferred", "capacity"},
      {Error(runs::ErrThreadBusy), "failed", "thread_busy"},
      {Error(runs::ErrUpdateRequired).wrap("start role"), "failed", "update_required"},
      {Error("no runner"), "failed", "start_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Cleared before scout() so that creating the agent is not reported into a list of the
    // previous round.
    store.Changed = nullptr;
    const auto a = scout();
    runs.refuse = c.refusal;
    std::vector<std::string> changed;
    // Set after the agent exists, so the list holds what the run alone reports.
    store.Changed = [&](const std::string& id) { changed.push_back(id); };
    auto run = service.RunRoutine(kCtx, routineOf(a));
    // Capacity waits for a retry; every other refusal is the caller's answer.
    EXPECT_EQ(static_cast<bool>(run), c.status == "deferred");
    // Read through the agent, because a failed start returns no run and hence no id.
    auto runs_of = store.AgentRuns(kCtx, a.ID, 10);
    ASSERT_TRUE(runs_of && runs_of->size() == 1u);
    const auto got = runs_of->front();
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Reason, c.reason);
    if (c.status == "deferred") {
      // The retry is due five minutes after the refused start.
      EXPECT_EQ(got.RetryAt, clock->Now() + 300s);
    }
    // A single change for the whole attempt, whether it ends deferred or failed.
    EXPECT_EQ(changed, std::vector<std::string>{got.ID});
    EXPECT_EQ(clock->Pending(), 0u);
    // The callback refers to the local list, so it must go before the list does and before the
    // deletion below can call it.
    store.Changed = nullptr;
    ASSERT_TRUE(store.DeleteAgent(kCtx, a.ID));
  }
}

// Separates the two causes of ErrBusy, a taken slot and an open run, by moving the clock or
// leaving it alone.
TEST_F(StaffRunsTest, BusyRoutinesAndChatEnds) {
  const auto a = scout();
  const std::string routine = routineOf(a);
  auto first = service.RunRoutine(kCtx, routine);
  ASSERT_TRUE(first);
  ASSERT_TRUE(service.Ended(end(0, "run.completed")));
  // The same second's slot is taken by the first run.
  auto same_second = service.RunRoutine(kCtx, routine);
  ASSERT_FALSE(same_second);
  EXPECT_TRUE(same_second.error().is(ErrBusy));

  // A deferred run keeps its routine busy.
  clock->Advance(1s);
  // One second later the slot is new and the first run is done, so nothing stands in the way.
  auto second = service.RunRoutine(kCtx, routine);
  ASSERT_TRUE(second);
  ASSERT_TRUE(service.Ended(end(1, "run.failed", "runner_disconnected")));
  // Makes the slot free again, which leaves the deferred run as the one cause of the refusal.
  clock->Advance(1s);
  auto while_deferred = service.RunRoutine(kCtx, routine);
  ASSERT_FALSE(while_deferred);
  EXPECT_TRUE(while_deferred.error().is(ErrBusy));

  // A stopped deferred run frees the routine; stopping a finished run changes nothing.
  ASSERT_TRUE(service.StopRun(kCtx, second->ID));
  EXPECT_EQ(stored(second->ID).Status, "skipped");
  EXPECT_EQ(stored(second->ID).Reason, "stopped");
  ASSERT_TRUE(service.StopRun(kCtx, first->ID));
  EXPECT_EQ(stored(first->ID).Status, "done");
  // Neither stop reached the registry: one run was waiting and the other was over.
  EXPECT_TRUE(runs.cancelled.empty());

  // A running run is cancelled through the registry and ends by its end.
  auto third = service.RunRoutine(kCtx, routine);
  ASSERT_TRUE(third);
  ASSERT_TRUE(service.StopRun(kCtx, third->ID));
  // This is the third start, since the two refused calls stopped before the registry.
  EXPECT_EQ(runs.cancelled, std::vector<std::string>{"run-3"});
  // Asking for the cancel changes nothing in the store; the status waits for the end to be
  // reported.
  EXPECT_EQ(stored(third->ID).Status, "running");

  // The chat's thread has no staff run: its end belongs to the next handler.
  db.exec("INSERT INTO threads(id, project_id, provider, kind, staff_agent_id) VALUES ('chat', 'p1', 'claude', "
          "'agent', $1)",
          {a.ID});
  EXPECT_FALSE(service.Ended(runs::RoleEnd{.RunID = "chat-run", .ThreadID = "chat", .Outcome = "run.completed"}));
}

TEST_F(StaffRunsTest, ARunThatEndsBeforeItsStartIsAnsweredLeavesNoTimeLimit) {
  const auto a = scout();
  // The hook fires inside StartRole, so the end is handled before the service has an id to arm a
  // limit for. Its release then finds no timer, and start has to drop the one it arms afterwards.
  runs.started = [&](const std::string& id, const runs::RoleStart& req) {
    EXPECT_TRUE(service.Ended(runs::RoleEnd{.RunID = id, .ThreadID = req.ThreadID, .Outcome = "run.completed"}));
  };
  auto run = service.RunRoutine(kCtx, routineOf(a));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(stored(run->ID).Status, "done");
  EXPECT_EQ(clock->Pending(), 0u);
  // One minute past the default limit: a forgotten timer would fire here and cancel a finished
  // run.
  clock->Advance(21min);
  EXPECT_TRUE(runs.cancelled.empty());
}

TEST_F(StaffRunsTest, RunNowTakesTheFirstRoutineOfADisabledAgent) {
  auto a = scout();
  // A second routine, so that the check below shows which of the two is taken.
  ASSERT_TRUE(service.CreateRoutine(kCtx, a.ID, RoutineInput{.Name = "Later", .Schedule = daily()}));
  ASSERT_TRUE(service.SetEnabled(kCtx, a.ID, false));
  auto run = service.RunNow(kCtx, a.ID);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->RoutineID, routineOf(a));
  auto none = service.RunNow(kCtx, "nosuch");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(sst::ErrNotFound));
}

// A caller ties its own record to the run before the claim tells anyone of
// it; a caller that cannot leaves the routine free and starts nothing.
TEST_F(StaffRunsTest, TheHookBeforeTheClaimSeesTheRunsIdFirst) {
  auto a = scout();
  std::string seen;
  auto run = service.RunNow(kCtx, a.ID, [&](const std::string& id) -> Result<void> {
    seen = id;
    // The claim must come after the hook, so the id is not in the store yet.
    EXPECT_FALSE(store.Run(kCtx, id)) << "claimed before the hook";
    return {};
  });
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->ID, seen);
  EXPECT_EQ(runs.starts.size(), 1u);
  // Ends the first run; otherwise the next call would be busy and never reach its hook.
  ASSERT_TRUE(service.Ended(end(0, "run.completed")));

  // Moves to a new slot, leaving the hook as the one possible reason for the refusal.
  clock->Advance(2s);
  auto refused = service.RunRoutine(kCtx, routineOf(a), [](const std::string&) -> Result<void> {
    return fail("activity unavailable");
  });
  ASSERT_FALSE(refused);
  // The hook's error comes back unchanged, without a busy error joined to it.
  EXPECT_EQ(refused.error().message(), "activity unavailable");
  EXPECT_EQ(runs.starts.size(), 1u);
  auto open = store.Open(kCtx, routineOf(a));
  ASSERT_TRUE(open);
  // Nothing was claimed, so the routine can be run again.
  EXPECT_FALSE(*open);
}

TEST_F(StaffRunsTest, ReportsAreKeptOnlyFromTheRunsOwnRegularFile) {
  const auto a = scout();
  const std::string routine = routineOf(a);
  const std::string reports = folder.path + "/staff/" + a.ID + "/reports";
  const std::string secret = folder.path + "/secret";
  // Lies outside the agent's folder; its text must not turn up as a report.
  std::ofstream(secret) << "private key";
  struct Case {
    std::string name;
    std::function<void()> write;
    std::string want;
  };
  // Larger than the limit of 262144 bytes, so the kept report must be exactly the first 262144.
  const std::string big(300000, 'r');
  // An empty expectation means that no report was kept. The invalid text is written as two
  // literals because a hex escape would otherwise take the following b as another digit.
  const Case cases[] = {
      {"no file", [] {}, ""},
      {"a fresh report", [&] { std::ofstream(reports + "/prices.md") << "# Found 3\nbody"; }, "# Found 3\nbody"},
      {"cut to the limit", [&] { std::ofstream(reports + "/prices.md") << big; }, big.substr(0, 262144)},
      {"invalid text replaced", [&] { std::ofstream(reports + "/prices.md") << "a\xff" "b"; }, "a\xEF\xBF\xBD" "b"},
      {"left by an earlier run",
       [&] {
         std::ofstream(reports + "/prices.md") << "old";
         // Sets both file times to 1000 seconds after the epoch, long before the run was created.
         const struct timespec times[2] = {{1000, 0}, {1000, 0}};
         ::utimensat(AT_FDCWD, (reports + "/prices.md").c_str(), times, 0);
       },
       ""},
      {"a link to a file outside", [&] { fsys::create_symlink(secret, reports + "/prices.md"); }, ""},
      {"a linked reports folder",
       [&] {
         // Here the file itself is regular and fresh, but the folder above it is a link. Checking
         // just the last part of the path would let it through.
         fsys::remove_all(reports);
         fsys::create_directories(folder.path + "/elsewhere");
         std::ofstream(folder.path + "/elsewhere/prices.md") << "planted";
         fsys::create_directory_symlink(folder.path + "/elsewhere", reports);
       },
       ""},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = service.RunRoutine(kCtx, routine);
    ASSERT_TRUE(run) << run.error().message();
    // Clears what the previous case left, so that "no file" really has none and a link can be made
    // under the same name. It happens after the start and before the end, when a real run would
    // write its report.
    fsys::remove_all(reports);
    fsys::create_directories(reports);
    c.write();
    // The index moves with the loop because each case starts exactly one run.
    ASSERT_TRUE(service.Ended(end(n++, "run.completed")));
    auto report = service.Report(kCtx, run->ID);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, c.want);
    // The next case runs the same routine and needs a new slot.
    clock->Advance(1s);
  }
  auto unknown = service.Report(kCtx, "nosuch");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(sst::ErrNotFound));
}

TEST_F(StaffRunsTest, ToolCallsFindTheirAgentAndRun) {
  const auto a = scout();
  struct Case {
    std::string task, worker;
    std::string run;  // "" with ok: the chat
    bool ok;
  };
  // No run called r1 is stored, yet the first row succeeds: the id is taken from the task as it
  // is. A task with another prefix and a call without a worker are both refused as not being
  // staff.
  const Case cases[] = {
      {"staff:r1", a.ID, "r1", true},
      {"staff:chat", a.ID, "", true},
      {"plan:r1", a.ID, "", false},
      {"staff:r1", "", "", false},
  };
  for (const auto& c : cases) {
    auto got = service.agentOf(kCtx, c.task, c.worker);
    ASSERT_EQ(static_cast<bool>(got), c.ok) << c.task;
    if (!c.ok) {
      EXPECT_TRUE(got.error().is(errNotStaff)) << c.task;
      // A refused call has no pair to look at.
      continue;
    }
    EXPECT_EQ(got->first, c.run);
    EXPECT_EQ(got->second.ID, a.ID);
  }
  // The task is well formed but the agent does not exist, which is reported as not found and not
  // as errNotStaff.
  auto unknown = service.agentOf(kCtx, "staff:r1", "nosuch");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(sst::ErrNotFound));
  const sst::Output sheet{.Name = "Sheet", .Integration = "xlsx", .Settings = {{"file", "f"}}};
  // The target is put together from its arguments and the configured folder, so it needs no stored
  // run either.
  const auto t = service.target("r1", sheet, a);
  EXPECT_EQ(t.Dir, folder.path + "/staff/" + a.ID);
  EXPECT_EQ(t.AgentName, "Scout");
  EXPECT_EQ(t.RunID, "r1");
  EXPECT_EQ(t.Settings.at("file"), "f");
}

}  // namespace
}  // namespace morvalix::staff
