/*
 * Drives the staff tool's handler with raw JSON arguments and checks the JSON it answers, the
 * approval cards it asks for, the writes it passes on and the activity it records. The fixture
 * puts one shared in-memory fake behind the service pointers of the call, so reads, cards and
 * writes of a test meet in the same object. The fake logs writes without changing its agents, so a
 * later call in a test still sees the agents from the setup. Tests therefore assert on the logs,
 * whose order shows what was reached and what was stopped before it.
 */
#include "server/internal/mcp/stafftools/stafftools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/jsonread/parse.h"
#include "common/text/text.h"
#include "server/internal/mcp/tool/staffadmin.h"
#include "server/internal/runs/errors.h"
#include "server/internal/staff/errors.h"
#include "server/internal/store/staffstore/store.h"

namespace morvalix::mcp::stafftools {
namespace {

using Value = json::Value;
namespace sst = store::staffstore;

// The staff service, the builder, the card and the activity feed as the
// tool sees them: two agents of two projects, the first with two routines.
struct Fakes : tool::StaffReader, tool::StaffWriter, tool::RoutineWriter, tool::AgentDrafts, tool::Actions,
               tool::ActivityRecorder {
  std::vector<staff::AgentView> agents;
  std::vector<sst::Run> runs;
  std::string reportText;
  // One line per write that reached the service, in order of arrival. An empty list after a
  // refused call shows that the tool stopped before the service.
  std::vector<std::string> writes;
  std::vector<std::pair<std::string, Value>> cards;
  std::vector<activity::model::Record> records;
  // The outcome of the approval card: unset means approved, a set error comes back from
  // RequestAction.
  std::optional<Error> answer;
  // When set, RunNow fails with this error before it calls its hook.
  std::optional<Error> refuse;
  int agentReads = 0;

  morvalix::Result<std::vector<staff::AgentView>> Agents(const Context&, const std::string& project) override {
    // An empty project stands for no filter. The check sits in the fake, so it holds for each test
    // that looks up agents.
    EXPECT_EQ(project, "") << "lookups reach every project's agents";
    ++agentReads;
    return agents;
  }
  morvalix::Result<std::vector<sst::Run>> AgentRuns(const Context&, const std::string& id,
                                                    std::int64_t limit) override {
    std::vector<sst::Run> out;
    for (const auto& r : runs) {
      // The limit counts matching runs, not scanned ones, and the order of the list is kept. A
      // test therefore puts the run it expects as the last one in front.
      if (r.AgentID == id && static_cast<std::int64_t>(out.size()) < limit) out.push_back(r);
    }
    return out;
  }
  morvalix::Result<std::vector<sst::InboxRun>> Inbox(const Context&, const std::string& project,
                                                     std::int64_t limit) override {
    EXPECT_EQ(project, "");
    // Pins the limit the tool passes when it asks for runs without naming an agent.
    EXPECT_EQ(limit, 50);
    std::vector<sst::InboxRun> out;
    for (const auto& r : runs) out.push_back(sst::InboxRun{.Run = r, .AgentName = "x"});
    return out;
  }
  morvalix::Result<std::string> Report(const Context&, const std::string& id) override {
    if (id != "run1") return fail(sst::ErrNotFound);
    return reportText;
  }
  morvalix::Result<staff::AgentInput> Check(const Context&, const std::string&, staff::AgentInput in) override {
    // Lets an update that empties the name fail in validation, so a test can see that no card was
    // requested for it.
    if (in.Name.empty()) return fail(staff::invalid("name is 1-80 characters"));
    if (in.Avatar.empty()) in.Avatar = "owl";
    return in;
  }
  morvalix::Result<sst::Agent> Update(const Context&, const std::string& id, staff::AgentInput in) override {
    writes.push_back("update " + id + " " + in.Name);
    return sst::Agent{.ID = id};
  }
  morvalix::Result<void> SetEnabled(const Context&, const std::string& id, bool on) override {
    writes.push_back("set_enabled " + id + (on ? " on" : " off"));
    return {};
  }
  morvalix::Result<void> Delete(const Context&, const std::string& id) override {
    writes.push_back("delete " + id);
    return {};
  }
  // As the service does: a busy routine is refused before the hook runs.
  morvalix::Result<sst::Run> RunNow(const Context&, const std::string& id, const tool::BeforeClaim& before) override {
    // Logged before the refusal below, so the list holds attempts: a busy run leaves its line too.
    writes.push_back("run " + id);
    if (refuse) return fail(*refuse);
    // The hook gets the run's id before the run is returned, and its error ends the call without a
    // run.
    if (auto r = before("sr1"); !r) return fail(r.error());
    return sst::Run{.ID = "sr1", .AgentID = id};
  }
  morvalix::Result<staff::RoutineProposal> PrepareRoutine(const Context&, const std::string&,
                                                          std::string_view raw) override {
    auto v = jsonread::parse(raw);
    // Text that doesn't parse and a routine without a schedule give the same validation error.
    if (!v || !v->contains("schedule")) return fail(staff::invalid("schedule is required"));
    staff::RoutineProposal p;
    p.Draft.Name = v->value("name", "");
    p.Draft.Enabled = true;
    // A fixed list, whatever the agent, so a test can recognise it when it turns up in the card.
    p.Others = {"Daily"};
    return p;
  }
  morvalix::Result<staff::RoutineInput> CheckRoutine(const Context&, const std::string&, const std::string&,
                                                     staff::RoutineInput in) override {
    // Returns the input untouched, so a difference shown on the card comes from the requested
    // changes and not from defaults filled in here.
    return in;
  }
  morvalix::Result<sst::Routine> CreateRoutine(const Context&, const std::string& agent,
                                               staff::RoutineInput in) override {
    writes.push_back("routine_add " + agent + " " + in.Name);
    return sst::Routine{.ID = "rt9"};
  }
  morvalix::Result<sst::Routine> UpdateRoutine(const Context&, const std::string& id,
                                               staff::RoutineInput in) override {
    writes.push_back("routine_update " + id + " " + in.Name);
    return sst::Routine{.ID = id};
  }
  morvalix::Result<void> DeleteRoutine(const Context&, const std::string& id) override {
    writes.push_back("routine_delete " + id);
    return {};
  }
  morvalix::Result<sst::Run> RunRoutine(const Context&, const std::string& id,
                                        const tool::BeforeClaim& before) override {
    writes.push_back("routine_run " + id);
    if (auto r = before("sr2"); !r) return fail(r.error());
    return sst::Run{.ID = "sr2"};
  }
  morvalix::Result<std::pair<staff::AgentInput, json::Ordered>> PrepareAgent(const Context&,
                                                                             const std::string& project,
                                                                             std::string_view raw) override {
    // Unlike the lookups, which pass an empty project, a draft is prepared for the chat's own
    // project.
    EXPECT_EQ(project, "p1");
    auto v = jsonread::parse(raw);
    if (!v || !v->contains("name")) return fail(staff::invalid("name is required"));
    staff::AgentInput in;
    in.Name = v->value("name", "");
    // The output carries settings on purpose: the create test checks that the card shows the
    // output's name without them.
    in.Outputs = std::vector<staff::Output>{staff::Output{.Name = "Team", .Integration = "slack",
                                                          .Settings = {{"webhook", "https://hooks.example/x"}}}};
    // Fields that accompany the draft. The create test expects "missing" and "suggested" to appear
    // in the card's detail, next to the draft.
    json::Ordered extra = json::Ordered::object();
    extra["project"] = "";
    extra["missing"] = json::Ordered::array();
    extra["suggested"] = json::Ordered::array({"avatar"});
    return std::pair{in, extra};
  }
  morvalix::Result<sst::Agent> CreateFromDraft(const Context&, const std::string& project, const std::string& card,
                                               staff::AgentInput in) override {
    // Keeps just the first five characters and the length of the card id, so the expected line
    // doesn't depend on the rest. An id of "chat:" plus 26 more characters is logged as "chat:31".
    writes.push_back("create " + project + " " + in.Name + " " + card.substr(0, 5) + std::to_string(card.size()));
    return sst::Agent{.ID = "a9"};
  }
  morvalix::Result<void> RequestAction(const Context&, const std::string&, const std::string& tool,
                                       const std::string& summary, const json::Ordered& detail) override {
    EXPECT_EQ(tool, "staff");
    // Stored before the answer is given, so a denied card counts as asked. The conversion to Value
    // lets tests compare the detail with parsed JSON.
    cards.emplace_back(summary, Value(detail));
    if (answer) return fail(*answer);
    return {};
  }
  morvalix::Result<void> Record(const Context&, const activity::model::Record& rec) override {
    records.push_back(rec);
    return {};
  }
};

// Builds a routine with just the fields the tests look at; the rest keep their defaults.
staff::RoutineView routineView(std::string id, std::string agent, std::string name) {
  staff::RoutineView v;
  v.Routine.ID = std::move(id);
  v.Routine.AgentID = std::move(agent);
  v.Routine.Name = std::move(name);
  v.Routine.Schedule.Kind = "manual";
  return v;
}

// Holds a call as a plain project chat would make it, plus helpers that run it and unpack the
// answer. GoogleTest builds a new fixture for each test, so the logs start empty and changes to
// the scope or the fake don't leak into the next test.
class StaffTool : public ::testing::Test {
 protected:
  void SetUp() override {
    staff::AgentView a;
    // This agent is in the chat's project and has two routines, so a test can change one of them
    // and still tell it from the other.
    a.Agent.ID = "a1";
    a.Agent.ProjectID = "p1";
    a.Agent.Name = "Scout";
    a.Agent.Avatar = "owl";
    a.Agent.Provider = "claude";
    a.Agent.Schedule.Kind = "manual";
    a.Routines = {routineView("rt1", "a1", "Daily"), routineView("rt2", "a1", "Weekly")};
    staff::AgentView b;
    // The second agent is in another project and switched off. Its routine rt3 serves to check
    // that a routine can't be reached through the wrong agent.
    b.Agent.ID = "a2";
    b.Agent.ProjectID = "p2";
    b.Agent.Name = "Scribe";
    b.Agent.Avatar = "frog";
    b.Agent.Enabled = false;
    b.Routines = {routineView("rt3", "a2", "Only")};
    f->agents = {a, b};
    // Run, thread and project are set and the other scope fields stay at their defaults; that is
    // the caller the tool accepts. The refusal test departs from it one field at a time.
    call.Scope.RunID = "r1";
    call.Scope.ThreadID = "c1";
    call.Scope.ProjectID = "p1";
    // The pointers share one object, so a write is logged beside the card that preceded it.
    call.StaffReader = f;
    call.StaffWriter = f;
    call.RoutineWriter = f;
    call.AgentDrafts = f;
    call.Actions = f;
    call.Activity = f;
  }

