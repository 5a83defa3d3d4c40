/*
 * Tests saving and loading a plan's work state against a test database. The fixture seeds one plan
 * without a work row, and its helpers build a minimal savable plan, save it through the store and
 * load it back; direct SQL sets up states the store would not write and inspects what it stored.
 * The tests cover the round trip, documents that may or may not be unreadable, when history and
 * revisions grow, which columns freeze, rollback of failed saves and the scoring of cited lessons.
 */
#include <gtest/gtest.h>

#include "server/internal/store/planstore/store.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::planstore {
namespace {

using testing::kCtx;

timefmt::Time at(const std::string& text) { return *timefmt::parse_rfc3339(text); }

class WorkTest : public ::testing::Test {
 protected:
  // The plan starts as ready, so a first save with status queued counts as admission. Its document
  // lists T10 between T1 and T2, which matters because loading returns only tasks named there.
  void SetUp() override {
    db_.exec("INSERT INTO projects(id, name, path) VALUES('pa', 'Alpha', '/a')");
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES('ta', 'pa', 'claude')");
    db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot, plan, validation) "
             R"(VALUES('p1', 'ta', 'pa', 'ready', '{"team":1}', '{"tasks":[{"id":"T1"},{"id":"T10"},{"id":"T2"}]}', )"
             R"('{"reasons":[]}'))");
  }

  // The smallest plan that saves. Revision 0 keeps the revisions table out of play, and the
  // checkpoint is an object because the table refuses a work row without one.
  store::Plan plan(const std::string& status = "queued") {
    store::Plan p;
    p.id = "p1";
    p.status = status;
    p.revision = 0;
    p.plan = R"({"tasks":[{"id":"T1"},{"id":"T10"},{"id":"T2"}]})";
    p.validation = R"({"reasons":[]})";
    p.team_snapshot = R"({"team":1})";
    p.work = PlanWork{};
    p.work->status = "working";
    p.work->branch = "plan/p1";
    p.work->worktree = "/wt/p1";
    p.work->git_dir = "/git/p1";
    p.work->repo_key = "repo-a";
    p.work->base_branch = "main";
    p.work->checkpoint = "{}";
    p.tasks = std::vector<AgentTask>{};
    return p;
  }

  // Round, commits, reports and status time keep their defaults, so a test changes just the fields
  // it is about.
  static AgentTask task(const std::string& id, const std::string& status, const std::string& evidence = "{}") {
    return AgentTask{.task_id = id, .status = status, .worker_id = "w2", .evidence = evidence};
  }

  // A failed load is reported without stopping the test, and an empty plan is returned in its
  // place.
  store::Plan load() {
    auto p = store_.PlanForWork(kCtx, "p1");
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : store::Plan{};
  }

  // Takes a copy, so the status times that a save clears stay as they were in the caller's plan.
  // The assertion ends only this helper; the calling test goes on.
  void save(store::Plan p) {
    auto r = store_.SaveWork(kCtx, p);
    ASSERT_TRUE(r) << r.error().message();
  }

  testing::TestDB db_;
  // Must stay below db_, from which it is built.
  Store store_{*db_};
};

TEST_F(WorkTest, PlanWithoutWorkRow) {
  // The seed has no work row, which is a normal state and not an error.
  auto p = load();
  EXPECT_FALSE(p.work.has_value());
  ASSERT_TRUE(p.tasks.has_value()) << "the task list is empty, not absent";
  EXPECT_TRUE(p.tasks->empty());
  EXPECT_TRUE(p.result.empty());
}

