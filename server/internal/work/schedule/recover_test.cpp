// Recovery after a restart and after the runner's loss, with the real stores
// and the fake clock: what survived keeps running, what was lost waits for
// capacity once and asks the user the second time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/log/log.h"
#include "server/internal/plans/service.h"
#include "server/internal/runs/role_start_json.h"
#include "server/internal/work/engine/engine_test.h"

namespace morvalix::work {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Writes plans and raw checkpoints into a real database, starts a service over them, calls Recover
// or reports the runner lost, and reads the stored checkpoints to see what became of each lane.
// The runs fake says which run ids are still alive and records the starts asked of it, so it must
// be set up before recovery looks at it. A restart closes the old service and builds a new one
// over the same database. Retries follow the fake clock, while work done on other threads is
// waited for with eventually. Small adapters let the real plan service share the engine's stores,
// runs and bus.
class ResetAt final : public QuotaStore {
 public:
  Result<std::vector<store::ProviderQuota>> Quotas(const Context&) override {
    store::ProviderQuota q;
    q.provider = "claude";
    q.windows.push_back(store::QuotaWindow{.id = "w", .used_ratio = 1.0, .resets_at = at("2026-03-01T14:00:00Z")});
    return std::vector<store::ProviderQuota>{q};
  }
};

// T1 runs on, T2's run and T4's verify job were lost, T3 was blocked on its
// quota while its run was lost.
constexpr const char* kInFlight =
    R"({"plan":{"step":"tasks"},"lanes":{)"
    R"("T1":{"task_id":"T1","step":"developer","run_id":"r1","queued_at":"2026-03-01T09:00:01Z"},)"
    R"("T2":{"task_id":"T2","step":"developer","run_id":"r2","queued_at":"2026-03-01T09:00:02Z"},)"
    R"("T3":{"task_id":"T3","step":"developer","run_id":"r3","queued_at":"2026-03-01T09:00:03Z",)"
    R"("blocked":{"task_id":"T3","category":"quota","detail":"usage limit","options":["retry","stop"]}},)"
    R"("T4":{"task_id":"T4","step":"verify","verify_id":"v4","queued_at":"2026-03-01T09:00:04Z"}}})";

class Recovery : public Engine {
 protected:
  // The old service is closed first, so two never work on the same plans. Available answers false,
  // so a requeued lane should still be waiting for capacity when a test reads it.
  Service& restart() {
    if (svc_) svc_->Close();
    Options o = options();
    o.Available = [] { return false; };
    o.Quotas = &quotas_;
    return svc(o);
  }
  // A failed ASSERT leaves only this helper, not the calling test, which goes on to its own
  // checks.
  void recover(Service& s) {
    auto r = s.Recover(kCtx);
    ASSERT_TRUE(r) << r.error().message();
  }
  static runs::ActiveRole active(const std::string& run) {
    runs::ActiveRole a;
    a.RunID = run;
    a.PlanID = "p1";
    a.Role = "developer";
    return a;
  }
  ResetAt quotas_;
};

TEST_F(Recovery, ARestartKeepsLiveRunsAndInterruptsLostOnes) {
  seed({.tasks = {{.id = "T1", .status = "developing"},
                  {.id = "T2", .status = "developing"},
                  {.id = "T3", .status = "blocked"},
                  {.id = "T4", .status = "checking"}},
        .checkpoint = kInFlight});
  // Only r1 is reported alive. The ids r2, r3 and v4 stand in the checkpoint with nothing behind
  // them, which is what makes them lost.
  runs_.set({active("r1")});
  Service& s = restart();
  recover(s);
  auto pc = storedCheckpoint();
  EXPECT_EQ(pc.lanes.at("T1").run_id, "r1");
  EXPECT_EQ(pc.lanes.at("T1").waiting, "");
  for (const auto* id : {"T2", "T4"}) {
    const Checkpoint& c = pc.lanes.at(id);
    EXPECT_EQ(c.run_id, "") << id;
    EXPECT_EQ(c.verify_id, "") << id;
    EXPECT_EQ(c.waiting, "capacity") << id << ": the first loss only requeues";
    EXPECT_FALSE(c.blocked) << id;
  }
  // The key joins the task and its step, so T2 in developer and T4 in verify each have an
  // allowance of their own.
  EXPECT_TRUE(pc.infrastructure_retries.at("step:T2:developer"));
  EXPECT_TRUE(pc.infrastructure_retries.at("step:T4:verify"));
  // T3 lost its run too, but a quota block is kept rather than replaced by an interruption. Its
  // retry comes from the window that resets at 14:00, plus one minute.
  ASSERT_TRUE(pc.lanes.at("T3").blocked);
  EXPECT_EQ(pc.lanes.at("T3").blocked->category, "quota");
  EXPECT_EQ(pc.lanes.at("T3").quota_retry_at, "2026-03-01T14:01:00Z");

  // The surviving run is pending again: its events reach its lane.
  contract::Envelope e;
  // Only the run id leads this event to T1. Had recovery not registered r1 again, its 7 tokens
  // would not reach the lane.
  e.type = "usage.updated";
  e.run_id = "r1";
  e.seq = 1;
  e.payload = R"({"input_tokens":7})";
  s.Observe(e);
  EXPECT_EQ(storedCheckpoint().lanes.at("T1").usage, 7);

  // The same loss again at that step asks the user.
  edit([](store::Plan&, PlanCheckpoint& pc) {
    // Makes the lane look as if its requeued run had started as r2b. The entry under
    // step:T2:developer is left in place, so the next loss finds the retry already spent.
    Checkpoint& c = pc.lanes.at("T2");
    c.waiting.clear();
    c.run_id = "r2b";
  });
  // Now r1 is gone as well, so one recovery meets a second loss on T2 and a first loss on T1.
  runs_.set({});
  Service& again = restart();
  recover(again);
  pc = storedCheckpoint();
  ASSERT_TRUE(pc.lanes.at("T2").blocked);
  EXPECT_EQ(pc.lanes.at("T2").blocked->category, "interrupted");
  EXPECT_EQ(pc.lanes.at("T2").blocked->detail, "server_restarted");
  EXPECT_EQ(pc.lanes.at("T2").blocked->options, (std::vector<std::string>{"retry", "stop"}));
  EXPECT_EQ(stored().status, "blocked");
  // T1 spends its own retry and waits, although T2 in the same plan is blocked.
  EXPECT_EQ(pc.lanes.at("T1").run_id, "");
  EXPECT_EQ(pc.lanes.at("T1").waiting, "capacity") << "r1's first loss";
}

TEST_F(Recovery, AnExploringPlansLostLeadRunRestartsOnceTheRunnerIsReady) {
  // A plan before work: no work record.
  seed({.checkpoint = "{}"});
  db_.exec("DELETE FROM agent_plan_work WHERE plan_id = 'p1'");
  db_.exec("UPDATE agent_plans SET status = 'exploring' WHERE id = 'p1'");
  runs::RoleStart lead;
  lead.Role = "lead";
  lead.PlanID = "p1";
  lead.ThreadID = "t1";
  lead.Provider = "claude";
  lead.Text = "explore";
  // Recovery needs both the run id and the encoded request: with either one empty it arms nothing
  // for the lead. The request is decoded again for the restart, so its text must come through
  // unchanged.
  db_.exec("UPDATE agent_plans SET lead_run_id = 'L1', lead_request = ? WHERE id = 'p1'",
           {runs::EncodeRoleStart(lead)});
  Service& s = restart();
  runs_.accept = true;
  recover(s);
  auto p = stored();
  EXPECT_EQ(p.status, "exploring");
  auto pc = storedCheckpoint();
  EXPECT_EQ(pc.plan.step, "lead_startup");
  // The record is kept under "lead" and names the lost run L1. Its time lies five seconds ahead of
  // the clock, which the next Advance covers exactly.
  const StartupRetry& rec = pc.startup_retries.at("lead");
  EXPECT_EQ(rec.category, "interrupted");
  EXPECT_EQ(rec.detail, "server_restarted");
  EXPECT_EQ(rec.at, "2026-03-01T10:00:05Z");
  EXPECT_EQ(rec.run_id, "L1");

  // The timer waits for the runner.
  clock_.Advance(5s);
  {
    // The fake's mutex is held just for this look and released before the service is driven on, so
    // a start made from another thread is not held up.
    std::lock_guard lock(runs_.mu);
    EXPECT_TRUE(runs_.starts.empty());
  }
  s.RunnerReady();
  // RunnerReady may return before the service has taken the news in, so the test waits for the
  // flag before it touches the clock.
  ASSERT_TRUE(eventually([&] { return s.runnerReady(); }));
  // No time passes here. The call gives the timer that fell due while the runner was away its
  // chance to fire.
  clock_.Advance(0s);
  {
    std::lock_guard lock(runs_.mu);
    ASSERT_EQ(runs_.starts.size(), 1u);
    EXPECT_EQ(runs_.starts[0].Role, "lead");
    EXPECT_EQ(runs_.starts[0].Text, "explore");
  }
  p = stored();
  EXPECT_EQ(p.status, "exploring");
  // The new id replaces L1 both in the plan and in the retry record, so the record follows the
  // restarted run.
  EXPECT_EQ(p.lead_run_id.value_or(""), "run1");
  EXPECT_EQ(storedCheckpoint().startup_retries.at("lead").run_id, "run1");
}

TEST_F(Recovery, ALostRunnerLeavesRoleRunsToTheirEndAndRestartsThemOnce) {
  seed({.tasks = {{.id = "T1", .status = "developing"}},
        .checkpoint = R"({"plan":{"step":"tasks"},"lanes":{"T1":{"task_id":"T1","step":"developer","run_id":"r1",)"
                      R"("queued_at":"2026-03-01T09:00:00Z"}}})"});
  Service& s = restart();
  runs_.accept = true;
  s.RunnerReady();
  ASSERT_TRUE(eventually([&] { return s.runnerReady(); }));
  running(s, "r1");
  // The loss is handled on another thread, so the checkpoint is read only after the service has
  // stopped counting the runner as ready.
  s.RunnerLostAsync();
  ASSERT_TRUE(eventually([&] { return !s.runnerReady(); }));
  // No lane with a role run is blocked directly.
  EXPECT_EQ(storedCheckpoint().lanes.at("T1").run_id, "r1");
  EXPECT_FALSE(storedCheckpoint().lanes.at("T1").blocked);

  // The registry ends the lost runner's run; that end gets its restart.
  runs::RoleEnd end;
  // Built by hand in place of the registry's report. The task id in the request points to lane T1,
  // and the code tells a lost runner from a restarted server.
  end.RunID = "r1";
  end.PlanID = "p1";
  end.Outcome = "run.interrupted";
  end.Started = true;
  end.Failure.Code = "runner_disconnected";
  end.Request.Role = "developer";
  end.Request.TaskID = "T1";
  s.RoleEnded(end);
  // RoleEnded only queues the end, so the retry record can be read once r1 has left the queue.
  ASSERT_TRUE(eventually([&] { return !s.endingQueued("r1"); }));
  // This key is step:T1 without the step's name, unlike the keys in infrastructure_retries. The
  // time is again five seconds after the clock's present.
  EXPECT_EQ(storedCheckpoint().startup_retries.at("step:T1").at, "2026-03-01T10:00:05Z");
  clock_.Advance(5s);
  {
    std::lock_guard lock(runs_.mu);
    EXPECT_TRUE(runs_.starts.empty()) << "no restart while the runner is away";
  }
  s.RunnerReady();
  ASSERT_TRUE(eventually([&] { return s.runnerReady(); }));
  clock_.Advance(0s);
  {
    std::lock_guard lock(runs_.mu);
    // The retry was already due when the runner came back, and it must lead to exactly one start.
    EXPECT_EQ(runs_.starts.size(), 1u);
  }
  EXPECT_EQ(storedCheckpoint().lanes.at("T1").run_id, "run1");
}

// A plan whose checkpoint cannot be decoded, and an exploring plan whose lead
// request cannot: both are logged and skipped, the plans after them still
// get their lost runs interrupted, and the failures come back together.
// The record stores as the plan service's recovery reads and saves them.
class PlansOver final : public plans::Store {
 public:
  // The adapter keeps a reference, so the work store must outlive it. Calls that this recovery
  // should not need fail with "unused", so an unexpected one surfaces as an error instead of
  // passing unnoticed.
  explicit PlansOver(work::Store& s) : s_(s) {}
  Result<std::vector<attachments::Attachment>> Attachments(const Context&,
                                                           const std::vector<std::string>&) override {
    // An empty list rather than a failure, so a plan whose attachments are asked for can go on.
    return std::vector<attachments::Attachment>{};
  }
  Result<store::Thread> CreateAgentThread(const Context&, const store::Thread&) override { return fail("unused"); }
  Result<void> CreatePlan(const Context&, const store::Plan&) override { return fail("unused"); }
  Result<void> DeleteEmptyAgentThread(const Context&, const std::string&) override { return fail("unused"); }
  Result<void> DeletePlan(const Context&, const std::string&) override { return fail("unused"); }
  Result<store::Plan> Plan(const Context& ctx, const std::string& id) override { return s_.Plan(ctx, id); }
  Result<store::Plan> PlanForWork(const Context& ctx, const std::string& id) override {
    return s_.PlanForWork(ctx, id);
  }
  Result<std::vector<store::Plan>> PlansIn(const Context& ctx, const std::vector<std::string>& st) override {
    return s_.PlansIn(ctx, st);
  }
  Result<std::string> ProjectGate(const Context& ctx, const std::string& id) override { return s_.ProjectGate(ctx, id); }
  Result<std::string> ProjectSetup(const Context& ctx, const std::string& id) override {
    return s_.ProjectSetup(ctx, id);
  }
  Result<void> SavePlan(const Context& ctx, const store::Plan& p,
                        const std::optional<store::PlanRevision>& r) override {
    return s_.SavePlan(ctx, p, r);
  }
  // Goes through the same SavePlan as the call above, with the revision always present.
  Result<void> SavePlanLead(const Context& ctx, const store::Plan& p, const store::PlanRevision& r) override {
    return s_.SavePlan(ctx, p, r);
  }
  Result<store::ThreadTarget> Target(const Context& ctx, const std::string& id) override { return s_.Target(ctx, id); }
  Result<store::TeamSnapshot> TeamSnapshot(const Context&, const std::string&) override { return fail("unused"); }
  Result<store::TeamTemplate> TeamTemplate(const Context&, const std::string&) override { return fail("unused"); }
  Result<std::vector<store::Plan>> ThreadPlans(const Context&, const std::string&) override { return fail("unused"); }

