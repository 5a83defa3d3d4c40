/*
 * Tests of the plan service, driven through in-memory fakes of its store, run registry, runner
 * connection and event publisher. A plan moves from Create to ApplyBrief, Explore and LeadEnded,
 * and the tests check at each step the stored row, the recorded revisions, the role runs started
 * and the events published. Each test builds a Fixture, which wires one Service to the fakes and
 * has helpers that carry a plan to a given stage. The Ready and Terminal hooks may run in the
 * background, so tests call Drain before they read what the hooks recorded. Failures are injected
 * by setting fields of the fakes between calls.
 */
#include "server/internal/plans/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "common/contract/commands.h"
#include "common/log/log.h"
#include "server/internal/plans/planspec/planspec.h"
#include "server/internal/runs/errors.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/projectstore/store.h"

namespace morvalix::plans {
namespace {

// ---- fakes of the narrow interfaces ----

store::Worker W(std::string role, std::string id) {
  store::Worker m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.color = "green";
  m.provider = "claude";
  m.model = "m1";
  // Only a developer is given a specialty; the other roles keep the default value.
  if (m.role == "developer") m.specialty = "general";
  return m;
}

// The team behind every plan made here. The lead comes first, which the leaderless template test
// relies on when it erases the first worker, and the developer's id "dev" is the default assignee
// of task().
store::Team team() {
  store::Team t;
  t.workers = {W("lead", "w1"), W("developer", "dev"), W("analyst", "w3"), W("qa", "w4")};
  t.settings.fix_rounds = 2;
  t.settings.max_runs_per_plan = 40;
  return t;
}

// Keeps plans, threads and revisions in maps, and enforces the few store rules the service depends
// on: one active plan per thread, no save of a plan that does not exist, and typed errors for
// missing rows. Tests read and set its fields directly between service calls.
class FakeStore final : public Store {
 public:
  // Held by the methods that touch plans, threads or targets. It is not recursive, so a method
  // that forwards to another one must not take it first.
  std::mutex mu;
  std::map<std::string, store::ThreadTarget> targets;
  std::map<std::string, store::Plan> plans;
  // Grows by one entry for each save that carries a revision, while the row in plans is
  // overwritten, so earlier outcomes such as "invalid" can still be checked after the plan has
  // moved on.
  std::map<std::string, std::vector<store::PlanRevision>> revisions;
  std::set<std::string> threads;
  std::map<std::string, store::TeamTemplate> templates;
  std::string gate = "make check";
  std::string setup = "make setup";
  // Makes reading the gate an error, which is a different case from a project whose gate command
  // is empty.
  bool gate_fails = false;
  int save_failures = 0;  // the next saves that fail
  std::set<std::string> unreadable;  // plans whose row no longer decodes
  int gate_reads = 0;
  std::vector<std::string> deleted_threads;

  Result<std::vector<attachments::Attachment>> Attachments(const Context&, const std::vector<std::string>&) override {
    return std::vector<attachments::Attachment>{};
  }
  Result<store::Thread> CreateAgentThread(const Context&, const store::Thread& t) override {
    std::lock_guard lock(mu);
    threads.insert(t.id);
    // The new thread copies its source's target, so it inherits project, folder kind and access.
    // The source id must be set and known: at() throws for an unknown one.
    store::ThreadTarget target = targets.at(*t.source_thread_id);
    target.thread_kind = "agent";
    target.source_thread_id = t.source_thread_id;
    targets[t.id] = target;
    store::Thread out = t;
    out.kind = "agent";
    return out;
  }
  Result<void> CreatePlan(const Context&, const store::Plan& p) override {
    std::lock_guard lock(mu);
    // A thread may hold one active plan at a time. Plans that are failed, cancelled or verified do
    // not count, so a new one may follow them; a plan in a status such as "briefing" or "ready"
    // blocks it.
    for (const auto& [id, q] : plans) {
      if (q.thread_id == p.thread_id && q.status != "failed" && q.status != "cancelled" && q.status != "verified") {
        return fail(store::ErrPlanActive);
      }
    }
    plans[p.id] = p;
    return {};
  }
  Result<void> DeleteEmptyAgentThread(const Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    // A thread that still has a plan is kept and the call succeeds all the same. An id in
    // deleted_threads therefore also shows that no plan was left on that thread.
    for (const auto& [_, p] : plans) {
      if (p.thread_id == id) return {};
    }
    threads.erase(id);
    targets.erase(id);
    deleted_threads.push_back(id);
    return {};
  }
  Result<void> DeletePlan(const Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    plans.erase(id);
    return {};
  }
  Result<store::Plan> Plan(const Context& ctx, const std::string& id) override { return PlanForWork(ctx, id); }
  Result<store::Plan> PlanForWork(const Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    // Reading by id fails, but PlansIn still lists the plan, so recovery can find it and then trip
    // over it.
    if (unreadable.contains(id)) return fail("decode checkpoint: syntax error");
    auto it = plans.find(id);
    if (it == plans.end()) return fail(store::ErrPlanNotFound);
    return it->second;
  }
  Result<std::vector<store::Plan>> PlansIn(const Context&, const std::vector<std::string>& statuses) override {
    std::lock_guard lock(mu);
    std::vector<store::Plan> out;
    // The map iterates in id order, so the result is sorted by plan id. The test of recovery past
    // a broken plan uses this to decide which plan comes first.
    for (const auto& [_, p] : plans) {
      if (std::ranges::find(statuses, p.status) != statuses.end()) out.push_back(p);
    }
    return out;
  }
  Result<std::string> ProjectGate(const Context&, const std::string&) override {
    std::lock_guard lock(mu);
    ++gate_reads;
    if (gate_fails) return fail("database is locked");
    return gate;
  }
  Result<std::string> ProjectSetup(const Context&, const std::string&) override { return setup; }
  Result<void> SavePlan(const Context&, const store::Plan& p, const std::optional<store::PlanRevision>& r) override {
    std::lock_guard lock(mu);
    // The injected failure comes before any write: neither the row nor the revisions change, the
    // counter drops by one, and with save_failures = 1 the very next save succeeds.
    if (save_failures > 0) {
      --save_failures;
      return fail("disk I/O error");
    }
    // A save never creates a row, so a plan that was deleted meanwhile cannot come back through a
    // late save.
    if (!plans.contains(p.id)) return fail(store::ErrPlanNotFound);
    plans[p.id] = p;
    if (r) revisions[p.id].push_back(*r);
    return {};
  }
  Result<void> SavePlanLead(const Context& ctx, const store::Plan& p, const store::PlanRevision& r) override {
    // Going through SavePlan means that save_failures applies here too, and that the revision is
    // always recorded.
    return SavePlan(ctx, p, r);
  }
  Result<store::ThreadTarget> Target(const Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = targets.find(id);
    if (it == targets.end()) return fail(store::ErrThreadNotFound);
    return it->second;
  }
  Result<store::TeamSnapshot> TeamSnapshot(const Context&, const std::string& project) override {
    store::TeamSnapshot s;
    s.source = "project";
    s.project_id = project;
    s.team = team();
    // This text is not the team's real hash, so a snapshot that kept it would fail the creation
    // test, which compares with TeamHash.
    s.hash = "from-store";
    return s;
  }
  Result<store::TeamTemplate> TeamTemplate(const Context&, const std::string& id) override {
    auto it = templates.find(id);
    if (it == templates.end()) return fail(store::ErrTemplateNotFound);
    return it->second;
  }
  Result<std::vector<store::Plan>> ThreadPlans(const Context&, const std::string& thread) override {
    std::lock_guard lock(mu);
    std::vector<store::Plan> out;
    for (const auto& [_, p] : plans) {
      if (p.thread_id == thread) out.push_back(p);
    }
    return out;
  }
};

// Records which runs the service starts and cancels without running anything. A run ends when a
// test calls LeadEnded itself.
class FakeRuns final : public Runs {
 public:
  std::mutex mu;
  std::map<std::string, std::vector<contract::TranscriptMessage>> transcripts;
  std::vector<runs::RoleStart> starts;
  std::vector<std::string> cancels;
  // While set, each start is refused with this error. Tests set it after the steps that need a
  // working start, and reset it to let later starts through.
  std::optional<Error> start_error;
  Result<void> cancel_result;
  int next = 0;

