/*
 * Sends notes to a seeded plan "p1" and checks what gets stored, published and started for them.
 * The fixture plants the plan, note() sends a text to a recipient, end() feeds a run's answer
 * back, and the tests then read the stored notes, the checkpoint's triage slot, the recorded
 * starts and the bus events. A note for the lead goes from "triaging" to "routed", while one for a
 * worker with work left is "queued" until a role run takes it. Runs are numbered in start order,
 * run1 then run2, and the tests rely on those ids when they end a run. The last tests add a memory
 * whose query can be held open, to check what may change between asking for a triage and starting
 * it.
 */
#include <gtest/gtest.h>

#include <future>

#include "common/jsonread/parse.h"
#include "server/internal/work/engine/engine_test.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/lead/lead.h"

namespace morvalix::work {
namespace {

using testing::Engine;
using testing::kCtx;
using testing::Seed;
using testing::SeedTask;

// Puts the body in a fenced JSON block after a line of prose, so a test supplies just the JSON and
// the service still has to find it inside a longer answer.
std::string triage_answer(std::string_view body) { return "Triaged.\n```json\n" + std::string(body) + "\n```\n"; }

// A plan at work (pipeline 2 unless a test says otherwise) with T1 for the
// developer w2 and T2 for w5; the runner is ready but offers the dispatcher
// no room, so only the notes start runs.
class Notes : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    // Accepted starts let a triage get its run id within the same call that sends the note, which
    // is why tests can read "run1" straight after note().
    runs_.accept = true;
    ready(options());
  }

  // The defaults give two open tasks. Passing "done" as t2 leaves w5 without work, and a custom
  // checkpoint puts the plan in another step or gives it a running lane. The team has four
  // workers, the number the triage packet is checked against.
  void plant(const std::string& status = "working", std::int64_t pipeline = 2, const std::string& t2 = "developing",
             const std::string& checkpoint = R"({"plan":{"step":"tasks"}})") {
    seed(Seed{.status = status,
              .pipeline = pipeline,
              .tasks = {SeedTask{.id = "T1", .status = "developing", .worker = "w2"},
                        SeedTask{.id = "T2", .status = t2, .worker = "w5"}},
              .checkpoint = checkpoint,
              .team = testing::snapshot({testing::worker("w1", "lead"), testing::worker("w2", "developer"),
                                         testing::worker("w5", "developer"), testing::worker("w4", "qa")})});
  }

  // Returns the message as it stands once the call is over, so its status already shows whether a
  // triage was started, or the error when the note was refused.
  Result<store::PlanMessage> note(const std::string& to, const std::string& text) {
    return svc_->Message(kCtx, "p1", MessageRequest{to, text, {}});
  }

  // Reads the plan again on each call, so a copy taken before end() or Cancel() does not show
  // their effect. Tests index the list in creation order: the user's note first, then the one made
  // from it.
  std::vector<store::PlanMessage> notes() { return *stored().messages; }
  // Takes the recorder's lock because some tests send notes from a second thread while this one
  // counts.
  std::size_t starts() {
    std::lock_guard lock(runs_.mu);
    return runs_.starts.size();
  }
};

TEST_F(Notes, NoteToTheLeadIsTriagedByAReadOnlyLeadRun) {
  plant();
  // The blanks around the text are there to be trimmed: both the stored note and the run's user
  // message must come out without them.
  auto m = note("lead", "  please keep the old flag too  ");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->status, "triaging");
  EXPECT_EQ(m->text, "please keep the old flag too");
  EXPECT_EQ(m->delivered_run_id.value_or(""), "run1");
  ASSERT_EQ(starts(), 1u);
  const runs::RoleStart s = runs_.starts[0];
  EXPECT_EQ(s.TaskID, "p1:triage");
  EXPECT_EQ(s.WorkerID, "w1");
  EXPECT_TRUE(s.Instructions.starts_with("Output contract (lead-triage.v2, fixed by the app):\n"));
  // Pipeline 2 names QA where pipeline 1 names the reviewer, and allows the analyst.
  EXPECT_EQ(s.Instructions.find("reviewer"), std::string::npos);
  EXPECT_NE(s.Instructions.find(R"({"route":"qa","note":"..."})"), std::string::npos);
  EXPECT_TRUE(s.Instructions.ends_with("Analyst/QA notes go to the next corresponding run."));
  EXPECT_EQ(s.UserMessages, std::vector<std::string>{"please keep the old flag too"});
  auto packet = testing::parse(s.Text);
  EXPECT_EQ(packet["note"], "please keep the old flag too");
  EXPECT_EQ(packet["validation_error"], "");
  EXPECT_EQ(packet["workers"].size(), 4u);
  // Created, then handed to the run.
  EXPECT_EQ(bus_.of("plan.message").size(), 2u);
  // The slot names the note under triage, which is how the end of the run finds the message to
  // route.
  EXPECT_EQ(storedCheckpoint().triage.message_id, m->id);
}

