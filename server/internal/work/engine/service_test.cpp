/*
 * Tests the plan engine's service against a seeded store: loading and saving checkpoints, claims
 * around steps that run outside the lock, the observation queue, the pass dispatcher and the agent
 * settings. Tests of the locked methods load a working copy, take Service::ForTest and hand the
 * copy over as a transaction, then read the store and the recorded bus events back. Dispatcher
 * tests drive the service from outside instead: they wait with eventually for a pass counter and
 * then sleep briefly, to show that no further pass follows.
 */
#include "server/internal/work/engine/engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "server/internal/httpapi/planapi/planapi.h"
#include "server/internal/projects/test_repo.h"
#include "server/internal/store/errors.h"
#include "server/internal/work/engine/engine_test.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/gitops/test_support.h"
#include "tests/support/recording_writer.h"

namespace morvalix::work {
namespace {

using namespace std::chrono_literals;
using testing::Engine;
using testing::Seed;
using testing::SeedTask;
using testing::eventually;
using testing::kCtx;

// ---- load and save ----

TEST_F(Engine, LoadRefusesOtherThreadKindsAndLoadsPlansWithoutWork) {
  thread("chat1", "pa", "chat");
  // Both plans are ready and have no work, so the kind of the thread is what decides between
  // refusal and loading.
  db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot) "
           "VALUES('pc', 'chat1', 'pa', 'ready', '{}'), ('pn', 't1', 'pa', 'ready', '{}')");
  auto& s = svc();
  Service::ForTest held(s);
  auto chat = s.load(kCtx, "pc");
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error().message(), "thread kind does not allow this");
  auto bare = s.load(kCtx, "pn");
  ASSERT_TRUE(bare) << bare.error().message();
  // c points into the loaded copy itself. It starts at the plan's own record; other tests move it
  // to a lane.
  EXPECT_EQ((*bare)->c, &(*bare)->pc.plan);
  // A plan without work loads with a default checkpoint, while p.work stays empty: loading does
  // not make up work.
  EXPECT_EQ(encode((*bare)->pc), encode(PlanCheckpoint{}));
  EXPECT_FALSE((*bare)->p.work);
}

TEST_F(Engine, StaleSaveWritesNothingAndAnswersPlanState) {
  seed(Seed{.tasks = {{.id = "T1"}}});
  auto& s = svc();
  // Keeps the stored text, so the comparison after the refused save shows that not even the
  // changed step was written.
  auto before = stored().work->checkpoint;
  auto x = loaded();
  // The flag alone makes the save fail; the stored row has not changed since it was loaded.
  x->stale = true;
  x->pc.plan.step = "final";
  Result<void> r;
  {
    Service::ForTest held(s);
    r = s.save(kCtx, held.tx(*x));
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "work claim lost: plan status does not allow this");
  // The claim error wraps the plan-state error, which is how writePlanError arrives at a 409 with
  // plan_state.
  EXPECT_TRUE(r.error().is(plans::ErrPlanState));
  EXPECT_EQ(stored().work->checkpoint, before);
  morvalix::testing::RecordingWriter w;
  httpapi::planapi::writePlanError(w, r.error());
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, "{\"code\":\"plan_state\"}\n");
  EXPECT_EQ(errClaimBusy().message(), "work claim busy: plan status does not allow this");
}

TEST_F(Engine, SavePublishesPlanUpdatedOnlyWhenTheActivityChanges) {
  seed(Seed{});
  auto& s = svc();
  auto count = [&] { return bus_.of("plan.updated").size(); };
  auto x = loaded();
  Service::ForTest held(s);
  // The activity is still absent, as it is in the store, so this save publishes nothing.
  ASSERT_TRUE(s.save(kCtx, held.tx(*x)));
  EXPECT_EQ(count(), 0u);
  x->pc.plan.step = "setup";
  x->pc.plan.verify_id = "V1";
  x->pc.plan.profile = "npm ci";
  x->pc.plan.verify_started_at = "2026-03-01T10:00:00Z";
  ASSERT_TRUE(s.save(kCtx, held.tx(*x)));
  EXPECT_EQ(count(), 1u);
  // Saving the same checkpoint again leaves the activity equal, and the count stays at 1.
  ASSERT_TRUE(s.save(kCtx, held.tx(*x)));
  EXPECT_EQ(count(), 1u);
  // Only the verify id goes; step, profile and start time stay. That is enough to end the
  // activity, and its end counts as a change, so the count reaches 2.
  x->pc.plan.verify_id.clear();
  ASSERT_TRUE(s.save(kCtx, held.tx(*x)));
  EXPECT_EQ(count(), 2u);
  EXPECT_FALSE(stored().work->activity);
}

