/*
 * Runs the plan store against a test database and checks both what it returns and what the tables
 * hold. The fixture seeds the projects, threads and attachment that plans refer to. Plans come
 * either from the store's own create call or, where a test needs exact times, states or large
 * numbers, straight from SQL. The tests cover creation and its refusals, saving with rollback,
 * cascading deletion, the ordered lists, and the paging of history and open plans.
 */
#include <gtest/gtest.h>

#include "server/internal/attachments/errors.h"
#include "server/internal/store/planstore/store.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::planstore {
namespace {

using testing::kCtx;

// Dereferences the parse result unchecked, so the text has to be valid RFC 3339.
timefmt::Time at(const std::string& text) { return *timefmt::parse_rfc3339(text); }

class PlansTest : public ::testing::Test {
 protected:
  // Two projects with one thread each let a test hold two open plans at once, since one thread
  // takes only one.
  void SetUp() override {
    db_.exec("INSERT INTO projects(id, name, path) VALUES('pa', 'Alpha', '/a'), ('pb', 'Beta', '/b')");
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES('ta', 'pa', 'claude'), ('tb', 'pb', 'claude')");
    db_.exec("INSERT INTO attachments(id, thread_id, name, mime, kind, size, path) "
             "VALUES('a1', 'ta', 'shot.png', 'image/png', 'image', 10, '/f/a1')");
  }

  // The smallest plan that can be created. The 1.50 in the snapshot is deliberate: parsing and
  // rewriting the JSON could turn it into 1.5, so it shows that the text is kept as written.
  static store::Plan draft(const std::string& id, const std::string& thread = "ta", const std::string& project = "pa") {
    store::Plan p;
    p.id = id;
    p.thread_id = thread;
    p.project_id = project;
    p.status = "briefing";
    p.team_snapshot = R"({"hash":"h","n":1.50})";
    return p;
  }

  // Plans straight into the table: `n` plans of one status, each on its own
  // thread of project pa, updated one second apart from `first` on.
  void bulk(const std::string& prefix, int n, const std::string& status, const std::string& first) {
    // Each plan gets its own thread because a thread refuses a second open plan. The recursion
    // starts from a fixed first row, so n below 1 would still insert one.
    db_.exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < $1) "
             "INSERT INTO threads(id, project_id, provider) SELECT $2 || i, 'pa', 'claude' FROM k",
             {n, prefix});
    // For prefix h, i = 7 gives plan h0007 on thread h7, updated seven seconds after first. The
    // padding makes ids sort like their times, and the fixed six decimals suit the comparison of
    // times as text.
    db_.exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < $1) "
             "INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot, updated_at) "
             "SELECT $2 || printf('%04d', i), $2 || i, 'pa', $3, '{}', "
             "strftime('%Y-%m-%dT%H:%M:%S.000000Z', $4, '+' || i || ' seconds') FROM k",
             {n, prefix, status, first});
  }

  testing::TestDB db_;
  // Built from db_, so it has to be declared after it.
  Store store_{*db_};
};