  Result<void> Cancel(const Context&, const std::string& run) override {
    std::lock_guard lock(mu);
    // The request is recorded before the answer is given, so a cancel shows up here even when
    // cancel_result is an error.
    cancels.push_back(run);
    return cancel_result;
  }
  Result<std::vector<contract::TranscriptMessage>> ChatTranscript(const Context&, const std::string& thread) override {
    std::lock_guard lock(mu);
    // An unknown thread reads as an empty transcript rather than as an error.
    return transcripts[thread];
  }
  Result<std::string> StartRole(const Context&, const runs::RoleStart& s) override {
    std::lock_guard lock(mu);
    // A refused start is not recorded and uses up no number, so starts.size() counts the accepted
    // runs only.
    if (start_error) return fail(*start_error);
    starts.push_back(s);
    // Ids count up over all plans of a fixture: the first lead run is "run-1", and a fix run or
    // another plan's lead run takes the next number.
    return "run-" + std::to_string(++next);
  }
};

// Stands at the server's end of the runner connection: it keeps each frame sent and refuses them
// when disconnected.
class FakeRunner final : public Dispatcher {
 public:
  std::vector<std::string> frames;
  bool connected = true;
  Result<void> Dispatch(const Context&, std::string_view frame) override {
    if (!connected) return fail("no runner connected");
    // The frame arrives as a view, so it is copied to stay readable after the call returns.
    frames.emplace_back(frame);
    return {};
  }
};

class FakeBus final : public Publisher {
 public:
  std::mutex mu;
  std::vector<contract::Envelope> events;
  // Events are kept in publishing order and come back unchanged, so tests can compare counts
  // before and after a call to show that nothing was published.
  Result<contract::Envelope> Append(const contract::Envelope& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
    return e;
  }
  std::vector<std::string> statuses() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(json::Value::parse(e.payload).at("status").get<std::string>());
    return out;
  }
  json::Value last() {
    std::lock_guard lock(mu);
    // Needs at least one published event, since back() on an empty vector is undefined. Creating a
    // plan already publishes one.
    return json::Value::parse(events.back().payload);
  }
};

// A service over the fakes with the agent thread "a1" (project "p1", a
// folder without a repository) opened from the chat "c1" with one message.
struct Fixture {
  FakeStore store;
  FakeRuns runs;
  FakeRunner runner;
  FakeBus bus;
  // The run ids that ActiveRun reports as alive. It starts empty, so recovery takes a lead run as
  // gone unless the test adds its id here.
  std::set<std::string> active;
  std::vector<std::string> ready, terminal;
  // Guards ready and terminal, which the hooks fill. Tests take it after Drain, before they read
  // the two lists.
  std::mutex hooks_mu;
  // Declared after the fakes and the hook lists it points to. Members are destroyed in reverse
  // order, so the service goes first and its callbacks never outlive what they write to.
  std::unique_ptr<Service> svc;
  int ids = 0;

  // Without a memory the service runs with none. A memory passed in is not owned and must outlive
  // the fixture, so tests declare it first.
  explicit Fixture(RoleMemory* memory = nullptr) {
    store::ThreadTarget chat;
    chat.thread_kind = "chat";
    chat.project_id = "p1";
    chat.kind = "folder";
    chat.access = "auto";
    store.targets["c1"] = chat;
    // The agent thread is the chat's target with another kind and a link back to "c1"; through
    // that link the chat's message "m1" reaches the brief.
    store::ThreadTarget agent = chat;
    agent.thread_kind = "agent";
    agent.source_thread_id = "c1";
    store.targets["a1"] = agent;
    runs.transcripts["c1"] = {{"m1", contract::Speaker::user, "we need a --version flag"}};
    Options o;
    o.ActiveRun = [this](const std::string& r) { return active.contains(r); };
    o.Store = &store;
    o.Runs = &runs;
    o.Runner = &runner;
    o.Publisher = &bus;
    // One counter serves threads and plans alike. When a plan is created directly on "a1" it takes
    // "ID1", which the service lower-cases to "id1".
    o.NewID = [this] { return "ID" + std::to_string(++ids); };
    o.Memory = memory;
    o.Ready = [this](const std::string& p) {
      std::lock_guard lock(hooks_mu);
      ready.push_back(p);
    };
    o.Terminal = [this](const std::string& p) {
      std::lock_guard lock(hooks_mu);
      terminal.push_back(p);
    };
    svc = std::make_unique<Service>(std::move(o));
  }

  // Returns a copy of the stored row, so it must be called again after each step to see a change.
  // The result is opened unchecked: the plan must exist and be readable.
  store::Plan plan(const std::string& id) { return *store.PlanForWork({}, id); }