TEST_F(Engine, TransitionOfATaskOutsideThePlanChangesNothing) {
  // The checkpoint holds a lane for T9, but the plan has only the task T1. The lane is therefore
  // found while its task is not.
  seed(Seed{.tasks = {{.id = "T1"}}, .checkpoint = R"({"plan":{"step":"tasks"},"lanes":{"T9":{"task_id":"T9"},
    "T1":{"task_id":"T1"}}})"});
  auto& s = svc();
  auto x = loaded();
  Service::ForTest held(s);
  x->c = x->lane("T9");
  // The transition acts on the task of the record in c. For an unknown task it still succeeds, but
  // publishes nothing.
  ASSERT_TRUE(s.transition(kCtx, held.tx(*x), "developing"));
  EXPECT_TRUE(bus_.of("task.updated").empty());
  x->c = x->lane("T1");
  ASSERT_TRUE(s.transition(kCtx, held.tx(*x), "developing"));
  ASSERT_EQ(bus_.of("task.updated").size(), 1u);
  EXPECT_EQ(bus_.of("task.updated")[0].payload,
            R"({"evidence":{},"plan_id":"p1","round":0,"status":"developing","task_id":"T1","worker_id":"w2"})");
  EXPECT_EQ((*stored().tasks)[0].status, "developing");
  // The handoff takes its task id from c, which still points at the lane of T1. The angle brackets
  // arrive escaped in the payload.
  s.handoff(*x, "w2", "w4", "over to <qa>");
  EXPECT_EQ(bus_.of("team.handoff")[0].payload,
            R"({"from_worker":"w2","plan_id":"p1","summary":"over to \u003cqa\u003e","task_id":"T1","to_worker":"w4"})");
  EXPECT_EQ(bus_.of("team.handoff")[0].event_id.substr(0, 5), "work:");
}

// ---- claims ----

TEST_F(Engine, ACancelDuringAClaimedStepLosesTheClaim) {
  seed(Seed{.tasks = {{.id = "T1"}}});
  auto& s = svc();
  auto x = loaded();
  Service::ForTest held(s);
  // The claim is stored before the callback runs, and the plan is checked again after it. The
  // step's own success does not count once the plan was cancelled in between.
  auto r = held.tx(*x).outside(kCtx, ExternalClaim{.kind = "review_diff"}, [&]() -> Result<void> {
    // The user cancels while the step runs outside the lock.
    EXPECT_TRUE(storedCheckpoint().plan.claim);
    auto p = stored();
    p.status = "cancelled";
    return plans_.SavePlan(kCtx, p, std::nullopt);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrClaimLostMark));
  EXPECT_TRUE(x->stale);
  EXPECT_EQ(stored().status, "cancelled");
  EXPECT_FALSE(storedCheckpoint().plan.claim) << "the claim leaves the store";
  // The copy stays stale after a lost claim, so a later save with it is refused too.
  EXPECT_FALSE(s.save(kCtx, held.tx(*x)));
}

