/*
 * Exercises the staff scheduler from single slot decisions up to the threaded loop, on a clock the
 * tests move by hand. The plain tests call Due and dayStart with fixed times; the fixture tests
 * create agents through the service, advance the clock, run a pass and read the resulting runs
 * back from the store. The clock stands at 06:00 UTC on 2026-03-25 when a fixture test begins, and
 * its steps add up, so changing one shifts every later slot in that test. Setting runs.refuse
 * makes starts fail, and runs.starts shows which were made.
 */
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/runs/errors.h"
#include "server/internal/staff/service.h"
#include "server/internal/staff/service_fixture_test.h"

namespace morvalix::staff {
namespace {

using namespace std::chrono_literals;
using store::staffstore::testing::at;
using store::staffstore::testing::kCtx;

schedule::Schedule utcDaily() { return schedule::Schedule{.Kind = "daily", .At = "09:00", .TZ = "UTC"}; }

TEST(StaffDue, DecidesTheLatestSlotOnce) {
  const auto created = at("2026-03-25T08:00:00Z");
  struct Case {
    std::string name;
    std::string now;
    schedule::Schedule s = utcDaily();
    std::string missed = "catch_up";
    std::string last;     // "" : never ran
    std::string created;  // "" : 08:00 that day
    // Rows that stop before this field expect no decision at all.
    bool due = false;
    std::string action, trigger, reason;
  };
  // Seen at 09:01:01 on the 25th this slot is over 8 days old and is dropped. The one below, seen
  // at 09:05:00, is exactly 7 days old; Due rejects only a greater age, so it is still caught up.
  schedule::Schedule oldOnce{.Kind = "once", .Once = at("2026-03-17T09:00:00Z")};
  schedule::Schedule weekOnce{.Kind = "once", .Once = at("2026-03-18T09:05:00Z")};
  // With the 61 s offset, 09:01:00 looks for slots up to 08:59:59 and finds yesterday's, which is
  // older than the routine; one second later today's 09:00 counts. Lateness is measured from
  // 09:01:01, so 09:03:01 is 120 s late and still on time, where even "skip" runs, while at
  // 09:03:02 the missed rule takes over.
  const Case cases[] = {
      {"before the offset start", "2026-03-25T09:01:00Z"},
      {"at the offset start", "2026-03-25T09:01:01Z", utcDaily(), "catch_up", "", "", true, "run", "schedule", ""},
      {"still on time", "2026-03-25T09:03:01Z", utcDaily(), "skip", "", "", true, "run", "schedule", ""},
      {"late, skip", "2026-03-25T09:03:02Z", utcDaily(), "skip", "", "", true, "skip", "catch_up", "missed"},
      {"late, notify", "2026-03-25T09:03:02Z", utcDaily(), "notify", "", "", true, "notify", "catch_up", "missed"},
      {"late, catch up", "2026-03-25T09:03:02Z", utcDaily(), "catch_up", "", "", true, "run", "catch_up", ""},
      {"a slot over 7 days old", "2026-03-25T09:01:01Z", oldOnce, "catch_up", "", "2026-03-01T00:00:00Z"},
      {"a slot 7 days old", "2026-03-25T09:05:00Z", weekOnce, "catch_up", "", "2026-03-01T00:00:00Z", true, "run",
       "catch_up", ""},
      {"created after the slot", "2026-03-25T10:00:00Z", utcDaily(), "catch_up", "", "2026-03-25T09:30:00Z"},
      {"the slot already decided", "2026-03-25T09:02:00Z", utcDaily(), "catch_up", "2026-03-25T09:00:00Z"},
      {"a later slot decided", "2026-03-25T09:02:00Z", utcDaily(), "catch_up", "2026-03-25T09:30:00Z"},
      {"yesterday's slot decided", "2026-03-25T09:02:00Z", utcDaily(), "catch_up", "2026-03-24T09:00:00Z", "", true,
       "run", "schedule", ""},
      {"manual", "2026-03-25T09:02:00Z", schedule::Schedule{.Kind = "manual"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty last slot becomes the epoch, earlier than any slot here, so nothing counts as
    // decided.
    const DueSlot d = Due(at(c.now), c.last.empty() ? timefmt::Time{} : at(c.last), c.s, c.missed,
                          c.created.empty() ? created : at(c.created), 61s);
    EXPECT_EQ(d.Due, c.due);
    if (!c.due) continue;
    EXPECT_EQ(d.Action, c.action);
    EXPECT_EQ(d.Trigger, c.trigger);
    EXPECT_EQ(d.Reason, c.reason);
  }
}

TEST(StaffDue, DaysStartAtMidnightInTheScheduleZone) {
  struct Case {
    std::string now, tz, want;
  };
  // An empty or unknown zone falls back to UTC days. Berlin is an hour ahead in March, so 22:30Z
  // is still the 25th there and 23:30Z is already the 26th; in July it is two hours ahead, which
  // moves midnight to 22:00Z.
  const Case cases[] = {
      {"2026-03-25T22:30:00Z", "", "2026-03-25T00:00:00Z"},
      {"2026-03-25T22:30:00Z", "Mars/Olympus", "2026-03-25T00:00:00Z"},
      {"2026-03-25T22:30:00Z", "Europe/Berlin", "2026-03-24T23:00:00Z"},
      {"2026-03-25T23:30:00Z", "Europe/Berlin", "2026-03-25T23:00:00Z"},
      {"2026-07-01T12:00:00Z", "Europe/Berlin", "2026-06-30T22:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(dayStart(at(c.now), c.tz), at(c.want)) << c.now << " " << c.tz;
}

class StaffScheduler : public testing::StaffServiceTest {
 protected:
  // An enabled agent with one enabled routine, both created at 06:00 of the
  // fixture's day (the store stamps rows with the real time).
  struct Made {
    sst::Agent agent;
    std::string routine;
  };
  // Gives the agent and its one routine the same schedule and missed rule, and returns the
  // routine's id for tests that seed runs or switch it off.
  Made agent(const std::string& name, schedule::Schedule s, std::string missed = "", std::int64_t per_day = 0) {
    AgentInput in;
    in.Name = name;
    in.Provider = "claude";
    in.Schedule = s;
    in.Missed = missed;
    in.MaxRunsPerDay = per_day;
    in.Enabled = true;
    in.Routines = {RoutineInput{.Name = name, .Schedule = s, .Missed = missed, .Enabled = true}};
    auto a = service.Create(kCtx, "p1", in);
    EXPECT_TRUE(a) << a.error().message();
    // The store's clock is the real one: the routine is dated back to the test's.
    db.exec("UPDATE staff_routines SET created_at = '2026-03-25T06:00:00.000000Z'");
    // The update has no WHERE, so each call dates back every routine stored so far. Without it Due
    // would measure slots against the real creation time and could drop them.
    return {*a, routineOf(*a)};
  }
  // The tests read front() and index 0 as the newest run, so they depend on the order the store
  // returns.
  std::vector<sst::Run> runsOf(const sst::Agent& a) {
    auto r = store.AgentRuns(kCtx, a.ID, 50);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<sst::Run>{};
  }
  // Tick only logs an error from a single routine, so success here does not prove that a slot was
  // handled; the tests check the runs as well.
  void tick() {
    auto r = service.Tick(kCtx);
    EXPECT_TRUE(r) << r.error().message();
  }
};

TEST_F(StaffScheduler, MissedSlotsAfterADowntimeFollowTheirRule) {
  const auto caught = agent("Caught", utcDaily(), "catch_up");
  const auto skipped = agent("Skipped", utcDaily(), "skip");
  const auto notified = agent("Notified", utcDaily(), "notify");
  // The server was down from 08:00 to 10:00.
  clock->Advance(4h);
  // At 10:00 the 09:00 slot is an hour late, so each routine's missed rule decides: one start and
  // two skipped rows.
  tick();
  const auto c = runsOf(caught.agent);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].Trigger, "catch_up");
  EXPECT_EQ(c[0].Status, "running");
  EXPECT_EQ(c[0].Slot, at("2026-03-25T09:00:00Z"));
  const auto s = runsOf(skipped.agent);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Status + " " + s[0].Reason, "skipped missed");
  EXPECT_TRUE(s[0].SeenAt);
  const auto n = runsOf(notified.agent);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].Status + " " + n[0].Reason, "skipped missed");
  EXPECT_FALSE(n[0].SeenAt);
  EXPECT_EQ(runs.starts.size(), 1u);