 private:
  work::Store& s_;
};

// Passes each call on to the engine's own runs fake without owning it, so both services see the
// same runs and starts.
class PlanRunsOf final : public plans::Runs {
 public:
  explicit PlanRunsOf(work::Runs& r) : r_(r) {}
  Result<void> Cancel(const Context& ctx, const std::string& id) override { return r_.Cancel(ctx, id); }
  Result<std::vector<contract::TranscriptMessage>> ChatTranscript(const Context& ctx, const std::string& id) override {
    return r_.ChatTranscript(ctx, id);
  }
  Result<std::string> StartRole(const Context& ctx, const runs::RoleStart& s) override { return r_.StartRole(ctx, s); }

 private:
  work::Runs& r_;
};

// Sends the plan service's events to the publisher the engine uses. It holds only a reference, so
// the publisher must live longer.
class PlanBusOf final : public plans::Publisher {
 public:
  explicit PlanBusOf(work::Publisher& p) : p_(p) {}
  Result<contract::Envelope> Append(const contract::Envelope& e) override { return p_.Append(e); }

 private:
  work::Publisher& p_;
};

// The first of three briefing plans no longer decodes, beside a plan in
// work whose run was lost: the plan service fails the other two and names
// the broken one, and the engine still requeues the lost run.
TEST_F(Recovery, ABrokenBriefingPlanStopsNeitherThePlanServiceNorTheEngine) {
  for (const char* t : {"t2", "t3", "t4"}) thread(t, "pb");
  const char* briefing[] = {"b1", "b2", "b3"};
  for (int i = 0; i < 3; ++i) {
    // The index sets both thread and age: b1 is on t2 from 07:00, b2 on t3 from 07:01 and b3 on t4
    // from 07:02. With the broken plan oldest, a recovery that stopped at it would leave the other
    // two in briefing.
    seed({.id = briefing[i], .thread = std::string("t") + std::to_string(i + 2), .project = "pb",
          .created_at = "2026-03-01T07:0" + std::to_string(i) + ":00Z"});
  }
  // A briefing plan has no work row; the broken one keeps one that no
  // longer decodes.
  db_.exec("UPDATE agent_plans SET status = 'briefing' WHERE id IN ('b1', 'b2', 'b3')");
  for (const char* id : {"b2", "b3"}) db_.exec("DELETE FROM agent_plan_work WHERE plan_id = ?", {id});
  // The text is valid JSON. It is the string in project_prepared that the checkpoint decoder is
  // expected to refuse.
  db_.exec(R"(UPDATE agent_plan_work SET checkpoint = '{"project_prepared":"yes"}' WHERE plan_id = 'b1')");
  seed({.tasks = {{.id = "T2", .status = "developing"}},
        .checkpoint = R"({"plan":{"step":"tasks"},"lanes":{"T2":{"task_id":"T2","step":"developer",)"
                      R"("run_id":"r2","queued_at":"2026-03-01T09:00:02Z"}}})"});
  // The adapters are declared before the plan service because it holds pointers to them, and
  // locals are destroyed in reverse order.
  PlansOver plan_store{stores_};
  PlanRunsOf plan_runs{runs_};
  PlanBusOf plan_bus{bus_};
  plans::Options po;
  po.Store = &plan_store;
  po.Runs = &plan_runs;
  po.Publisher = &plan_bus;
  po.NewID = [this] { return "PL" + std::to_string(++ids_); };
  plans::Service plan_svc(std::move(po));

  std::mutex mu;
  std::vector<std::string> lines;
  // The sink captures locals by reference, so it has to be taken out before they go out of scope.
  // The mutex covers lines logged from other threads.
  log::set_sink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  // Run without the engine first, to show what the plan service does by itself. Afterwards b2 and
  // b3 have failed, while b1 still cannot be read and will be reported again below.
  auto alone = plan_svc.Recover(kCtx);
  log::set_sink(nullptr);
  ASSERT_FALSE(alone);
  EXPECT_NE(alone.error().message().find("recover plan b1"), std::string::npos) << alone.error().message();
  for (const char* id : {"b2", "b3"}) {
    const store::Plan p = stored(id);
    EXPECT_EQ(p.status, "failed") << id;
    EXPECT_EQ(p.error.value_or(""), "server_restarted") << id;
  }
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l.find("recover plan") != std::string::npos && l.find("plan=b1") != std::string::npos;
  }));

  // The engine asks the plan service first; its failure is kept and the
  // plan in work still recovers.
  if (svc_) svc_->Close();
  // Set up here instead of through restart, which has no way to pass in the plan service.
  Options o = options();
  o.Available = [] { return false; };
  o.Quotas = &quotas_;
  o.Plans = &plan_svc;
  Service& s = svc(o);
  auto r = s.Recover(kCtx);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("recover plan b1"), std::string::npos) << r.error().message();
  // The plan service's error did not end the engine's recovery: p1 was still loaded, its lost run
  // cleared and its one retry recorded.
  const PlanCheckpoint pc = storedCheckpoint("p1");
  EXPECT_EQ(pc.lanes.at("T2").run_id, "");
  EXPECT_EQ(pc.lanes.at("T2").waiting, "capacity");
  EXPECT_TRUE(pc.infrastructure_retries.at("step:T2:developer"));
  // The fixture's service outlives this test's locals and points to plan_svc, so it must be closed
  // before they are destroyed.
  s.Close();
}

