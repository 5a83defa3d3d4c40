/*
 * Checks routines, run claims, run state changes, run queries and reports of the staff store
 * against a real database handle. Each test starts from the fixture's two agents and three
 * routines, adds runs through Claim, drives them through Started, Defer, Reopen, Finish or
 * Interrupt, and then reads back through the store or with plain SQL. Raw UPDATE statements set
 * timestamps and column values that the tests need fixed. The list of callback ids is shared by
 * the whole fixture, so a test that looks at it after a setup phase has to clear it first.
 */
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/store/staffstore/store.h"
#include "server/internal/store/staffstore/testfixture_test.h"

namespace morvalix::store::staffstore {
namespace {

using testing::at;
using testing::kCtx;

// Agent a1 (routines r1, r2) in p1 and agent b1 (routine q1) in p2; the
// change callback's calls are kept.
class StaffRuns : public testing::StaffTest {
 protected:
  // The base SetUp comes first because the helpers and the callback below use the store and
  // database it prepares.
  void SetUp() override {
    StaffTest::SetUp();
    put_agent("a1", "p1");
    put_agent("b1", "p2");
    put_routine("r1", "a1", "Morning");
    put_routine("r2", "a1", "Evening");
    put_routine("q1", "b1", "Weekly");
    store.Changed = [this](const std::string& id) { changes.push_back(id); };
  }
  // Joins both columns so that one comparison covers them: a claimed run with an empty reason
  // reads "claimed|", a skipped one "skipped|paused". Reading by SQL keeps the check independent
  // of the store's own Run query.
  std::string status(const std::string& id) {
    return db.text("SELECT status || '|' || reason FROM staff_runs WHERE id = $1", {id});
  }
  // A failed list is recorded as a test failure and then answered as an empty vector, so a caller
  // that expects no ids still fails on an error.
  std::vector<std::string> ids(const Result<std::vector<staffstore::Run>>& list) {
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    if (list) {
      for (const auto& r : *list) out.push_back(r.ID);
    }
    return out;
  }

  // Staff run ids in call order, repeats included. It has no lock: the callback runs on the
  // caller's thread, and the one test with threads calls just Claim, which does not report.
  std::vector<std::string> changes;
};

TEST_F(StaffRuns, RoutinesAreSavedListedAndUpdatedInPlace) {
  Routine r;
  r.ID = "r0";
  r.AgentID = "a1";
  r.Name = "Night";
  // Position sorts before creation time, so -1 puts r0 ahead of r1 and r2 although it is saved
  // after them.
  r.Position = -1;
  r.Schedule = Schedule{"interval", 30, "", {}, 0, {}, "UTC"};
  ASSERT_TRUE(store.PutRoutine(kCtx, r));
  // Both times go back to a known moment, so the update below can show that created_at stays and
  // updated_at moves on, without depending on two clock readings being different.
  db.exec("UPDATE staff_routines SET created_at = '2020-01-01T00:00:00.000000Z', "
          "updated_at = '2020-01-01T00:00:00.000000Z' WHERE id = 'r0'");

  struct Case {
    std::string agent;
    std::vector<std::string> want;
  };
  // An empty agent id lists the routines of both agents, while an unknown agent gives an empty
  // list and no error.
  const Case cases[] = {{"a1", {"r0", "r1", "r2"}}, {"b1", {"q1"}}, {"", {"r0", "r1", "r2", "q1"}}, {"zz", {}}};
  for (const auto& c : cases) {
    auto list = store.Routines(kCtx, c.agent);
    ASSERT_TRUE(list) << list.error().message();
    std::vector<std::string> got;
    for (const auto& x : *list) got.push_back(x.ID);
    EXPECT_EQ(got, c.want) << "agent " << c.agent;
  }

  // An update changes the routine's own fields, never its agent.
  r.AgentID = "b1";
  r.Name = "Late night";
  r.Instructions = "Check the logs.";
  r.Missed = "skip";
  r.Enabled = false;
  r.Position = 7;
  // The id already exists, so this is the update path. Agent b1 exists too, which means the agent
  // stays a1 because the field is ignored and not because the value was refused.
  ASSERT_TRUE(store.PutRoutine(kCtx, r));
  auto got = store.Routine(kCtx, "r0");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->AgentID, "a1");
  EXPECT_EQ(got->Name, "Late night");
  EXPECT_EQ(got->Instructions, "Check the logs.");
  EXPECT_EQ(got->Schedule, r.Schedule);
  EXPECT_EQ(got->Missed, "skip");
  EXPECT_FALSE(got->Enabled);
  EXPECT_EQ(got->Position, 7);
  EXPECT_EQ(got->CreatedAt, at("2020-01-01T00:00:00Z"));
  EXPECT_GT(got->UpdatedAt, at("2020-01-01T00:00:00Z"));