  // The next pass decides nothing again.
  clock->Advance(30s);
  // Skipped rows count as decided too: the last slot is now 09:00 for all three, and Due wants a
  // later one.
  tick();
  EXPECT_EQ(runsOf(caught.agent).size() + runsOf(skipped.agent).size() + runsOf(notified.agent).size(), 3u);
}

TEST_F(StaffScheduler, OverlapsAndDailyLimitsHoldRunsBack) {
  // An every-15 routine whose run is still under way when its next slot comes.
  const auto every = agent("Every", schedule::Schedule{.Kind = "interval", .Every = 15, .TZ = "UTC"});
  clock->Advance(15min + 299s);  // past any offset
  // It is 06:19:59, so the 06:15 slot has come even with an offset of 299 s.
  tick();
  ASSERT_EQ(runsOf(every.agent).size(), 1u);
  EXPECT_EQ(runsOf(every.agent)[0].Status, "running");
  clock->Advance(15min);
  // The 06:30 slot comes while the first run is still open. The check for an open run precedes the
  // daily count, hence the reason "overlap".
  tick();
  auto two = runsOf(every.agent);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Status + " " + two[0].Reason, "skipped overlap");
  EXPECT_TRUE(two[0].SeenAt);

  // Two failed runs today reach a limit of 2; skipped and deferred ones do not count.
  const auto capped = agent("Capped", utcDaily(), "", 2);
  auto other = service.CreateRoutine(kCtx, capped.agent.ID, RoutineInput{.Name = "Other", .Schedule = utcDaily()});
  ASSERT_TRUE(other);
  // Puts a run in place with any status, without passing through decide or held.
  auto seed = [&](const std::string& id, const std::string& routine, std::string_view status, std::string slot) {
    claim(run(id, capped.agent.ID, routine, slot, status, "manual"));
  };
  seed("f1", other->ID, "failed", "2026-03-25T00:00:00Z");
  seed("s1", other->ID, "skipped", "2026-03-25T01:00:00Z");
  seed("d1", other->ID, "deferred", "2026-03-25T02:00:00Z");
  seed("y1", other->ID, "failed", "2026-03-24T23:59:59Z");  // yesterday
  clock->Advance(3h);  // 09:35
  tick();
  // Only f1 has a status that counts and falls on this day, so the count is 1 against a limit of 2
  // and the 09:00 slot starts.
  auto first = runsOf(capped.agent);
  // The seeds belong to the agent's other routine because the limit is counted per agent, not per
  // routine.
  ASSERT_EQ(first.front().RoutineID, capped.routine);
  EXPECT_EQ(first.front().Status, "running");