TEST_F(Recovery, ABrokenPlanIsLoggedAndTheOthersStillRecover) {
  // The broken plans come first in the store's order.
  seed({.id = "p0", .created_at = "2026-03-01T07:00:00Z"});
  // The plan field holds an array where an object belongs, so p0 already fails when it is loaded.
  db_.exec(R"(UPDATE agent_plan_work SET checkpoint = '{"plan":[]}' WHERE plan_id = 'p0')");
  thread("t3", "pa");
  seed({.id = "pl", .thread = "t3", .checkpoint = "{}", .created_at = "2026-03-01T07:30:00Z"});
  db_.exec("DELETE FROM agent_plan_work WHERE plan_id = 'pl'");
  // The plan itself loads. Only decoding its lead request fails, since a list is not a role start,
  // and that takes the separate path for leads.
  db_.exec("UPDATE agent_plans SET status = 'exploring', lead_run_id = 'L1', lead_request = '[]' "
           "WHERE id = 'pl'");
  thread("t2", "pa");
  seed({.id = "p1", .thread = "t2", .tasks = {{.id = "T2", .status = "developing"}},
        .checkpoint = R"({"plan":{"step":"tasks"},"lanes":{"T2":{"task_id":"T2","step":"developer",)"
                      R"("run_id":"r2","queued_at":"2026-03-01T09:00:02Z"}}})"});
  Service& s = restart();
  std::mutex mu;
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  auto r = s.Recover(kCtx);
  log::set_sink(nullptr);
  ASSERT_FALSE(r);
  // Both failures come back in one joined error, each with its own prefix: p0 from the pass over
  // all plans, pl from the earlier pass over leads.
  EXPECT_NE(r.error().message().find("recover plan p0"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("recover lead of pl"), std::string::npos) << r.error().message();
  const Checkpoint lane = storedCheckpoint("p1").lanes.at("T2");
  EXPECT_EQ(lane.run_id, "");
  EXPECT_EQ(lane.waiting, "capacity");
  EXPECT_TRUE(storedCheckpoint("p1").infrastructure_retries.at("step:T2:developer"));
  // In the log both paths use the same message, so the plan field is what tells them apart.
  for (const char* plan : {"plan=p0", "plan=pl"}) {
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
      return l.find("recover plan") != std::string::npos && l.find(plan) != std::string::npos;
    })) << plan;
  }
}