TEST_F(Notes, RefusedNotesStoreAndPublishNothing) {
  struct Case {
    std::string name;
    std::string status;
    std::int64_t pipeline;
    std::string to;
    std::string text;
    const Sentinel* want;
  };
  // Each of these characters takes two bytes in UTF-8, so the string is 16000 bytes but 8000 code
  // points. A limit that counted bytes would refuse it in the last part of the test.
  const std::string runes8000 = [] {
    std::string s;
    for (int i = 0; i < 8000; ++i) s += "ş";
    return s;
  }();
  const std::vector<Case> cases = {
      {"8001 code points", "working", 2, "lead", runes8000 + "a", &plans::ErrInvalid},
      {"blank", "working", 2, "lead", " \n ", &plans::ErrInvalid},
      {"verified", "verified", 2, "lead", "x", &ErrFollowupRequired},
      {"cancelled", "cancelled", 2, "lead", "x", &plans::ErrPlanState},
      {"failed", "failed", 2, "w2", "x", &plans::ErrPlanState},
      {"reviewer in pipeline 2", "working", 2, "reviewer", "x", &plans::ErrInvalid},
      {"no such worker", "working", 2, "w9", "x", &plans::ErrInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case plants a plan with the same id, so the previous one has to go first.
    db_.exec("DELETE FROM agent_plans");
    plant(c.status, c.pipeline);
    // Cleared after planting, so that any event found later comes from the refused note itself.
    bus_.events.clear();
    auto m = note(c.to, c.text);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(*c.want)) << m.error().message();
    EXPECT_TRUE(notes().empty());
    EXPECT_TRUE(bus_.events.empty());
  }
  // The boundary from the other side: exactly 8000 code points are accepted, where one more was
  // refused in the first case. The note goes to w2, who still has T1, so it waits as "queued".
  db_.exec("DELETE FROM agent_plans");
  plant();
  auto m = note("w2", runes8000);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->status, "queued");
}

TEST_F(Notes, TwoBadTriageAnswersCloseTheNoteWithADiagnostic) {
  plant();
  auto m = note("auto", "rename it");
  ASSERT_TRUE(m);
  // A "none" route that carries both a reply and a note is refused. The same answer is used twice,
  // so the second refusal shows the retry limit and not a different error.
  const std::string extra = R"({"route":"none","reply":"x","note":"y"})";
  end("run1", triage_answer(extra));
  ASSERT_EQ(starts(), 2u);
  // The retry gets the reason in its packet, where the first run was given an empty
  // validation_error.
  EXPECT_EQ(testing::parse(runs_.starts[1].Text)["validation_error"], "invalid_triage_note");
  end("run2", triage_answer(extra));
  EXPECT_EQ(starts(), 2u);
  auto stored_note = notes().at(0);
  EXPECT_EQ(stored_note.status, "routed");
  // The route is closed with an empty reply: the "x" from the refused answer must not reach the
  // user as if it had been valid.
  EXPECT_EQ(testing::parse(stored_note.route->text), testing::parse(R"({"reply":"","route":"none"})"));
  auto diag = bus_.of("plan.message_diagnostic");
  ASSERT_EQ(diag.size(), 1u);
  auto payload = testing::parse(diag[0].payload);
  EXPECT_EQ(payload["code"], "invalid_triage_output");
  EXPECT_EQ(payload["message_id"], m->id);
  // The slot is back to its default value, so this note no longer occupies it.
  EXPECT_EQ(storedCheckpoint().triage, TriageState{});
}