TEST_F(WorkTest, SaveAndLoadRoundTrip) {
  auto p = plan();
  auto& w = *p.work;
  w.commits = {{"s1", "T1", "first"}, {"s2", "T2", "second"}};
  w.dirty_checkout = true;
  w.setup_ok = true;
  w.runs_used = 7;
  // Larger than a 32-bit integer can hold, so a narrowing anywhere between the save and the load
  // would show.
  w.tokens_used = 6000000000;
  w.decision = WorkDecision{.resets_at = at("2026-03-02T00:00:00Z"), .category = "quota", .detail = "d",
                            .options = {"retry", "stop"}};
  w.merged = WorkMerge{.commit = "m1", .at = at("2026-03-01T12:00:00.5Z"), .cleanup = {"kept"}};
  // The trailing zero in 1.50 shows whether the document is kept as written or rewritten on the
  // way.
  w.final_acceptance = R"({"result":"verified_without_qa","score":1.50})";
  // The tasks are out of order and one number is written as 2.0, so sorting and exact number text
  // are both put to the test below.
  w.checkpoint =
      R"({"project_prepared":true,"handoff_count":4,)"
      R"("activity":{"step":"checks","command":"make test","started_at":"2026-03-01T10:00:00Z","waiting":true},)"
      R"("merge":{"status":"waiting","reason":"checkout_dirty","files":["a.go"]},)"
      R"("analysis":{"run_id":"r9","at":"2026-03-01T09:00:00Z","tasks":{"T2":{"n":2.0},"T10":{"n":10},"T1":{"n":1}}},)"
      R"("closing":{"message":{"id":"c1","plan_id":"p1","revision":1,"plan_status":"verified","actor_role":"lead",)"
      R"("worker_id":"w1","status":"sent","text":"Done."}}})";
  w.baselines = {{"unit", R"({"outcome":"passed","duration_ms":12})"}, {"e2e", R"({"outcome":"failed"})"}};
  // T1 carries a verdict inside its evidence and T2 has none, which covers both outcomes of
  // cutting qa out of it.
  p.tasks = std::vector<AgentTask>{task("T1", "developing", R"({"dev_run_id":"r1","qa":{"passed":true}})"),
                                   task("T2", "pending")};
  (*p.tasks)[0].commits = {"s1"};
  (*p.tasks)[0].round = 2;
  (*p.tasks)[0].dev_report = R"({"summary":"ok"})";
  save(p);

  auto got = load();
  ASSERT_TRUE(got.work.has_value());
  const auto& g = *got.work;
  EXPECT_EQ(g.status, "working");
  EXPECT_EQ(g.branch, "plan/p1");
  EXPECT_EQ(g.worktree, "/wt/p1");
  EXPECT_EQ(g.git_dir, "/git/p1");
  EXPECT_EQ(g.repo_key, "repo-a");
  EXPECT_EQ(g.base_branch, "main");
  EXPECT_EQ(g.commits, w.commits);
  EXPECT_TRUE(g.dirty_checkout);
  EXPECT_TRUE(g.setup_ok);
  EXPECT_EQ(g.runs_used, 7);
  EXPECT_EQ(g.tokens_used, 6000000000);
  EXPECT_EQ(g.decision, w.decision);
  EXPECT_EQ(g.merged, w.merged);
  EXPECT_EQ(g.final_acceptance, w.final_acceptance);
  // Never set on the saved plan: the load derives it from the final acceptance.
  EXPECT_EQ(got.result, "verified_without_qa");
  EXPECT_EQ(g.checkpoint, w.checkpoint);
  EXPECT_TRUE(g.project_prepared);
  EXPECT_EQ(g.activity, (WorkActivity{"checks", "make test", "2026-03-01T10:00:00Z", true}));
  EXPECT_EQ(g.merge, (MergeState{.status = "waiting", .reason = "checkout_dirty", .files = {"a.go"}}));
  // Like the flags and states around it, this comes out of the checkpoint; the saved plan left the
  // field itself unset.
  EXPECT_EQ(g.handoff_count, 4);
  EXPECT_EQ(g.analyst, R"({"at":"2026-03-01T09:00:00Z","run_id":"r9","tasks":[{"n":1},{"n":10},{"n":2.0}]})")
      << "tasks by id as bytes: T10 before T2, numbers as written";
  EXPECT_EQ(g.closing, R"({"id":"c1","plan_id":"p1","revision":1,"plan_status":"verified","actor_role":"lead",)"
                       R"("worker_id":"w1","status":"sent","text":"Done."})");
  EXPECT_EQ(g.baselines, w.baselines);
  EXPECT_FALSE(g.auto_relay.has_value()) << "the project's switches are inherited";
  // Written straight to the plan row, and for one switch only, so the other must still read as
  // inherited.
  db_.exec("UPDATE agent_plans SET auto_approve = 0");
  auto overridden = load();
  EXPECT_EQ(overridden.work->auto_approve, false) << "the work state shows the plan's own switch";
  EXPECT_FALSE(overridden.work->auto_relay.has_value());
  EXPECT_FALSE(overridden.automation.auto_approve_inherited);

  // T10 is in the plan document but was never saved, so it has no row and does not appear.
  ASSERT_EQ(got.tasks->size(), 2u);
  const auto& t1 = (*got.tasks)[0];
  EXPECT_EQ(t1.task_id, "T1");
  EXPECT_EQ(t1.status, "developing");
  EXPECT_EQ(t1.round, 2);
  EXPECT_EQ(t1.commits, std::vector<std::string>{"s1"});
  EXPECT_EQ(t1.qa, R"({"passed":true})");
  EXPECT_EQ(t1.dev_report, R"({"summary":"ok"})");
  EXPECT_TRUE(t1.review.empty());
  EXPECT_TRUE(t1.status_at.has_value()) << "the first snapshot gives the status time";
  EXPECT_TRUE((*got.tasks)[1].qa.empty());
  // An empty review is stored as NULL, not as empty text.
  EXPECT_EQ(db_.text("SELECT review FROM agent_tasks WHERE task_id = 'T1'"), "<null>");
  EXPECT_EQ(db_.text("SELECT decision FROM agent_plan_work"),
            R"({"resets_at":"2026-03-02T00:00:00Z","category":"quota","detail":"d","options":["retry","stop"]})");

  // The usage row comes with the full read only.
  auto full = store_.Plan(kCtx, "p1");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->work->usage.key, "p1");
  EXPECT_TRUE(load().work->usage.key.empty());
}

