/*
 * Exercises the team tool through its public Definition, with one Fakes object serving as stores,
 * writer, approval card, activity log and project list. The fixture prepares a call for chat c1 of
 * project p1 whose services all point at that object; a test fills its maps, runs an action given
 * as JSON and compares the JSON answer. Because cards, writes and activity records are logged
 * separately, the tests can also check what must not happen: no card for bad input, no write after
 * a refusal. Errors are compared by their code.
 */
#include "server/internal/mcp/teamtools/teamtools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "server/internal/mcp/chatops/chatops.h"
#include "server/internal/store/errors.h"
#include "server/internal/work/errors.h"

namespace morvalix::mcp::teamtools {
namespace {

using Value = json::Value;

// A scope the tool accepts: a run in a project chat with no plan, task, terminal or role set.
// Tests start from it and change one member.
tool::Scope chat(const std::string& thread = "c1") {
  tool::Scope s;
  s.RunID = "r1";
  s.ThreadID = thread;
  s.ProjectID = "p1";
  s.Access = "full";
  return s;
}

// The document holds two tasks, T2 depending on T1, but there are no stored tasks and no work
// state. The merge state is therefore null unless a test adds one.
store::Plan plan(const std::string& id, const std::string& project, const std::string& thread,
                 const std::string& status = "working") {
  store::Plan p;
  p.id = id;
  p.project_id = project;
  p.thread_id = thread;
  p.status = status;
  p.plan = R"({"summary":"Add login","tasks":[{"id":"T1","title":"Form","goal":"a form","assignee":"w2",)"
           R"("depends_on":[]},{"id":"T2","title":"API","goal":"an api","assignee":"w2","depends_on":["T1"]}]})";
  return p;
}

// The stores, the plan operations and the card, as the tool sees them.
struct Fakes : tool::TeamReader, tool::TeamRoster, tool::TeamWriter, tool::Actions, tool::ActivityRecorder,
               tool::ProjectList {
  // Keyed by id, so BulkPlans yields plans in id order whatever order the test wrote them in; the
  // expected lists rely on this.
  std::map<std::string, store::Plan> plans;
  std::map<std::string, store::ThreadTarget> threads;
  std::optional<store::Team> team;
  std::string folder;
  // The card: every one asked, and the answer given to the next.
  std::vector<std::pair<std::string, Value>> cards;
  // Stays in force until the test changes it; empty means the user allows the action.
  std::optional<Error> answer;
  // One line for each write, the action followed by its arguments, in the order the writer was
  // called.
  std::vector<std::string> calls;
  std::vector<activity::model::Record> recorded;
  std::optional<Error> merge_error;

  morvalix::Result<store::PlanPage> BulkPlans(const Context&, const store::PlanQuery& q) override {
    store::PlanPage page;
    for (const auto& [id, p] : plans) {
      const bool finished = p.status == "verified" || p.status == "cancelled" || p.status == "failed";
      // The open page spans the projects and leaves out only cancelled and failed plans, while the
      // finished page is limited to the asked project. A verified plan passes both tests, which is
      // how the duplicate that the tool has to drop comes about. Limit and cursor are ignored, so
      // next_before stays unset.
      if (q.open ? (p.status != "cancelled" && p.status != "failed") : (finished && p.project_id == q.project_id)) {
        page.plans.push_back(p);
      }
    }
    return page;
  }
  morvalix::Result<store::Plan> Plan(const Context&, const std::string& id) override {
    auto it = plans.find(id);
    if (it == plans.end()) return fail(Error(store::ErrPlanNotFound));
    return it->second;
  }
  morvalix::Result<store::ThreadTarget> Target(const Context&, const std::string& id) override {
    auto it = threads.find(id);
    if (it == threads.end()) return fail(Error(store::ErrThreadNotFound));
    return it->second;
  }
  morvalix::Result<store::ProjectTeam> ProjectTeam(const Context&, const std::string& project) override {
    if (!team) return fail(Error(store::ErrTeamNotFound));
    return store::ProjectTeam{.project_id = project, .team = *team};
  }
  morvalix::Result<store::Plan> Cancel(const Context&, const std::string& id) override {
    calls.push_back("cancel " + id);
    plans[id].status = "cancelled";
    return plans[id];
  }
  morvalix::Result<Value> Capacity(const Context&) override {
    // The second member is there to be removed: the tool has to answer without it.
    return Value{{"total", {{"used", 1}, {"limit", 4}}}, {"api_token", "never shown"}};
  }
  morvalix::Result<tool::TeamMerge> Merge(const Context&, const std::string& id) override {
    // Logged before the refusal, so a merge that fails still counts as a call and the list of
    // calls in the write test holds it twice.
    calls.push_back("merge " + id);
    if (merge_error) return fail(*merge_error);
    return tool::TeamMerge{plans[id], {"/trees/x"}};
  }
  // Reports a failed check without being an error itself, which lets a test show that the tool
  // goes on to the card and the merge.
  morvalix::Result<Value> MergeCheck(const Context&, const std::string&) override {
    return Value{{"ok", false}, {"reason", "checkout_dirty"}};
  }
  morvalix::Result<store::PlanMessage> Message(const Context&, const std::string& id, const std::string& to,
                                               const std::string& text) override {
    calls.push_back("message " + id + " " + to + " " + text);
    return store::PlanMessage{.id = 7, .plan_id = id, .to = to, .text = text};
  }
  morvalix::Result<store::Plan> SendToAgent(const Context&, const std::string& chat, const std::string& request,
                                            const std::string& title) override {
    calls.push_back("send " + chat + " " + request + " " + title);
    return plan("new", "p1", "agent-new", "briefing");
  }
  morvalix::Result<void> RequestAction(const Context&, const std::string&, const std::string&,
                                       const std::string& summary, const json::Ordered& detail) override {
    // The card is kept before the answer is given, so refused cards are counted as well.
    cards.emplace_back(summary, Value(detail));
    if (answer) return fail(*answer);
    return {};
  }
  morvalix::Result<void> Record(const Context&, const activity::model::Record& rec) override {
    recorded.push_back(rec);
    return {};
  }
  morvalix::Result<std::vector<store::Project>> Projects(const Context&) override {
    store::Project p;
    p.id = "p1";
    p.path = folder;
    return std::vector<store::Project>{p};
  }
};

class TeamTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("teamtools-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    f->folder = dir.string();
    store::Worker lead, dev;
    lead.id = "w1", lead.name = "Ada", lead.role = "lead", lead.provider = "claude";
    dev.id = "w2", dev.name = "Bo", dev.role = "developer", dev.provider = "codex", dev.specialty = "web";
    f->team = store::Team{.workers = {lead, dev}};
    call.Scope = chat();
    // One shared object stands behind the six services, so a test can set up and inspect through f
    // what the tool does through call.
    call.TeamReader = f;
    call.TeamRoster = f;
    call.TeamWriter = f;
    call.Actions = f;
    call.Activity = f;
    call.Projects = f;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The tool's answer: the result's JSON, or {"code"} of an error result.
  Value run(const Value& args) { return run_raw(args.dump()); }
  Value run_raw(const std::string& raw) {
    auto r = Definition().Handle(Context(), call, raw);
    EXPECT_TRUE(r.has_value()) << "the team tool never answers with a protocol error";
    if (!r) return nullptr;
    EXPECT_EQ(r->Content.size(), 1u);
    Value v = Value::parse(r->Content.at(0).Text);
    // Ties the error flag to the shape of the answer: an object with code as its single member
    // must be flagged, and anything else must not be.
    EXPECT_EQ(r->IsError, v.is_object() && v.size() == 1 && v.contains("code")) << v.dump();
    return v;
  }
  static Value code(const std::string& c) { return Value{{"code", c}}; }

  std::filesystem::path dir;
  std::shared_ptr<Fakes> f = std::make_shared<Fakes>();
  tool::Call call;
};

TEST(ValidText, TrimsAndCountsCharacters) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The lengths sit on both sides of the limit: 8000 letters padded with four spaces pass because
  // trimming comes before counting, and 8001 letters fail.
  for (const Case& c : std::vector<Case>{{"add login", true},
                                         {"  \n\t ", false},
                                         {"", false},
                                         {"  " + std::string(8000, 'x') + "  ", true},
                                         {std::string(8001, 'x'), false},
                                         // 8000 two-byte characters are 16000 bytes and still valid.
                                         {[] {
                                            std::string s;
                                            for (int i = 0; i < 8000; ++i) s += "\xC3\xA9";
                                            return s;
                                          }(),
                                          true}}) {
    EXPECT_EQ(validText(c.text), c.valid) << c.text.size();
  }
}

TEST_F(TeamTool, OnlyAPlainProjectChatMayCallEvenTheReads) {
  for (auto change : std::vector<std::function<void(tool::Scope&)>>{
           [](tool::Scope& s) { s.PlanID = "plan1"; }, [](tool::Scope& s) { s.TaskID = "T1"; },
           [](tool::Scope& s) { s.Terminal = true; }, [](tool::Scope& s) { s.Role = "flow_user"; }}) {
    // Reset each time, so exactly one member differs from an accepted scope and each is shown to
    // be enough for a refusal on its own.
    call.Scope = chat();
    change(call.Scope);
    EXPECT_EQ(run({{"action", "roster"}}), code("action_denied"));
  }
  EXPECT_TRUE(f->cards.empty());
}

TEST_F(TeamTool, ArgumentsAreDecodedStrictly) {
  // The cases are stopped at different depths. The action nope decodes and is then not found in
  // the action table; a plan action with a missing or empty plan_id gets as far as the plan
  // lookup, which refuses an empty id.
  for (const std::string raw : {R"({"action":"list","extra":1})", R"({"action":"nope"})", "", "null",
                                R"({"action":"roster"} {"action":"roster"})", R"({"action":"plan"})",
                                R"({"action":"plan","plan_id":""})", R"({"action":5})"}) {
    EXPECT_EQ(run_raw(raw), code("invalid_request")) << raw;
  }
  // Member names match without regard to case.
  EXPECT_EQ(run_raw(R"({"ACTION":"roster"})").at("project_id"), "p1");
}

TEST_F(TeamTool, RosterListsTheTeamInOrder) {
  auto r = run({{"action", "roster"}});
  EXPECT_EQ(r, Value::parse(R"({"project_id":"p1","roster":[
      {"id":"w1","name":"Ada","provider":"claude","role":"lead","specialty":""},
      {"id":"w2","name":"Bo","provider":"codex","role":"developer","specialty":"web"}]})"));
  // roster and send both need the team. For send the failure has to come before the card, or the
  // user would be asked about something that cannot be done.
  f->team.reset();
  EXPECT_EQ(run({{"action", "roster"}}), code("team_not_found"));
  EXPECT_EQ(run({{"action", "send"}, {"brief", "add login"}}), code("team_not_found"));
  EXPECT_TRUE(f->cards.empty()) << "no card without a team";
}