  ASSERT_TRUE(store.SetRoutineEnabled(kCtx, "r0", true));
  auto enabled = store.Routine(kCtx, "r0");
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(enabled->Enabled);

  // The copy differs from the accepted record just in its id and its 81-character name, so the
  // name is what gets refused. The error carries the prefix of the save operation.
  Routine bad = r;
  bad.ID = "r9";
  bad.Name = std::string(81, 'x');
  auto refused = store.PutRoutine(kCtx, bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("save staff routine: ")) << refused.error().message();
}

TEST_F(StaffRuns, ScheduledRoutinesAreTheEnabledOnesOfEnabledAgentsInListOrder) {
  // Rows written out of list order: ties of position go by creation time,
  // then id; a disabled routine, and every routine of a disabled agent, drop out.
  put_agent("c1", "p2");
  // The four ids are written in the reverse of id order, so insertion order cannot pass for the
  // tie-break by id.
  put_routine("z2", "c1");
  put_routine("z1", "c1");
  put_routine("y0", "c1");
  put_routine("x9", "c1");
  // The broad update has to run before the two single-row ones, or it would overwrite them.
  // Afterwards x9 has position 0, z2 has position 1 and January 1, and y0 and z1 share position 1
  // and January 2, which gives x9, z2, y0, z1.
  db.exec("UPDATE staff_routines SET position = 1, created_at = '2020-01-02T00:00:00.000000Z' WHERE agent_id = 'c1'");
  db.exec("UPDATE staff_routines SET position = 0 WHERE id = 'x9'");
  db.exec("UPDATE staff_routines SET created_at = '2020-01-01T00:00:00.000000Z' WHERE id = 'z2'");
  // Gives one routine a schedule and a missed rule of its own, so the decoded values can be
  // recognised at the end of the list.
  db.exec("UPDATE staff_routines SET schedule = '{\"kind\":\"daily\",\"at\":\"09:00\",\"tz\":\"UTC\"}', "
          "missed = 'notify' WHERE id = 'z1'");
  ASSERT_TRUE(store.SetRoutineEnabled(kCtx, "r2", false));
  // Routine q1 stays enabled itself and drops out through its agent, whereas r2 above drops out
  // through its own flag.
  ASSERT_TRUE(store.SetEnabled(kCtx, "b1", false));

  auto got = store.ScheduledRoutines(kCtx);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> ids;
  for (const auto& r : *got) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "x9", "z2", "y0", "z1"}));

  // The same records as the whole list holds.
  auto all = store.Routines(kCtx, "");
  ASSERT_TRUE(all) << all.error().message();
  for (const auto& s : *got) {
    // Looks up by id because the whole list also holds r2 and q1, so the indexes of the two lists
    // do not match.
    auto it = std::ranges::find(*all, s.ID, &Routine::ID);
    ASSERT_NE(it, all->end()) << s.ID;
    EXPECT_EQ(s.AgentID, it->AgentID) << s.ID;
    EXPECT_EQ(s.Position, it->Position) << s.ID;
    EXPECT_EQ(s.Schedule, it->Schedule) << s.ID;
    EXPECT_EQ(s.Missed, it->Missed) << s.ID;
    EXPECT_EQ(s.CreatedAt, it->CreatedAt) << s.ID;
  }
  // Index 4 is z1, the last of the five expected ids.
  EXPECT_EQ((*got)[4].Schedule.Kind, "daily");
  EXPECT_EQ((*got)[4].Missed, "notify");

  // The text is valid JSON but an array where a schedule object is needed. One row that cannot be
  // decoded fails the whole call instead of being left out of the list.
  db.exec("UPDATE staff_routines SET schedule = '[]' WHERE id = 'y0'");
  auto bad = store.ScheduledRoutines(kCtx);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("staff scheduled routines: ")) << bad.error().message();
}

