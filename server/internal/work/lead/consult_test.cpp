/*
 * Runs AskTeammate against a service over a stored plan and a fake runner that records starts and
 * cancels. A test plants the plan, builds the service with svc(), and mostly asks on a second
 * thread, because an accepted question blocks until the consult ends. The test thread then plays
 * the runner: it delivers the end of run1, usage events or a cancel, and reads the answer from the
 * future. What the consult left behind is checked in the stored checkpoint, the bus events and the
 * runner's lists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "common/jsonread/parse.h"
#include "server/internal/runs/errors.h"
#include "server/internal/work/engine/engine_test.h"
#include "server/internal/work/lead/lead.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/lead/consults.h"

namespace morvalix::work {
namespace {

using namespace std::chrono_literals;
using testing::Engine;
using testing::kCtx;
using testing::Seed;
using testing::SeedTask;

// A pipeline-2 plan at work whose lane T1 has the developer run "dev1", and
// whose lead slot runs "lead1" on T1's block.
class Consults : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    runs_.accept = true;
  }

  // The arguments set what a refusal or a cancel depends on: hand-offs counted, runs used, the
  // token budget and the plan's status. The tests call it before svc().
  void plant(std::int64_t loop_handoffs = 0, std::int64_t runs_used = 0, std::optional<std::int64_t> tokens = {},
             const std::string& status = "working", const std::string& id = "p1") {
    PlanCheckpoint pc;
    pc.plan.step = "tasks";
    pc.loop_handoffs = loop_handoffs;
    pc.triage.run_id = "lead1";
    // The block names T1, which is what ties a question from lead1 to that lane.
    pc.triage.block = store::WorkDecision{.task_id = "T1", .category = "unclear", .detail = "d"};
    Checkpoint lane;
    lane.task_id = "T1";
    lane.step = "developer";
    lane.run_id = "dev1";
    pc.lanes["T1"] = lane;
    Seed s;
    s.id = id;
    if (id != "p1") {
      thread("t" + id, "pa");
      s.thread = "t" + id;
    }
    s.pipeline = 2;
    s.status = status;
    s.tasks = {SeedTask{.id = "T1", .status = "developing"}};
    s.checkpoint = encode(pc);
    // The analyst alone is given another provider, so a test can see that the run was started with
    // the asked worker's settings and not the asker's.
    s.team = testing::snapshot({testing::worker("w1", "lead"), testing::worker("w2", "developer"),
                                testing::worker("w4", "qa"), testing::worker("w5", "analyst", "codex")},
                               tokens, 10);
    seed(s);
    // runs_used lives on the work record, so the seeded plan is loaded, changed and saved back.
    if (runs_used > 0) {
      auto p = plans_.PlanForWork(kCtx, id);
      ASSERT_TRUE(p);
      p->work->runs_used = runs_used;
      ASSERT_TRUE(plans_.SaveWork(kCtx, *p));
    }
  }

  static runs::Scope caller(const std::string& run = "dev1", const std::string& role = "developer",
                            const std::string& worker = "w2") {
    runs::Scope s;
    s.PlanID = "p1";
    s.RunID = run;
    s.Role = role;
    s.WorkerID = worker;
    s.Cwd = "/work/lane";
    return s;
  }

  // The asking thread makes the fake's list grow, so it is read under the fake's mutex.
  std::size_t starts() {
    std::lock_guard lock(runs_.mu);
    return runs_.starts.size();
  }
  std::vector<std::string> cancelled() {
    std::lock_guard lock(runs_.mu);
    return runs_.cancelled;
  }
  // Asks on a thread of its own; returns once the consult run started.
  std::future<Result<std::string>> ask(const std::string& to, const std::string& question,
                                       const runs::Scope& who = caller()) {
    // Counted before the thread starts, or a quick start could already be in the number and the
    // wait below would miss it.
    const std::size_t before = starts();
    // The arguments are captured by value since the call outlives this function. A future from
    // std::async blocks in its destructor until the call returns, so a test that leaves its
    // consult open hangs there until the wait runs out.
    auto f = std::async(std::launch::async, [this, to, question, who] {
      return svc_->AskTeammate(kCtx, to, question, who);
    });
    // A refused question starts no run, so a finished call ends the wait as well.
    EXPECT_TRUE(testing::eventually([&] {
      return starts() > before || f.wait_for(0s) == std::future_status::ready;
    }));
    return f;
  }
  void end(const std::string& run, const std::string& outcome, const std::string& text) {
    runs::RoleEnd e;
    e.RunID = run;
    e.PlanID = "p1";
    e.ThreadID = "t1";
    e.Outcome = outcome;
    e.Text = text;
    svc_->RoleEnded(e);
  }
};

TEST_F(Consults, DeveloperAsksAnalystAndGetsTheAnswer) {
  plant();
  svc();
  auto answer = ask("analyst", "Where is the flag parsed?");
  ASSERT_EQ(starts(), 1u);
  const runs::RoleStart s = runs_.starts[0];
  EXPECT_EQ(s.Role, "consult");
  EXPECT_TRUE(s.Fresh);
  EXPECT_TRUE(s.TaskID.starts_with("p1:consult:")) << s.TaskID;
  EXPECT_GT(s.TaskID.size(), std::string("p1:consult:").size());
  EXPECT_EQ(s.WorkerID, "w5");
  EXPECT_EQ(s.Provider, "codex");
  EXPECT_EQ(s.Cwd, "/work/lane");
  ASSERT_TRUE(s.Worker && s.Worker->tools);
  EXPECT_EQ(s.Worker->permission, "read_only");
  EXPECT_EQ(s.Worker->tools->builtin, (std::vector<std::string>{"repo_read"}));
  EXPECT_TRUE(s.Instructions.starts_with("consult.contract.v2 (takes precedence):"));
  EXPECT_TRUE(s.Instructions.ends_with(kQuestionPolicy));
  auto packet = jsonread::parse(s.Text);
  ASSERT_TRUE(packet);
  EXPECT_EQ((*packet)["question"], "Where is the flag parsed?");
  // The task comes from the lane of dev1, since the caller names a run and no task.
  EXPECT_EQ((*packet)["task"]["id"], "T1");
  // Completed like a role packet with the lane's facts.
  EXPECT_TRUE(packet->contains("gate_command"));
  EXPECT_TRUE(packet->contains("setup_ok"));

  // Counted with the start: the run, a hand-off and a loop hand-off. The
  // run is started before the consult's save returns, so wait for the save.
  EXPECT_TRUE(testing::eventually([&] {
    auto counted = storedCheckpoint();
    return counted.handoff_count == 1 && counted.loop_handoffs == 1 && stored().work->runs_used == 1;
  }));

  end("run1", "run.completed", "In src/flags.cc.");
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "In src/flags.cc.");

  auto pc = storedCheckpoint();
  // Read without waiting: the note is saved before the slot is filled, so it is there once the
  // answer is.
  EXPECT_EQ(pc.lanes["T1"].consults,
            (std::vector<ConsultNote>{{"w5", "Where is the flag parsed?", "In src/flags.cc."}}));
  auto handoffs = bus_.of("team.handoff");
  ASSERT_EQ(handoffs.size(), 2u);
  std::vector<std::string> summaries;
  for (const auto& e : handoffs) {
    auto v = jsonread::parse(e.payload);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["from_worker"], "w2");
    EXPECT_EQ((*v)["to_worker"], "w5");
    EXPECT_EQ((*v)["task_id"], "T1");
    EXPECT_EQ((*v)["consult"]["question"], "Where is the flag parsed?");
    summaries.push_back((*v)["summary"].get<std::string>());
  }
  EXPECT_EQ(summaries, (std::vector<std::string>{"Consult: Where is the flag parsed?",
                                                 "Consult answer: In src/flags.cc."}));
  EXPECT_FALSE(Service::ForTest::lead(*svc_).consultOpen("run1"));
}

// The lead's run is not a lane's run; its lane comes from the block in the lead slot. The case
// also shows that a teammate may be named by worker id, and that a run of the lead may ask the
// lead.
TEST_F(Consults, LeadSlotRunAsksOnItsBlockedLane) {
  plant();
  svc();
  auto answer = ask("w1", "Which option?", caller("lead1", "lead", "w1"));
  ASSERT_EQ(starts(), 1u);
  EXPECT_EQ(runs_.starts[0].WorkerID, "w1");
  end("run1", "run.completed", "The first.");
  EXPECT_EQ(answer.get().value_or(""), "The first.");
  auto v = jsonread::parse(bus_.of("team.handoff").front().payload);
  EXPECT_EQ((*v)["task_id"], "T1");
}

// A refusal must leave no event and no counted hand-off, whether it comes from a check before the
// start or from the runner. Each case has a plan and a service of its own, since the limit case
// changes its plan by blocking the lane.
TEST_F(Consults, RefusalsStartNothing) {
  struct Case {
    std::string name;
    std::string to;
    runs::Scope who;
    std::int64_t loops = 0;
    std::int64_t runs_used = 0;
    std::string status = "working";
    std::optional<Error> refuse;
    std::string want;
  };
  // 40 hand-offs reach the limit, and 10 used runs leave no room for another. The last three cases
  // pass the checks and fail in the runner, so their codes come from consultStartError.
  const std::vector<Case> cases = {
      {"qa is not consulted", "qa", caller(), 0, 0, "working", {}, "handoff_not_allowed"},
      {"unknown worker", "w9", caller(), 0, 0, "working", {}, "handoff_not_allowed"},
      {"a consult run cannot consult", "analyst", caller("dev1", "consult"), 0, 0, "working", {}, "consult_not_allowed"},
      {"not a current run", "analyst", caller("old"), 0, 0, "working", {}, "consult_not_allowed"},
      {"plan not at work", "analyst", caller(), 0, 0, "verified", {}, "consult_not_allowed"},
      {"hand-offs at the limit", "analyst", caller(), 40, 0, "working", {}, "handoff_limit"},
      {"runs spent", "analyst", caller(), 0, 10, "working", {}, "plan_budget_exhausted"},
      {"runner full", "analyst", caller(), 0, 0, "working", Error(runs::ErrCapacity), "consult_capacity"},
      {"thread busy", "analyst", caller(), 0, 0, "working", Error(runs::ErrThreadBusy), "consult_busy"},
      {"other start error", "analyst", caller(), 0, 0, "working", Error("boom"), "consult_unavailable"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(++n);
    bus_.events.clear();
    plant(c.loops, c.runs_used, {}, c.status, id);
    runs_.refuse = c.refuse;
    svc();
    runs::Scope who = c.who;
    who.PlanID = id;
    auto got = svc_->AskTeammate(kCtx, c.to, "q?", who);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(bus_.of("team.handoff").empty());
    auto pc = storedCheckpoint(id);
    EXPECT_EQ(pc.loop_handoffs, c.loops);
    if (c.want == "handoff_limit") {
      ASSERT_TRUE(pc.lanes["T1"].blocked);
      EXPECT_EQ(pc.lanes["T1"].blocked->category, "handoff_limit");
      EXPECT_EQ(pc.lanes["T1"].blocked->detail, "consult_limit_reached");
    } else {
      EXPECT_FALSE(pc.lanes["T1"].blocked);
    }
    svc_->Close();
    svc_.reset();
    runs_.refuse.reset();
  }
  EXPECT_TRUE(runs_.starts.empty());
}

TEST_F(Consults, AskerGivesUpAndTheLateAnswerIsDropped) {
  plant();
  auto o = options();
  // The wait also bounds the consult's start (its plan loaded and saved, its
  // run started): at 100 ms a busy machine's start outlasted it and the
  // asker got the start's deadline instead of giving up on the answer.
  o.ConsultWait = 500ms;
  svc(std::move(o));
  auto answer = ask("analyst", "Slow?");
  // No end is delivered yet, so the call returns when its 500 ms are over, and by then it has
  // already asked the runner to cancel.
  auto got = answer.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "consult_cancelled");
  EXPECT_EQ(cancelled(), (std::vector<std::string>{"run1"}));
  // The cancelled run's end still arrives and closes the consult.
  end("run1", "run.cancelled", "");
  // The consult stays open until this end is handled, although its asker is gone. No note is kept,
  // because the outcome is not completion.
  EXPECT_TRUE(testing::eventually([&] { return !Service::ForTest::lead(*svc_).consultOpen("run1"); }));
  EXPECT_TRUE(storedCheckpoint().lanes["T1"].consults.empty());
}

TEST_F(Consults, CloseAnswersAWaitingAsker) {
  plant();
  svc();
  auto answer = ask("analyst", "Still there?");
  // No end is sent in this test: Close alone has to fill the slot.
  svc_->Close();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  auto got = answer.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "consult_unavailable");
}

TEST_F(Consults, FailedRunAndEndedAskerAnswerWithoutNote) {
  plant();
  svc();
  auto answer = ask("analyst", "Q1");
  // The asking run ends first: its consults are cancelled.
  end("dev1", "run.completed", "");
  EXPECT_TRUE(testing::eventually([&] { return !cancelled().empty(); }));
  EXPECT_EQ(cancelled(), (std::vector<std::string>{"run1"}));
  // The text is there to show that a cancelled run's partial answer is not handed on as a result.
  end("run1", "run.cancelled", "partial");
  auto got = answer.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "consult_failed: run.cancelled");
  EXPECT_TRUE(storedCheckpoint().lanes["T1"].consults.empty());
}

TEST_F(Consults, UsageCountsAndOverBudgetCancels) {
  plant(0, 0, 100);
  svc();
  auto answer = ask("analyst", "Q");
  auto usage = [&](std::uint64_t seq, const std::string& payload) {
    contract::Envelope e;
    e.run_id = "run1";
    e.seq = seq;
    e.type = "usage.updated";
    e.payload = payload;
    svc_->Observe(e);
  };
  usage(1, R"({"input_tokens":30,"output_tokens":10})");
  usage(1, R"({"input_tokens":30,"output_tokens":10})");  // seen already
  // 30 + 10 = 40 of the 100 tokens, with the repeated sequence number ignored; counted twice it
  // would be 80.
  EXPECT_EQ(stored().work->tokens_used, 40);
  EXPECT_TRUE(cancelled().empty());
  // Adds 90 to the 40 already counted, and 130 is over 100, so the run is cancelled while it is
  // still open. The asker waits on until the run's end.
  usage(2, R"({"input_tokens":90})");
  EXPECT_EQ(stored().work->tokens_used, 130);
  EXPECT_EQ(cancelled(), (std::vector<std::string>{"run1"}));
  end("run1", "run.cancelled", "");
  EXPECT_EQ(answer.get().error().message(), "consult_failed: run.cancelled");
}

TEST_F(Consults, CancellingThePlanStopsItsConsultAndLaneRuns) {
  plant();
  svc();
  auto answer = ask("analyst", "Where is the flag parsed?");
  auto cancelled_plan = svc_->Cancel(kCtx, "p1");
  ASSERT_TRUE(cancelled_plan) << cancelled_plan.error().message();
  EXPECT_EQ(cancelled_plan->status, "cancelled");
  // Sorted because the order in which the runs are cancelled is not part of what is tested.
  auto stopped = cancelled();
  std::ranges::sort(stopped);
  // The lead slot's routing run stops with them.
  EXPECT_EQ(stopped, (std::vector<std::string>{"dev1", "lead1", "run1"}));
  EXPECT_EQ(stored().tasks->at(0).status, "cancelled");
  // The asker hears of it from the consult run's own end.
  end("run1", "run.cancelled", "");
  EXPECT_EQ(answer.get().error().message(), "consult_failed: run.cancelled");
}

TEST_F(Consults, ExploringLeadAsksTheScout) {
  // Inserted by hand because plant makes a plan that has work. This one has none, which together
  // with pipeline 2 and the lead role sends the question to startPlanningConsult.
  db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot, plan, validation, pipeline, "
           "lead_run_id, created_at) VALUES('p1', 't1', 'pa', 'exploring', ?, '{}', '{\"reasons\":[]}', 2, "
           "'leadrun', ?)",
           {testing::snapshot({testing::worker("w1", "lead"), testing::worker("w5", "analyst")}),
            timefmt::utc_micro(testing::at("2026-03-01T08:00:00Z"))});
  svc();
  auto scout = caller("leadrun", "lead", "w1");
  struct Refusal {
    std::string to;
    std::string run;
    std::string want;
  };
  // While planning, the analyst is the one role that can be asked, and only the run stored as
  // lead_run_id may ask.
  for (const auto& r : std::vector<Refusal>{{"lead", "leadrun", "handoff_not_allowed"},
                                            {"analyst", "other", "consult_not_allowed"}}) {
    auto who = scout;
    who.RunID = r.run;
    auto got = svc_->AskTeammate(kCtx, r.to, "q", who);
    ASSERT_FALSE(got) << r.to;
    EXPECT_EQ(got.error().message(), r.want) << r.to;
  }
  EXPECT_EQ(starts(), 0u);

  auto answer = ask("analyst", "What tests exist?", scout);
  ASSERT_EQ(starts(), 1u);
  const runs::RoleStart s = runs_.starts[0];
  EXPECT_EQ(s.Role, "analyst");
  EXPECT_TRUE(s.TaskID.starts_with("p1:scout:")) << s.TaskID;
  ASSERT_TRUE(s.Worker && s.Worker->tools);
  EXPECT_EQ(s.Worker->tools->builtin, (std::vector<std::string>{"repo_read", "web_fetch"}));
  EXPECT_TRUE(s.Instructions.starts_with("Scout contract v2 (fixed, takes precedence):"));
  // The scout goes to the runner without passing through dispatchConsult, where the question
  // policy is added.
  EXPECT_EQ(s.Instructions.find("Question policy during work"), std::string::npos);
  end("run1", "run.completed", "make test");
  EXPECT_EQ(answer.get().value_or(""), "make test");
  EXPECT_EQ(bus_.of("team.handoff").size(), 2u);
}

// Calls noteConsult directly on a loaded lane, so no run is needed to fill it.
TEST_F(Consults, LaneKeepsTheSixLatestNotesCut) {
  plant();
  svc();
  auto x = loaded();
  ASSERT_TRUE(x);
  ASSERT_TRUE(x->selectCall("dev1"));
  for (int i = 1; i <= 7; ++i) {
    ConsultCall call;
    call.to = "w5";
    call.question = "q" + std::to_string(i);
    noteConsult(*x->c, call, "a" + std::to_string(i));
  }
  ASSERT_EQ(x->c->consults.size(), 6u);
  // Seven notes went in and six fit: q1 is gone and q2 is now the oldest.
  EXPECT_EQ(x->c->consults.front().question, "q2");
  EXPECT_EQ(x->c->consults.back().answer, "a7");

  // Long texts keep their tails, cut on a character boundary.
  ConsultCall call;
  call.to = "w1";
  // Each é takes two bytes in UTF-8: 300 of them make 600, and the 500 bytes kept are the last
  // 250. The ellipsis is not counted in the limit.
  for (int i = 0; i < 300; ++i) call.question += "é";  // 600 bytes
  noteConsult(*x->c, call, std::string(1300, 'b'));
  const auto& n = x->c->consults.back();
  std::string want = "…";
  for (int i = 0; i < 250; ++i) want += "é";
  EXPECT_EQ(n.question, want);
  EXPECT_EQ(n.answer, "…" + std::string(1200, 'b'));
}

// The consult and the scout carry their role's memory; a failing memory
// starts neither and answers its error to the asker.
TEST_F(Consults, ConsultMemoryIsAttachedOrItsErrorAnswered) {
  struct Case {
    std::string name;
    bool scout;
    bool refuse;
  };
  for (const Case& c : std::vector<Case>{{"consult", false, false},
                                         {"failing consult", false, true},
                                         {"scout", true, false},
                                         {"failing scout", true, true}}) {
    SCOPED_TRACE(c.name);
    // The cases share one database and one plan id, so the last service is closed and its rows are
    // removed before the next plan goes in.
    if (svc_) svc_->Close();
    db_.exec("DELETE FROM agent_tasks");
    db_.exec("DELETE FROM agent_plan_work");
    db_.exec("DELETE FROM agent_plans");
    runs_.starts.clear();
    testing::ControlledMemory memory;
    if (c.refuse) memory.refuse = Error("memory down");
    runs::Scope who = caller();
    if (c.scout) {
      db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot, plan, validation, "
               "pipeline, lead_run_id, created_at) VALUES('p1', 't1', 'pa', 'exploring', ?, '{}', "
               "'{\"reasons\":[]}', 2, 'leadrun', ?)",
               {testing::snapshot({testing::worker("w1", "lead"), testing::worker("w5", "analyst")}),
                timefmt::utc_micro(testing::at("2026-03-01T08:00:00Z"))});
      who = caller("leadrun", "lead", "w1");
    } else {
      plant();
    }
    auto o = options();
    o.Memory = &memory;
    svc(o);
    auto answer = ask("analyst", "Where is the flag parsed?", who);
    // One lookup is expected even when it is refused, because the memory is asked before the run
    // is started.
    ASSERT_EQ(memory.seen().size(), 1u);
    EXPECT_EQ(memory.seen()[0].Role, c.scout ? "analyst" : "consult");
    if (c.refuse) {
      EXPECT_EQ(starts(), 0u);
      auto got = answer.get();
      ASSERT_FALSE(got);
      // The text is searched for, not compared, since a consult's error comes with
      // ErrConsultMemoryMark added while a scout's is returned as it is.
      EXPECT_NE(got.error().message().find("memory down"), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_EQ(starts(), 1u);
    EXPECT_EQ(runs_.starts[0].Memory.text, "## Project rules\n- rule for " + memory.seen()[0].Role + "\n");
    end("run1", "run.completed", "in flags.cpp");
    EXPECT_EQ(answer.get().value_or(""), "in flags.cpp");
  }
}

}  // namespace
}  // namespace morvalix::work