  // The next day counts afresh: yesterday's two runs leave room.
  const auto limited = agent("Limited", utcDaily(), "", 2);
  claim(run("f2", limited.agent.ID, limited.routine, "2026-03-25T05:00:00Z", "failed", "manual"));
  claim(run("f3", limited.agent.ID, limited.routine, "2026-03-25T06:00:00Z", "done", "manual"));
  clock->Advance(24h);  // 09:35 the next day
  tick();
  EXPECT_EQ(runsOf(limited.agent).front().Status, "running");
  // Two runs that count today: the day's slot is held and shows as new.
  const auto full = agent("Full", utcDaily(), "", 2);
  claim(run("f4", full.agent.ID, full.routine, "2026-03-26T05:00:00Z", "failed", "manual"));
  claim(run("f5", full.agent.ID, full.routine, "2026-03-26T06:00:00Z", "needs_attention", "manual"));
  // A failed run and one needing attention both count, and 2 >= 2 holds the slot. Neither is open,
  // or the reason would be "overlap".
  tick();
  auto held = runsOf(full.agent);
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held.front().Status + " " + held.front().Reason, "skipped daily_limit");
  EXPECT_FALSE(held.front().SeenAt);
}

TEST_F(StaffScheduler, DeferredRunsAreRetriedOnTheirThreadOrDropped) {
  // Manual schedules never come due, so the passes below can only start retries.
  const schedule::Schedule manual{.Kind = "manual"};
  const auto kept = agent("Kept", manual);
  const auto gone = agent("Gone", manual);
  const auto off = agent("Off", manual);
  const auto later = agent("Later", manual);
  // A capacity refusal is no error to the caller: RunRoutine still answers with a run, left
  // deferred.
  runs.refuse = Error(runs::ErrCapacity);
  std::map<std::string, sst::Run> deferred;
  for (const auto* m : {&kept, &gone, &off, &later}) {
    auto r = service.RunRoutine(kCtx, m->routine);
    ASSERT_TRUE(r) << r.error().message();
    // Keeps the run as first stored, so its thread can be compared with the retry's at the end.
    deferred[m->agent.Name] = stored(r->ID);
    ASSERT_EQ(deferred[m->agent.Name].Status, "deferred");
    // Spaces the four runs a second apart, in the order the retry pass is expected to take them.
    clock->Advance(1s);
  }
  runs.refuse.reset();
  ASSERT_TRUE(store.DeleteRoutine(kCtx, gone.routine));
  ASSERT_TRUE(service.SetEnabled(kCtx, off.agent.ID, false));

  // Paused: nothing is retried.
  ASSERT_TRUE(service.SetPaused(kCtx, true));
  // Long enough for the retries to come due: the later passes run at this same clock time, so only
  // the pause holds them back here.
  clock->Advance(300s);
  tick();
  EXPECT_EQ(stored(deferred["Kept"].ID).Status, "deferred");
  ASSERT_TRUE(service.SetPaused(kCtx, false));

  // The first failed retry ends the pass; the rest wait for the next one.
  runs.refuse = Error("runner gone");
  // Kept is reopened before the start is tried, so this refusal leaves it failed rather than
  // deferred, and Tick returns the error before it reaches the other runs.
  auto failed = service.Tick(kCtx);
  EXPECT_FALSE(failed);
  EXPECT_EQ(stored(deferred["Kept"].ID).Status + " " + stored(deferred["Kept"].ID).Reason, "failed start_failed");
  EXPECT_EQ(stored(deferred["Later"].ID).Status, "deferred");
  runs.refuse.reset();

  const std::size_t starts = runs.starts.size();
  tick();
  EXPECT_EQ(stored(deferred["Gone"].ID).Status + " " + stored(deferred["Gone"].ID).Reason,
            "skipped routine_deleted");
  EXPECT_EQ(stored(deferred["Off"].ID).Status + " " + stored(deferred["Off"].ID).Reason, "skipped disabled");
  const auto retried = stored(deferred["Later"].ID);
  EXPECT_EQ(retried.Status, "running");
  EXPECT_EQ(retried.Reason, "");
  ASSERT_EQ(runs.starts.size(), starts + 1);
  // The retry goes on the thread the run started with.
  EXPECT_EQ(runs.starts.back().ThreadID, *deferred["Later"].ThreadID);
}