TEST_F(Engine, AStepOnAnUnchangedPlanKeepsItsOwnResult) {
  seed(Seed{.tasks = {{.id = "T1"}}, .checkpoint = R"({"plan":{"step":"tasks"},"lanes":{"T1":{"task_id":"T1"}}})"});
  auto& s = svc();
  auto x = loaded();
  Service::ForTest held(s);
  // The address is kept for the comparison below: with an unchanged plan, outside must leave this
  // record in place, or pointers held by the caller would dangle.
  Checkpoint* lane = x->lane("T1");
  x->c = lane;
  // The claim goes on the record c points at, here the lane and not the plan. The step's error
  // comes back unchanged and the claim is taken off again.
  auto r = held.tx(*x).outside(kCtx, ExternalClaim{.kind = "commit"},
                               [] { return Result<void>(fail("git commit: nope")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "git commit: nope");
  EXPECT_FALSE(x->stale);
  EXPECT_EQ(x->c, lane) << "the held lane record stays valid";
  EXPECT_FALSE(lane->claim);
  // A second claim on a claimed checkpoint is refused and saves nothing.
  lane->claim = ExternalClaim{.id = "C", .kind = "check"};
  auto busy = held.tx(*x).outside(kCtx, ExternalClaim{.kind = "commit"}, [] { return Result<void>{}; });
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(ErrClaimBusyMark));
  // The claim has to leave the copy first, or the save would write it to the store.
  lane->claim.reset();
  ASSERT_TRUE(s.save(kCtx, held.tx(*x)));
  EXPECT_FALSE(storedCheckpoint().lanes.at("T1").claim);
}

TEST_F(Engine, RecoverClaimRemovesAHalfMadePlanTree) {
  using namespace gitops::testing;
  TempDir dir;
  const auto repo = std::filesystem::path(dir.path()) / "repo";
  const auto root = std::filesystem::path(dir.path()) / "trees";
  make_repo(repo);
  std::filesystem::create_directories(root / "pa");
  // Builds what an interrupted creation leaves behind: a tree and its branch on disk, a claim in
  // the store, and a step that still says creating.
  auto tree = add_tree(repo, root / "pa" / "p1", "agent/add-a-flag-p1");
  tree.status = "working";
  // The claim carries the repository and the tree as JSON, so recovery can tell from the
  // checkpoint alone what to remove.
  ExternalClaim claim{.id = "C1", .kind = "create_plan", .source = repo.string(), .tree = store::to_json(tree)};
  Checkpoint plan;
  plan.step = "creating";
  plan.claim = claim;
  PlanCheckpoint pc;
  pc.plan = plan;
  seed(Seed{.checkpoint = encode(pc)});
  auto o = options();
  o.WorktreesDir = root.string();
  auto& s = svc(std::move(o));
  auto x = loaded();
  {
    Service::ForTest held(s);
    auto r = s.recoverExternal(kCtx, held.tx(*x));
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists(root / "pa" / "p1"));
  // The branch has to go as well as the directory.
  EXPECT_EQ(trimmed(git(repo, {"branch", "--list", "agent/add-a-flag-p1"})), "");
  auto after = storedCheckpoint();
  // The step moves back from creating to admit, so the plan can be admitted afresh.
  EXPECT_EQ(after.plan.step, "admit");
  EXPECT_FALSE(after.plan.claim);
}

TEST_F(Engine, RecoverMergeClaimRecordsOnlyAMergeThatHappened) {
  for (const bool happened : {true, false}) {
    SCOPED_TRACE(happened);
    Checkpoint plan;
    plan.claim = ExternalClaim{.id = "M1", .kind = "merge"};
    PlanCheckpoint pc;
    pc.plan = plan;
    // Each case has a plan of its own, p1 for the merge that happened and p2 for the one that did
    // not, because both share the fixture's store.
    seed(Seed{.id = happened ? "p1" : "p2", .status = "verified", .checkpoint = encode(pc)});
    auto o = options();
    int asked = 0;
    // The handler gives a head in both cases; only the merged flag differs, so a head alone must
    // not be recorded as a merge.
    o.RecoverMerge = [&](const Context&, const std::string&, const std::string&) -> Result<gitops::RecoveredMerge> {
      ++asked;
      return gitops::RecoveredMerge{.head = "c0ffee", .merged = happened};
    };
    auto& s = svc(std::move(o));
    auto x = loaded(happened ? "p1" : "p2");
    {
      Service::ForTest held(s);
      auto r = s.recoverExternal(kCtx, held.tx(*x));
      ASSERT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(asked, 1);
    auto stored = plans_.PlanForWork(kCtx, happened ? "p1" : "p2");
    ASSERT_TRUE(stored && stored->work);
    ASSERT_EQ(stored->work->merged.has_value(), happened);
    EXPECT_FALSE(storedCheckpoint(happened ? "p1" : "p2").plan.claim) << "the claim leaves the store";
    if (happened) {
      EXPECT_EQ(stored->work->merged->commit, "c0ffee");
      // The clean-up runs in the background and notes how the merge ended.
      for (int i = 0; i < 100 && stored->work->merged->cleanup.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        stored = plans_.PlanForWork(kCtx, "p1");
      }
      ASSERT_FALSE(stored->work->merged->cleanup.empty());
      EXPECT_TRUE(stored->work->merged->cleanup.front().starts_with("merge_recovered")) << stored->work->merged->cleanup.front();
    }
    // The handler refers to locals of this iteration, so the service has to stop before they go
    // out of scope. The reset makes room for a new service with the next case's options.
    svc_->Close();
    svc_.reset();
  }
}

// ---- observation queue ----

TEST(ObservationQueue, RunsInOrderAndStopsAfterTheRunningHandler) {
  ObservationQueue q;
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  for (int i = 0; i < 5; ++i) {
    q.push([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  q.push([&] {
    entered.set_value();
    released.wait();
  });
  q.push([&] { order.push_back(99); });
  // Once the sixth handler has entered, the first five are done. The pending count of 2 is the
  // running handler plus the one behind it.
  entered.get_future().wait();
  EXPECT_EQ(q.pending(), 2);
  // The stop runs on a thread of its own because it blocks until the running handler returns, and
  // this thread has to release that handler.
  auto stopped = std::async(std::launch::async, [&] { q.stop(); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "stop waits for the running handler";
  release.set_value();
  stopped.get();
  // A push after the stop is dropped. The final order has neither 99, which was queued before the
  // stop, nor 100.
  q.push([&] { order.push_back(100); });
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// ---- dispatcher ----

TEST_F(Engine, TwoWakesDuringAPassGiveExactlyOneMorePass) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  auto o = options();
  // A pass calls this, so blocking in the first call holds that pass open while the wakes below
  // arrive. Later calls must not block.
  o.Available = [&] {
    if (++calls == 1) {
      entered.set_value();
      released.wait();
    }
    return false;
  };
  auto& s = svc(std::move(o));
  s.RunnerReady();
  entered.get_future().wait();
  EXPECT_EQ(s.passes(), 1);
  // Both wakes fall into the running pass and merge into one follow-up: the count goes from 1 to
  // 2, not to 3.
  s.RunReleased();
  s.RunReleased();
  release.set_value();
  ASSERT_TRUE(eventually([&] { return s.passes() == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.passes(), 2);
  EXPECT_TRUE(s.runnerReady());
  // A tick runs the watchdog, never a pass.
  clock_.Advance(60s);
  // Waits for the first watchdog pass before moving the clock again, so each tick is seen by
  // itself.
  ASSERT_TRUE(eventually([&] { return s.watchdogPasses() == 1; }));
  clock_.Advance(60s);
  ASSERT_TRUE(eventually([&] { return s.watchdogPasses() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.passes(), 2);
  // A disconnect clears readiness once the queued events are handled.
  s.RunnerDisconnected();
  ASSERT_TRUE(eventually([&] { return !s.runnerReady(); }));
}

// Usage reports come many times a minute from every live run: they are
// answered by one pass after the burst they came in, and by no more than
// one pass an interval.
TEST_F(Engine, RunnerUsageEventsWakeOnePassAfterThemAndOneAnInterval) {
  // The lane names R1 as its run, which ties the events below to the task T1.
  seed(Seed{.tasks = {{.id = "T1", .status = "developing"}},
            .checkpoint = R"({"plan":{"step":"tasks"},"lanes":{"T1":{"task_id":"T1","run_id":"R1"}}})"});
  auto& s = ready(options());
  ASSERT_TRUE(eventually([&] { return s.passes() == 1; }));
  running(s, "R1");
  // The sequence number runs on over both bursts: the second starts at 21 and repeats none of the
  // first.
  std::uint64_t seq = 0;
  auto burst = [&](int n) {
    for (int i = 0; i < n; ++i) {
      contract::Envelope e;
      e.run_id = "R1";
      e.seq = ++seq;
      // Even steps report usage and odd ones a run start. A burst of 20 thus holds ten reports of
      // 10 tokens, 100 in all, and the second burst brings the total to 200.
      e.type = i % 2 == 0 ? "usage.updated" : "run.started";
      e.payload = i % 2 == 0 ? R"({"input_tokens":10})" : "{}";
      s.ObserveAsync(e);
    }
  };
  // Answers -1 for a checkpoint that does not decode; no expected total matches that, so the
  // polling goes on.
  auto usage = [&] {
    auto cp = decodeCheckpoint(stored().work->checkpoint, std::nullopt);
    return cp ? cp->lanes.at("T1").usage : -1;
  };
  burst(20);
  ASSERT_TRUE(eventually([&] { return usage() == 100 && s.passes() == 2; })) << usage() << " " << s.passes();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.passes(), 2);

  // Within the interval: the pass waits for its end.
  burst(20);
  // The usage is stored without waiting for the interval; only the pass is held back.
  ASSERT_TRUE(eventually([&] { return usage() == 200; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.passes(), 2);
  // The clock is the fixture's, so the held pass starts when the test moves it and not through the
  // sleeps.
  clock_.Advance(kObservedPassInterval);
  ASSERT_TRUE(eventually([&] { return s.passes() == 3; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.passes(), 3);
}

TEST_F(Engine, ADispatchAskedForInsideAPassRunsOnceAfterIt) {
  seed(Seed{.status = "queued", .tasks = {{.id = "T1"}}, .checkpoint = R"({"plan":{}})"});
  runs_.accept = true;
  std::atomic<int> calls{0}, made{0};
  // The callback needs the service, but the options must exist before it does. The pointer is set
  // before RunnerReady starts the first pass.
  Service* self = nullptr;
  auto o = options();
  // True only for the first call. The final count of 2 shows that each of the two passes asked
  // once.
  o.Available = [&] { return ++calls == 1; };
  // The pass admits the queued plan and makes its tree outside the lock: a
  // change of the settings meanwhile asks for a pass, which the running
  // pass only records.
  o.CreateWorktree = [&](const Context& ctx, const std::string& dir, const std::string&,
                         const store::Plan& p) -> Result<store::PlanWork> {
    ++made;
    // Calls back into the service from the middle of a pass, which works only because the tree is
    // made outside the lock.
    EXPECT_TRUE(self->PutAgentSettings(ctx, {2, 3, 16}));
    store::PlanWork w;
    w.worktree = dir + "/" + p.project_id + "/" + p.id;
    w.status = "working";
    return w;
  };
  auto& s = svc(std::move(o));
  self = &s;
  s.RunnerReady();
  ASSERT_TRUE(eventually([&] { return s.passes() == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.passes(), 2);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(made.load(), 1);
  EXPECT_NE(stored().status, "queued") << "the first pass admitted the plan";
  EXPECT_EQ(s.AgentSettings(kCtx)->max_developers, 3);
}

TEST_F(Engine, TheWorkGateHoldsPassesButCapacityIsStillPublished) {
  std::atomic<int> calls{0};
  auto o = options();
  // Counts how far passes get: a held pass is counted and publishes capacity, but never reaches
  // this call.
  o.Available = [&] {
    ++calls;
    return false;
  };
  auto& s = svc(std::move(o));
  s.SetWorkGate("update_required");
  s.SetWorkGate("update_required");
  s.RunnerReady();
  // A pass is counted as it begins; what it publishes follows.
  ASSERT_TRUE(eventually([&] { return s.passes() == 1 && bus_.of("capacity.updated").size() == 1u; }));
  EXPECT_EQ(calls.load(), 0) << "a held pass stops before its first stage";
  // Opening the gate is itself a wake, so the second pass needs no runner event.
  s.SetWorkGate("");
  ASSERT_TRUE(eventually([&] { return s.passes() == 2 && calls.load() == 1; }));
  s.SetWorkGate("");  // already open: no wake
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.passes(), 2);
}

TEST_F(Engine, CloseStopsEverythingAndASecondCloseWaits) {
  auto& s = svc();
  s.Close();
  // Wakes after Close are dropped: the count is still 0 after a wait in which a pass could have
  // begun.
  s.RunReleased();
  s.RunnerReady();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.passes(), 0);
  s.Close();
  // A settings change asks for a pass within the call: none runs.
  EXPECT_TRUE(s.PutAgentSettings(kCtx, {2, 3, 16}));
  EXPECT_TRUE(bus_.events.empty()) << "nothing is published after Close";
}

// ---- agent settings and update activity ----

TEST_F(Engine, AgentSettingsAreCheckedThenStoredAndApplied) {
  auto& s = svc();
  auto before = s.AgentSettings(kCtx);
  ASSERT_TRUE(before) << before.error().message();
  struct Case {
    const char* name;
    store::AgentSettings settings;
  };
  // The values stand in the order verifier slots, developers, agent runs. Each row puts one limit
  // just outside its range and keeps the others valid: {2, 11, 16} fails on 11 developers, where
  // 10 is the highest.
  const Case refused[] = {
      {"0 developers", {2, 0, 16}},  {"11 developers", {2, 11, 16}}, {"0 verifier slots", {0, 3, 16}},
      {"5 verifier slots", {5, 3, 16}}, {"0 runs", {2, 3, 0}},          {"21 runs", {2, 3, 21}},
  };
  for (const auto& c : refused) {
    auto r = s.PutAgentSettings(kCtx, c.settings);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "invalid plan request") << c.name;
    // All three limits are compared, as a refused request must not be stored in part.
    auto now = s.AgentSettings(kCtx);
    EXPECT_EQ(now->max_developers, before->max_developers) << c.name;
    EXPECT_EQ(now->verifier_slots, before->verifier_slots) << c.name;
    EXPECT_EQ(now->max_agent_runs, before->max_agent_runs) << c.name;
  }
  EXPECT_TRUE(bus_.of("capacity.updated").empty());
  // Four verifier slots and 20 runs are the upper ends of their ranges and are accepted.
  ASSERT_TRUE(s.PutAgentSettings(kCtx, {4, 3, 20}));
  auto after = s.AgentSettings(kCtx);
  EXPECT_EQ(after->max_developers, 3);
  EXPECT_EQ(after->verifier_slots, 4);
  EXPECT_EQ(after->max_agent_runs, 20);
  ASSERT_EQ(bus_.of("capacity.updated").size(), 1u) << "the new limits apply within the call";
  EXPECT_NE(bus_.of("capacity.updated")[0].payload.find(R"("developers":{"used":0,"limit":3})"), std::string::npos);
  // The same limits again leave the capacity as it was, so no second event is published.
  ASSERT_TRUE(s.PutAgentSettings(kCtx, {4, 3, 20}));
  EXPECT_EQ(bus_.of("capacity.updated").size(), 1u);
}

TEST_F(Engine, UpdateActivityCountsRunsInFlight) {
  seed(Seed{.tasks = {{.id = "T1", .status = "developing"}, {.id = "T2", .status = "developing"}},
            .checkpoint = R"({"plan":{"step":"tasks"},"lanes":{"T1":{"task_id":"T1","step":"developer","run_id":"R1"},)"
                          R"("T2":{"task_id":"T2","step":"developer","run_id":"R2"}}})"});
  auto o = options();
  // The cancel's clean-up finds no processes and no containers of the plan.
  o.KillStrays = [](const Context&, const CleanupScope&) -> Result<void> { return {}; };
  // This program prints nothing and exits with 0, so each listing is empty and no removal follows.
  o.Docker = "/bin/true";
  auto& s = svc(std::move(o));
  // The stored lanes already name R1 and R2, but a stored run id does not count until recovery
  // finds the run in the registry.
  EXPECT_EQ(s.UpdateActivity(), 0);
  // After a restart the runs the registry still runs are the plan's again.
  runs::ActiveRole r1, r2;
  r1.RunID = "R1";
  r1.PlanID = "p1";
  r2.RunID = "R2";
  r2.PlanID = "p1";
  runs_.set({r1, r2});
  ASSERT_TRUE(s.Recover(kCtx));
  // Recovery waits on a marker it queues behind the runs' ends; the marker
  // counts as queued work until its handler returns, a moment after it let
  // recovery go on.
  EXPECT_TRUE(eventually([&] { return s.UpdateActivity() == 2; })) << s.UpdateActivity();
  // The registry is emptied before the cancel, so both runs are gone by then. The count is read
  // only after the background work has ended.
  runs_.set({});
  ASSERT_TRUE(s.Cancel(kCtx, "p1"));
  s.WaitBackground();
  EXPECT_EQ(s.UpdateActivity(), 0);
}

}  // namespace
}  // namespace morvalix::work
