/*
 * Drives the staff service's agent chat and its routine cards: a message becomes a run in the
 * agent's own thread, a drafted routine becomes a proposal, and a pressed card becomes a stored
 * routine. The fixture supplies the service along with the run registry, memory, clock, store and
 * database that the tests inspect afterwards. scout() gives an agent that already owns one
 * routine, Prices, so the counts, positions and name clashes below start from that one. State
 * builds up within a test, so later checks rely on the calls made before them.
 */
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "server/internal/runs/errors.h"
#include "server/internal/staff/service.h"
#include "server/internal/staff/service_fixture_test.h"
#include "server/internal/staff/texts/texts.h"

namespace morvalix::staff {
namespace {

using StaffChatTest = testing::StaffServiceTest;
using testing::daily;
using store::staffstore::testing::kCtx;

message::Message say(std::string text) { return message::Message{.Text = std::move(text)}; }

// Proposals are compared as encoded text, so these tests also fix the member order and which empty
// members are left out.
std::string encoded(const RoutineProposal& p) {
  json::Writer w;
  write_json(w, p);
  return w.take();
}

// Follows one message through everything it touches: the start request, the memory query, the
// timers, the inbox and the thread row. A second message then shows what is kept between turns.
TEST_F(StaffChatTest, AMessageStartsARunOfTheAgentInItsChatThread) {
  const auto a = scout();
  auto turn = service.Chat(kCtx, a.ID, say("what did you find?"));
  ASSERT_TRUE(turn) << turn.error().message();
  EXPECT_EQ(turn->RunID, "run-1");

  ASSERT_EQ(runs.starts.size(), 1u);
  const runs::RoleStart& req = runs.starts[0];
  EXPECT_EQ(req.ThreadID, turn->ThreadID);
  EXPECT_EQ(req.TaskID, "staff:chat");
  EXPECT_EQ(req.WorkerID, a.ID);
  EXPECT_EQ(req.Role, "custom");
  EXPECT_EQ(req.Cwd, folder.path + "/staff/" + a.ID);
  // One session for the whole chat, and none of the staff runs' limits.
  EXPECT_FALSE(req.Fresh);
  // Neither limits in the request nor a timer on the clock: the Pending() check below covers the
  // service's own side of the same rule.
  EXPECT_FALSE(req.Limits);
  EXPECT_EQ(req.Instructions, texts::kChatInstructions);
  ASSERT_TRUE(req.Worker);
  EXPECT_EQ(req.Worker->instructions, "Watch the prices.");
  EXPECT_EQ(req.Text, "what did you find?");
  EXPECT_EQ(req.UserMessages, std::vector<std::string>{"what did you find?"});
  // The context is rebuilt from the agent's stored state, so this text changes with the channels,
  // the routines and the run history that scout() sets up.
  EXPECT_EQ(req.Context,
            "Your channels for send_message, all to the user's own places: App.\n"
            "Your routines; each runs on its own schedule, side by side with the others:\n"
            "- Prices: {\"kind\":\"daily\",\"at\":\"09:00\",\"tz\":\"Europe/Istanbul\"}\n"
            "You have not run yet.\n");
  ASSERT_EQ(memory.queries.size(), 1u);
  // The memory query joins the agent's standing instructions and the new message with a line
  // break, so a short message such as "and now?" still searches within the agent's subject.
  EXPECT_EQ(memory.queries[0].TaskText, "Watch the prices.\nwhat did you find?");
  EXPECT_EQ(memory.agents[0], a.ID);
  EXPECT_EQ(req.Memory.text, "remembered");
  // No time limit, no staff run.
  EXPECT_EQ(clock->Pending(), 0u);
  auto inbox = service.Inbox(kCtx, "", 0);
  ASSERT_TRUE(inbox);
  EXPECT_TRUE(inbox->empty());

  // The four columns are joined into one string, so a single comparison checks the access, the
  // kind, the owner and the title taken from the agent's name.
  EXPECT_EQ(db.text("SELECT access || ' ' || kind || ' ' || staff_agent_id || ' ' || title FROM threads WHERE id = $1",
                    {turn->ThreadID}),
            "full agent " + a.ID + " Scout");
  auto thread = service.ChatThread(kCtx, a.ID);
  ASSERT_TRUE(thread);
  EXPECT_EQ(*thread, turn->ThreadID);
  // The thread is reused while the run is new: the same ThreadID, but run-2 after run-1.
  auto second = service.Chat(kCtx, a.ID, say("and now?"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ThreadID, turn->ThreadID);
  EXPECT_EQ(second->RunID, "run-2");

  // The chat run's end is not a staff run's: the next handler gets it.
  EXPECT_FALSE(service.Ended(end(0, "run.completed")));
}

// ChatThread and Chat must agree on one thread whichever comes first. Here ChatThread makes it and
// stores its id in the agent's row, and Chat then finds that id instead of making another.
TEST_F(StaffChatTest, AThreadIsMadeOnFirstUseAndADisabledAgentStillAnswers) {
  const auto a = scout();
  ASSERT_TRUE(service.SetEnabled(kCtx, a.ID, false));
  auto thread = service.ChatThread(kCtx, a.ID);
  ASSERT_TRUE(thread);
  EXPECT_EQ(db.text("SELECT chat_thread_id FROM staff_agents WHERE id = $1", {a.ID}), *thread);
  auto turn = service.Chat(kCtx, a.ID, say("hello"));
  ASSERT_TRUE(turn) << turn.error().message();
  EXPECT_EQ(turn->ThreadID, *thread);
  EXPECT_FALSE(service.ChatThread(kCtx, "nosuch"));
}

// Walks the refusals in the order the service meets them: the text, the agent, the model, then the
// run registry. Where a case names an unknown agent but expects ErrInvalid, it proves that the
// text check came first.
TEST_F(StaffChatTest, RefusedMessages) {
  const auto a = scout();
  struct Case {
    std::string name;
    std::string agent;
    message::Message msg;
    std::optional<Error> registry;
    // Points at the shared sentinel object, which lets the loop below tell the busy cases apart by
    // address.
    const Sentinel* err;
    std::string text;  // the message, when it matters
  };
  const Case cases[] = {
      // The text is checked before the agent is read.
      {"empty", "nosuch", say(""), {}, &ErrInvalid, "staff_invalid: a message is 1–20000 characters"},
      {"too long", "nosuch", say(std::string(20001, 'a')), {}, &ErrInvalid, ""},
      {"unknown agent", "nosuch", say("hi"), {}, &sst::ErrNotFound, ""},
      {"another provider", a.ID, {.Text = "hi", .Provider = "codex"}, {}, &ErrModelInvalid, ""},
      // With no provider reported, a named model cannot be checked.
      {"unchecked model", a.ID, {.Text = "hi", .Model = "m1"}, {}, &ErrModelInvalid, ""},
      {"thread busy", a.ID, say("hi"), Error(runs::ErrThreadBusy), &ErrBusy, ""},
      {"no capacity", a.ID, say("hi"), Error(runs::ErrCapacity), &ErrBusy, ""},
      {"runner gone", a.ID, say("hi"), Error(runs::ErrRunnerUnavailable), &runs::ErrRunnerUnavailable, ""},
  };
  for (const auto& c : cases) {
    // Set on every pass, so a refusal from one case does not leak into the next; the cases without
    // one clear it.
    runs.refuse = c.registry;
    auto r = service.Chat(kCtx, c.agent, c.msg);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(*c.err)) << c.name << ": " << r.error().message();
    // Only a busy thread and a lack of capacity turn into ErrBusy. A missing runner must keep its
    // own sentinel, or callers would take it for something that passes by waiting.
    if (c.err != &ErrBusy) {
      EXPECT_FALSE(r.error().is(ErrBusy)) << c.name;
    }
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().message(), c.text) << c.name;
    }
  }
  // Five of the eight cases fail before the registry is asked; only busy, capacity and runner gone
  // reach it. The registry records a start even when it refuses it.
  EXPECT_EQ(runs.starts.size(), 3u);
}