TEST_F(TeamTool, SendAsksOnACardAndRecordsTheChatsActivity) {
  for (const std::string& brief : {std::string(8001, 'x'), std::string("   ")}) {
    EXPECT_EQ(run({{"action", "send"}, {"brief", brief}}), code("invalid_request"));
  }
  EXPECT_TRUE(f->cards.empty());

  auto sent = run({{"action", "send"}, {"brief", "add login"}, {"title", "Login"}});
  EXPECT_EQ(sent, Value::parse(R"({"plan_id":"new"})"));
  ASSERT_EQ(f->cards.size(), 1u);
  EXPECT_EQ(f->cards[0].first, "team.send");
  EXPECT_EQ(f->cards[0].second.at("brief"), "add login");
  EXPECT_EQ(f->cards[0].second.at("title"), "Login");
  EXPECT_EQ(f->cards[0].second.at("roster").size(), 2u);
  EXPECT_EQ(f->calls, std::vector<std::string>{"send c1 add login Login"});
  ASSERT_EQ(f->recorded.size(), 1u);
  EXPECT_EQ(f->recorded[0].Kind, "team");
  EXPECT_EQ(f->recorded[0].Ref, "new");
  EXPECT_EQ(f->recorded[0].ThreadID, "c1");

  // With the card refused, the counts must stay at the one call and the one record left by the
  // send above.
  f->answer = Error(runs::ErrActionDenied);
  EXPECT_EQ(run({{"action", "send"}, {"brief", "add login"}}), code("action_denied"));
  EXPECT_EQ(f->calls.size(), 1u) << "a denied card sends nothing";
  EXPECT_EQ(f->recorded.size(), 1u);
}