TEST_F(PlansTest, CreateAndRead) {
  struct Case {
    std::string name;
    store::Plan plan;
    std::int64_t want_pipeline;
    std::string want_attachments;
  };
  // Placed on tb because p1 keeps ta occupied while both plans are open.
  auto with_files = draft("p2", "tb", "pb");
  with_files.pipeline = 2;
  with_files.request = "build it";
  with_files.request_attachments = {{"a1", "shot.png", "image/png", 10, "image"}};
  with_files.brief = R"({"goal":"x"})";
  for (const auto& c : std::vector<Case>{
           {"pipeline 0 is stored as 1, no attachments as []", draft("p1"), 1, "[]"},
           {"pipeline 2 stays", with_files, 2, R"([{"id":"a1","name":"shot.png","mime":"image/png","size":10,"kind":"image"}])"},
       }) {
    auto r = store_.CreatePlan(kCtx, c.plan);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(db_.count("SELECT pipeline FROM agent_plans WHERE id = $1", {c.plan.id}), c.want_pipeline) << c.name;
    // Compares the stored text itself, which also fixes the order of the keys in the encoded
    // attachment.
    EXPECT_EQ(db_.text("SELECT request_attachments FROM agent_plans WHERE id = $1", {c.plan.id}), c.want_attachments)
        << c.name;
  }
  // The JSON in the plan row is only one half; the binding made in the same transaction is the
  // other.
  EXPECT_EQ(db_.count("SELECT count(*) FROM plan_attachments WHERE plan_id = 'p2' AND attachment_id = 'a1'"), 1);
  EXPECT_EQ(db_.text("SELECT brief FROM agent_plans WHERE id = 'p1'"), "<null>") << "an empty brief is NULL";

  auto p = store_.Plan(kCtx, "p2");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->status, "briefing");
  EXPECT_EQ(p->request, "build it");
  EXPECT_EQ(p->brief, R"({"goal":"x"})");
  // Still 1.50, so the snapshot came back character by character.
  EXPECT_EQ(p->team_snapshot, R"({"hash":"h","n":1.50})");
  EXPECT_EQ(p->request_attachments, with_files.request_attachments);
  EXPECT_EQ(p->revision, 0);
  EXPECT_FALSE(p->base_commit.has_value());
  // The optional keeps two states apart: unset means not loaded, an empty list means loaded with
  // nothing found.
  ASSERT_TRUE(p->revisions.has_value());
  EXPECT_TRUE(p->revisions->empty()) << "no revisions read as an empty list";
  ASSERT_TRUE(p->messages.has_value());
  EXPECT_TRUE(p->messages->empty());
  // The task list is set although the plan has no work row, and work itself stays unset.
  ASSERT_TRUE(p->tasks.has_value());
  EXPECT_FALSE(p->work.has_value());
  EXPECT_TRUE(p->automation.auto_relay) << "the project's default switch";
  EXPECT_TRUE(p->automation.auto_relay_inherited);
  // p1 was created without a request, which reads back as unset and not as an empty string.
  EXPECT_FALSE(store_.Plan(kCtx, "p1")->request.has_value());
}

TEST_F(PlansTest, CreateRefusals) {
  ASSERT_TRUE(store_.CreatePlan(kCtx, draft("p1")));
  struct Case {
    std::string name;
    store::Plan plan;
    const Sentinel* want;
  };
  // Uses the free thread tb, so the attachment is the only reason left to refuse it.
  auto unknown_file = draft("p3", "tb", "pb");
  unknown_file.request_attachments = {{"nope", "x", "text/plain", 1, "text"}};
  for (const auto& c : std::vector<Case>{
           {"second open plan of a thread", draft("p2"), &ErrPlanActive},
           {"unknown attachment", unknown_file, &attachments::ErrInvalid},
       }) {
    auto r = store_.CreatePlan(kCtx, c.plan);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().message();
    // For the unknown attachment this proves the rollback, because the plan row is inserted before
    // the binding fails.
    EXPECT_EQ(db_.count("SELECT count(*) FROM agent_plans WHERE id = $1", {c.plan.id}), 0) << c.name;
  }
  for (const char* done : {"failed", "cancelled", "verified"}) {
    // Closes all plans of ta at once, including those left from earlier rounds, so the thread has
    // no open plan when the next one is created.
    db_.exec("UPDATE agent_plans SET status = $1 WHERE thread_id = 'ta'", {done});
    auto next = draft(std::string("after-") + done);
    ASSERT_TRUE(store_.CreatePlan(kCtx, next)) << done << " frees the thread";
    db_.exec("UPDATE agent_plans SET status = 'failed' WHERE id = $1", {next.id});
  }
}