TEST_F(StaffRuns, MissingRecordsAreNotFound) {
  // This run exists but is not deferred, which lets the table show that Reopen answers ErrNotFound
  // for a wrong status as well as for a missing id.
  claim(run("s1", "a1", "r1", "2026-12-17T09:00:00Z"));
  struct Case {
    std::string name;
    Result<void> r;
  };
  // Discards the value and keeps the error, so results of different types fit the same table.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  // Every call runs while the array is being built, in the order written. The checks after the
  // loop therefore see the combined effect of all of them.
  const Case cases[] = {
      {"Routine", drop(store.Routine(kCtx, "nope"))},
      {"SetRoutineEnabled", store.SetRoutineEnabled(kCtx, "nope", false)},
      {"DeleteRoutine", store.DeleteRoutine(kCtx, "nope")},
      {"Run", drop(store.Run(kCtx, "nope"))},
      {"RunByThread", drop(store.RunByThread(kCtx, "no-thread"))},
      {"Defer", store.Defer(kCtx, "nope", at("2026-12-17T10:00:00Z"), "busy")},
      {"Reopen missing", store.Reopen(kCtx, "nope")},
      {"Reopen claimed", store.Reopen(kCtx, "s1")},
      {"Finish", store.Finish(kCtx, "nope", "done", "")},
      {"Attach", store.Attach(kCtx, "nope", "t1")},
      {"KeepReport", store.KeepReport(kCtx, "nope", "# r")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r) << c.name;
    EXPECT_TRUE(c.r.error().is(ErrNotFound)) << c.name << ": " << c.r.error().message();
  }
  // None of the failed changes was reported, and the refused Reopen left s1 as it was.
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(status("s1"), "claimed|");
}

TEST_F(StaffRuns, ClaimTakesEachRoutineSlotOnce) {
  const auto slot = "2026-12-17T09:00:00Z";
  // The answer has two levels: the outer result tells whether the statement worked, the inner bool
  // whether this call won the slot.
  auto first = store.Claim(kCtx, run("s1", "a1", "r1", slot));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  auto second = store.Claim(kCtx, run("s2", "a1", "r1", slot));
  ASSERT_TRUE(second) << second.error().message();
  // Losing a slot is a success with false. The count of 1 below shows that s2 was not stored.
  EXPECT_FALSE(*second);
  EXPECT_EQ(db.count("SELECT count(*) FROM staff_runs WHERE routine_id = 'r1'"), 1);

  // Another routine of the same agent has its own slot.
  auto other = store.Claim(kCtx, run("s3", "a1", "r2", slot));
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);
  // Runs without a routine never collide.
  claim(run("m1", "a1", "", slot, kRunClaimed, kTriggerManual));
  claim(run("m2", "a1", "", slot, kRunClaimed, kTriggerManual));

  // A clash of ids or a refused value is an error, never a lost claim.
  struct Bad {
    std::string name;
    staffstore::Run r;
  };
  // Each entry breaks one thing. The first reuses id s1 on a free slot, so just the id clashes;
  // the others use the unused id s9 on free slots, so neither an id nor a slot conflict can hide
  // the refused value.
  const Bad bad[] = {
      {"same id", run("s1", "a1", "r1", "2026-12-18T09:00:00Z")},
      {"unknown status", run("s9", "a1", "r1", "2026-12-19T09:00:00Z", "waiting")},
      {"unknown trigger", run("s9", "a1", "r1", "2026-12-19T09:00:00Z", kRunClaimed, "cron")},
      {"unknown agent", run("s9", "zz", "", "2026-12-19T09:00:00Z")},
  };
  for (const auto& b : bad) {
    auto r = store.Claim(kCtx, b.r);
    ASSERT_FALSE(r) << b.name;
    EXPECT_TRUE(r.error().message().starts_with("claim staff slot: ")) << b.name << ": " << r.error().message();
  }
  // A won claim does not call the callback either.
  EXPECT_TRUE(changes.empty());
}

TEST_F(StaffRuns, ConcurrentClaimsOfOneSlotHaveOneWinner) {
  // The eight claimers use different run ids, c0 to c7, so the routine and slot are the one thing
  // they compete for.
  constexpr int kClaimers = 8;
  std::atomic<int> won{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClaimers; ++i) {
    // The index is captured by value because the loop changes it while threads run. The other
    // captures are references, which stay valid because the threads are joined before the function
    // goes on to its checks.
    threads.emplace_back([&, i] {
      auto r = store.Claim(kCtx, run("c" + std::to_string(i), "a1", "r1", "2026-12-17T09:00:00Z"));
      if (!r) ++failed;
      else if (*r) ++won;
    });
  }
  for (auto& t : threads) t.join();
  // With one win and no failure, the other seven calls must have answered false: contention on the
  // slot is not reported as an error.
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM staff_runs"), 1);
}

