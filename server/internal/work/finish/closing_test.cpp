/*
 * Drives the engine through the life of a closing message, from a settled plan to the lead's text
 * or a fallback code. A test seeds a plan in the database, builds the service over a recording run
 * registry, starts the closing and then ends the run, moves the clock or rebuilds the service by
 * hand. Results are read from the "work.closing" events, the stored work record and checkpoint,
 * and the registry's lists. Tests that loop over cases delete the plan and close the service
 * between passes, because the cases share one database, registry and plan id.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "server/internal/work/engine/engine_test.h"
#include "server/internal/work/engine/pipeline2_fixture.h"
#include "server/internal/work/finish/finish.h"

namespace morvalix::work::testing {
namespace {

using namespace std::chrono_literals;

// A run registry that starts closing runs ("run-1", "run-2", ...) or refuses
// them, keeps each start and cancel, and reports the runs set active.
class ClosingRuns final : public Runs {
 public:
  std::mutex mu;
  // One entry for each accepted start; a refused one is not kept. Until a test clears the list,
  // entry 0 is "run-1" and entry 1 is "run-2".
  std::vector<runs::RoleStart> started;
  std::vector<std::string> cancelled;
  // Filled by the test, not by StartRole. It decides which runs a rebuilt service finds still
  // alive.
  std::vector<std::string> active;
  bool refuse = false;

  runs::Capacity Active() override {
    std::lock_guard lock(mu);
    runs::Capacity c;
    for (const auto& id : active) {
      runs::ActiveRole r;
      r.RunID = id;
      r.PlanID = "p1";
      r.Role = "lead";
      c.Runs.push_back(r);
      ++c.Total;
    }
    return c;
  }
  Result<void> Cancel(const Context&, const std::string& run_id) override {
    std::lock_guard lock(mu);
    cancelled.push_back(run_id);
    return {};
  }
  Result<std::vector<contract::TranscriptMessage>> ChatTranscript(const Context&, const std::string&) override {
    return std::vector<contract::TranscriptMessage>{};
  }
  Result<void> RecoverInactive(const Context&, const std::string&) override { return {}; }
  Result<std::string> StartRole(const Context&, const runs::RoleStart& s) override {
    std::lock_guard lock(mu);
    if (refuse) return fail("runner unavailable");
    started.push_back(s);
    // The number is the list's length after the push, so clearing started makes the next run
    // "run-1" again. The looping tests rely on that when they end "run-1" in every pass.
    return "run-" + std::to_string(started.size());
  }
};

class Closing : public Engine {
 protected:
  // Builds a service over the fixture's database and registry, which outlive it. Closing one and
  // calling this again therefore acts as a restart with the stored plan kept.
  Service& closingSvc() {
    Options o = options();
    o.Runs = &runs_;
    // Reports success without doing anything, so the clean-up of an ended plan reaches no process
    // on the machine that runs the tests.
    o.KillStrays = [](const Context&, const CleanupScope&) -> Result<void> { return {}; };
    // An ended plan's clean-up lists the plan's containers; none are there.
    o.Docker = "/bin/true";
    return svc(std::move(o));
  }
  // Takes any status, also unsettled ones such as "working" for the tests that expect no closing.
  // The default checkpoint names no run, claim or verify job, so nothing holds a closing back.
  void seedSettled(const std::string& status, std::int64_t pipeline = 2,
                   const std::string& checkpoint = R"({"plan":{"step":"tasks"}})") {
    seed({.status = status, .pipeline = pipeline, .tasks = {{.id = "t1", .status = "done"}}, .checkpoint = checkpoint});
  }
  // Decodes the published events in order. One that does not decode fails the test and is left
  // out, so the counts cover readable records.
  std::vector<contract::WorkClosing> closings() {
    std::vector<contract::WorkClosing> out;
    for (const auto& e : bus_.of("work.closing")) {
      auto m = contract::read_work_closing(e.payload);
      EXPECT_TRUE(m) << e.payload;
      if (m) out.push_back(*m);
    }
    return out;
  }
  // The stored plan settles again at its status, the way the engine starts
  // a closing: through the plan service's hook for a plan it ended, and for
  // a blocked plan through the status change under the lock.
  void start() {
    // The terminal hook returns at once for "blocked", so that status has to be set through
    // planStatus, which works on a transaction under the lock.
    if (stored().status != "blocked") {
      svc_->Terminal("p1");
      return;
    }
    Service::ForTest held(*svc_);
    auto x = svc_->load(kCtx, "p1");
    ASSERT_TRUE(x) << x.error().message();
    auto r = svc_->planStatus(kCtx, held.tx(**x), "blocked");
    ASSERT_TRUE(r) << r.error().message();
  }
  // A run of the plan ends as the run registry reports it.
  void ended(const std::string& run, const std::string& outcome, const std::string& text) {
    runs::RoleEnd end;
    end.RunID = run;
    end.PlanID = "p1";
    end.ThreadID = "t1";
    end.Outcome = outcome;
    end.Text = text;
    // This three-argument function hides the base fixture's, so the call has to be qualified to
    // reach it.
    Engine::ended(end);
  }
  // Reads the copy in the work record and not the checkpoint, so each use also checks that the
  // save mirrored the closing.
  std::optional<contract::WorkClosing> storedClosing() {
    auto p = stored();
    if (!p.work || p.work->closing.empty()) return std::nullopt;
    auto m = contract::read_work_closing(p.work->closing);
    return m ? std::optional(*m) : std::nullopt;
  }

  ClosingRuns runs_;
};

// Follows one closing from start to end. Two "preparing" events are expected because the record is
// saved once before the run exists and again with its id.
TEST_F(Closing, SuccessfulClosingPublishesPreparingTwiceThenTheLeadsText) {
  seedSettled("blocked");
  closingSvc();
  start();
  auto c = closings();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].status, "preparing");
  EXPECT_FALSE(c[0].run_id);
  EXPECT_EQ(c[0].plan_status, "blocked");
  EXPECT_EQ(c[0].actor_role, "lead");
  EXPECT_EQ(c[0].worker_id, "w1");
  EXPECT_EQ(c[1].status, "preparing");
  EXPECT_EQ(c[1].run_id, std::optional<std::string>("run-1"));
  EXPECT_EQ(c[1].id, c[0].id);
  // The server's form writes run_id before status.
  const auto raw = bus_.of("work.closing")[1].payload;
  EXPECT_LT(raw.find("\"run_id\""), raw.find("\"status\"")) << raw;

  ASSERT_EQ(runs_.started.size(), 1u);
  const runs::RoleStart& s = runs_.started[0];
  EXPECT_EQ(s.Role, "lead");
  EXPECT_EQ(s.Effort, "low");
  EXPECT_TRUE(s.Fresh);
  // The task id carries the closing's own id, which ties the run to this closing and not just to
  // the plan.
  EXPECT_EQ(s.TaskID, "p1:closing:" + c[0].id);
  EXPECT_EQ(s.Cwd, "/a");
  EXPECT_TRUE(s.Instructions.starts_with("Lead closing contract v1 (fixed by the app):\n"));
  EXPECT_NE(s.Instructions.find("Lead closing contract v2 amendment (fixed):"), std::string::npos);
  ASSERT_TRUE(s.Worker);
  EXPECT_EQ(s.Worker->permission, "read_only");
  ASSERT_TRUE(s.Worker->tools);
  EXPECT_TRUE(s.Worker->tools->builtin.empty());
  EXPECT_FALSE(s.Worker->tools->mcp.all);
  EXPECT_FALSE(s.Worker->tools->skills.all);
  EXPECT_TRUE(svc_->closingTimerArmed(c[0].id));
  EXPECT_EQ(stored().work->runs_used, 1);

  ended("other-run", "run.completed", "not mine");
  EXPECT_EQ(closings().size(), 2u) << "another run's end is not the closing's";
  // The surrounding white space is part of the check: the stored text must come out trimmed.
  ended("run-1", "run.completed", "  Your flag is in.\n");
  c = closings();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[2].status, "completed");
  EXPECT_EQ(c[2].text, std::optional<std::string>("Your flag is in."));
  EXPECT_FALSE(c[2].fallback_code);
  EXPECT_FALSE(svc_->closingTimerArmed(c[0].id));
  // Compares the whole record, so the mirror and the last event must agree in every field.
  EXPECT_EQ(storedClosing(), c[2]);
  // A settled closing for this revision and status is never made again.
  start();
  EXPECT_EQ(closings().size(), 3u);
}

// The closing lead's memory: attached when it answers; when it fails, the
// closing run starts without it and "lead memory" is logged.
TEST_F(Closing, TheLeadsMemoryIsAttachedOrItsFailureLogged) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "failing memory" : "memory answers");
    // On the second pass the first service is closed before the rows under it are deleted and the
    // plan is seeded again.
    if (svc_) svc_->Close();
    db_.exec("DELETE FROM agent_tasks");
    db_.exec("DELETE FROM agent_plan_work");
    db_.exec("DELETE FROM agent_plans");
    runs_.started.clear();
    seedSettled("blocked");
    ControlledMemory memory;
    if (refuse) memory.refuse = Error("memory down");
    Options o = options();
    o.Runs = &runs_;
    o.KillStrays = [](const Context&, const CleanupScope&) -> Result<void> { return {}; };
    o.Memory = &memory;
    svc(std::move(o));
    std::mutex log_mu;
    std::vector<std::string> lines;
    log::set_sink([&](std::string_view line) {
      std::lock_guard l(log_mu);
      lines.emplace_back(line);
    });
    start();
    // The sink writes into variables of this loop pass, so it has to be removed before they go out
    // of scope, and ahead of the ASSERT lines, which can leave the test early.
    log::set_sink(nullptr);
    ASSERT_EQ(runs_.started.size(), 1u);
    ASSERT_EQ(memory.seen().size(), 1u);
    EXPECT_EQ(memory.seen()[0].Role, "lead");
    EXPECT_EQ(memory.seen()[0].PlanID, "p1");
    const bool logged = std::ranges::any_of(lines, [](const std::string& l) {
      return l.find("lead memory") != std::string::npos && l.find("plan=p1") != std::string::npos &&
             l.find("memory down") != std::string::npos;
    });
    // Checks both directions: the warning with plan and cause appears when the memory fails, and
    // stays away when it answers.
    EXPECT_EQ(logged, refuse);
    EXPECT_EQ(runs_.started[0].Memory.text, refuse ? "" : "## Project rules\n- rule for lead\n");
    EXPECT_FALSE(stored().work->closing.empty());
  }
}

// Each case gives no usable answer in a different way: only white space, text from a failed run,
// and a cancelled run. The verified case has no merge recorded and so expects the waiting code,
// not "closing_verified".
TEST_F(Closing, EndsWithoutAnAnswerFallBackWithTheStatusCode) {
  struct Case {
    std::string name;
    std::string status;
    std::string outcome;
    std::string text;
    std::string want_code;
  };
  for (const Case& c : std::vector<Case>{
           {"white space", "failed", "run.completed", " \n\t ", "closing_failed"},
           {"failed run", "blocked", "run.failed", "partial", "closing_blocked"},
           {"verified not merged", "verified", "run.cancelled", "", "closing_verified_waiting"},
       }) {
    SCOPED_TRACE(c.name);
    db_.exec("DELETE FROM agent_plans");
    // The bus lives as long as the fixture, so the events of the previous case are cleared along
    // with its plan.
    bus_.events.clear();
    seedSettled(c.status);
    closingSvc();
    start();
    ended("run-1", c.outcome, c.text);
    auto m = storedClosing();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, "fallback");
    EXPECT_EQ(m->fallback_code, std::optional(c.want_code));
    EXPECT_FALSE(m->text);
    svc_->Close();
    // Restarts the numbering, so that the next case's run is "run-1" too.
    runs_.started.clear();
  }
}

// Each case meets one reason for having no closing. The first two are already turned back by the
// terminal hook, for the pipeline and for the status; the others get as far as startClosing and
// stop at pending work or at a replan that is due.
TEST_F(Closing, NoClosingForOtherPipelinesUnsettledPlansOrPendingWork) {
  struct Case {
    std::string name;
    std::string status;
    std::int64_t pipeline;
    std::string checkpoint;
  };
  for (const Case& c : std::vector<Case>{
           {"pipeline 1", "verified", 1, R"({"plan":{"step":"tasks"}})"},
           {"working", "working", 2, R"({"plan":{"step":"tasks"}})"},
           {"lane run", "blocked", 2, R"({"plan":{"step":"tasks"},"lanes":{"t1":{"task_id":"t1","run_id":"r9"}}})"},
           {"verify job", "failed", 2, R"({"plan":{"step":"final","verify_id":"v1"}})"},
           {"claim", "failed", 2, R"({"plan":{"step":"tasks","claim":{"id":"c1","kind":"merge","source":"s"}}})"},
           {"triage run", "blocked", 2, R"({"plan":{"step":"tasks"},"triage":{"run_id":"tr"}})"},
           {"permission wait", "blocked", 2,
            R"({"plan":{"step":"tasks"},"lanes":{"t1":{"task_id":"t1","blocked":{"category":"permission","detail":"d","options":["answer","stop"]}}}})"},
           {"automatic replan due", "blocked", 2, R"({"plan":{"step":"tasks"},"automatic_replan":true})"},
       }) {
    SCOPED_TRACE(c.name);
    db_.exec("DELETE FROM agent_plans");
    seedSettled(c.status, c.pipeline, c.checkpoint);
    // The replan guard needs the flag in the checkpoint and a "review_dispute" decision in the
    // work record. The flag alone would let the closing start, so the decision is stored
    // separately here.
    if (c.name == "automatic replan due") {
      auto p = stored();
      p.work->decision = store::WorkDecision{.category = "review_dispute", .detail = "d"};
      ASSERT_TRUE(plans_.SaveWork(kCtx, p));
    }
    closingSvc();
    start();
    EXPECT_TRUE(closings().empty());
    EXPECT_TRUE(runs_.started.empty());
    svc_->Close();
  }
}

TEST_F(Closing, DrainedLaneStartsTheClosingOfASettledPlan) {
  seedSettled("blocked", 2, R"({"plan":{"step":"tasks"},"lanes":{"t1":{"task_id":"t1","run_id":"r9"}}})");
  closingSvc();
  {
    // While the lane's run goes on, another call's drain starts no closing.
    Service::ForTest held(*svc_);
    auto x = svc_->load(kCtx, "p1");
    ASSERT_TRUE(x);
    // Called with active set to true on a blocked plan, so the lane's run id is the one thing left
    // that can hold the closing back.
    Service::ForTest::finish(*svc_).closeDrained(kCtx, held.tx(**x), true);
  }
  EXPECT_TRUE(bus_.of("work.closing").empty());
  ended("r9", "run.completed", "");
  // The id has to be gone from the stored checkpoint, since a lane that still names a run counts
  // as pending work. The two events that follow are the usual pair of "preparing" records.
  EXPECT_TRUE(storedCheckpoint().lanes.at("t1").run_id.empty());
  EXPECT_EQ(bus_.of("work.closing").size(), 2u);
}

// Checks both sides of the limit: at 44 seconds the closing still waits and nothing is cancelled,
// and one second later, at exactly 45, it has the fallback and its run is cancelled.
TEST_F(Closing, ExpiresAfter45SecondsOnTheEngineClock) {
  seedSettled("failed");
  closingSvc();
  start();
  clock_.Advance(44s);
  EXPECT_EQ(storedClosing()->status, "preparing");
  EXPECT_TRUE(runs_.cancelled.empty());
  clock_.Advance(1s);
  auto m = storedClosing();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, "fallback");
  EXPECT_EQ(m->fallback_code, std::optional<std::string>("closing_failed"));
  EXPECT_EQ(runs_.cancelled, std::vector<std::string>{"run-1"});
  // The run's late end changes nothing any more.
  ended("run-1", "run.completed", "late");
  EXPECT_EQ(storedClosing()->status, "fallback");
}

// The record saved before the launch gives the first event and the fallback the second. No record
// with a run id comes between them, because the run did not start.
TEST_F(Closing, RefusedStartFallsBackAtOnce) {
  seedSettled("failed");
  runs_.refuse = true;
  closingSvc();
  start();
  auto c = closings();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].status, "fallback");
  EXPECT_EQ(c[1].fallback_code, std::optional<std::string>("closing_failed"));
}

TEST_F(Closing, AStaleClosingRunIsCancelledAtTheNextSave) {
  seedSettled("blocked");
  closingSvc();
  start();
  const auto first = closings()[0].id;
  {
    Service::ForTest held(*svc_);
    auto x = svc_->load(kCtx, "p1");
    ASSERT_TRUE(x);
    (*x)->p.status = "working";
    ASSERT_TRUE(svc_->save(kCtx, held.tx(**x)));
  }
  EXPECT_EQ(runs_.cancelled, std::vector<std::string>{"run-1"});
  EXPECT_FALSE(svc_->closingTimerArmed(first));
  EXPECT_FALSE(storedClosing());
  EXPECT_FALSE(storedCheckpoint().closing);
  // A new settled status brings a new closing.
  {
    Service::ForTest held(*svc_);
    auto x = svc_->load(kCtx, "p1");
    ASSERT_TRUE(x);
    ASSERT_TRUE(svc_->planStatus(kCtx, held.tx(**x), "failed"));
  }
  auto m = storedClosing();
  ASSERT_TRUE(m);
  // The status changed, so a new record with an id of its own is expected. Its run is "run-2"
  // because the registry kept the first start.
  EXPECT_NE(m->id, first);
  EXPECT_EQ(m->plan_status, "failed");
  EXPECT_EQ(m->run_id, std::optional<std::string>("run-2"));
}

// Closing the service drops the timer but leaves the record as "preparing", which is the state a
// restart finds. Whether the run survived is decided by the registry's active list, set before the
// service is built again.
TEST_F(Closing, RecoveryKeepsALiveRunAndFallsBackForALostOne) {
  for (const bool alive : {true, false}) {
    SCOPED_TRACE(alive ? "alive" : "lost");
    db_.exec("DELETE FROM agent_plans");
    seedSettled("failed");
    closingSvc();
    start();
    svc_->Close();
    runs_.active = alive ? std::vector<std::string>{"run-1"} : std::vector<std::string>{};
    closingSvc();
    auto recovered = svc_->Recover(kCtx);
    ASSERT_TRUE(recovered) << recovered.error().message();
    auto m = storedClosing();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, alive ? "preparing" : "fallback");
    // The kept run waits without a time limit: no timer after a restart.
    EXPECT_FALSE(svc_->closingTimerArmed(m->id));
    if (alive) {
      ended("run-1", "run.completed", "Done.");
      EXPECT_EQ(storedClosing()->status, "completed");
    }
    svc_->Close();
    runs_.started.clear();
  }
}

// Events are taken in apart from the Observe call, so the test waits for the stored sequence
// number before it looks at the usage.
TEST_F(Closing, RunEventsAddUsageOnlyAboveTheLastSequence) {
  seedSettled("failed");
  closingSvc();
  start();
  auto observe = [&](std::uint64_t seq, std::string type, std::string payload) {
    contract::Envelope e;
    e.run_id = "run-1";
    e.seq = seq;
    e.type = std::move(type);
    e.payload = std::move(payload);
    svc_->Observe(e);
  };
  // The first report counts in full: 100 input and 20 output tokens make 120, both in the
  // closing's state and in the plan's total.
  observe(3, "usage.updated", R"({"input_tokens":100,"output_tokens":20})");
  ASSERT_TRUE(eventually([&] { return storedCheckpoint().closing && storedCheckpoint().closing->seq == 3; }));
  EXPECT_EQ(storedCheckpoint().closing->usage, 120);
  EXPECT_EQ(stored().work->tokens_used, 120);
  // Its 520 tokens would show at once if it were counted, but 2 lies below the stored 3.
  observe(2, "usage.updated", R"({"input_tokens":500,"output_tokens":20})");
  // Adds no usage yet still moves the sequence number. It is sent after event 2, so waiting for 4
  // gives that event its chance to be counted before the usage is checked.
  observe(4, "run.started", "{}");
  ASSERT_TRUE(eventually([&] { return storedCheckpoint().closing->seq == 4; }));
  EXPECT_EQ(storedCheckpoint().closing->usage, 120);
}

// Separates the hook's two effects. A cancelled pipeline 2 plan gets its work status updated but
// no closing, a failed one gets both, and pipeline 1 or an unfinished plan gets neither.
TEST_F(Closing, TerminalHookSettlesAPipeline2PlanOnly) {
  struct Case {
    std::string name;
    std::int64_t pipeline;
    std::string status;
    bool want_closing;
  };
  for (const Case& c : std::vector<Case>{
           {"failed pipeline 2", 2, "failed", true},
           {"cancelled pipeline 2", 2, "cancelled", false},
           {"failed pipeline 1", 1, "failed", false},
           {"ready pipeline 2", 2, "ready", false},
       }) {
    SCOPED_TRACE(c.name);
    db_.exec("DELETE FROM agent_plans");
    bus_.events.clear();
    seedSettled(c.status, c.pipeline);
    // The plan service changed the status; the work record still says working.
    auto p = stored();
    // Set apart from the plan's own status, so that a match afterwards can only come from the hook
    // having written it.
    p.work->status = "working";
    ASSERT_TRUE(plans_.SaveWork(kCtx, p));
    closingSvc().Terminal("p1");
    // The clean-up is handed off by the hook, so the test waits for background work before it
    // reads the results and closes the service.
    svc_->WaitBackground();
    // Covers the cancelled case too, where the status must change although no closing is wanted.
    const bool handled = c.pipeline == 2 && c.status != "ready";
    EXPECT_EQ(stored().work->status, handled ? c.status : "working");
    EXPECT_EQ(!closings().empty(), c.want_closing);
    svc_->Close();
  }
  // After Close the hook does nothing.
  db_.exec("DELETE FROM agent_plans");
  bus_.events.clear();
  seedSettled("failed");
  closingSvc();
  svc_->Close();
  svc_->Terminal("p1");
  EXPECT_TRUE(closings().empty());
}

// Compares serialised text, not just values, so the order of the keys is checked as well. The two
// tasks show both extremes: t1 has a report and a lead route, t2 has neither and must come out
// with empty fields and a null decision.
TEST_F(Closing, PacketHoldsThePlanFactsInSortedKeys) {
  seed({.status = "verified",
        .pipeline = 2,
        .tasks = {{.id = "t1", .status = "done", .evidence = R"({"lead_route":{"route":"accept"}})"},
                  {.id = "t2", .status = "cancelled"}}});
  db_.exec("UPDATE agent_plans SET request = 'Add a --verbose flag', brief = '{\"goal\":{\"text\":\"A verbose flag\"}}'");
  auto p = stored();
  p.work->final_acceptance =
      R"({"branch":"b","qa":{"verdict":"pass","checks":[{"command":"make test","exit_code":0,"result":"passed","note":""}],"summary":"all good","review":[]},"result":"verified_without_qa"})";
  p.work->merged = store::WorkMerge{.commit = "abc", .at = at("2026-03-01T10:00:00Z")};
  (*p.tasks)[0].dev_report = R"({"status":"done","summary":"added","changed_files":["main.go"],"tests_run":[]})";
  ASSERT_TRUE(plans_.SaveWork(kCtx, p));
  closingSvc();
  auto x = loaded();
  ASSERT_TRUE(x);
  // Set on the loaded plan in memory, which is what closingPacket reads. The check has no exit
  // code, so its entry in the packet must leave that key out and not write null.
  x->pc.untested = {QACheck{std::nullopt, "", "not_run", "no browser"}};
  const std::string packet = closingPacket(*x);
  auto v = jsonread::parse(packet);
  ASSERT_TRUE(v) << packet;
  std::vector<std::string> keys;
  for (auto& [k, _] : v->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"decision", "failure", "followups", "goal", "merge_waiting", "merged", "qa",
                                            "request", "result", "status", "summary", "tasks", "team_choices",
                                            "untested"}));
  EXPECT_EQ((*v)["request"], "Add a --verbose flag");
  EXPECT_EQ((*v)["goal"], "A verbose flag");
  EXPECT_TRUE((*v)["failure"].is_null());
  EXPECT_TRUE((*v)["merge_waiting"].is_null());
  EXPECT_EQ((*v)["merged"]["commit"], "abc");
  EXPECT_EQ((*v)["result"], "verified_without_qa");
  EXPECT_EQ((*v)["qa"].dump(),
            R"({"acceptance":null,"checks":[{"exit_code":0,"command":"make test","result":"passed","note":""}],"summary":"all good","verdict":"pass"})");
  EXPECT_EQ((*v)["untested"].dump(), R"([{"command":"","result":"not_run","note":"no browser"}])");
  ASSERT_EQ((*v)["tasks"].size(), 2u);
  EXPECT_EQ((*v)["tasks"][0].dump(),
            R"({"developer_report":{"changed_files":["main.go"],"summary":"added"},"goal":"g","lead_decision":{"route":"accept"},"planned_files":[],"status":"done","title":"Task t1"})");
  EXPECT_EQ((*v)["tasks"][1].dump(),
            R"({"developer_report":{"changed_files":[],"summary":""},"goal":"g","lead_decision":null,"planned_files":[],"status":"cancelled","title":"Task t2"})");
}

// Checks the same wait as the drained-lane test, but on the Pipeline2 fixture with a developer run
// on its lane, where the plan becomes blocked first and the run ends later.
TEST_F(Pipeline2, ClosingWaitsForTheLastLaneRun) {
  plant("developer", true, "r1");
  // The lane was blocked, and the plan with it, while its run still went on.
  ASSERT_TRUE(onLane([&](Tx& x) {
    // The category matters: with "permission" the lane would go on counting as pending after its
    // run ended, and the closing would not start.
    x.c->blocked = store::WorkDecision{.task_id = "T1", .category = "unclear", .detail = "which file?"};
    return svc_->planStatus(kCtx, x, "blocked");
  }));
  EXPECT_TRUE(bus_.of("work.closing").empty());
  end("r1", block(kDone));
  EXPECT_EQ(bus_.of("work.closing").size(), 2u);
}

}  // namespace
}  // namespace morvalix::work::testing