TEST_F(PlansTest, SavePlan) {
  ASSERT_TRUE(store_.CreatePlan(kCtx, draft("p1")));
  auto p = *store_.Plan(kCtx, "p1");
  // Holds the updated_at from creation, to be compared after a save that changes nothing.
  const auto created = p.updated_at;

  ASSERT_TRUE(store_.SavePlan(kCtx, p, std::nullopt));
  auto again = *store_.Plan(kCtx, "p1");
  EXPECT_GT(again.updated_at, created) << "an unchanged save still moves updated_at";

  p.status = "ready";
  p.revision = 1;
  p.plan = R"({"tasks":[]})";
  p.validation = R"({"reasons":[]})";
  p.lead_request = R"({"run":"lead"})";
  p.talking = true;
  p.base_commit = "b1";
  p.fix_attempts = 2;
  p.lead_run_id = "run1";
  p.error = "e";
  // The revision carries its own copies of plan, validation and status, and savePlan does not
  // compare them with the plan row.
  ASSERT_TRUE(store_.SavePlan(kCtx, p, PlanRevision{.revision = 1, .plan = p.plan, .validation = p.validation,
                                                     .status = "ready", .note = "first"}));
  auto got = *store_.Plan(kCtx, "p1");
  EXPECT_EQ(got.status, "ready");
  EXPECT_EQ(got.lead_request, R"({"run":"lead"})");
  EXPECT_TRUE(got.talking);
  EXPECT_EQ(got.base_commit, "b1");
  EXPECT_EQ(got.fix_attempts, 2);
  EXPECT_EQ(got.lead_run_id, "run1");
  EXPECT_EQ(got.error, "e");
  ASSERT_EQ(got.revisions->size(), 1u);
  EXPECT_EQ((*got.revisions)[0].note, "first");
  EXPECT_EQ((*got.revisions)[0].plan, R"({"tasks":[]})");

  struct Case {
    std::string name;
    std::string id;
    std::optional<PlanRevision> revision;
    bool unique = false;
    bool not_found = false;
  };
  // The first case fails at the update, the other two at the revision insert: revision 1 already
  // exists for p1, and an empty validation is written as NULL, which the table refuses with an
  // error that is neither of the two known kinds.
  for (const auto& c : std::vector<Case>{
           {"unknown plan", "nope", std::nullopt, false, true},
           {"revision already recorded", "p1", PlanRevision{.revision = 1, .validation = "{}", .status = "failed"}, true},
           {"revision without validation", "p1", PlanRevision{.revision = 2, .status = "failed"}},
       }) {
    // A copy of the saved plan with only the id and status changed, so a leaked update would show
    // up as failed.
    auto s = p;
    s.id = c.id;
    s.status = "failed";
    auto r = store_.SavePlan(kCtx, s, c.revision);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().is(ErrPlanNotFound), c.not_found) << c.name << ": " << r.error().message();
    EXPECT_EQ(db::DB::IsUnique(r.error()), c.unique) << c.name << ": " << r.error().message();
    // In the two revision cases the row update had already gone through inside the transaction, so
    // reading ready again shows that it was undone.
    EXPECT_EQ(db_.text("SELECT status FROM agent_plans WHERE id = 'p1'"), "ready") << c.name << ": rolled back";
  }
  // Both readers share read_plan and have to report an unknown id in the same way.
  EXPECT_TRUE(store_.Plan(kCtx, "nope").error().is(ErrPlanNotFound));
  EXPECT_TRUE(store_.PlanForWork(kCtx, "nope").error().is(ErrPlanNotFound));
}