  // Creates a plan on "a1". A failure is reported but does not stop the test, which then goes on
  // with an empty id.
  std::string create(CreateRequest req = {"add a --version flag", "", {}, ""}) {
    auto p = svc->Create({}, "a1", req);
    EXPECT_TRUE(p) << p.error().message();
    return p ? p->id : "";
  }
  void brief(const std::string& id) {
    contract::ServerAgentBriefResult r;
    r.task_id = id;
    // The goal cites "request", the message id under which Create sends the user's request. A
    // brief that cites an id outside the transcript would fail the plan instead.
    r.brief = R"({"goal":{"text":"Add a --version flag","sources":["request"]},"decisions":[],"out_of_scope":[],"open_questions":[]})";
    // The assertion returns from this helper only, so the calling test continues even if the brief
    // is refused.
    ASSERT_TRUE(svc->ApplyBrief(r));
  }
  // Brings a new plan to the point where its lead run is under way. In a fresh fixture that run is
  // "run-1".
  std::string exploring() {
    const auto id = create();
    brief(id);
    EXPECT_TRUE(svc->Explore({}, id));
    return id;
  }
  // Ends the plan's current lead run. The run id is read from the stored plan, so after a fix run
  // has started the same call ends the fix run. The plan must have a lead run, as the optional is
  // opened unchecked. Drain then waits for the work this sets off.
  void end(const std::string& id, const std::string& outcome, const std::string& text) {
    runs::RoleEnd e;
    e.RunID = *plan(id).lead_run_id;
    e.PlanID = id;
    e.Outcome = outcome;
    e.Text = text;
    svc->LeadEnded(e);
    svc->Drain();
  }
};

// A task that passes validation: its one file lies inside the write scope and its default assignee
// is in team(). The test profile stays blank, so the service has to fill it from the project's
// gate command.
contract::Task task(std::string id, std::string assignee = "dev") {
  contract::Task t;
  t.id = std::move(id);
  t.title = "Add the flag";
  t.goal = "print the version";
  t.files = {{"src/version.cpp", true}};
  t.write_scope = {"src/**"};
  t.acceptance = {"--version prints it"};
  t.risk = "low";
  t.assignee = std::move(assignee);
  return t;
}

// Builds a lead's reply the way a model writes it, with a line of prose and then the plan in a
// fenced json block. With decisions the same valid plan ends in "needs_decision" instead of
// "ready".
std::string answer(std::vector<contract::Task> tasks, std::vector<contract::PlanDecision> decisions = {}) {
  contract::Plan p;
  p.summary = "Add the flag";
  p.kind = "feature";
  p.size = "s";
  p.tasks = std::move(tasks);
  p.decisions_needed = std::move(decisions);
  return "Plan:\n```json\n" + contract::encode_plan(p) + "\n```\n";
}

// ---- creation and brief ----

TEST(PlanService, CreateStoresBriefingPlanAndAsksForItsBrief) {
  Fixture f;
  // The blanks and the newline around the request check that it is stored trimmed.
  auto p = f.svc->Create({}, "a1", {"  add a --version flag \n", "", {}, ""});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->id, "id1") << "the plan id is lower-cased";
  EXPECT_EQ(p->status, "briefing");
  EXPECT_EQ(p->pipeline, 2);
  EXPECT_EQ(p->revision, 0);
  EXPECT_EQ(p->request, "add a --version flag");
  auto snap = decodeSnapshot(p->team_snapshot);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->hash, store::projectstore::TeamHash(snap->team)) << "the hash is recomputed";

  ASSERT_EQ(f.runner.frames.size(), 1u);
  auto cmd = json::Value::parse(f.runner.frames[0]);
  EXPECT_EQ(cmd.at("kind"), "agent.brief");
  EXPECT_EQ(cmd.at("task_id"), "id1");
  EXPECT_EQ(cmd.at("provider"), "claude");
  EXPECT_EQ(cmd.at("model"), "m1");
  // Two messages are sent, the chat's "m1" and the new request under the fixed id "request". These
  // are the ids a brief may cite as sources.
  ASSERT_EQ(cmd.at("transcript").size(), 2u);
  EXPECT_EQ(cmd.at("transcript")[0].at("message_id"), "m1") << "the chat's conversation comes first";
  EXPECT_EQ(cmd.at("transcript")[1].at("message_id"), "request");

  ASSERT_EQ(f.bus.events.size(), 1u);
  EXPECT_TRUE(f.bus.events[0].event_id.starts_with("plan:id1:")) << f.bus.events[0].event_id;
  EXPECT_EQ(f.bus.events[0].type, "plan.updated");
  EXPECT_EQ(f.bus.events[0].thread_id, "a1");
  // Compared as raw text, which also fixes the key order and shows that a change without a code or
  // reasons sends no keys for them.
  EXPECT_EQ(f.bus.events[0].payload, R"({"plan_id":"id1","status":"briefing","revision":0})");
}

TEST(PlanService, RefusedCreationsStoreNothing) {
  struct Case {
    std::string name;
    // May be empty, in which case the loop below skips it and the fixture stays as built.
    std::function<void(Fixture&)> setup;
    std::string thread;
    CreateRequest req;
    const Sentinel* want;
  };
  // Exactly at the limit. The case below adds one letter to reach 8001 and is refused; the next
  // test shows that 8000 pass.
  const std::string longest(8000, 'x');
  // The "nothing to brief" row empties the chat and also sends only blanks, so neither the
  // conversation nor the request gives a brief anything to work from.
  const std::vector<Case> cases = {
      {"chat thread", {}, "c1", {"x", "", {}, ""}, &store::ErrThreadKind},
      {"archived", [](Fixture& f) { f.store.targets["a1"].archived = true; }, "a1", {"x", "", {}, ""},
       &runs::ErrThreadArchived},
      {"drafts project", [](Fixture& f) { f.store.targets["a1"].kind = "drafts"; }, "a1", {"x", "", {}, ""},
       &store::ErrProjectLocked},
      {"template without id", {}, "a1", {"x", "template:", {}, ""}, &ErrInvalid},
      {"unknown team choice", {}, "a1", {"x", "team", {}, ""}, &ErrInvalid},
      {"unknown template", {}, "a1", {"x", "template:t9", {}, ""}, &store::ErrTemplateNotFound},
      {"8001 code points", {}, "a1", {longest + "y", "", {}, ""}, &ErrInvalid},
      {"nothing to brief", [](Fixture& f) { f.runs.transcripts["c1"].clear(); }, "a1", {" \n ", "", {}, ""},
       &ErrThreadEmpty},
      {"no runner", [](Fixture& f) { f.runner.connected = false; }, "a1", {"x", "", {}, ""},
       &runs::ErrRunnerUnavailable},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, so one row's setup cannot affect the next.
    Fixture f;
    if (c.setup) c.setup(f);
    auto p = f.svc->Create({}, c.thread, c.req);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(p.error().is(*c.want)) << c.name << ": " << p.error().message();
    // This holds for the disconnected runner as well: whatever the order of steps inside Create, a
    // dispatch that fails leaves no plan behind. A leftover would block the thread, since a
    // briefing plan counts as active.
    EXPECT_TRUE(f.store.plans.empty()) << c.name;
    EXPECT_TRUE(f.bus.events.empty()) << c.name;
  }
  Fixture f;
  f.runner.connected = false;
  auto p = f.svc->Create({}, "a1", {"x", "", {}, ""});
  ASSERT_FALSE(p);
  // The message names the kind of failure first and keeps the runner's own error behind it.
  EXPECT_EQ(p.error().message(), "runner unavailable: no runner connected");
}

TEST(PlanService, RequestLimitTeamsAndSecondPlan) {
  Fixture f;
  // 8000 letters of two bytes each are 8000 code points.
  std::string wide;
  for (int i = 0; i < 8000; ++i) wide += "é";
  auto first = f.svc->Create({}, "a1", {wide, "", {}, ""});
  ASSERT_TRUE(first) << first.error().message();
  // The first plan is still briefing, which counts as active, so the thread takes no second one.
  auto second = f.svc->Create({}, "a1", {"again", "", {}, ""});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(store::ErrPlanActive));
  EXPECT_EQ(f.store.plans.size(), 1u);

  // A template with the project's team gives the same hash; a team that
  // fails the team check cannot carry a plan.
  Fixture g;
  store::TeamTemplate t;
  t.id = "t1";
  t.name = "Small";
  t.current_version = 3;
  t.team = team();
  g.store.templates["t1"] = t;
  auto from_template = g.svc->Create({}, "a1", {"x", "template:t1", {}, ""});
  ASSERT_TRUE(from_template) << from_template.error().message();
  auto snap = decodeSnapshot(from_template->team_snapshot);
  EXPECT_EQ(snap->source, "template");
  EXPECT_EQ(snap->source_name, "Small");
  EXPECT_EQ(snap->source_version, 3);
  // The hash depends on the team alone. One snapshot came from the project and the other from
  // version 3 of a template, yet both hold the same workers and settings and so hash alike.
  EXPECT_EQ(snap->hash, decodeSnapshot(first->team_snapshot)->hash);

  Fixture h;
  // Removes "w1", the only lead in the team.
  t.team.workers.erase(t.team.workers.begin());
  h.store.templates["t1"] = t;
  auto leaderless = h.svc->Create({}, "a1", {"x", "template:t1", {}, ""});
  ASSERT_FALSE(leaderless);
  // The reason travels as a typed detail of the error. It is null when the error is of another
  // kind, so this must stop the test before the next line reads it.
  ASSERT_NE(leaderless.error().detail<TeamInvalid>(), nullptr) << leaderless.error().message();
  EXPECT_EQ(leaderless.error().detail<TeamInvalid>()->reason, "lead_required");
}