TEST_F(WorkTest, OptionalDocumentsReadBackEmpty) {
  auto p = plan();
  // The analysis here is readable by itself; it is lost because the hand-off count before it is
  // not a number. The closing message is a text where a record is needed, so it is dropped without
  // failing the load.
  p.work->checkpoint = R"({"handoff_count":"many","analysis":{"tasks":{"T1":{}}},"closing":{"message":"not a record"}})";
  save(p);
  auto got = load();
  ASSERT_TRUE(got.work.has_value());
  EXPECT_TRUE(got.result.empty()) << "no final acceptance, no result";
  EXPECT_EQ(got.work->handoff_count, 0);
  EXPECT_TRUE(got.work->analyst.empty()) << "an undecodable hand-off count drops the analysis too";
  EXPECT_TRUE(got.work->closing.empty());
  EXPECT_FALSE(got.work->decision.has_value());
  EXPECT_FALSE(got.work->merged.has_value());
  // COALESCE returns the first value that is not NULL, so reaching the final text proves that all
  // three columns are NULL.
  EXPECT_EQ(db_.text("SELECT COALESCE(decision, merged, final_acceptance, 'all null') FROM agent_plan_work"), "all null");

  struct Case {
    std::string name;
    std::string final_acceptance;
    std::string checkpoint;
    std::string want_result;
    std::string want_analyst;
  };
  // The cases share one plan, and each save replaces the work row of the case before. An empty
  // analyst is expected both for an analysis without tasks and for one that is no object, whereas
  // a missing run id only leaves empty texts in the view.
  for (const auto& c : std::vector<Case>{
           {"result of another kind", R"({"result":3})", "{}", "", ""},
           {"result text", R"({"result":"verified"})", "{}", "verified", ""},
           {"analysis without tasks", "", R"({"analysis":{"run_id":"r","tasks":{}}})", "", ""},
           {"analysis without run id", "", R"({"analysis":{"tasks":{"T1":[1]}}})", "", R"({"at":"","run_id":"","tasks":[[1]]})"},
           {"analysis of another kind", "", R"({"analysis":[1]})", "", ""},
       }) {
    auto q = plan();
    q.work->final_acceptance = c.final_acceptance;
    q.work->checkpoint = c.checkpoint;
    save(q);
    auto g = load();
    EXPECT_EQ(g.result, c.want_result) << c.name;
    EXPECT_EQ(g.work->analyst, c.want_analyst) << c.name;
  }
}