// The tool is open only when the task is exactly "staff:chat" and a worker is named. A staff run,
// the builder, a plan task and a chat without a worker get the same refusal.
TEST_F(StaffChatTest, OnlyTheChatProposesRoutines) {
  const auto a = scout();
  // Leaves out instructions and missed and sets enabled to false, so the expected output below
  // shows each default and the forced true.
  const std::string draft = R"({"name":"Weekly digest","schedule":{"kind":"weekly","days":[1],"at":"08:00",)"
                            R"("tz":"Europe/Berlin"},"enabled":false,"writes":["reports/"]})";
  struct Case {
    std::string task, worker;
    bool ok;
  };
  const Case cases[] = {
      {"staff:chat", a.ID, true},
      {"staff:run-1", a.ID, false},
      {"staff:builder", a.ID, false},
      {"staff:chat", "", false},
      {"plan:t1", a.ID, false},
  };
  for (const auto& c : cases) {
    auto p = service.ProposeRoutine(kCtx, draft, c.task, c.worker);
    EXPECT_EQ(p.has_value(), c.ok) << c.task << " " << c.worker;
    if (!p) {
      EXPECT_EQ(p.error().message(), "staff_tools_unavailable: only Staff runs have this tool");
    }
  }
  auto p = service.ProposeRoutine(kCtx, draft, "staff:chat", a.ID);
  ASSERT_TRUE(p);
  // Proposed as enabled, normalised, with its report, writes and the agent's routines.
  EXPECT_EQ(encoded(*p),
            R"({"draft":{"name":"Weekly digest","instructions":"","schedule":{"kind":"weekly","at":"08:00",)"
            R"("days":[1],"tz":"Europe/Berlin"},"missed":"catch_up","enabled":true},)"
            R"("report":"reports/weekly-digest.md","writes":["reports/"],"others":["Prices"]})");
}