// Sending a chat to an agent makes the thread first and the plan second, so a refused plan has to
// take the new thread away again.
TEST(PlanService, SendToAgentDropsTheThreadWhenThePlanFails) {
  Fixture f;
  auto sent = f.svc->SendToAgent({}, "c1", {"add a --version flag", " Version ", "", {}});
  ASSERT_TRUE(sent) << sent.error().message();
  // The first id drawn goes to the thread and is used as it is, unlike a plan id, which is
  // lower-cased.
  EXPECT_EQ(sent->thread.id, "ID1") << "the thread id keeps NewID's case";
  EXPECT_EQ(sent->thread.title, "Version");
  EXPECT_EQ(sent->plan.thread_id, "ID1");

  Fixture g;
  g.runner.connected = false;
  auto refused = g.svc->SendToAgent({}, "c1", {"x", "", "", {}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(runs::ErrRunnerUnavailable));
  // The thread had already been made when the dispatch failed. The fake records the deletion only
  // if no plan is left on the thread, so the service must drop the plan before the thread.
  EXPECT_EQ(g.store.deleted_threads, std::vector<std::string>{"ID1"});
  EXPECT_TRUE(g.store.plans.empty());
  // Only a chat can be the source; an agent thread is refused.
  auto on_agent = g.svc->SendToAgent({}, "a1", {"x", "", "", {}});
  ASSERT_FALSE(on_agent);
  EXPECT_TRUE(on_agent.error().is(store::ErrThreadKind));
}

// An error from the runner becomes the plan's code only if it has the shape of one: a lower-case
// letter first and at most 64 characters. "a" with 63 underscores has 64 and is kept, 65 letters
// are too many, and capitals, prose or a leading digit do not fit either. Everything refused is
// stored as "brief_failed".
TEST(PlanService, BriefResults) {
  struct Case {
    std::string name;
    std::string brief;
    std::string error;
    std::string status;
    std::string code;
  };
  // Cites both ids the transcript offers, "request" and "m1". The last case below cites "m9",
  // which no message has, and so gets "brief_invalid".
  const std::string good =
      R"({"goal":{"text":"Add a --version flag","sources":["request","m1"]},"decisions":[],"out_of_scope":[],"open_questions":[]})";
  const std::vector<Case> cases = {
      {"accepted", good, "", "brief_ready", ""},
      {"runner error", "", "provider_error", "failed", "provider_error"},
      {"error wins over a brief", good, "model_invalid", "failed", "model_invalid"},
      {"longest code kept", "", "a" + std::string(63, '_'), "failed", "a" + std::string(63, '_')},
      {"code too long", "", std::string(65, 'a'), "failed", "brief_failed"},
      {"prose error", "", "The provider said: " + std::string(181, 'x'), "failed", "brief_failed"},
      {"capitals", "", "Provider_error", "failed", "brief_failed"},
      {"leading digit", "", "9lives", "failed", "brief_failed"},
      {"cites no known message",
       R"({"goal":{"text":"x","sources":["m9"]},"decisions":[],"out_of_scope":[],"open_questions":[]})", "", "failed",
       "brief_invalid"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const auto id = f.create();
    contract::ServerAgentBriefResult r;
    r.task_id = id;
    r.brief = c.brief;
    r.error = c.error;
    ASSERT_TRUE(f.svc->ApplyBrief(r)) << c.name;
    auto p = f.plan(id);
    EXPECT_EQ(p.status, c.status) << c.name;
    EXPECT_EQ(p.error.value_or(""), c.code) << c.name;
    if (c.status == "brief_ready") {
      EXPECT_EQ(p.brief, good) << c.name;
    }
    // A repeated result is acknowledged and changes nothing.
    const auto events = f.bus.events.size();
    // The repeat carries an error on purpose of the check: if it were applied, the accepted plan
    // would turn to "failed" and an event would be published.
    r.error = "provider_error";
    ASSERT_TRUE(f.svc->ApplyBrief(r)) << c.name;
    EXPECT_EQ(f.plan(id).status, c.status) << c.name;
    EXPECT_EQ(f.bus.events.size(), events) << c.name;
    f.svc->Drain();
    std::lock_guard lock(f.hooks_mu);
    // One call per plan although the result was delivered twice: Ready for an accepted brief,
    // Terminal for a failed plan.
    EXPECT_EQ(f.ready.size(), c.status == "brief_ready" ? 1u : 0u) << c.name;
    EXPECT_EQ(f.terminal.size(), c.status == "failed" ? 1u : 0u) << c.name;
  }
}

TEST(PlanService, AProseBriefErrorIsLoggedCut) {
  Fixture f;
  const auto id = f.create();
  contract::ServerAgentBriefResult r;
  r.task_id = id;
  // 301 characters, one more than the log keeps. The 299 x and the y make 300 and must appear; the
  // z must be cut off.
  r.error = std::string(299, 'x') + "yz";
  std::mutex mu;
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  auto applied = f.svc->ApplyBrief(r);
  // Removed before the first assertion, because a failed one returns from the test and would leave
  // the log writing to locals that no longer exist.
  log::set_sink(nullptr);
  ASSERT_TRUE(applied);
  EXPECT_EQ(f.plan(id).error.value_or(""), "brief_failed");
  std::lock_guard lock(mu);
  auto logged = std::ranges::find_if(lines, [](const std::string& l) { return l.find("brief error") != l.npos; });
  ASSERT_NE(logged, lines.end());
  EXPECT_NE(logged->find(std::string(299, 'x') + "y"), std::string::npos) << *logged;
  EXPECT_EQ(logged->find("yz"), std::string::npos) << *logged;
}

// An error from ApplyBrief means the result was not taken in, so the plan must stay in "briefing"
// for the same result to be applied again.
TEST(PlanService, BriefSaveFailureKeepsThePlanAwaited) {
  Fixture f;
  const auto id = f.create();
  contract::ServerAgentBriefResult r;
  r.task_id = id;
  r.error = "provider_error";
  f.store.save_failures = 1;
  EXPECT_FALSE(f.svc->ApplyBrief(r)) << "the frame stays unacknowledged";
  EXPECT_EQ(f.plan(id).status, "briefing");
  // The one event is that of the creation.
  EXPECT_EQ(f.bus.events.size(), 1u) << "a failed save publishes nothing";
  ASSERT_TRUE(f.svc->ApplyBrief(r)) << "the runner's retry settles it";
  EXPECT_EQ(f.plan(id).status, "failed");
  contract::ServerAgentBriefResult unknown;
  // A result for a plan that does not exist counts as handled. An error would leave its frame
  // unacknowledged, though no retry could ever settle it.
  unknown.task_id = "nope";
  EXPECT_TRUE(f.svc->ApplyBrief(unknown));
}

TEST(PlanService, EditBrief) {
  Fixture f;
  const auto id = f.create();
  // The status is checked before the text: the same "{}" is a state error while briefing and an
  // invalid brief once the plan is "brief_ready".
  EXPECT_TRUE(f.svc->EditBrief({}, id, "{}").error().is(ErrPlanState)) << "still briefing";
  f.brief(id);
  EXPECT_TRUE(f.svc->EditBrief({}, id, "{}").error().is(ErrInvalid));
  const auto events = f.bus.events.size();
  // The text has blanks around it and the goal has no sources. The stored form is normalised: the
  // text is trimmed and the missing list becomes an empty one.
  auto edited = f.svc->EditBrief(
      {}, id, R"({"goal":{"text":" Ship it "},"decisions":[],"out_of_scope":[],"open_questions":[]})");
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(edited->brief, R"({"goal":{"text":"Ship it","sources":[]},"decisions":[],"out_of_scope":[],"open_questions":[]})");
  // Revisions count plans from the lead, so editing the brief leaves the number at 0.
  EXPECT_EQ(edited->revision, 0);
  EXPECT_EQ(f.bus.events.size(), events) << "an edit publishes nothing";
}

// ---- exploration and validation ----

TEST(PlanService, ExploreStartsTheLeadWithContractHintsAndHandover) {
  Fixture f;
  f.store.gate = "make <check> & test";
  const auto id = f.exploring();
  auto p = f.plan(id);
  EXPECT_EQ(p.status, "exploring");
  EXPECT_EQ(p.lead_run_id, "run-1");
  // The start is stored with the plan while the lead runs and is cleared when the run ends.
  EXPECT_FALSE(p.lead_request.empty());
  EXPECT_EQ(p.fix_attempts, 0);
  ASSERT_EQ(f.runs.starts.size(), 1u);
  const auto& s = f.runs.starts[0];
  EXPECT_EQ(s.Role, "lead");
  EXPECT_EQ(s.WorkerID, "w1");
  EXPECT_EQ(s.PlanID, id);
  EXPECT_EQ(s.Provider, "claude");
  EXPECT_NE(s.Instructions.find("lead-contract.v9"), std::string::npos) << s.Instructions.substr(0, 80);
  EXPECT_EQ(s.Instructions.find("lead-contract.v4"), std::string::npos);
  EXPECT_TRUE(s.Context.starts_with(
      "Environment hints (QA runs setup and checks): "
      R"({"gate_command":"make \u003ccheck\u003e \u0026 test","setup_command":"make setup"})"
      "\n## Plan handover (plan " + id + ", revision 0)\n"))
      << s.Context;
  EXPECT_NE(s.Context.find("\n## Current plan\n\n"), std::string::npos) << "no plan yet: empty summary";
  EXPECT_TRUE(s.Text.ends_with("Explore the repository read-only as far as you need, then reply to the user or "
                               "produce the plan."))
      << s.Text;
  // What the user wrote is passed on separately from Text, which also holds the service's own
  // instructions to the lead.
  EXPECT_EQ(s.UserMessages, std::vector<std::string>{"add a --version flag"});
  auto request = json::Value::parse(p.lead_request);
  EXPECT_EQ(request.at("Role"), "lead");
  EXPECT_EQ(request.at("Text"), s.Text);

  // The plan is already exploring, so a second lead run cannot start beside the first.
  auto again = f.svc->Explore({}, id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrPlanState));

  // A lead start the registry refuses leaves the plan as it was.
  Fixture g;
  const auto other = g.create();
  g.brief(other);
  g.runs.start_error = Error(runs::ErrThreadBusy);
  auto busy = g.svc->Explore({}, other);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(runs::ErrThreadBusy));
  EXPECT_EQ(g.plan(other).status, "brief_ready");
}