TEST_F(PlansTest, DeleteCascades) {
  ASSERT_TRUE(store_.CreatePlan(kCtx, draft("p1")));
  auto p = *store_.Plan(kCtx, "p1");
  p.status = "ready";
  p.revision = 1;
  p.validation = "{}";
  p.plan = R"({"tasks":[{"id":"T1"}]})";
  ASSERT_TRUE(store_.SavePlan(kCtx, p, PlanRevision{.revision = 1, .validation = "{}", .status = "ready"}));
  // Work, a task and a baseline give the deletion rows to clear in the tables that hang below the
  // plan.
  p.work = PlanWork{.status = "working", .checkpoint = "{}", .baselines = {{"unit", "{}"}}};
  p.tasks = std::vector<AgentTask>{{.task_id = "T1", .status = "pending", .worker_id = "w2"}};
  ASSERT_TRUE(store_.SaveWork(kCtx, p));
  db_.exec("INSERT INTO plan_messages(plan_id, to_target, text, status) VALUES('p1', 'lead', 'hi', 'queued')");

  ASSERT_TRUE(store_.DeletePlan(kCtx, "p1"));
  // DeletePlan names only agent_plans, so the other tables are emptied by the cascades of the
  // schema. A new table that belongs to a plan should be added here.
  for (const char* table : {"agent_plans", "agent_plan_revisions", "agent_plan_work", "agent_tasks",
                            "agent_task_history", "agent_baselines", "plan_messages"}) {
    EXPECT_EQ(db_.count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  EXPECT_TRUE(store_.DeletePlan(kCtx, "p1")) << "an unknown plan is no error";
}

TEST_F(PlansTest, ListsByThreadStatusAndMerge) {
  // Explicit creation times one day apart make the expected orders certain. Thread ta may hold
  // three plans because only the working one is open.
  db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot, pipeline, created_at) VALUES "
           "('old', 'ta', 'pa', 'verified', '{}', 2, '2026-03-01T00:00:00.000000Z'), "
           "('mid', 'ta', 'pa', 'failed', '{}', 2, '2026-03-02T00:00:00.000000Z'), "
           "('new', 'ta', 'pa', 'working', '{}', 2, '2026-03-03T00:00:00.000000Z'), "
           "('v1', 'tb', 'pb', 'verified', '{}', 1, '2026-03-04T00:00:00.000000Z'), "
           "('merged', 'tb', 'pb', 'verified', '{}', 2, '2026-03-05T00:00:00.000000Z')");
  // Gives old, v1 and merged a work row and leaves mid and new without one. v1 then fails the
  // merge list only by its pipeline, and merged only by its recorded merge.
  db_.exec("INSERT INTO agent_plan_work(plan_id, worktree, branch, git_dir, status, merged) VALUES "
           "('old', '', '', '', 'verified', NULL), ('v1', '', '', '', 'verified', NULL), "
           R"(('merged', '', '', '', 'verified', '{"commit":"c","at":"2026-03-05T00:00:00Z"}'))");
  auto ids = [](const Result<std::vector<store::Plan>>& plans) {
    std::vector<std::string> out;
    EXPECT_TRUE(plans) << plans.error().message();
    if (plans) {
      for (const auto& p : *plans) out.push_back(p.id);
    }
    return out;
  };

  // Newest first here, while the status and merge lists below run oldest first.
  auto thread = store_.ThreadPlans(kCtx, "ta");
  EXPECT_EQ(ids(thread), (std::vector<std::string>{"new", "mid", "old"}));
  // Index 2 is old, the only plan of this thread with a work row.
  EXPECT_TRUE((*thread)[2].work.has_value()) << "loaded as by Plan";
  EXPECT_TRUE((*thread)[2].revisions.has_value());
  EXPECT_TRUE((*thread)[2].messages.has_value());

  auto in = store_.PlansIn(kCtx, {"verified", "working"});
  EXPECT_EQ(ids(in), (std::vector<std::string>{"old", "new", "v1", "merged"}));
  // Index 0 is again old. It does have a work row, so the unset work shows that PlansIn does not
  // load it.
  EXPECT_FALSE((*in)[0].work.has_value()) << "bare rows";
  EXPECT_FALSE((*in)[0].revisions.has_value());
  EXPECT_TRUE(ids(store_.PlansIn(kCtx, {})).empty());

  EXPECT_EQ(ids(store_.PendingMerges(kCtx)), std::vector<std::string>{"old"})
      << "verified, second pipeline, work row without a merge";
}

TEST_F(PlansTest, HistoryPages) {
  // Two plans more than the default page of 50, so the first page is full and the second holds the
  // remaining two.
  bulk("h", 52, "verified", "2026-03-01T00:00:00Z");  // h0001 oldest ... h0052 newest
  db_.exec("INSERT INTO projects(id, name, path, removed_at) VALUES('gone', 'Gone', '/g', now())");
  db_.exec("INSERT INTO threads(id, project_id, provider) VALUES('tg', 'gone', 'claude')");
  // Older than all the others, it would be a third row on the second page if plans of removed
  // projects were listed.
  db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot, updated_at) "
           "VALUES('g1', 'tg', 'gone', 'failed', '{}', '2026-02-01T00:00:00.000000Z')");

  auto first = store_.BulkPlans(kCtx, {.before = at("2026-04-01T00:00:00Z")});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->plans.size(), 50u);
  EXPECT_EQ(first->plans.front().id, "h0052");
  EXPECT_EQ(first->plans.back().id, "h0003");
  EXPECT_FALSE(first->truncated);
  ASSERT_TRUE(first->next_before.has_value());
  // The cursor is the time of h0003, the last plan shown, and not that of h0002, the first one cut
  // off.
  EXPECT_EQ(*first->next_before, first->plans.back().updated_at);
  ASSERT_TRUE(first->plans.front().revisions.has_value());
  EXPECT_TRUE(first->plans.front().revisions->empty());
  EXPECT_TRUE(first->plans.front().messages.has_value()) << "messages are loaded";

  // The filter is strict, so h0003 is not repeated and h0002 and h0001 are left. Two rows are
  // fewer than the limit, which leaves next_before unset.
  auto second = store_.BulkPlans(kCtx, {.before = first->next_before});
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->plans.size(), 2u) << "strictly earlier; the removed project's plan is left out";
  EXPECT_EQ(second->plans[0].id, "h0002");
  EXPECT_FALSE(second->next_before.has_value());

  struct Case {
    std::string name;
    PlanQuery q;
    std::size_t want;
  };
  // An unset before is sent as an empty string, and no time text sorts below that. A limit of -3
  // falls back to 50, and project pb has no plans at all.
  for (const auto& c : std::vector<Case>{
           {"no before matches nothing", {}, 0},
           {"limit", {.before = at("2026-04-01T00:00:00Z"), .limit = 5}, 5},
           {"negative limit takes the default page", {.before = at("2026-04-01T00:00:00Z"), .limit = -3}, 50},
           {"other project", {.before = at("2026-04-01T00:00:00Z"), .project_id = "pb"}, 0},
           {"this project", {.before = at("2026-04-01T00:00:00Z"), .project_id = "pa"}, 50},
       }) {
    auto page = store_.BulkPlans(kCtx, c.q);
    ASSERT_TRUE(page) << c.name << ": " << page.error().message();
    EXPECT_EQ(page->plans.size(), c.want) << c.name;
  }
}