TEST_F(StaffRuns, StateChangesFollowTheirConditions) {
  staffstore::Run skipped = run("sk", "a1", "r1", "2026-12-17T08:00:00Z", kRunSkipped);
  skipped.Reason = "paused";
  claim(skipped);
  // A stopped run does not start, and nobody hears of it.
  ASSERT_TRUE(store.Started(kCtx, "sk", "run-x"));
  EXPECT_EQ(status("sk"), "skipped|paused");
  // The test database helper shows a NULL column as "<null>", so the refused start left no run id
  // behind.
  EXPECT_EQ(db.text("SELECT run_id FROM staff_runs WHERE id = 'sk'"), "<null>");
  EXPECT_TRUE(changes.empty());

  staffstore::Run claimed = run("s1", "a1", "r1", "2026-12-17T09:00:00Z");
  // A retry time is set beforehand so that the check after Started proves it gets cleared.
  claimed.RetryAt = at("2026-12-17T09:30:00Z");
  claim(claimed);
  ASSERT_TRUE(store.Started(kCtx, "s1", "run-1"));
  auto started = store.Run(kCtx, "s1");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->Status, "running");
  EXPECT_EQ(started->RunID, "run-1");
  EXPECT_FALSE(started->RetryAt);

  // Deferring works from "running" too: it stores the retry time and the reason and drops the run
  // id of the start that is being given up.
  ASSERT_TRUE(store.Defer(kCtx, "s1", at("2026-12-17T10:00:00Z"), "capacity"));
  auto deferred = store.Run(kCtx, "s1");
  ASSERT_TRUE(deferred);
  EXPECT_EQ(deferred->Status, "deferred");
  EXPECT_EQ(deferred->Reason, "capacity");
  EXPECT_FALSE(deferred->RunID);
  EXPECT_EQ(deferred->RetryAt, at("2026-12-17T10:00:00Z"));

  ASSERT_TRUE(store.Reopen(kCtx, "s1"));
  // Reopening clears the reason as well, hence nothing after the bar.
  EXPECT_EQ(status("s1"), "claimed|");

  // The run is "claimed" again here, so Finish does not require that it was started first.
  ASSERT_TRUE(store.Finish(kCtx, "s1", "needs_attention", "approval"));
  auto ended = store.Run(kCtx, "s1");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Status, "needs_attention");
  EXPECT_EQ(ended->Reason, "approval");
  EXPECT_TRUE(ended->EndedAt);
  // A later end overwrites an earlier one.
  ASSERT_TRUE(store.Finish(kCtx, "s1", "done", ""));
  EXPECT_EQ(status("s1"), "done|");

  // One id per successful change: Started, Defer, Reopen and two calls of Finish. The ignored
  // start of sk adds nothing.
  EXPECT_EQ(changes, (std::vector<std::string>{"s1", "s1", "s1", "s1", "s1"}));

  // The run exists, so an unknown status must give an error other than ErrNotFound, and the
  // callback must stay silent.
  auto refused = store.Finish(kCtx, "s1", "finished", "");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().is(ErrNotFound));
  EXPECT_EQ(changes.size(), 5u);
}

TEST_F(StaffRuns, InterruptEndsClaimedAndRunningRuns) {
  // With no runs to end, the answer is a count of 0, not ErrNotFound.
  auto none = store.Interrupt(kCtx);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0);

  claim(run("s1", "a1", "r1", "2026-12-17T09:00:00Z"));
  claim(run("s2", "a1", "r2", "2026-12-17T09:00:00Z"));
  claim(run("s3", "b1", "q1", "2026-12-17T09:00:00Z"));
  ASSERT_TRUE(store.Started(kCtx, "s2", "run-2"));
  ASSERT_TRUE(store.Defer(kCtx, "s3", at("2026-12-17T11:00:00Z"), "later"));
  // Started and Defer have just reported s2 and s3. Clearing the list makes the final check speak
  // for Interrupt alone.
  changes.clear();

  auto n = store.Interrupt(kCtx);
  ASSERT_TRUE(n) << n.error().message();
  // The two are s1, still claimed, and s2, already running. The deferred s3 keeps its state and
  // waits for its retry time.
  EXPECT_EQ(*n, 2);
  for (const auto& id : {"s1", "s2"}) {
    auto r = store.Run(kCtx, id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "failed") << id;
    EXPECT_EQ(r->Reason, "interrupted") << id;
    EXPECT_TRUE(r->EndedAt) << id;
  }
  EXPECT_EQ(status("s3"), "deferred|later");
  // Interrupt gives its caller the count but does not report the single runs through the callback.
  EXPECT_TRUE(changes.empty());
}