// Answers every query with a numbered block.
class NumberedMemory final : public RoleMemory {
 public:
  Result<runs::MemoryContext> RoleContext(const Context&, const RoleQuery& q) override {
    // Recorded before the answer is built, so the first block is number 1 and the size of queries
    // is the number of lookups made.
    queries.push_back(q);
    runs::MemoryContext m;
    m.text = "block " + std::to_string(queries.size());
    return m;
  }
  std::vector<RoleQuery> queries;
};

// The lead's memory: asked by the start itself, or taken from the engine's
// lookup made beforehand when that answered the query of the plan as it is;
// an answer to another query refuses the start and starts nothing.
TEST(PlanService, LeadMemoryIsAskedOrTakenFromAnEarlierLookup) {
  // Shared by two fixtures below, so the numbering goes on: the prepared lookup is block 1 and the
  // second fixture's own lookup is block 2.
  NumberedMemory memory;
  Fixture f(&memory);
  const auto id = f.create();
  f.brief(id);
  auto prepared = f.svc->PrepareLeadMemory({}, f.plan(id), {});
  ASSERT_TRUE(prepared && *prepared) << (prepared ? "none" : prepared.error().message());
  EXPECT_EQ((*prepared)->query.Role, "lead");
  // The query text comes from the brief's goal, with a newline after it.
  EXPECT_EQ((*prepared)->query.TaskText, "Add a --version flag\n");
  LeadMemory stale = **prepared;
  // Any difference in the query counts, even in the text alone: the start compares it with the
  // query the plan gives now.
  stale.query.TaskText += "changed meanwhile";
  auto refused = f.svc->ExploreForWork({}, id, stale);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrPlanState)) << refused.error().message();
  EXPECT_TRUE(f.runs.starts.empty());
  EXPECT_EQ(f.plan(id).status, "brief_ready");

  ASSERT_TRUE(f.svc->ExploreForWork({}, id, **prepared));
  ASSERT_EQ(f.runs.starts.size(), 1u);
  EXPECT_EQ(f.runs.starts[0].Memory.text, "block 1");
  EXPECT_EQ(memory.queries.size(), 1u) << "the start used the earlier answer";

  // No lookup was prepared here, so the start itself asks the memory.
  Fixture g(&memory);
  g.exploring();
  ASSERT_EQ(g.runs.starts.size(), 1u);
  EXPECT_EQ(g.runs.starts[0].Memory.text, "block 2");
  Fixture none;
  // The star opens the result, so the check is on the optional inside: without a memory the call
  // succeeds and holds no answer.
  EXPECT_FALSE(*none.svc->PrepareLeadMemory({}, f.plan(id), {})) << "no memory service, nothing to look up";
}

// The lead's exploration with its memory failing: the explore answers the
// error, starts no run and the plan stays ready for another try.
TEST(PlanService, AFailingLeadMemoryFailsTheExploreAndKeepsThePlan) {
  class Failing final : public RoleMemory {
   public:
    Result<runs::MemoryContext> RoleContext(const Context&, const RoleQuery&) override {
      return fail(Error("memory down"));
    }
  } memory;
  Fixture f(&memory);
  const auto id = f.create();
  f.brief(id);
  // The memory is asked before the run is started, so its failure leaves nothing to undo.
  auto r = f.svc->Explore({}, id);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("memory down"), std::string::npos) << r.error().message();
  EXPECT_TRUE(f.runs.starts.empty());
  EXPECT_EQ(f.plan(id).status, "brief_ready");
}