// A removed project's plan has nothing left to restart: it is named in the
// log, not returned as a failure, and the other plans recover.
TEST_F(Recovery, APlanOfARemovedProjectIsPassedOver) {
  thread("t3", "pb");
  seed({.id = "p0", .thread = "t3", .project = "pb", .tasks = {{.id = "T1", .status = "developing"}},
        .checkpoint = R"({"plan":{"step":"tasks"},"lanes":{"T1":{"task_id":"T1","step":"developer",)"
                      R"("run_id":"r0","queued_at":"2026-03-01T09:00:01Z"}}})",
        .created_at = "2026-03-01T07:00:00Z"});
  seed({.tasks = {{.id = "T2", .status = "developing"}},
        .checkpoint = R"({"plan":{"step":"tasks"},"lanes":{"T2":{"task_id":"T2","step":"developer",)"
                      R"("run_id":"r2","queued_at":"2026-03-01T09:00:02Z"}}})"});
  // The project is removed only after seeding, so p0 still has its rows and a lane with a run id.
  // Loading it then reports its thread as not found, which recovery takes as a reason to skip.
  db_.exec("UPDATE projects SET removed_at = '2026-03-01T09:30:00Z' WHERE id = 'pb'");
  Service& s = restart();
  std::mutex mu;
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  auto r = s.Recover(kCtx);
  log::set_sink(nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(storedCheckpoint("p1").lanes.at("T2").waiting, "capacity");
  // The skip comes before lanes are looked at, so r0 is neither cleared nor requeued.
  EXPECT_EQ(storedCheckpoint("p0").lanes.at("T1").run_id, "r0") << "the removed project's plan is left as it was";
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l.find("recover plan of a removed project") != std::string::npos && l.find("plan=p0") != std::string::npos;
  }));
}