TEST_F(StaffRuns, MarkSeenKeepsTheFirstSeenTime) {
  claim(run("s1", "a1", "r1", "2026-12-17T09:00:00Z"));
  claim(run("s2", "a1", "r2", "2026-12-17T09:00:00Z"));
  // A fixed past time, so overwriting it with the current time would be noticed.
  const std::string first = "2026-01-01T00:00:00.000000Z";
  db.exec("UPDATE staff_runs SET seen_at = $1 WHERE id = 's1'", {first});
  // An id without a run is passed over without an error.
  ASSERT_TRUE(store.MarkSeen(kCtx, {"s1", "s2", "unknown"}));
  EXPECT_EQ(db.text("SELECT seen_at FROM staff_runs WHERE id = 's1'"), first);
  EXPECT_NE(db.text("SELECT seen_at FROM staff_runs WHERE id = 's2'"), "<null>");
  EXPECT_TRUE(changes.empty());
}

TEST_F(StaffRuns, RunByThreadFindsTheOneOpenRun) {
  claim(run("s1", "a1", "r1", "2026-12-17T09:00:00Z"));
  claim(run("s2", "a1", "r2", "2026-12-17T09:00:00Z"));
  // Uses the day before, since r1 already holds its slot on the 17th through s1.
  claim(run("old", "a1", "r1", "2026-12-16T09:00:00Z", kRunDone));
  for (const auto& id : {"s1", "s2", "old"}) ASSERT_TRUE(store.Attach(kCtx, id, std::string("th-") + id));
  // Attach replaces the earlier thread. Now th-s1 belongs to one claimed run and one finished run,
  // and the lookup has to leave the finished one out.
  ASSERT_TRUE(store.Attach(kCtx, "old", "th-s1"));

  auto r = store.RunByThread(kCtx, "th-s1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ID, "s1");
  EXPECT_EQ(r->ThreadID, "th-s1");

  // With two open runs on one thread the lookup fails with ErrTooManyRows instead of picking one
  // of them.
  ASSERT_TRUE(store.Attach(kCtx, "s2", "th-s1"));
  auto two = store.RunByThread(kCtx, "th-s1");
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().is(db::ErrTooManyRows)) << two.error().message();
  EXPECT_TRUE(changes.empty());
}

TEST_F(StaffRuns, DeletedRoutineKeepsItsRunsOutOfItsQueries) {
  claim(run("s1", "a1", "r1", "2026-12-17T09:00:00Z"));
  ASSERT_TRUE(store.DeleteRoutine(kCtx, "r1"));
  auto r = store.Run(kCtx, "s1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->RoutineID);

  // The run stays in the inbox after its routine is gone; the routine name is then empty.
  auto inbox = store.Inbox(kCtx, "", 10);
  ASSERT_TRUE(inbox) << inbox.error().message();
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ((*inbox)[0].RoutineName, "");

  // The run is still claimed, but it no longer points to r1, so it neither counts as open for that
  // id nor supplies a last slot.
  auto open = store.Open(kCtx, "r1");
  ASSERT_TRUE(open);
  EXPECT_FALSE(*open);
  auto last = store.LastSlot(kCtx, "r1");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, timefmt::Time{});
}