// What the lead's reply does to the plan. A reply with a plan counts as a revision even when the
// plan is invalid; a pure talk block does not, and only marks the plan as talking.
TEST(PlanService, LeadAnswersAreValidated) {
  contract::PlanDecision d;
  d.id = "D1";
  d.question = "Short flag too?";
  struct Case {
    std::string name;
    std::string text;
    std::string status;
    std::int64_t revision;
    bool talking;
  };
  const std::vector<Case> cases = {
      {"valid", answer({task("T1")}), "ready", 1, false},
      {"open decision", answer({task("T1")}, {d}), "needs_decision", 1, false},
      {"talk block", "Which shell?\n```json\n{\"talk\": true}\n```\n", "needs_decision", 0, true},
      // Validated as a plan: invalid, so the fix run is under way.
      {"talk with tasks is a plan", "```json\n{\"talk\": true, \"tasks\": []}\n```\n", "exploring", 1, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    const auto id = f.exploring();
    f.end(id, "run.completed", c.text);
    auto p = f.plan(id);
    EXPECT_EQ(p.status, c.status) << c.name;
    EXPECT_EQ(p.revision, c.revision) << c.name;
    EXPECT_EQ(p.talking, c.talking) << c.name;
    // The stored start belongs to a run under way. Only the case with the fix run still has one,
    // and there it is the fix run's.
    EXPECT_EQ(p.lead_request.empty(), c.status != "exploring") << c.name;
    auto last = f.bus.last();
    if (c.status == "ready") {
      // The event leaves out an empty list of reasons, while the stored validation keeps it.
      EXPECT_FALSE(last.contains("reasons")) << last.dump();
      EXPECT_EQ(p.validation, R"({"reasons":[]})");
      auto doc = json::Value::parse(p.plan);
      EXPECT_EQ(doc.at("tasks")[0].at("test_profile"), "make check") << "a blank profile takes the gate";
      std::lock_guard lock(f.hooks_mu);
      EXPECT_EQ(f.ready.size(), 2u) << "brief_ready, then ready";
    }
    if (c.talking) {
      EXPECT_TRUE(p.plan.empty()) << "a talk block leaves the plan as it was";
      EXPECT_EQ(f.store.revisions[id].size(), 0u);
    }
  }
}

// An invalid plan is sent back to the lead once. If the corrected plan is invalid too, the plan
// stays "invalid" until the user acts.
TEST(PlanService, OneFixRunPerExploration) {
  Fixture f;
  const auto id = f.exploring();
  // No worker in the team has the id "nobody", so the plan is well formed but fails validation.
  const std::string bad = answer({task("T1", "nobody")});
  f.end(id, "run.completed", bad);
  auto p = f.plan(id);
  EXPECT_EQ(p.status, "exploring") << "the fix run is under way";
  EXPECT_EQ(p.revision, 1);
  EXPECT_EQ(p.fix_attempts, 1);
  ASSERT_EQ(f.runs.starts.size(), 2u);
  EXPECT_TRUE(f.runs.starts[1].Text.starts_with("The app's validation rejected your plan:")) << f.runs.starts[1].Text;
  // The revision keeps the status "invalid" although the plan itself has already gone back to
  // "exploring".
  ASSERT_EQ(f.store.revisions[id].size(), 1u);
  EXPECT_EQ(f.store.revisions[id][0].status, "invalid");
  // The invalid event carries the reasons.
  bool had_reasons = false;
  // All events are searched, since the one with "invalid" need not be the last: the fix run moves
  // the plan on to "exploring".
  for (const auto& e : f.bus.events) {
    auto v = json::Value::parse(e.payload);
    if (v.at("status") == "invalid") had_reasons = v.contains("reasons") && !v.at("reasons").empty();
  }
  EXPECT_TRUE(had_reasons);

  f.end(id, "run.completed", bad);
  p = f.plan(id);
  EXPECT_EQ(p.status, "invalid");
  EXPECT_EQ(p.revision, 2);
  EXPECT_EQ(f.runs.starts.size(), 2u) << "no second fix run";
  EXPECT_NE(p.validation.find("\"reasons\":[{"), std::string::npos) << p.validation;

  // A revision resets the attempts, so its invalid answer gets a fix run again.
  ASSERT_TRUE(f.svc->Revise({}, id, "use the assignee dev"));
  f.end(id, "run.completed", bad);
  // Run 1 is the exploration, run 2 its fix, run 3 the revision and run 4 the fix of the
  // revision's answer.
  EXPECT_EQ(f.runs.starts.size(), 4u);
}

TEST(PlanService, FixRunThatCannotStartLeavesTheCode) {
  Fixture f;
  const auto id = f.exploring();
  // Set after the exploration has started, so the start it refuses is that of the fix run.
  f.runs.start_error = Error(runs::ErrRunnerUnavailable);
  // A reply without a block is handled as an invalid plan and still counts as revision 1. As the
  // fix run is refused, the plan stays "invalid" with the reason for the refusal as its code, and
  // does not become "failed".
  f.end(id, "run.completed", "no block at all");
  auto p = f.plan(id);
  EXPECT_EQ(p.status, "invalid");
  EXPECT_EQ(p.error, "runner_unavailable");
  EXPECT_EQ(p.revision, 1);
}

TEST(PlanService, BlankProfilesWithoutGateAreReasons) {
  Fixture f;
  const auto id = f.exploring();
  // Set only now, because the lead's start reads the gate for its hints and must succeed.
  f.store.gate_fails = true;
  // The second task names its own profile and so does not need the gate. Only T1, whose profile is
  // blank, may be reported.
  auto named = task("T2");
  named.test_profile = "unit";
  named.write_scope = {"docs/**"};
  f.end(id, "run.completed", answer({task("T1"), named}));
  auto p = f.plan(id);
  EXPECT_EQ(p.status, "invalid");
  EXPECT_NE(p.validation.find(R"({"code":"store_unavailable","task_id":"T1"})"), std::string::npos) << p.validation;
  EXPECT_EQ(p.validation.find("\"store_unavailable\",\"task_id\":\"T2\""), std::string::npos) << p.validation;
}

// A run that ends without completing settles the plan at once, with no fix run. An interruption
// and a failure leave a code, while a cancelled run leaves none.
TEST(PlanService, LeadRunEndsOtherThanCompletion) {
  struct Case {
    std::string outcome;
    std::string status;
    std::string code;
  };
  for (const auto& c : std::vector<Case>{{"run.interrupted", "failed", "run_interrupted"},
                                         {"run.failed", "failed", "run_failed"},
                                         {"run.cancelled", "cancelled", ""}}) {
    Fixture f;
    const auto id = f.exploring();
    f.end(id, c.outcome, "");
    auto p = f.plan(id);
    EXPECT_EQ(p.status, c.status) << c.outcome;
    EXPECT_EQ(p.error.value_or(""), c.code) << c.outcome;
    EXPECT_TRUE(p.lead_request.empty()) << c.outcome;
    EXPECT_EQ(p.lead_run_id, "run-1") << "the run id stays";
  }
  // An end of another run is not this plan's.
  Fixture f;
  const auto id = f.exploring();
  runs::RoleEnd e;
  // The fake numbers its runs from 1, so this cannot be the plan's lead run.
  e.RunID = "run-0";
  e.PlanID = id;
  e.Outcome = "run.failed";
  f.svc->LeadEnded(e);
  f.svc->Drain();
  EXPECT_EQ(f.plan(id).status, "exploring");
}

// ---- decisions, revisions, lead change, cancel ----

TEST(PlanService, DecisionsAnswerEveryOpenQuestion) {
  contract::PlanDecision d1{"D1", "Short flag too?", {}, ""}, d2{"D2", "Print the commit?", {}, ""};
  Fixture f;
  const auto id = f.exploring();
  f.end(id, "run.completed", answer({task("T1")}, {d1, d2}));
  ASSERT_EQ(f.plan(id).status, "needs_decision");

  // In turn: D2 left out, an unknown D9 in its place, a blank answer to D2, and no answers at all.
  // Each open question needs a real answer before the lead runs again.
  for (const auto& bad : std::vector<std::vector<Answer>>{
           {{"D1", "yes"}}, {{"D1", "yes"}, {"D9", "no"}}, {{"D1", "yes"}, {"D2", "  "}}, {}}) {
    auto r = f.svc->Decisions({}, id, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrInvalid)) << r.error().message();
  }
  EXPECT_EQ(f.plan(id).status, "needs_decision");

  // A failing start keeps the brief and the status.
  f.runs.start_error = Error(runs::ErrThreadBusy);
  EXPECT_FALSE(f.svc->Decisions({}, id, {{"D1", "yes"}, {"D2", "no"}}));
  // Answers are written to the brief only together with a started run. Were they stored earlier, a
  // retry after the refused start would find them there already.
  EXPECT_EQ(f.plan(id).brief.find("decisions/D1"), std::string::npos);
  f.runs.start_error.reset();

  // D1 is answered twice and the last answer wins, so the brief gets two decisions and D1 reads
  // "yes". The user's messages still hold all three answers in the order given, trimmed.
  auto r = f.svc->Decisions({}, id, {{"D1", "no"}, {"D2", " no "}, {"D1", "yes"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, "exploring");
  auto brief = json::Value::parse(r->brief);
  ASSERT_EQ(brief.at("decisions").size(), 2u);
  EXPECT_EQ(brief.at("decisions")[0].at("text"), "D1 (Short flag too?): yes");
  // The decision names the plan and the question it came from, in place of a message id.
  EXPECT_EQ(brief.at("decisions")[0].at("sources")[0], "plan:" + id + "/decisions/D1");
  EXPECT_EQ(f.runs.starts.back().UserMessages, (std::vector<std::string>{"no", "no", "yes"}));
}

// The same call serves two purposes: after a talk block the text is a reply to the lead's
// question, after a finished plan it is a request to change that plan.
TEST(PlanService, RevisionsReplyOrRevise) {
  Fixture f;
  const auto id = f.exploring();
  auto on_exploring = f.svc->Revise({}, id, "more");
  ASSERT_FALSE(on_exploring);
  EXPECT_TRUE(on_exploring.error().is(ErrPlanState));
  f.end(id, "run.completed", "Which shell?\n```json\n{\"talk\": true}\n```");
  for (const char* blank : {"", " \n\t"}) EXPECT_TRUE(f.svc->Revise({}, id, blank).error().is(ErrInvalid));
  EXPECT_TRUE(f.svc->Revise({}, id, std::string(8001, 'x')).error().is(ErrInvalid));
  auto r = f.svc->Revise({}, id, " bash ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, "exploring");
  EXPECT_FALSE(r->talking);
  // The prompt quotes the reply trimmed, while the user's messages keep it as typed, with its
  // blanks.
  EXPECT_TRUE(f.runs.starts.back().Text.starts_with("The user replies:\nbash\n\n")) << f.runs.starts.back().Text;
  EXPECT_EQ(f.runs.starts.back().UserMessages, std::vector<std::string>{" bash "});

  f.end(id, "run.completed", answer({task("T1")}));
  ASSERT_TRUE(f.svc->Revise({}, id, "split it"));
  EXPECT_TRUE(f.runs.starts.back().Text.starts_with("The user asks for a revision:\nsplit it\n\n"));
}

// The lead can be changed only between runs. A real change makes a revision of its own without
// starting the lead, and the plan keeps its status.
TEST(PlanService, ChangeLead) {
  Fixture f;
  const auto id = f.exploring();
  EXPECT_TRUE(f.svc->ChangeLead({}, id, {"claude", "m2", ""}).error().is(ErrPlanState));
  f.end(id, "run.completed", answer({task("T1")}));
  // Taken from the stored snapshot so that the next call names exactly the lead the plan already
  // has.
  const auto lead_effort = lead(*decodeSnapshot(f.plan(id).team_snapshot))->effort;

  const auto events = f.bus.events.size();
  // Nothing differs, so the call succeeds but adds no revision and publishes no event.
  auto same = f.svc->ChangeLead({}, id, {"claude", "m1", lead_effort});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, 1);
  EXPECT_EQ(f.bus.events.size(), events);

  auto changed = f.svc->ChangeLead({}, id, {"claude", "m2", "high"});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->revision, 2);
  EXPECT_EQ(changed->status, "ready");
  EXPECT_EQ(f.store.revisions[id].back().note, "lead changed: claude/m1 \u2192 claude/m2");
  auto snap = decodeSnapshot(changed->team_snapshot);
  EXPECT_EQ(lead(*snap)->model, "m2");
  // The snapshot holds a changed team, so its hash must be computed again to match.
  EXPECT_EQ(snap->hash, store::projectstore::TeamHash(snap->team));
  // The payload is parsed and written out again here, which sorts its keys. That is why the order
  // differs from the raw text in the creation test.
  EXPECT_EQ(f.bus.last().dump(), R"({"plan_id":")" + id + R"(","revision":2,"status":"ready"})");

  auto effort_only = f.svc->ChangeLead({}, id, {"claude", "m2", "low"});
  ASSERT_TRUE(effort_only);
  // The note names provider and model only, so a change of effort reads the same on both sides of
  // the arrow, yet it is still a revision.
  EXPECT_EQ(f.store.revisions[id].back().note, "lead changed: claude/m2 \u2192 claude/m2");
}

TEST(PlanService, CancelStopsTheLeadAndIgnoresItsEnd) {
  Fixture f;
  const auto id = f.exploring();
  auto c = f.svc->Cancel({}, id);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->status, "cancelled");
  EXPECT_EQ(f.runs.cancels, std::vector<std::string>{"run-1"});
  // The plan keeps its run id after the cancel, so this end does match the plan. The status
  // "cancelled" is what makes the service ignore even a valid answer.
  f.end(id, "run.completed", answer({task("T1")}));
  EXPECT_EQ(f.plan(id).status, "cancelled");
  EXPECT_TRUE(f.svc->Cancel({}, id).error().is(ErrPlanState));

  // A briefing plan is no longer awaited; an already ended lead run cancels quietly.
  Fixture g;
  const auto briefing = g.create();
  ASSERT_TRUE(g.svc->Cancel({}, briefing));
  contract::ServerAgentBriefResult late;
  late.task_id = briefing;
  late.error = "provider_error";
  EXPECT_TRUE(g.svc->ApplyBrief(late));
  EXPECT_EQ(g.plan(briefing).error, std::nullopt);
  Fixture h;
  const auto ended = h.exploring();
  // The run ended on its own before the cancel reached it. That is what the cancel wanted, so the
  // error is swallowed and the plan still becomes "cancelled".
  h.runs.cancel_result = fail(runs::ErrRunNotActive);
  EXPECT_TRUE(h.svc->Cancel({}, ended));
  h.svc->Drain();
  std::lock_guard lock(h.hooks_mu);
  EXPECT_EQ(h.terminal, std::vector<std::string>{ended});
}