// Another writer holds the database past the busy timeout: the lost run's
// requeue cannot be saved, the failure is returned, and the next start, with
// the database free again, recovers the plan as if the first had not run.
TEST_F(Recovery, AFailedWriteIsReturnedAndTheNextStartRecovers) {
  seed({.tasks = {{.id = "T2", .status = "developing"}},
        .checkpoint = R"({"plan":{"step":"tasks"},"lanes":{"T2":{"task_id":"T2","step":"developer",)"
                      R"("run_id":"r2","queued_at":"2026-03-01T09:00:02Z"}}})"});
  const std::string path = (db_.dir() / "morvalix.db").string();
  // A separate process has its own connection, so its lock stands against the service's writes as
  // another program's would. The transaction lasts as long as the pipe stays open and no COMMIT is
  // sent.
  FILE* holder = ::popen(("sqlite3 '" + path + "' >/dev/null 2>&1").c_str(), "w");
  ASSERT_NE(holder, nullptr);
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write. Readers are
  // still let in, so recovery can load the plan and fails only when it saves.
  std::fputs(".timeout 10000\nBEGIN IMMEDIATE;\n", holder);
  // The pipe is buffered, so without the flush sqlite3 might not see the commands before the probe
  // starts.
  std::fflush(holder);
  // The probe asks for the same lock and gives it back at once. Exit status 0 means the lock was
  // still free, so the holder has not got it yet.
  const std::string probe = "sqlite3 '" + path + "' 'BEGIN IMMEDIATE; ROLLBACK;' >/dev/null 2>&1";
  bool held = false;
  // Tries up to 100 times with 50 ms between them, about five seconds of waiting, since the holder
  // starts at its own pace.
  for (int i = 0; i < 100 && !held; ++i) {
    held = std::system(probe.c_str()) != 0;
    if (!held) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(held) << "the lock was not taken";
  Service& s = restart();
  auto r = s.Recover(kCtx);
  // The lock is given up before the checks, so a failed ASSERT cannot leave the process and its
  // transaction behind. pclose then waits for sqlite3 to exit.
  std::fputs("COMMIT;\n", holder);
  ::pclose(holder);
  ASSERT_FALSE(r) << "a save against a held database succeeded";
  EXPECT_NE(r.error().message().find("recover plan p1"), std::string::npos) << r.error().message();
  // The retry record is saved along with the lane, so with r2 still stored the allowance is
  // unspent too.
  EXPECT_EQ(storedCheckpoint().lanes.at("T2").run_id, "r2") << "nothing was saved";

  // This start finds the same stored r2 and treats it as a first loss, so the lane waits for
  // capacity instead of asking the user.
  Service& again = restart();
  recover(again);
  const PlanCheckpoint pc = storedCheckpoint();
  EXPECT_EQ(pc.lanes.at("T2").run_id, "");
  EXPECT_EQ(pc.lanes.at("T2").waiting, "capacity");
  EXPECT_FALSE(pc.lanes.at("T2").blocked) << "the failed start spent no retry";
  EXPECT_TRUE(pc.infrastructure_retries.at("step:T2:developer"));
}

}  // namespace
}  // namespace morvalix::work