  // Refusals are expected as a result with IsError set, not as a failed Handle. If Handle does
  // fail, the test is marked as failed and goes on with an empty result.
  tool::Result run(const std::string& raw) {
    auto r = Definition().Handle(Context(), call, raw);
    EXPECT_TRUE(r) << raw;
    return r ? *r : tool::Result{};
  }
  // For calls that should succeed: returns the parsed text of the first content item, or a null
  // value when there is no content.
  Value value(const std::string& raw) {
    auto r = run(raw);
    EXPECT_FALSE(r.IsError) << raw << ": " << (r.Content.empty() ? "" : r.Content[0].Text);
    return r.Content.empty() ? Value() : Value::parse(r.Content[0].Text);
  }
  // For calls that should be refused: returns the "code" field of the error, or an empty string
  // when it is absent, which then fails the comparison in the test.
  std::string code(const std::string& raw) {
    auto r = run(raw);
    EXPECT_TRUE(r.IsError) << raw;
    return r.Content.empty() ? "" : Value::parse(r.Content[0].Text).value("code", "");
  }

  std::shared_ptr<Fakes> f = std::make_shared<Fakes>();
  tool::Call call;
};

TEST_F(StaffTool, RefusesEveryCallerButAPlainProjectChat) {
  struct Case {
    std::string name;
    std::function<void(tool::Scope&)> change;
  };
  const std::vector<Case> cases = {
      {"plan run", [](tool::Scope& s) { s.PlanID = "pl1"; }},
      {"task run", [](tool::Scope& s) { s.TaskID = "staff:rt1"; }},
      {"terminal", [](tool::Scope& s) { s.Terminal = true; }},
      {"flow user role", [](tool::Scope& s) { s.Role = "flow_user"; }},
      {"flow user thread", [](tool::Scope& s) { s.ThreadID = "flow-user:c1"; }},
      {"no thread", [](tool::Scope& s) { s.ThreadID = ""; }},
  };
  // Restored before each case, so a refusal can be traced to the single field that case changes.
  const tool::Scope chat = call.Scope;
  for (const auto& c : cases) {
    call.Scope = chat;
    c.change(call.Scope);
    EXPECT_EQ(code(R"({"action":"list"})"), "action_denied") << c.name;
    // A write is tried next to a read, since both kinds of action have to be closed to these
    // callers.
    EXPECT_EQ(code(R"({"action":"run","agent_id":"a1"})"), "action_denied") << c.name;
  }
  // No agent lookup took place, so the caller is checked before the staff service is asked for
  // anything.
  EXPECT_EQ(f->agentReads, 0);
  EXPECT_TRUE(f->cards.empty());
  EXPECT_TRUE(f->writes.empty());
}

TEST_F(StaffTool, RefusesBadArgumentsWithoutACard) {
  // The list covers input that isn't one JSON object, unknown or missing fields, wrong types,
  // empty ids, an empty change set and a move to another project. The draft-less create, the
  // routine without a schedule and the routine action without a routine id belong here too.
  for (const std::string& raw : {
           std::string(""), std::string("null"), std::string("{}"),
           std::string(R"({"action":"list"}{"action":"list"})"), std::string(R"({"action":"list","extra":1})"),
           std::string(R"({"action":"hire"})"), std::string(R"({"action":""})"),
           std::string(R"({"action":"get","agent_id":""})"), std::string(R"({"action":"get"})"),
           std::string(R"({"action":"report","run_id":""})"), std::string(R"({"action":"report"})"),
           std::string(R"({"action":"create","draft":[1]})"), std::string(R"({"action":"create"})"),
           std::string(R"({"action":"update","agent_id":"a1","changes":"name"})"),
           std::string(R"({"action":"update","agent_id":"a1","changes":{}})"),
           std::string(R"({"action":"update","agent_id":"a1"})"),
           std::string(R"({"action":"update","agent_id":"a1","changes":{"project_id":"p2"}})"),
           std::string(R"({"action":"update","agent_id":"a1","changes":{"routines":[{"name":"x"}]}})"),
           std::string(R"({"action":"update","agent_id":"a1","changes":{"colour":"red"}})"),
           std::string(R"({"action":"update","agent_id":"a1","changes":{"max_minutes":"ten"}})"),
           std::string(R"({"action":"set_enabled","agent_id":"a1"})"),
           std::string(R"({"action":"routine_add","agent_id":"a1","routine":{"name":"x"}})"),
           std::string(R"({"action":"routine_update","agent_id":"a1","routine_id":"rt1","changes":{"agent_id":"a2"}})"),
           std::string(R"({"action":"routine_delete","agent_id":"a1"})"),
           std::string(R"({"action":"enabled","enabled":"yes"})"),
       }) {
    EXPECT_EQ(code(raw), "invalid_request") << raw;
  }
  EXPECT_TRUE(f->cards.empty());
  EXPECT_TRUE(f->writes.empty());
}

TEST_F(StaffTool, ReadsAgentsOfEveryProjectWithTheirLastRun) {
  // The first agent has no runs and the second has two, with sr7 in front. The list should show
  // null for the first and sr7 for the second.
  f->runs = {sst::Run{.ID = "sr7", .AgentID = "a2", .Status = "done"}, sst::Run{.ID = "sr6", .AgentID = "a2"}};
  auto list = value(R"({"action":"list"})");
  ASSERT_EQ(list["agents"].size(), 2u);
  EXPECT_EQ(list["agents"][0]["id"], "a1");
  EXPECT_EQ(list["agents"][0]["project_id"], "p1");
  EXPECT_TRUE(list["agents"][0]["last_run"].is_null());
  EXPECT_EQ(list["agents"][1]["project_id"], "p2");
  EXPECT_EQ(list["agents"][1]["enabled"], false);
  EXPECT_EQ(list["agents"][1]["last_run"]["id"], "sr7");

  auto got = value(R"({"action":"get","agent_id":"a2"})");
  EXPECT_EQ(got["name"], "Scribe");
  ASSERT_EQ(got["routines"].size(), 1u);
  EXPECT_TRUE(got.contains("next_at"));
  EXPECT_EQ(code(R"({"action":"get","agent_id":"a3"})"), "staff_not_found");

  // An agent without runs gives an empty array, not an error.
  EXPECT_EQ(value(R"({"action":"runs","agent_id":"a1"})"), Value::parse(R"({"runs":[]})"));
  EXPECT_EQ(value(R"({"action":"runs","agent_id":"a2"})")["runs"].size(), 2u);
  // Without an agent id the tool reads the inbox. The name "x" is set by the fake's Inbox alone,
  // so it proves which path was taken.
  EXPECT_EQ(value(R"({"action":"runs"})")["runs"][0]["agent_name"], "x");
  EXPECT_TRUE(f->cards.empty());
}

TEST_F(StaffTool, CutsReportsAtEightThousandCharacters) {
  struct Case {
    std::string text;
    std::size_t chars;
    bool cut;
  };
  // One character of two bytes in UTF-8, which tells a cut by characters from a cut by bytes.
  const std::string umlaut = "\xc3\xbc";
  std::string long_mixed;
  for (int i = 0; i < 8001; ++i) long_mixed += umlaut;
  // The cases sit on both sides of the limit. 8001 two-byte characters take 16002 bytes and are
  // cut to 8000 characters; their first 16000 bytes are exactly 8000 characters and stay whole. A
  // limit counted in bytes would cut that last text as well.
  const std::vector<Case> cases = {
      {std::string(8001, 'a'), 8000, true},
      {std::string(8000, 'a'), 8000, false},
      {long_mixed, 8000, true},
      {long_mixed.substr(0, 16000), 8000, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    f->reportText = c.text;
    auto r = value(R"({"action":"report","run_id":"run1"})");
    EXPECT_EQ(r["run_id"], "run1");
    EXPECT_EQ(text::rune_count(r["text"].get<std::string>()), c.chars);
    EXPECT_EQ(r["truncated"], c.cut);
  }
  // The store's not-found error reaches the agent as the tool's own code.
  EXPECT_EQ(code(R"({"action":"report","run_id":"run2"})"), "staff_not_found");
}

TEST_F(StaffTool, CreateAsksWithTheDraftAndMakesAFreshCardEachTime) {
  const std::string raw = R"({"action":"create","draft":{"name":"Scout 2","instructions":"x"}})";
  // The same request is sent twice: each call has to ask again and create again, so an earlier
  // approval isn't reused.
  EXPECT_EQ(value(raw), Value::parse(R"({"agent_id":"a9"})"));
  EXPECT_EQ(value(raw), Value::parse(R"({"agent_id":"a9"})"));
  ASSERT_EQ(f->cards.size(), 2u);
  EXPECT_EQ(f->cards[0].first, "staff.create: Scout 2");
  const Value& detail = f->cards[0].second;
  EXPECT_EQ(detail["kind"], "staff.create");
  EXPECT_EQ(detail["draft"]["name"], "Scout 2");
  EXPECT_EQ(detail["suggested"], Value::parse(R"(["avatar"])"));
  EXPECT_TRUE(detail["missing"].is_array());
  // The output's settings may hold a webhook; it never reaches the card.
  EXPECT_EQ(detail["draft"]["outputs"][0]["name"], "Team");
  EXPECT_FALSE(detail["draft"]["outputs"][0].contains("settings"));
  EXPECT_EQ(f->writes, (std::vector<std::string>{"create p1 Scout 2 chat:31", "create p1 Scout 2 chat:31"}));

  // The fake refuses a draft without a name while preparing it, so the number of cards stays at
  // two.
  EXPECT_EQ(code(R"({"action":"create","draft":{"instructions":"x"}})"), "invalid_request");
  EXPECT_EQ(f->cards.size(), 2u);
}

TEST_F(StaffTool, UpdateShowsOnlyWhatChanges) {
  EXPECT_EQ(value(R"({"action":"update","agent_id":"a1","changes":{"name":"N2"}})"),
            Value::parse(R"({"agent_id":"a1"})"));
  ASSERT_EQ(f->cards.size(), 1u);
  EXPECT_EQ(f->cards[0].first, "staff.update: Scout");
  // "before" comes from the stored agent and "after" from the request. Fields that stay the same
  // are left out.
  EXPECT_EQ(f->cards[0].second["changes"], Value::parse(R"({"name":{"after":"N2","before":"Scout"}})"));
  EXPECT_EQ(f->writes, (std::vector<std::string>{"update a1 N2"}));

  // A definition the service refuses is refused before the card.
  EXPECT_EQ(code(R"({"action":"update","agent_id":"a1","changes":{"name":""}})"), "invalid_request");
  EXPECT_EQ(code(R"({"action":"update","agent_id":"zz","changes":{"name":"N3"}})"), "staff_not_found");
  // The agent's own project may be named again.
  EXPECT_FALSE(run(R"({"action":"update","agent_id":"a1","changes":{"project_id":"p1","name":"N4"}})").IsError);
  // One card for N2 and one for N4; the empty name and the unknown agent added none.
  EXPECT_EQ(f->cards.size(), 2u);
}

TEST_F(StaffTool, AgentWritesAskOnceAndRunsJoinTheChatActivity) {
  // The agent is already off, yet the card is still asked for and shows false on both sides.
  EXPECT_EQ(value(R"({"action":"set_enabled","agent_id":"a2","enabled":false})"),
            Value::parse(R"({"agent_id":"a2"})"));
  ASSERT_EQ(f->cards.size(), 1u);
  EXPECT_EQ(f->cards[0].second["changes"], Value::parse(R"({"enabled":{"after":false,"before":false}})"));
  EXPECT_EQ(f->cards[0].second["agent_id"], "a2");

  EXPECT_EQ(value(R"({"action":"run","agent_id":"a1"})"), Value::parse(R"({"run_id":"sr1"})"));
  EXPECT_EQ(f->cards.back().first, "staff.run: Scout");
  ASSERT_EQ(f->records.size(), 1u);
  EXPECT_EQ(f->records[0].Kind, "staff");
  // The record refers to the staff run, while its thread is that of the chat, which ties the run
  // to the conversation.
  EXPECT_EQ(f->records[0].Ref, "sr1");
  EXPECT_EQ(f->records[0].ThreadID, "c1");

  // From here on cards are denied, and both a run and a delete have to stop there.
  f->answer = Error(runs::ErrActionDenied);
  EXPECT_EQ(code(R"({"action":"run","agent_id":"a1"})"), "action_denied");
  EXPECT_EQ(code(R"({"action":"delete","agent_id":"a1"})"), "action_denied");
  f->answer.reset();
  // The busy error is wrapped to check that the tool still recognises it underneath the added
  // context.
  f->refuse = Error(staff::ErrBusy).wrap("run routine");
  EXPECT_EQ(code(R"({"action":"run","agent_id":"a1"})"), "staff_busy");
  // Still the one record of the first run: neither the denied nor the busy run added another.
  EXPECT_EQ(f->records.size(), 1u);
  // Three runs were requested but two are logged. The denied one never reached the service, so the
  // card comes before RunNow; the busy one was approved and then refused there. The denied delete
  // is absent for the same reason.
  EXPECT_EQ(f->writes, (std::vector<std::string>{"set_enabled a2 off", "run a1", "run a1"}));
}

TEST_F(StaffTool, RoutinesBelongToTheirAgent) {
  // Both routines exist, but under the other agent: rt3 belongs to a2 and rt1 to a1. The answer is
  // the same as for an unknown id, and no card is shown.
  EXPECT_EQ(code(R"({"action":"routine_update","agent_id":"a1","routine_id":"rt3","changes":{"name":"x"}})"),
            "staff_not_found");
  EXPECT_EQ(code(R"({"action":"routine_run","agent_id":"a2","routine_id":"rt1"})"), "staff_not_found");
  EXPECT_TRUE(f->cards.empty());

  EXPECT_EQ(value(R"({"action":"routine_update","agent_id":"a1","routine_id":"rt2","changes":{"name":"Monthly"}})"),
            Value::parse(R"({"routine_id":"rt2"})"));
  EXPECT_EQ(f->cards.back().first, "staff.routine_update: Scout");
  // The card names the routine as it is stored now; the new name appears under "changes".
  EXPECT_EQ(f->cards.back().second["routine"], "Weekly");
  EXPECT_EQ(f->cards.back().second["changes"], Value::parse(R"({"name":{"after":"Monthly","before":"Weekly"}})"));

  EXPECT_EQ(value(R"({"action":"routine_add","agent_id":"a1","routine":{"name":"Late","schedule":{"kind":"manual"}}})"),
            Value::parse(R"({"routine_id":"rt9"})"));
  // For a new routine the card's "routine" is an object, not a name, and carries the other
  // routines' names from the prepared proposal.
  EXPECT_EQ(f->cards.back().second["routine"]["others"], Value::parse(R"(["Daily"])"));

  EXPECT_EQ(value(R"({"action":"routine_run","agent_id":"a1","routine_id":"rt1"})"),
            Value::parse(R"({"run_id":"sr2"})"));
  EXPECT_EQ(f->cards.back().second["routine_id"], "rt1");
  // Of the four routine actions only the run leaves an activity record.
  ASSERT_EQ(f->records.size(), 1u);
  EXPECT_EQ(f->records[0].Ref, "sr2");
  EXPECT_EQ(value(R"({"action":"routine_delete","agent_id":"a1","routine_id":"rt1"})"),
            Value::parse(R"({"routine_id":"rt1"})"));
  EXPECT_EQ(f->writes, (std::vector<std::string>{"routine_update rt2 Monthly", "routine_add a1 Late",
                                                 "routine_run rt1", "routine_delete rt1"}));
}

TEST_F(StaffTool, WithoutItsServicesAnswersStoreUnavailable) {
  // The card and the activity feed stay connected, so the answer results from the missing staff
  // services alone.
  call.StaffReader = nullptr;
  call.StaffWriter = nullptr;
  call.RoutineWriter = nullptr;
  call.AgentDrafts = nullptr;
  // Covers reads, a draft, an agent run and a routine run. Each has to end in an ordinary tool
  // error when its service pointer is null.
  for (const std::string raw : {R"({"action":"list"})", R"({"action":"get","agent_id":"a1"})",
                                R"({"action":"create","draft":{"name":"x"}})",
                                R"({"action":"run","agent_id":"a1"})",
                                R"({"action":"routine_run","agent_id":"a1","routine_id":"rt1"})"}) {
    EXPECT_EQ(code(raw), "store_unavailable") << raw;
  }
}

}  // namespace
}  // namespace morvalix::mcp::stafftools