// A draft passes two stages, and the prefix tells which one refused it: "routine draft: " marks a
// fault in the JSON or its shape, the other texts come from the rules for routines.
TEST_F(StaffChatTest, PreparingACardChecksTheDraft) {
  const auto a = scout();
  struct Case {
    std::string name;
    std::string raw;
    std::string prefix;  // of the refusal; empty: accepted
  };
  const Case cases[] = {
      {"an unknown member", R"({"name":"Digest","schedule":{"kind":"manual"},"color":"red"})",
       "staff_invalid: routine draft: unknown member \"color\""},
      {"a null member", R"({"name":"Digest","schedule":{"kind":"manual"},"missed":null})",
       "staff_invalid: routine draft: "},
      {"not json", R"({"name":)", "staff_invalid: routine draft: "},
      {"a duplicate member", R"({"name":"A","name":"B","schedule":{"kind":"manual"}})",
       "staff_invalid: routine draft: "},
      {"not an object", R"([])", "staff_invalid: routine draft: "},
      {"a wrong type", R"({"name":"Digest","schedule":{"kind":"manual"},"writes":"x"})",
       "staff_invalid: routine draft: "},
      {"the stem of Prices", R"({"name":"PRICES!","schedule":{"kind":"manual"}})",
       "staff_invalid: routine names of one agent differ"},
      {"no name", R"({"schedule":{"kind":"manual"}})", "staff_invalid: routine name is 1–80 characters"},
      {"no schedule", R"({"name":"Digest"})", "staff_invalid: "},
      {"suggested kept", R"({"name":"Digest","schedule":{"kind":"manual"},"suggested":["name","schedule"]})", ""},
  };
  for (const auto& c : cases) {
    // Nothing is stored by preparing, so the accepted Digest in the last case does not count
    // towards the limit tested below.
    auto p = service.PrepareRoutine(kCtx, a.ID, c.raw);
    if (c.prefix.empty()) {
      ASSERT_TRUE(p) << c.name << ": " << p.error().message();
      EXPECT_EQ(p->Suggested, (std::vector<std::string>{"name", "schedule"}));
      EXPECT_TRUE(p->Writes.empty());
      // An empty writes list is left out of the encoding, unlike others, which is written even
      // when empty.
      EXPECT_TRUE(encoded(*p).find("\"writes\"") == std::string::npos) << encoded(*p);
      continue;
    }
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(p.error().is(ErrInvalid)) << c.name;
    EXPECT_TRUE(p.error().message().starts_with(c.prefix)) << c.name << ": " << p.error().message();
  }

  // An agent with twelve routines takes no thirteenth.
  for (int i = 2; i <= 12; ++i) {
    // The loop adds R2 to R12, eleven routines; with Prices that makes exactly twelve.
    ASSERT_TRUE(service.CreateRoutine(kCtx, a.ID,
                                      RoutineInput{.Name = "R" + std::to_string(i), .Schedule = daily()}));
  }
  auto full = service.PrepareRoutine(kCtx, a.ID, R"({"name":"Digest","schedule":{"kind":"manual"}})");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "staff_invalid: at most 12 routines per agent");

  // An agent without routines gets [] as its others.
  auto none = service.PrepareRoutine(kCtx, "nosuch", R"({"name":"Digest","schedule":{"kind":"manual"}})");
  // Preparing does not require the agent to exist; an unknown id simply has no routines to clash
  // with.
  ASSERT_TRUE(none);
  EXPECT_TRUE(encoded(*none).ends_with(R"("others":[]})")) << encoded(*none);
}