TEST_F(Notes, TriagedNoteReachesTheDeveloperNextRun) {
  plant();
  auto m = note("lead", "use tabs");
  ASSERT_TRUE(m);
  // The lead's answer becomes a second message addressed to w2, while the user's note is closed
  // with a route that names the new message's id.
  end("run1", triage_answer(R"({"route":"developer","worker_id":"w2","note":"Indent with tabs."})"));
  auto all = notes();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].status, "routed");
  auto route = testing::parse(all[0].route->text);
  EXPECT_EQ(route["route"], "developer");
  EXPECT_EQ(route["message_id"], all[1].id);
  EXPECT_EQ(all[1].to, "w2");
  EXPECT_EQ(all[1].status, "queued");
  EXPECT_EQ(all[1].text, "Indent with tabs.");
  // The hand-off to the developer is counted against the limit.
  EXPECT_EQ(storedCheckpoint().loop_handoffs, 1);

  // T1's next role run takes the note; T2's gets an empty list.
  for (const char* task : {"T2", "T1"}) {
    Service::ForTest held(*svc_);
    auto x = svc_->load(kCtx, "p1");
    ASSERT_TRUE(x);
    runs::RoleStart s;
    s.Role = "developer";
    s.WorkerID = std::string(task) == "T1" ? "w2" : "w5";
    // The packet starts with a key of its own, so the test can see that roleNotes adds user_notes
    // and leaves "task" as it was.
    s.Text = R"({"task":"t"})";
    auto taken = Service::ForTest::lead(*svc_).roleNotes(kCtx, held.tx(**x), s);
    ASSERT_TRUE(taken);
    auto packet = testing::parse(s.Text);
    if (std::string(task) == "T2") {
      EXPECT_TRUE(taken->empty());
      EXPECT_EQ(packet["user_notes"], json::Ordered::array());
      continue;
    }
    ASSERT_EQ(taken->size(), 1u);
    EXPECT_EQ(packet["user_notes"], json::Ordered::array({"Indent with tabs."}));
    EXPECT_EQ(packet["task"], "t");
    // The lead's note carries the user's own words along.
    EXPECT_EQ(s.UserMessages, std::vector<std::string>{"use tabs"});
    // The run id passed here is what ends up as the note's delivered_run_id, together with the
    // status "delivered".
    ASSERT_TRUE(Service::ForTest::lead(*svc_).deliverNotes(kCtx, held.tx(**x), *taken, "dev9"));
  }
  EXPECT_EQ(notes().at(1).status, "delivered");
  EXPECT_EQ(notes().at(1).delivered_run_id.value_or(""), "dev9");
}

TEST_F(Notes, NoteForAWorkerWithNothingLeftGoesToTheLead) {
  // T2 is w5's one task, so with it done no later run of w5 could pick the note up.
  plant("working", 2, "done");
  auto m = note("w5", "also update the docs");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->status, "routed");
  auto all = notes();
  ASSERT_EQ(all.size(), 2u);
  auto route = testing::parse(all[0].route->text);
  EXPECT_EQ(route["reason"], "worker_done");
  EXPECT_EQ(route["route"], "lead");
  EXPECT_EQ(route["message_id"], all[1].id);
  EXPECT_EQ(all[1].to, "lead");
  EXPECT_EQ(all[1].status, "triaging");
  // The two messages point at each other: the user's note names the new one in message_id, and the
  // new one names its origin in source_message_id.
  EXPECT_EQ(testing::parse(all[1].route->text)["source_message_id"], all[0].id);
  ASSERT_EQ(starts(), 1u);
  EXPECT_EQ(runs_.starts[0].TaskID, "p1:triage");

  // A triage sending it back to that worker is refused: nothing is left for it.
  end("run1", triage_answer(R"({"route":"developer","worker_id":"w5","note":"docs"})"));
  ASSERT_EQ(starts(), 2u);
  EXPECT_EQ(testing::parse(runs_.starts[1].Text)["validation_error"],
            "worker_done: choose replan or reply; that worker has no remaining task");
}

TEST_F(Notes, CancellingThePlanClosesTheNotesInTriage) {
  plant();
  ASSERT_TRUE(note("lead", "first"));
  // The second note finds the triage slot taken, so it is stored without a run. Cancelling must
  // still close it, which gives two diagnostics for one cancelled run.
  ASSERT_TRUE(note("lead", "second"));
  EXPECT_EQ(starts(), 1u) << "one triage at a time";
  ASSERT_TRUE(svc_->Cancel(kCtx, "p1"));
  EXPECT_EQ(runs_.cancelled, std::vector<std::string>{"run1"});
  for (const auto& m : notes()) EXPECT_EQ(m.status, "routed") << m.text;
  auto diag = bus_.of("plan.message_diagnostic");
  ASSERT_EQ(diag.size(), 2u);
  EXPECT_EQ(testing::parse(diag[1].payload)["code"], "plan_cancelled");
}