TEST_F(PlansTest, OpenLists) {
  // One more than the open limit of 500: the query fetches all 501, the page drops one and sets
  // truncated. There is no cursor, as open lists are not paged.
  bulk("o", 501, "working", "2026-03-01T00:00:00Z");
  auto open = store_.BulkPlans(kCtx, {.open = true});
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(open->plans.size(), 500u);
  EXPECT_TRUE(open->truncated);
  EXPECT_FALSE(open->next_before.has_value());
  // Clears the bulk plans so the lists below can be compared in full.
  db_.exec("DELETE FROM agent_plans");

  db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot, updated_at) VALUES "
           "('work', 'ta', 'pa', 'working', '{}', '2026-03-01T00:00:00.000000Z'), "
           "('unmerged', 'tb', 'pb', 'verified', '{}', '2026-03-02T00:00:00.000000Z'), "
           "('merged', 'tb', 'pb', 'verified', '{}', '2026-03-03T00:00:00.000000Z'), "
           "('recent', 'tb', 'pb', 'failed', '{}', '2026-03-04T00:00:00.000000Z'), "
           "('old', 'tb', 'pb', 'cancelled', '{}', '2026-02-01T00:00:00.000000Z')");
  // Only merged gets a work row. The verified plan unmerged has none at all, which counts as open
  // just like a row without a merge.
  db_.exec("INSERT INTO agent_plan_work(plan_id, worktree, branch, git_dir, status, merged) VALUES "
           R"(('merged', '', '', '', 'verified', '{"commit":"c","at":"2026-03-03T00:00:00Z"}'))");
  struct Case {
    std::string name;
    PlanQuery q;
    std::vector<std::string> want;
  };
  // Since is inclusive: merged was updated at exactly that time and is listed, while old, from
  // February, stays out. Results run from the newest update to the oldest.
  for (const auto& c : std::vector<Case>{
           {"open: not finished, or verified without a merge", {.open = true}, {"unmerged", "work"}},
           {"open since", {.open = true, .since = at("2026-03-03T00:00:00Z")}, {"recent", "merged", "unmerged", "work"}},
           {"open with a project is empty", {.open = true, .project_id = "pa"}, {}},
       }) {
    auto page = store_.BulkPlans(kCtx, c.q);
    ASSERT_TRUE(page) << c.name << ": " << page.error().message();
    std::vector<std::string> got;
    for (const auto& p : page->plans) got.push_back(p.id);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_FALSE(page->truncated) << c.name;
  }
  auto page = store_.BulkPlans(kCtx, {.open = true});
  // The first plan is unmerged, which has no work row; its task list is set all the same.
  EXPECT_TRUE(page->plans[0].work.has_value() == false && page->plans[0].tasks.has_value());

  // A merge entry of this shape makes loading the work of merged fail.
  db_.exec(R"(UPDATE agent_plan_work SET checkpoint = '{"merge":[]}' WHERE plan_id = 'merged')");
  // Since brings merged into the list; without it the plan would not be loaded and the call would
  // succeed. One plan that cannot be loaded fails the whole page.
  auto broken = store_.BulkPlans(kCtx, {.open = true, .since = at("2026-03-03T00:00:00Z")});
  ASSERT_FALSE(broken);
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix.
  EXPECT_EQ(broken.error().message().rfind("read bulk plans: ", 0), 0u) << broken.error().message();
}

}  // namespace
}  // namespace morvalix::store::planstore