TEST_F(TeamTool, PlansListsThisChatsAndTheProjectsOnce) {
  f->plans = {{"mine", plan("mine", "p1", "agent-1")},
              {"direct", plan("direct", "p1", "c1", "ready")},
              {"theirs", plan("theirs", "p1", "agent-2")},
              {"foreign", plan("foreign", "p2", "agent-3")},
              // Open (not merged yet) and among the finished ones at once.
              {"verified", plan("verified", "p1", "agent-4", "verified")}};
  // direct runs in the chat's own thread; mine and verified are in agent threads whose source is
  // c1, and theirs in one whose source is c2. foreign has c1 as its source too, but its project p2
  // keeps it out of both lists.
  f->threads = {{"agent-1", {.source_thread_id = "c1"}},
                {"c1", {}},
                {"agent-2", {.source_thread_id = "c2"}},
                {"agent-3", {.source_thread_id = "c1"}},
                {"agent-4", {.source_thread_id = "c1"}}};
  auto r = run({{"action", "plans"}});
  auto ids = [](const Value& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.at("plan_id"));
    return out;
  };
  EXPECT_EQ(ids(r.at("thread_plans")), (std::vector<std::string>{"direct", "mine", "verified"}));
  EXPECT_EQ(ids(r.at("project_plans")), (std::vector<std::string>{"direct", "mine", "theirs", "verified"}));
  EXPECT_EQ(r.at("truncated"), false);
  EXPECT_TRUE(r.at("next_before").is_null());
  EXPECT_EQ(r.at("thread_plans").at(0), Value::parse(R"({"merge":null,"plan_id":"direct","status":"ready",
      "summary":"Add login","thread_id":"c1"})"));

  // A thread that cannot be found fails the whole action; the plan is not quietly left out.
  f->threads.erase("agent-2");
  EXPECT_EQ(run({{"action", "plans"}}), code("thread_not_found"));
}