TEST_F(StaffScheduler, PausedPassesClaimNothing) {
  const auto a = agent("Daily", utcDaily());
  ASSERT_TRUE(service.SetPaused(kCtx, true));
  auto paused = service.Paused(kCtx);
  ASSERT_TRUE(paused);
  EXPECT_TRUE(*paused);
  clock->Advance(3h + 5min);
  tick();
  EXPECT_TRUE(runsOf(a.agent).empty());
  ASSERT_TRUE(service.SetPaused(kCtx, false));
  // The clock has not moved since the paused pass. That pass left no row, so the 09:00 slot is
  // still undecided and is claimed now.
  tick();
  EXPECT_EQ(runsOf(a.agent).size(), 1u);
}

class Posts final : public ScheduledPosts {
 public:
  Result<bool> HasScheduled(const Context&) override {
    // Checked first, so an error wins even while scheduled is true.
    if (err) return fail(*err);
    return scheduled;
  }
  bool scheduled = false;
  std::optional<Error> err;
};

TEST_F(StaffScheduler, KeepsRunningWhileSomethingIsScheduled) {
  // Expects an answer without error; the failing case at the end calls the service directly
  // instead.
  auto keeps = [&] {
    auto k = service.KeepsRunning(kCtx);
    EXPECT_TRUE(k) << k.error().message();
    return k && *k;
  };
  EXPECT_FALSE(keeps());
  agent("Manual", schedule::Schedule{.Kind = "manual"});
  EXPECT_FALSE(keeps());
  // The slot is long past, yet the answer is true: KeepsRunning looks at the schedule's kind and
  // the enabled flags, not at whether a slot lies ahead.
  const auto once = agent("Once", schedule::Schedule{.Kind = "once", .Once = at("2026-01-01T00:00:00Z")});
  EXPECT_TRUE(keeps());
  ASSERT_TRUE(service.SetRoutineEnabled(kCtx, once.routine, false));
  EXPECT_FALSE(keeps());
  ASSERT_TRUE(service.SetRoutineEnabled(kCtx, once.routine, true));
  ASSERT_TRUE(service.SetEnabled(kCtx, once.agent.ID, false));
  EXPECT_FALSE(keeps());
  ASSERT_TRUE(service.SetEnabled(kCtx, once.agent.ID, true));
  ASSERT_TRUE(service.SetPaused(kCtx, true));
  EXPECT_FALSE(keeps());

  auto posts = std::make_shared<Posts>();
  service.SetScheduledPosts(posts);
  EXPECT_FALSE(keeps());
  // The service is still paused, so a true answer can come only from the posts, which are asked
  // before the pause is read.
  posts->scheduled = true;
  EXPECT_TRUE(keeps());
  posts->err = Error("posts unavailable");
  EXPECT_FALSE(service.KeepsRunning(kCtx));
}