TEST_F(StaffRuns, LastSlotIgnoresManualRuns) {
  auto none = store.LastSlot(kCtx, "r1");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, timefmt::Time{});

  // This slot is later than those of the scheduled runs below, so it would win if manual runs were
  // counted.
  claim(run("m1", "a1", "r1", "2026-12-20T09:00:00Z", kRunDone, kTriggerManual));
  auto manual = store.LastSlot(kCtx, "r1");
  ASSERT_TRUE(manual);
  EXPECT_EQ(*manual, timefmt::Time{});

  claim(run("s1", "a1", "r1", "2026-12-17T09:00:00Z", kRunDone));
  // Covers three things at once: a skipped run counts, a catch-up run counts, and the quarter
  // second survives storing and reading.
  claim(run("s2", "a1", "r1", "2026-12-18T09:00:00.25Z", kRunSkipped, kTriggerCatchUp));
  claim(run("s3", "a1", "r2", "2026-12-19T09:00:00Z", kRunDone));
  auto last = store.LastSlot(kCtx, "r1");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, at("2026-12-18T09:00:00.25Z"));

  // The pass's read answers the same, in the order asked.
  auto all = store.LastSlots(kCtx, {"r2", "nosuch", "r1"});
  ASSERT_TRUE(all) << all.error().message();
  // An unknown routine keeps its place with the zero time, so the answers can be matched to the
  // ids by index.
  EXPECT_EQ(*all, (std::vector<timefmt::Time>{at("2026-12-19T09:00:00Z"), timefmt::Time{},
                                              at("2026-12-18T09:00:00.25Z")}));
  auto none_asked = store.LastSlots(kCtx, {});
  ASSERT_TRUE(none_asked);
  EXPECT_TRUE(none_asked->empty());
}

TEST_F(StaffRuns, OpenAndStartedSinceCountTheRightStatuses) {
  const std::string statuses[] = {"claimed", "running", "done", "failed", "skipped", "deferred", "blocked",
                                  "needs_attention"};
  // Gives each status its own hour, from claimed at 00:00 to needs_attention at 07:00. The runs
  // share routine r1, so equal slots would lose their claims.
  int hour = 0;
  for (const auto& s : statuses) {
    char slot[32];
    std::snprintf(slot, sizeof slot, "2026-12-17T%02d:00:00Z", hour++);
    claim(run("s-" + s, "a1", "r1", slot, s));
  }
  // A slot before the window and another agent's run do not count.
  claim(run("early", "a1", "r2", "2026-12-16T23:00:00Z", kRunDone));
  claim(run("other", "b1", "q1", "2026-12-17T05:00:00Z", kRunDone));

  auto n = store.StartedSince(kCtx, "a1", at("2026-12-17T00:00:00Z"));
  ASSERT_TRUE(n) << n.error().message();
  // The claimed run lies exactly on the start of the window and is counted, so the bound is
  // inclusive. Skipped, deferred and blocked runs are left out.
  EXPECT_EQ(*n, 5);  // claimed, running, done, failed, needs_attention
  auto later = store.StartedSince(kCtx, "a1", at("2026-12-17T02:00:00Z"));
  ASSERT_TRUE(later);
  // Moving the start to 02:00 drops claimed at 00:00 and running at 01:00, so 5 becomes 3; done
  // lies exactly on the new bound and stays.
  EXPECT_EQ(*later, 3);  // done, failed, needs_attention

  struct Case {
    std::string routine;
    std::string only_status;
    bool want;
  };
  const Case cases[] = {{"claimed", "claimed", true},   {"running", "running", true}, {"deferred", "deferred", true},
                        {"done", "done", false},        {"skipped", "skipped", false}, {"blocked", "blocked", false},
                        {"failed", "failed", false},    {"needs", "needs_attention", false}};
  for (const auto& c : cases) {
    // Each case gets its own routine, so an open run of one case cannot affect the next and all
    // can use the same slot.
    put_routine("o-" + c.routine, "b1");
    claim(run("o-run-" + c.routine, "b1", "o-" + c.routine, "2026-12-17T09:00:00Z", c.only_status));
    auto open = store.Open(kCtx, "o-" + c.routine);
    ASSERT_TRUE(open) << open.error().message();
    EXPECT_EQ(*open, c.want) << c.only_status;
  }
}