TEST_F(WorkTest, CheckpointOfWrongKindsFailsTheRead) {
  // Each text is valid JSON that the save accepts, so the failure appears only on the load. The
  // list at the end fails because the checkpoint itself must be an object or null.
  for (const std::string cp : {R"({"project_prepared":"yes"})", R"({"activity":"busy"})", R"({"merge":[]})",
                               R"({"activity":{"waiting":1}})", "[]"}) {
    // Removing the row makes each case start without work state left by the one before.
    db_.exec("DELETE FROM agent_plan_work");
    auto p = plan();
    p.work->checkpoint = cp;
    save(p);
    auto got = store_.PlanForWork(kCtx, "p1");
    EXPECT_FALSE(got) << cp;
  }
}

TEST_F(WorkTest, HistorySnapshotsOnlyOnChange) {
  struct Case {
    std::string name;
    AgentTask task;
    std::int64_t want_snapshots;
  };
  // Takes the task by value, so base stays the same for the following cases.
  auto with = [](AgentTask t, auto&& change) {
    change(t);
    return t;
  };
  const auto base = task("T1", "developing", R"({"dev_run_id":"r1","n":2})");
  // The cases build on each other: each is compared with the last stored snapshot, not with base,
  // so their order matters and the counts accumulate. The removed path, for instance, has the same
  // evidence as the value type case but still adds a snapshot, because the one before it held x.
  for (const auto& c : std::vector<Case>{
           {"first snapshot", base, 1},
           {"same task again", base, 1},
           {"keys reordered", with(base, [](AgentTask& t) { t.evidence = R"({"n":2,"dev_run_id":"r1"})"; }), 1},
           {"whole number as a real", with(base, [](AgentTask& t) { t.evidence = R"({"dev_run_id":"r1","n":2.0})"; }), 1},
           {"status time is not part of it", with(base, [](AgentTask& t) { t.status_at = timefmt::now(); }), 1},
           {"leaf value", with(base, [](AgentTask& t) { t.evidence = R"({"dev_run_id":"r1","n":3})"; }), 2},
           {"value type", with(base, [](AgentTask& t) { t.evidence = R"({"dev_run_id":"r1","n":"3"})"; }), 3},
           {"path added", with(base, [](AgentTask& t) { t.evidence = R"({"dev_run_id":"r1","n":"3","x":null})"; }), 4},
           {"path removed", with(base, [](AgentTask& t) { t.evidence = R"({"dev_run_id":"r1","n":"3"})"; }), 5},
           {"status", with(base, [](AgentTask& t) {
              t.evidence = R"({"dev_run_id":"r1","n":"3"})";
              t.status = "checking";
            }), 6},
       }) {
    auto p = plan();
    p.tasks = std::vector<AgentTask>{c.task};
    save(p);
    EXPECT_EQ(db_.count("SELECT count(*) FROM agent_task_history WHERE task_id = 'T1'"), c.want_snapshots) << c.name;
  }
  // The first snapshot still has its original text, so the reordered and 2.0 variants did not
  // replace it. The evidence is nested as an object, empty reports are null and no status time is
  // included.
  EXPECT_EQ(db_.text("SELECT snapshot FROM agent_task_history ORDER BY id LIMIT 1"),
            R"({"task_id":"T1","status":"developing","round":0,"worker_id":"w2","commits":[],)"
            R"("evidence":{"dev_run_id":"r1","n":2},"dev_report":null,"review":null})");
}

TEST_F(WorkTest, StatusTimeIsTheLastChangeToTheCurrentStatus) {
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"developing", "2026-03-01T10:00:00.000000Z"},
      {"checking", "2026-03-01T11:00:00.000000Z"},
      {"developing", "2026-03-01T12:00:00.000000Z"},
  };
  std::int64_t round = 0;
  // The raised round makes the save append a snapshot. Without it a repeated status would add
  // none, and the update below would overwrite the time of the snapshot before.
  auto step = [&](const std::string& status, const std::string& when) {
    auto p = plan();
    auto t = task("T1", status);
    t.round = round++;  // every save is a change
    p.tasks = std::vector<AgentTask>{t};
    save(p);
    db_.exec("UPDATE agent_task_history SET created_at = $1 WHERE id = (SELECT MAX(id) FROM agent_task_history)", {when});
  };
  for (const auto& [status, when] : steps) step(status, when);
  step("developing", "2026-03-01T13:00:00.000000Z");  // same status, new round
  auto got = load();
  ASSERT_EQ(got.tasks->size(), 1u);
  // The last snapshot with another status is the 11:00 one, and the first after it is from 12:00.
  // The 13:00 snapshot only changed the round, so it does not move the time.
  EXPECT_EQ((*got.tasks)[0].status_at, at("2026-03-01T12:00:00Z"));

  // The bound is a prefix compared as text, so it sorts before 11:00:00 and removes the three
  // later snapshots, leaving the one from 10:00.
  db_.exec("DELETE FROM agent_task_history WHERE created_at >= '2026-03-01T11'");
  EXPECT_EQ((*load().tasks)[0].status_at, at("2026-03-01T10:00:00Z")) << "no snapshot differs: the first one";
  db_.exec("DELETE FROM agent_task_history");
  EXPECT_FALSE((*load().tasks)[0].status_at.has_value()) << "no snapshot at all";
}