TEST_F(TeamTool, PlanJoinsTheDocumentWithTheStoredTasks) {
  store::Plan p = plan("pl", "p1", "agent-1");
  // T1 is only in the document, T2 in both places and T9 only in the store, which covers the three
  // kinds of row: T1 gets an empty state and null commits, T2 is joined, and T9 comes last without
  // title, goal, assignee or depends_on.
  p.tasks = std::vector<store::AgentTask>{
      {.task_id = "T2", .status = "developing", .round = 2, .worker_id = "w2", .commits = {"abc"}},
      {.task_id = "T9", .status = "done", .worker_id = "w3"}};
  p.work = store::PlanWork{};
  p.work->dirty_checkout = true;
  p.work->merge = store::MergeState{.status = "waiting", .reason = "checkout_dirty", .files = {"README.md"}};
  p.error = "boom";
  f->plans = {{"pl", p}, {"foreign", plan("foreign", "p2", "agent-3")}};
  auto r = run({{"action", "plan"}, {"plan_id", "pl"}});
  EXPECT_EQ(r, Value::parse(R"({"plan_id":"pl","summary":"Add login","status":"working","error":"boom",
      "merge":{"dirty_checkout":true,"merged":null,
               "merge":{"status":"waiting","reason":"checkout_dirty","files":["README.md"]}},
      "tasks":[
        {"task_id":"T1","title":"Form","goal":"a form","assignee":"w2","depends_on":[],
         "status":"","worker_id":"","round":0,"commits":null},
        {"task_id":"T2","title":"API","goal":"an api","assignee":"w2","depends_on":["T1"],
         "status":"developing","worker_id":"w2","round":2,"commits":["abc"]},
        {"task_id":"T9","status":"done","worker_id":"w3","round":0,"commits":[]}]})"));
  // foreign exists, but in p2, and must look just like the unknown id nope.
  EXPECT_EQ(run({{"action", "plan"}, {"plan_id", "foreign"}}), code("plan_not_found"));
  EXPECT_EQ(run({{"action", "plan"}, {"plan_id", "nope"}}), code("plan_not_found"));
  EXPECT_EQ(run({{"action", "cancel"}, {"plan_id", "foreign"}}), code("plan_not_found"));
  EXPECT_TRUE(f->cards.empty()) << "another project's plan gets no card";
}