// ---- recovery ----

TEST(PlanService, RecoverAndRunnerLost) {
  Fixture f;
  store::ThreadTarget agent = f.store.targets["a1"];
  // Three threads are needed because each can hold only one active plan.
  for (const char* t : {"a2", "a3"}) f.store.targets[t] = agent;
  const auto briefing = f.create();
  auto explore = [&](const std::string& thread) {
    auto p = f.svc->Create({}, thread, {"x", "", {}, ""});
    f.brief(p->id);
    EXPECT_TRUE(f.svc->Explore({}, p->id));
    return p->id;
  };
  // Explored in this order, so this plan's lead is "run-1" and the next one's is "run-2".
  const auto alive = explore("a2");
  const auto gone = explore("a3");
  // Marks one of the two lead runs as still alive, which is what recovery goes by.
  f.active.insert(*f.plan(alive).lead_run_id);

  // Fails the plan that waits for a brief, as the lost runner can no longer send it.
  f.svc->RunnerLost();
  EXPECT_EQ(f.plan(briefing).status, "failed");
  EXPECT_EQ(f.plan(briefing).error, "runner_disconnected");
  EXPECT_EQ(f.plan(gone).status, "exploring") << "exploring plans learn of a loss from their run's end";

  ASSERT_TRUE(f.svc->Recover({}));
  EXPECT_EQ(f.plan(alive).status, "exploring") << "its lead run survived the restart";
  EXPECT_EQ(f.plan(gone).status, "failed");
  EXPECT_EQ(f.plan(gone).error, "server_restarted");
  EXPECT_TRUE(f.plan(gone).lead_request.empty());
  EXPECT_EQ(f.plan(gone).lead_run_id, "run-2");
}