TEST_F(WorkTest, TasksOutsideThePlanDocument) {
  auto p = plan();
  // T3 is saved without being in the document, and T1 is in the document without being saved; the
  // load returns neither.
  p.tasks = std::vector<AgentTask>{task("T3", "done"), task("T2", "pending"), task("T10", "pending")};
  save(p);
  auto got = load();
  ASSERT_EQ(got.tasks->size(), 2u) << "T3 is not in the plan document";
  EXPECT_EQ((*got.tasks)[0].task_id, "T10");
  EXPECT_EQ((*got.tasks)[1].task_id, "T2");

  // An empty list is still a list, so the save goes through its task step but has nothing to
  // write.
  p.tasks = std::vector<AgentTask>{};
  save(p);
  EXPECT_EQ(db_.count("SELECT count(*) FROM agent_tasks"), 3) << "a save never removes tasks";
}

TEST_F(WorkTest, PlanRowRules) {
  // The stored row is still ready, which makes this save the admission that may replace the team
  // snapshot and validation.
  auto p = plan("queued");
  p.base_commit = "first";
  p.team_snapshot = R"({"team":2})";
  p.validation = R"({"reasons":["frozen"]})";
  save(p);
  EXPECT_EQ(db_.text("SELECT base_commit FROM agent_plans"), "first");
  EXPECT_EQ(db_.text("SELECT team_snapshot FROM agent_plans"), R"({"team":2})") << "ready to queued replaces it";
  EXPECT_EQ(db_.text("SELECT validation FROM agent_plans"), R"({"reasons":["frozen"]})");

  // The row is queued by now, so of the four values changed here only the status may take effect.
  p.status = "working";
  p.base_commit = "second";
  p.team_snapshot = R"({"team":3})";
  p.validation = R"({"reasons":["later"]})";
  save(p);
  EXPECT_EQ(db_.text("SELECT base_commit FROM agent_plans"), "first") << "the first base commit stays";
  EXPECT_EQ(db_.text("SELECT team_snapshot FROM agent_plans"), R"({"team":2})") << "queued to working keeps it";
  EXPECT_EQ(db_.text("SELECT validation FROM agent_plans"), R"({"reasons":["frozen"]})");
  EXPECT_EQ(db_.text("SELECT status FROM agent_plans"), "working");

  // Put back by hand to allow a second admission. The base commit has to be NULL for the plan's
  // "second" to be taken, since a stored one is kept.
  db_.exec("UPDATE agent_plans SET status = 'invalid', base_commit = NULL");
  p.status = "queued";
  save(p);
  EXPECT_EQ(db_.text("SELECT team_snapshot FROM agent_plans"), R"({"team":3})") << "invalid to queued replaces it";
  EXPECT_EQ(db_.text("SELECT base_commit FROM agent_plans"), "second");
}

TEST_F(WorkTest, RevisionsRecordedOnce) {
  // The helper sets revision 0.
  auto p = plan();
  save(p);
  EXPECT_EQ(db_.count("SELECT count(*) FROM agent_plan_revisions"), 0) << "revision 0 is not recorded";

  // The first save records the revision; the second repeats its number with other content, which
  // must be ignored.
  p.revision = 1;
  p.validation = R"({"reasons":["one"]})";
  save(p);
  p.validation = R"({"reasons":["changed"]})";
  p.status = "working";
  save(p);
  EXPECT_EQ(db_.count("SELECT count(*) FROM agent_plan_revisions"), 1);
  EXPECT_EQ(db_.text("SELECT validation FROM agent_plan_revisions"), R"({"reasons":["one"]})") << "an existing row stays";

  // Cleared text is bound as NULL, which the table would refuse for a new row, but the existence
  // test skips the insert.
  p.validation.clear();
  save(p);  // revision 1 exists: its missing validation is no matter

  p.revision = 2;
  p.status = "blocked";
  auto r = store_.SaveWork(kCtx, p);
  ASSERT_FALSE(r) << "a new revision needs a validation";
  // The new status had been written to the plan row before the revision insert failed, so seeing
  // the old one shows that the transaction was undone.
  EXPECT_EQ(db_.text("SELECT status FROM agent_plans"), "working") << "the whole save rolled back";
}