// The card id makes adding repeatable: the service keeps a map from card id to routine id for each
// agent and answers a repeated press from it.
TEST_F(StaffChatTest, ACardAddsItsRoutineOnce) {
  const auto a = scout();
  const RoutineInput digest{.Name = "Weekly digest", .Schedule = daily(), .Enabled = true};
  auto first = service.AddFromCard(kCtx, a.ID, "call_1", digest);
  ASSERT_TRUE(first) << first.error().message();
  // Positions count from 0, and Prices holds the first one.
  EXPECT_EQ(first->Position, 1);
  auto again = service.AddFromCard(kCtx, a.ID, "call_1", digest);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(store.Routines(kCtx, a.ID)->size(), 2u);
  // The map is one JSON object in app_settings under a key that ends in the agent's id, so equal
  // card ids of two agents do not meet.
  EXPECT_EQ(db.text("SELECT value FROM app_settings WHERE key = $1", {"staff_routine_cards_" + a.ID}),
            R"({"call_1":")" + first->ID + R"("})");

  // Once its routine is gone, the card makes a new one and remembers it.
  ASSERT_TRUE(service.DeleteRoutine(kCtx, first->ID));
  auto remade = service.AddFromCard(kCtx, a.ID, "call_1", digest);
  ASSERT_TRUE(remade);
  EXPECT_NE(remade->ID, first->ID);
  EXPECT_EQ(db.text("SELECT value FROM app_settings WHERE key = $1", {"staff_routine_cards_" + a.ID}),
            R"({"call_1":")" + remade->ID + R"("})");

  // Card ids of the allowed form only; a routine the rules refuse is not remembered.
  for (const std::string& id : {std::string(""), std::string("call 1"), std::string(201, 'c'), std::string("a/b")}) {
    auto r = service.AddFromCard(kCtx, a.ID, id, digest);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), "staff_invalid: unknown card") << id;
  }
  // 200 characters is the longest id accepted; the loop above refuses 201.
  EXPECT_TRUE(service.AddFromCard(kCtx, a.ID, std::string(200, 'c'), RoutineInput{.Name = "Other", .Schedule = daily()}));
  // A new card id is no way round the name rule: "prices" clashes with Prices because case does
  // not count.
  auto clash = service.AddFromCard(kCtx, a.ID, "call_2", RoutineInput{.Name = "prices", .Schedule = daily()});
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().is(ErrInvalid));
  EXPECT_EQ(service.AddFromCard(kCtx, "nosuch", "call_3", digest).error().is(sst::ErrNotFound), true);
}

// Looking up the card and creating its routine must act as one step. If two presses could both
// find the card unused, the second would create another routine or fail on the name clash.
TEST_F(StaffChatTest, PressesOfOneCardAtOnceMakeOneRoutine) {
  const auto a = scout();
  const RoutineInput digest{.Name = "Weekly digest", .Schedule = daily(), .Enabled = true};
  // Declared after the agent and the input that the lambdas capture by reference. A future from
  // std::async waits in its destructor, so even an early return from a failed ASSERT ends the
  // threads before those locals go.
  std::vector<std::future<Result<sst::Routine>>> presses;
  for (int i = 0; i < 4; ++i) {
    presses.push_back(std::async(std::launch::async, [&] { return service.AddFromCard(kCtx, a.ID, "call_9", digest); }));
  }
  std::set<std::string> ids;
  for (auto& p : presses) {
    auto r = p.get();
    ASSERT_TRUE(r) << r.error().message();
    ids.insert(r->ID);
  }
  // Four equal ids collapse to one in the set; the count below then rules out an extra routine
  // that no press reported.
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(store.Routines(kCtx, a.ID)->size(), 2u);
}

}  // namespace
}  // namespace morvalix::staff