TEST_F(StaffRuns, ListsFollowTheirOrderAndLimit) {
  claim(run("s1", "a1", "r1", "2026-12-15T09:00:00Z", kRunDone));
  claim(run("s2", "a1", "r1", "2026-12-17T09:00:00Z", kRunDone));
  claim(run("s3", "a1", "r2", "2026-12-16T09:00:00Z", kRunDone));
  claim(run("t1", "b1", "q1", "2026-12-18T09:00:00Z", kRunDone));
  // The latest slot comes first: the 17th, 16th and 15th. The claims were made in the order s1,
  // s2, s3, so sorting by creation would give a different result. The limit cuts off the oldest.
  EXPECT_EQ(ids(store.AgentRuns(kCtx, "a1", 10)), (std::vector<std::string>{"s2", "s3", "s1"}));
  EXPECT_EQ(ids(store.AgentRuns(kCtx, "a1", 2)), (std::vector<std::string>{"s2", "s3"}));
  EXPECT_TRUE(ids(store.AgentRuns(kCtx, "zz", 10)).empty());

  // Writes each entry as run@project:agent, so one comparison covers the order and the joined
  // project and agent names.
  auto inbox_ids = [&](const std::string& project, std::int64_t limit) {
    auto list = store.Inbox(kCtx, project, limit);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    if (list) {
      for (const auto& e : *list) out.push_back(e.Run.ID + "@" + e.ProjectID + ":" + e.AgentName);
    }
    return out;
  };
  EXPECT_EQ(inbox_ids("", 10), (std::vector<std::string>{"t1@p2:Agent b1", "s2@p1:Agent a1", "s3@p1:Agent a1",
                                                          "s1@p1:Agent a1"}));
  // The project filter applies before the limit. Otherwise t1 from p2, the newest run, would use
  // up one of the two places and just s2 would be left.
  EXPECT_EQ(inbox_ids("p1", 2), (std::vector<std::string>{"s2@p1:Agent a1", "s3@p1:Agent a1"}));
  EXPECT_TRUE(inbox_ids("p9", 10).empty());
}

TEST_F(StaffRuns, DueDeferredListsRunsWhoseRetryHasCome) {
  for (const auto& id : {"d1", "d2", "d3"}) {
    // The digit in the id becomes the hour of the slot: d1 gets 01:00, d2 02:00 and d3 03:00.
    claim(run(id, "a1", "", std::string("2026-12-17T0") + id[1] + ":00:00Z", kRunClaimed, kTriggerManual));
  }
  ASSERT_TRUE(store.Defer(kCtx, "d1", at("2026-12-17T12:00:00Z"), "busy"));
  ASSERT_TRUE(store.Defer(kCtx, "d2", at("2026-12-17T11:00:00Z"), "busy"));
  ASSERT_TRUE(store.Defer(kCtx, "d3", at("2026-12-17T13:00:00Z"), "busy"));
  // Ordered by retry time, not by slot or id: d2 at 11:00 precedes d1 at 12:00. A retry time equal
  // to the given time is due, and d3 at 13:00 is not.
  EXPECT_EQ(ids(store.DueDeferred(kCtx, at("2026-12-17T12:00:00Z"))), (std::vector<std::string>{"d2", "d1"}));
  EXPECT_TRUE(ids(store.DueDeferred(kCtx, at("2026-12-17T10:59:59Z"))).empty());
  // The retry moment of d2 has passed, yet once claimed again it is no longer listed.
  ASSERT_TRUE(store.Reopen(kCtx, "d2"));
  EXPECT_EQ(ids(store.DueDeferred(kCtx, at("2026-12-17T12:00:00Z"))), (std::vector<std::string>{"d1"}));
}