TEST_F(WorkTest, Baselines) {
  auto p = plan();
  p.work->baselines = {{"unit", R"({"outcome":"passed"})"}, {"lint", R"({"outcome":"failed"})"}};
  save(p);
  // Leaves out lint and changes unit, so one save shows both that a missing profile is kept and
  // that a present one is replaced.
  p.work->baselines = {{"unit", R"({"outcome":"failed"})"}};
  save(p);
  auto got = load();
  EXPECT_EQ(got.work->baselines,
            (std::map<std::string, std::string>{{"lint", R"({"outcome":"failed"})"}, {"unit", R"({"outcome":"failed"})"}}))
      << "a dropped baseline stays stored";
}

TEST_F(WorkTest, FailedSavesLeaveTheEarlierState) {
  // This state gives the values checked after each failure: status working, one task and one
  // snapshot.
  auto first = plan();
  first.tasks = std::vector<AgentTask>{task("T1", "developing")};
  save(first);

  struct Case {
    std::string name;
    store::Plan plan;
    const Sentinel* want = nullptr;
  };
  // The empty checkpoint is bound as NULL and refused with the work row, before any task is
  // written.
  auto no_checkpoint = plan();
  no_checkpoint.work->checkpoint.clear();
  no_checkpoint.work->status = "blocked";
  auto bad_task = plan();
  bad_task.work->status = "blocked";
  // T2 comes first and is valid, so it is written before T1 is refused; the task count staying at
  // 1 shows that it was undone too.
  bad_task.tasks = std::vector<AgentTask>{task("T2", "pending"), task("T1", "no such status")};
  auto no_work = plan();
  no_work.work.reset();
  for (auto& c : std::vector<Case>{
           {"work without a checkpoint", no_checkpoint},
           {"task refused by the table", bad_task},
           {"no work state", no_work, &ErrNoWorkState},
       }) {
    auto r = store_.SaveWork(kCtx, c.plan);
    ASSERT_FALSE(r) << c.name;
    // Only the missing work state has an error of its own to compare with; for the refusals by the
    // table, failing is enough.
    if (c.want) {
      EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().message();
    }
    EXPECT_EQ(db_.text("SELECT status FROM agent_plan_work"), "working") << c.name;
    EXPECT_EQ(db_.count("SELECT count(*) FROM agent_tasks"), 1) << c.name;
    EXPECT_EQ(db_.count("SELECT count(*) FROM agent_task_history"), 1) << c.name;
  }
}

TEST_F(WorkTest, StatusTimeClearedOnSave) {
  auto p = plan();
  p.tasks = std::vector<AgentTask>{task("T1", "pending")};
  (*p.tasks)[0].status_at = timefmt::now();
  // Calls the store directly, because the save helper works on a copy and would hide the cleared
  // time.
  ASSERT_TRUE(store_.SaveWork(kCtx, p));
  EXPECT_FALSE((*p.tasks)[0].status_at.has_value());
}