// One plan that cannot be read or saved is named, and the plans after it are
// still failed.
TEST(PlanService, RecoverGoesOnPastABrokenPlan) {
  for (const bool read_fails : {true, false}) {
    SCOPED_TRACE(read_fails ? "read fails" : "save fails");
    Fixture f;
    store::ThreadTarget agent = f.store.targets["a1"];
    std::vector<std::string> ids;
    for (const char* t : {"a1", "a2", "a3"}) {
      f.store.targets[t] = agent;
      auto p = f.svc->Create({}, t, {"x", "", {}, ""});
      ASSERT_TRUE(p) << p.error().message();
      ids.push_back(p->id);
    }
    // Recovery takes the plans in the store's order; the broken one first.
    std::ranges::sort(ids);
    if (read_fails) {
      f.store.unreadable.insert(ids[0]);
    } else {
      // A single failure hits the first save, which is the one for ids[0]; the saves after it
      // work.
      f.store.save_failures = 1;
    }
    std::mutex mu;
    std::vector<std::string> lines;
    log::set_sink([&](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
    auto recovered = f.svc->Recover({});
    log::set_sink(nullptr);
    // The call still answers an error although it settled the other plans, so the caller learns
    // that one was missed.
    ASSERT_FALSE(recovered);
    EXPECT_NE(recovered.error().message().find("recover plan " + ids[0]), std::string::npos)
        << recovered.error().message();
    for (std::size_t i = 1; i < ids.size(); ++i) {
      EXPECT_EQ(f.plan(ids[i]).status, "failed") << ids[i];
      EXPECT_EQ(f.plan(ids[i]).error, "server_restarted") << ids[i];
    }
    // The helper plan() opens its result unchecked, so the row must be readable again before it is
    // used.
    f.store.unreadable.clear();
    EXPECT_EQ(f.plan(ids[0]).status, "briefing");
    std::lock_guard lock(mu);
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
      return l.find("recover plan") != l.npos && l.find(ids[0]) != l.npos;
    })) << lines.size() << " lines logged";
  }
}

TEST(PlanService, LoadAndSet) {
  Fixture f;
  const auto id = f.create();
  store::Plan p;
  // A plan whose thread is a chat thread is refused whatever its status.
  f.store.plans[id].thread_id = "c1";
  // The status matches, so the refusal comes from the kind of thread alone.
  EXPECT_TRUE(f.svc->load({}, id, {"briefing"}, p).error().is(store::ErrThreadKind));
  f.store.plans[id].thread_id = "a1";
  EXPECT_TRUE(f.svc->load({}, "nope", {"briefing"}, p).error().is(store::ErrPlanNotFound));
  ASSERT_TRUE(f.svc->load({}, id, {"briefing"}, p));
  auto list = f.svc->List({}, "c1");
  EXPECT_TRUE(list.error().is(store::ErrThreadKind));
  EXPECT_EQ(f.svc->List({}, "a1")->size(), 1u);

  // Leftovers of an earlier run, set on the local copy. The change to "failed" must replace the
  // code and clear the stored start but keep the run id, which the event also carries.
  p.error = "old";
  p.lead_request = "{}";
  p.lead_run_id = "run-9";
  const auto events = f.bus.events.size();
  f.store.save_failures = 1;
  EXPECT_FALSE(f.svc->set({}, p, "failed", "x"));
  EXPECT_EQ(f.bus.events.size(), events) << "a failed save publishes nothing";
  ASSERT_TRUE(f.svc->set({}, p, "failed", "boom"));
  auto stored = f.plan(id);
  EXPECT_EQ(stored.error, "boom");
  EXPECT_TRUE(stored.lead_request.empty());
  EXPECT_EQ(stored.lead_run_id, "run-9");
  EXPECT_EQ(f.bus.events.back().run_id, "run-9");
  f.svc->Drain();
  std::lock_guard lock(f.hooks_mu);
  EXPECT_EQ(f.terminal.size(), 1u) << "only the saved change runs the hook";
}

// A reply is talk only if its json block says so and brings no tasks. Of several blocks the last
// decides, so talk followed by another block is not talk.
TEST(PlanService, TalksAndErrorCodes) {
  EXPECT_TRUE(Talks("ok\n```json\n{\"talk\": true}\n```"));
  EXPECT_FALSE(Talks("```json\n{\"talk\": false}\n```"));
  EXPECT_FALSE(Talks("```json\n{\"talk\": true, \"tasks\": []}\n```"));
  EXPECT_FALSE(Talks("```json\n{\"talk\": true}\n```\nthen\n```json\n{\"summary\": 1}\n```"));
  EXPECT_FALSE(Talks("no block"));
  // The code is found through the added context, since wrapping an error does not hide its kind.
  EXPECT_EQ(errorCode(Error(runs::ErrThreadBusy).wrap("start")), "run_busy");
  EXPECT_EQ(errorCode(Error(runs::ErrRunnerUnavailable)), "runner_unavailable");
  EXPECT_EQ(errorCode(Error(runs::ErrProjectMissing)), "project_missing");
  // An error of no known kind falls back to this code.
  EXPECT_EQ(errorCode(Error("disk full")), "store_unavailable");
}

}  // namespace
}  // namespace morvalix::plans