TEST_F(StaffRuns, ReportsFeedTheInboxSummary) {
  claim(run("s1", "a1", "r1", "2026-12-15T09:00:00Z", kRunDone));
  claim(run("s2", "a1", "r1", "2026-12-16T09:00:00Z", kRunDone));
  claim(run("s3", "a1", "r1", "2026-12-17T09:00:00Z", kRunFailed));
  // Puts the creation times on three separate days, in the same order as the slots, instead of
  // leaving them at nearly the same moment.
  db.exec("UPDATE staff_runs SET created_at = slot");

  auto empty = store.LastReport(kCtx, "r1");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "");
  ASSERT_TRUE(store.KeepReport(kCtx, "s1", "# Old\nbody"));
  ASSERT_TRUE(store.KeepReport(kCtx, "s2", "## Weekly numbers  \n\nAll up."));

  auto report = store.Report(kCtx, "s2");
  ASSERT_TRUE(report);
  // The text comes back unchanged, including the spaces at the end of the heading line.
  EXPECT_EQ(*report, "## Weekly numbers  \n\nAll up.");
  auto none = store.Report(kCtx, "s3");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  // The newest run, s3, has no report and is passed over, so the answer comes from s2.
  auto last = store.LastReport(kCtx, "r1");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "## Weekly numbers  \n\nAll up.");

  auto inbox = store.Inbox(kCtx, "p1", 10);
  ASSERT_TRUE(inbox) << inbox.error().message();
  ASSERT_EQ(inbox->size(), 3u);
  // The newest slot is first, so the indexes 0, 1 and 2 stand for s3, s2 and s1.
  EXPECT_FALSE((*inbox)[0].HasReport);
  EXPECT_EQ((*inbox)[0].Summary, "");
  EXPECT_TRUE((*inbox)[1].HasReport);
  // The summary is the heading line without its leading marks and trailing spaces.
  EXPECT_EQ((*inbox)[1].Summary, "Weekly numbers");
  EXPECT_EQ((*inbox)[1].RoutineName, "Morning");
  EXPECT_EQ((*inbox)[2].Summary, "Old");

  // One character more than 256 * 1024. The run exists, so the refusal must not look like a
  // missing run.
  auto too_long = store.KeepReport(kCtx, "s3", std::string(262145, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_FALSE(too_long.error().is(ErrNotFound));
  EXPECT_TRUE(changes.empty());
}

TEST_F(StaffRuns, StatementsJoinTheCallersWrite) {
  // A claim made inside the caller's write goes with it when it rolls back.
  auto rolled = db->Write(kCtx, [&](const Context& wctx, db::Tx&) -> Result<void> {
    // Passing the context of the write is what makes the claim part of it.
    auto c = store.Claim(wctx, run("s1", "a1", "r1", "2026-12-17T09:00:00Z"));
    if (!c) return fail(c.error());
    EXPECT_TRUE(*c);
    auto seen = store.Run(wctx, "s1");
    EXPECT_TRUE(seen) << "the write sees its own claim";
    // A returned failure undoes the write. The claim had already answered true, so a caller may
    // rely on that answer only once the surrounding write has succeeded.
    return fail(Error("roll back"));
  });
  ASSERT_FALSE(rolled);
  EXPECT_EQ(db.count("SELECT count(*) FROM staff_runs"), 0);

  // The move opens its own write, never one inside another.
  auto nested = db->Write(kCtx, [&](const Context& wctx, db::Tx&) { return store.MoveAgent(wctx, "a1", "p2"); });
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().is(db::ErrNestedWrite)) << nested.error().message();
  // The agent is still in its first project, so the refused move changed nothing.
  EXPECT_EQ(db.text("SELECT project_id FROM staff_agents WHERE id = 'a1'"), "p1");
}

TEST_F(StaffRuns, AwaitingApprovalCountsPermissionEvents) {
  db.exec("INSERT INTO threads(id, project_id, provider) VALUES ('th', 'p1', 'claude')");
  struct Event {
    std::string type;
    std::string by;
  };
  struct Case {
    std::string name;
    std::vector<Event> events;
    bool want;
  };
  // Resolutions by the user are set against the requests: two requests and one resolution leave
  // one open, so the run still waits. A resolution by "cancel" does not settle a request.
  const Case cases[] = {
      {"no events", {}, false},
      {"one required", {{"permission.required", ""}}, true},
      {"required and resolved", {{"permission.required", ""}, {"permission.resolved", "user"}}, false},
      {"two required, one resolved",
       {{"permission.required", ""}, {"permission.required", ""}, {"permission.resolved", "user"}},
       true},
      {"resolved by cancel", {{"permission.required", ""}, {"permission.resolved", "cancel"}}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own run, so its events stay apart from the others although all runs share
    // one thread.
    const std::string run_id = "run-" + std::to_string(n++);
    db.exec("INSERT INTO runs(id, thread_id, client_request_id, provider) VALUES ($1, 'th', $1, 'claude')", {run_id});
    int seq = 0;
    for (const auto& e : c.events) {
      // An event without a "by" value gets an empty payload object; the others name who resolved
      // the request.
      const std::string payload = e.by.empty() ? "{}" : R"({"by":")" + e.by + R"("})";
      // The event id joins run id and sequence number, such as run-2:0, because the sequence
      // starts again at 0 for each run.
      db.exec("INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at) "
              "VALUES ($1, 'th', $2, $3, $4, $5, now())",
              {run_id + ":" + std::to_string(seq), run_id, seq, e.type,
               R"({"type":")" + e.type + R"(","payload":)" + payload + "}"});
      ++seq;
    }
    auto waiting = store.AwaitingApproval(kCtx, run_id);
    ASSERT_TRUE(waiting) << c.name << ": " << waiting.error().message();
    EXPECT_EQ(*waiting, c.want) << c.name;
  }
}

}  // namespace
}  // namespace morvalix::store::staffstore