TEST_F(Notes, LeadRunFailuresPauseTheSlotUnlessTheStartIsRetried) {
  plant();
  ASSERT_TRUE(note("lead", "n"));
  // Feeds an event of run1 straight into Observe. The sequence number has to rise from call to
  // call, and the last one seen is later expected in the triage slot.
  auto event = [&](std::uint64_t seq, const std::string& type, const std::string& payload) {
    contract::Envelope e;
    e.run_id = "run1";
    e.seq = seq;
    e.event_id = "ev" + std::to_string(seq);
    e.type = type;
    e.payload = payload;
    svc_->Observe(e);
  };
  // Before any sign of life the start-up retry owns the failure.
  event(1, "run.failed", R"({"code":"cli_not_found"})");
  EXPECT_EQ(stored().status, "working");
  EXPECT_FALSE(storedCheckpoint().triage.interrupted);
  event(2, "run.started", "{}");
  event(3, "run.failed", R"({"code":"rate_limited","detail":"try later"})");
  auto plan = stored();
  EXPECT_EQ(plan.status, "blocked");
  ASSERT_TRUE(plan.work->decision);
  EXPECT_EQ(plan.work->decision->category, "quota");
  // The detail joins the event's code and its own detail with a colon, and rate_limited is filed
  // under the category "quota".
  EXPECT_EQ(plan.work->decision->detail, "rate_limited: try later");
  auto pc = storedCheckpoint();
  EXPECT_TRUE(pc.triage.interrupted);
  EXPECT_EQ(pc.triage.seq, 3);
  // The note waits through the pause.
  EXPECT_EQ(notes().at(0).status, "triaging");
}

TEST_F(Notes, ReplanAnswerRecordsTheDisputeWhileTheLeadReplans) {
  // T1's developer still runs, so the replan waits for it.
  plant("working", 2, "developing",
        R"({"plan":{"step":"tasks"},"lanes":{"T1":{"task_id":"T1","step":"developer","run_id":"r0"}}})");
  ASSERT_TRUE(note("lead", "drop the alias task"));
  end("run1", triage_answer(R"({"route":"replan","note":"Drop T2."})"));
  auto plan = stored();
  EXPECT_EQ(plan.status, "blocked");
  ASSERT_TRUE(plan.work->decision);
  // The decision carries the lead's note, not the user's words, so the detail is "Drop T2." and
  // not "drop the alias task".
  EXPECT_EQ(plan.work->decision->category, "review_dispute");
  EXPECT_EQ(plan.work->decision->detail, "Drop T2.");
  auto pc = storedCheckpoint();
  EXPECT_TRUE(pc.automatic_replan);
  // The plan waits in this step because lane T1 still names run r0. The user's note is closed at
  // once and does not wait for the replan.
  EXPECT_EQ(pc.plan.step, "replan_wait");
  EXPECT_EQ(notes().at(0).status, "routed");
}

// The lead's triage beside the plan's running final QA: its memory query
// holds no claim on the plan checkpoint the QA run keeps changing.
TEST_F(Notes, TriageBesideTheFinalQARunCarriesTheLeadsMemory) {
  plant("working", 2, "done", R"({"plan":{"step":"final","run_id":"qa1"}})");
  testing::ControlledMemory memory;
  auto o = options();
  o.Memory = &memory;
  ready(o);
  auto m = note("lead", "keep the old flag");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(starts(), 1u);
  EXPECT_EQ(runs_.starts[0].TaskID, "p1:triage");
  EXPECT_EQ(runs_.starts[0].Memory.text, "## Project rules\n- rule for lead\n");
  auto pc = storedCheckpoint();
  EXPECT_EQ(pc.plan.run_id, "qa1");
  // The triage must leave no claim behind on the plan checkpoint, which still belongs to the final
  // QA run qa1.
  EXPECT_FALSE(pc.plan.claim);
  EXPECT_EQ(pc.triage.run_id, "run1");
}