TEST_F(TeamTool, WritesShowTheirCardsAndAnswerTheServicesResult) {
  // One plan goes through the three writes in turn. After the cancel its status is cancelled, and
  // the merge calls still reach the writer, because the tool leaves that decision to the service.
  f->plans = {{"pl", plan("pl", "p1", "agent-1", "working")}};

  EXPECT_EQ(run({{"action", "message"}, {"plan_id", "pl"}, {"text", "use tabs"}}),
            Value::parse(R"({"message_id":7,"plan_id":"pl"})"));
  EXPECT_EQ(f->cards.back().second, Value::parse(R"({"kind":"team.message","plan_id":"pl","text":"use tabs",
      "to":"lead"})"));

  // The cancel card shows the status before, the result the status after.
  EXPECT_EQ(run({{"action", "cancel"}, {"plan_id", "pl"}}), Value::parse(R"({"plan_id":"pl","status":"cancelled"})"));
  EXPECT_EQ(f->cards.back().second.at("status"), "working");

  // The merge card shows a failing check; the service's refusal is its code.
  f->merge_error = work::merge_error("checkout_dirty");
  EXPECT_EQ(run({{"action", "merge"}, {"plan_id", "pl"}}), code("checkout_dirty"));
  EXPECT_EQ(f->cards.back().first, "team.merge");
  EXPECT_EQ(f->cards.back().second.at("merge_check"), Value::parse(R"({"ok":false,"reason":"checkout_dirty"})"));
  f->merge_error.reset();
  // The check still says no, yet the merge goes through, since only the writer's answer counts.
  auto merged = run({{"action", "merge"}, {"plan_id", "pl"}});
  EXPECT_EQ(merged.at("cleanup"), Value::parse(R"(["/trees/x"])"));
  EXPECT_TRUE(merged.at("merge").is_null());
  EXPECT_EQ(f->calls, (std::vector<std::string>{"message pl lead use tabs", "cancel pl", "merge pl", "merge pl"}));
  EXPECT_TRUE(f->recorded.empty()) << "only a send is recorded in the activity";

  // A secret-looking member never reaches the agent.
  EXPECT_EQ(run({{"action", "capacity"}}), Value::parse(R"({"total":{"limit":4,"used":1}})"));

  // A call with a scope and no services. Each action has to test for what it needs before using
  // it; brief is given each time but matters to send alone.
  tool::Call bare;
  bare.Scope = chat();
  call = bare;
  for (const char* action : {"roster", "plans", "capacity", "send"}) {
    EXPECT_EQ(run({{"action", action}, {"brief", "x"}}), code("store_unavailable")) << action;
  }
}

}  // namespace
}  // namespace morvalix::mcp::teamtools