TEST_F(WorkTest, SavingATaskScoresTheLessonsItsRunsCitedOncePerQARun) {
  // The lesson starts with one helpful mark, so the 2 expected below is that mark plus one from
  // the first save.
  db_.exec("INSERT INTO memories(scope, project_id, kind, lesson, text, status, origin, helpful) "
           "VALUES('project', 'pa', 'procedure', 1, 'flaky cache', 'auto', 'auto', 1)");
  // The citing run is dev1, the same id that the task's evidence names as its developer run; this
  // links the lesson to the verdict.
  db_.exec("INSERT INTO memory_usage_signals(memory_id, run_id, via, role, revision) "
           "SELECT id, 'dev1', 'cited', 'developer', revision FROM memories");
  auto p = plan();
  p.tasks->push_back(task("T1", "done", R"({"dev_run_id":"dev1","qa":{"verdict":"pass","run_id":"qa1"}})"));
  ASSERT_TRUE(store_.SaveWork(kCtx, p));
  ASSERT_TRUE(store_.SaveWork(kCtx, p));
  EXPECT_EQ(db_.count("SELECT helpful FROM memories"), 2) << "the same QA run saved twice counts once";
  (*p.tasks)[0].evidence = R"({"dev_run_id":"dev1","qa":{"verdict":"fail","run_id":"qa2"}})";
  // A new QA run with a failing verdict counts separately and adds a harmful mark.
  ASSERT_TRUE(store_.SaveWork(kCtx, p));
  EXPECT_EQ(db_.count("SELECT harmful FROM memories"), 1);
}

// A lesson cited after the verdict was saved shows which saves score: only
// one that changes the task's verdict, its QA run or its developer run.
TEST_F(WorkTest, OnlyASaveThatChangesAVerdictOrItsRunsScoresLessons) {
  db_.exec("INSERT INTO memories(scope, project_id, kind, lesson, text, status, origin) "
           "VALUES('project', 'pa', 'procedure', 1, 'flaky cache', 'auto', 'auto')");
  const std::string first = R"({"dev_run_id":"dev1","qa":{"verdict":"pass","run_id":"qa1"}})";
  // One second save of the task, with the run that cited the lesson shortly before it and whether
  // that save should score.
  struct Case {
    const char* name;
    std::string evidence;  // the task's evidence in the second save
    std::string cited;     // the run citing the lesson between the saves
    bool scored;
  };
  // The unscored cases keep the verdict, QA run and developer run, even when the verdict is stored
  // as a text holding JSON. Each scored case changes exactly one of the three, and the citation
  // comes from a run that the new evidence names.
  const std::vector<Case> cases{
      {"unchanged, as a usage save", first, "qa1", false},
      {"other evidence only", R"({"dev_run_id":"dev1","waiting":"capacity","qa":{"verdict":"pass","run_id":"qa1"}})",
       "qa1", false},
      {"the verdict kept as its text", R"({"dev_run_id":"dev1","qa":"{\"verdict\":\"pass\",\"run_id\":\"qa1\"}"})",
       "qa1", false},
      {"another developer run", R"({"dev_run_id":"dev2","qa":{"verdict":"pass","run_id":"qa1"}})", "dev2", true},
      {"another QA run", R"({"dev_run_id":"dev1","qa":{"verdict":"pass","run_id":"qa2"}})", "qa2", true},
      {"another verdict", R"({"dev_run_id":"dev1","qa":{"verdict":"fail","run_id":"qa1"}})", "qa1", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A thread and plan per case mean that the first save finds no task row from an earlier case.
    const std::string plan_id = "pw" + std::to_string(++n);
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES($1, 'pa', 'claude')", {"t" + plan_id});
    db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot) "
             "VALUES($1, $2, 'pa', 'working', '{}')",
             {plan_id, "t" + plan_id});
    auto p = plan();
    // The helper builds p1, so the id must be replaced before saving, or all cases would share its
    // rows.
    p.id = plan_id;
    p.tasks->push_back(task("T1", "done", first));
    ASSERT_TRUE(store_.SaveWork(kCtx, p));
    // Wipes what the first save or an earlier case left behind. The citation is added only after
    // this, so any mark found at the end comes from the second save.
    db_.exec("DELETE FROM memory_lesson_outcomes");
    db_.exec("UPDATE memories SET helpful = 0, harmful = 0");
    db_.exec("DELETE FROM memory_usage_signals");
    db_.exec("INSERT INTO memory_usage_signals(memory_id, run_id, via, role, revision) "
             "SELECT id, $1, 'cited', 'qa', revision FROM memories",
             {c.cited});
    (*p.tasks)[0].evidence = c.evidence;
    ASSERT_TRUE(store_.SaveWork(kCtx, p));
    // The sum serves both verdicts: the failing case adds a harmful mark and the other scored
    // cases a helpful one.
    EXPECT_EQ(db_.count("SELECT helpful + harmful FROM memories"), c.scored ? 1 : 0);
  }
}

}  // namespace
}  // namespace morvalix::store::planstore