// The same triage with its memory query held: the final QA's usage is
// handled meanwhile (it changes the plan checkpoint, which must not cost the
// triage its start), and a plan cancelled meanwhile starts no lead run.
TEST_F(Notes, AHeldTriageQueryStartsOnlyWhileItsPlanStillWorks) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled meanwhile" : "the final QA reports usage meanwhile");
    db_.exec("DELETE FROM agent_plans");
    plant("working", 2, "done", R"({"plan":{"step":"final","run_id":"qa1"}})");
    testing::ControlledMemory memory;
    // A query for this plan blocks until release(), which opens the window in which the plan can
    // change.
    memory.holdPlan = "p1";
    auto o = options();
    o.Memory = &memory;
    ready(o);
    running(*svc_, "qa1");
    // Recorded starts add up over both passes of the loop, so the checks compare with this count
    // and not with fixed numbers.
    const std::size_t before = starts();
    // note() blocks on the held query, so it needs its own thread. The test goes on once
    // waitHeld() confirms that the query was reached.
    auto sent = std::async(std::launch::async, [&] { return note("lead", "keep the old flag"); });
    ASSERT_TRUE(memory.waitHeld());
    if (cancel) {
      ASSERT_TRUE(svc_->Cancel(kCtx, "p1"));
    } else {
      contract::Envelope e;
      e.run_id = "qa1";
      e.seq = 1;
      e.type = "usage.updated";
      e.payload = R"({"input_tokens":30,"output_tokens":10})";
      svc_->Observe(e);
      // 30 input and 10 output tokens make 40. The figure is checked again after the triage has
      // started, to show that its save did not write back an older count.
      EXPECT_EQ(stored().work->tokens_used, 40);
    }
    memory.release();
    auto m = sent.get();
    // The call succeeds even when the plan was cancelled meanwhile: the note had been accepted,
    // and just the lead run is left out.
    ASSERT_TRUE(m) << m.error().message();
    if (cancel) {
      EXPECT_EQ(starts(), before);
      EXPECT_EQ(stored().status, "cancelled");
      EXPECT_TRUE(storedCheckpoint().triage.run_id.empty());
      continue;
    }
    ASSERT_EQ(starts(), before + 1);
    EXPECT_EQ(runs_.starts.back().TaskID, "p1:triage");
    EXPECT_EQ(runs_.starts.back().Memory.text, "## Project rules\n- rule for lead\n");
    auto pc = storedCheckpoint();
    EXPECT_EQ(pc.plan.run_id, "qa1");
    EXPECT_EQ(pc.triage.message_id, m->id);
    EXPECT_FALSE(pc.triage.run_id.empty());
    EXPECT_EQ(stored().work->tokens_used, 40);
    EXPECT_EQ(notes().at(0).delivered_run_id.value_or(""), pc.triage.run_id);
  }
}

// Two notes at once while the first one's triage asks for the lead's memory:
// the second note's start finds the plan checkpoint claimed and starts the
// triage without memory. The first start must then see the slot taken when
// its query comes back, or the note gets two lead runs, and the answer of
// the one the slot forgot is dropped.
TEST_F(Notes, ATriageStartedWhileAnotherWaitsOnMemoryStartsOnce) {
  plant();
  testing::ControlledMemory memory;
  memory.holdPlan = "p1";
  auto o = options();
  o.Memory = &memory;
  ready(o);
  auto first = std::async(std::launch::async, [&] { return note("lead", "keep the old flag"); });
  ASSERT_TRUE(memory.waitHeld());
  // This call returns while the first is still held, and it is the one that starts the triage. The
  // count is 1 before the release and must still be 1 after it.
  auto second = note("lead", "and a man page");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(starts(), 1u);
  memory.release();
  auto m = first.get();
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(starts(), 1u);
  EXPECT_EQ(runs_.starts[0].TaskID, "p1:triage");
  auto pc = storedCheckpoint();
  // The run belongs to the first note although the second note's call started it.
  EXPECT_EQ(pc.triage.message_id, m->id);
  EXPECT_EQ(pc.triage.run_id, "run1");
  EXPECT_EQ(pc.triage.attempts, 1);
  EXPECT_FALSE(pc.plan.claim);
  EXPECT_EQ(notes().at(0).delivered_run_id.value_or(""), "run1");
  // One start also means one run charged to the plan's budget.
  EXPECT_EQ(stored().work->runs_used, 1);
}

}  // namespace
}  // namespace morvalix::work