TEST_F(StaffScheduler, TwoPassesAtOnceClaimASlotOnce) {
  const auto a = agent("Daily", utcDaily());
  clock->Advance(3h + 1min + 5min);  // 09:06: late, caught up
  // Either thread may win. The loser finds the slot already decided or its claim turned down, and
  // both count as success, so neither Tick may fail.
  std::thread other([&] { EXPECT_TRUE(service.Tick(kCtx)); });
  tick();
  other.join();
  const auto runs_of = runsOf(a.agent);
  ASSERT_EQ(runs_of.size(), 1u);
  EXPECT_EQ(runs_of[0].Trigger, "catch_up");
  EXPECT_EQ(runs.starts.size(), 1u);
}

TEST_F(StaffScheduler, TheLoopMarksInterruptedRunsThenPassesEveryThirtySeconds) {
  const auto a = agent("Daily", utcDaily());
  claim(run("old1", a.agent.ID, a.routine, "2026-03-20T09:00:00Z", "claimed"));
  claim(run("old2", a.agent.ID, a.routine, "2026-03-21T09:00:00Z", "running"));
  clock->Advance(3h + 1min + 4min);  // 09:05
  auto [ctx, stop] = kCtx.with_cancel();
  std::thread loop([&, ctx = ctx] { service.Run(ctx); });
  // Run arms its timer after marking the interrupted runs, so one pending timer means the two old
  // rows can be read.
  ASSERT_TRUE(testing::eventually([&] { return clock->Pending() == 1; }));
  EXPECT_EQ(stored("old1").Status + " " + stored("old1").Reason, "failed interrupted");
  EXPECT_EQ(stored("old2").Status + " " + stored("old2").Reason, "failed interrupted");
  // No pass before the first 30 s.
  EXPECT_EQ(runsOf(a.agent).size(), 2u);
  clock->Advance(30s);
  // The row appears when the slot is claimed, before the start is complete, so the timers need a
  // wait of their own.
  ASSERT_TRUE(testing::eventually([&] { return runsOf(a.agent).size() == 3u; }));
  // The started run's time limit and the next pass.
  ASSERT_TRUE(testing::eventually([&] { return clock->Pending() == 2; }));
  stop();
  loop.join();
  // Leaving the loop stops its own timer; the started run's time limit remains.
  EXPECT_EQ(clock->Pending(), 1u);
}

}  // namespace
}  // namespace morvalix::staff
