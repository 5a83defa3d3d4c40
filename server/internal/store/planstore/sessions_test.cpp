/*
 * Tests the provider sessions that the plan store remembers for workers, and how saving a plan
 * with a new lead clears some of them. The fixture stores one plan row directly and builds a
 * matching plan record in memory, which the tests alter before passing it to SavePlanLead. A
 * compact listing of the session table then shows which sessions are left. The failure cases check
 * that the plan update and the session cleanup are undone together.
 */
#include <gtest/gtest.h>
#include <functional>

#include "server/internal/store/planstore/store.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::planstore {
namespace {

using testing::kCtx;

class SessionsTest : public ::testing::Test {
 protected:
  // Both threads belong to one project, so a cleanup that went by project and not by thread would
  // be noticed. The plan row starts at revision 0, which the rollback test relies on.
  void SetUp() override {
    db_.exec("INSERT INTO projects(id, name, path) VALUES('pa', 'Alpha', '/a')");
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES('ta', 'pa', 'claude'), ('tb', 'pa', 'claude')");
    db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot) "
             "VALUES('p1', 'ta', 'pa', 'ready', '{}')");
  }

  // Plan p1 led by w1 and w3, with w2 developing.
  static store::Plan plan() {
    store::Plan p;
    p.id = "p1";
    p.thread_id = "ta";
    p.project_id = "pa";
    p.status = "ready";
    p.revision = 2;
    p.plan = R"({"tasks":[]})";
    p.validation = R"({"reasons":[]})";
    // The string and the number among the workers are not objects; the cleanup has to pass over
    // them and still find w3 before them and w1.
    p.team_snapshot =
        R"({"source":"project","workers":[{"id":"w1","role":"lead"},{"id":"w2","role":"developer"},)"
        R"({"id":"w3","role":"lead"},"odd",7],"settings":{},"hash":"h"})";
    return p;
  }

  // The default of 2 equals the revision in plan(), so the two records agree unless a test changes
  // them.
  static PlanRevision revision(std::int64_t n = 2) {
    return PlanRevision{.revision = n, .plan = R"({"tasks":[]})", .validation = R"({"reasons":[]})",
                        .status = "ready", .note = "lead changed"};
  }

  void save(const AgentSessionKey& key, const std::string& session) {
    // A failed assertion returns only from this helper, so the calling test goes on.
    auto r = store_.SaveAgentSession(kCtx, key, session);
    ASSERT_TRUE(r) << r.error().message();
  }

  // thread/worker/task of every stored session, sorted.
  std::string sessions() {
    // A session without a task ends in a slash, as in tb/w1/. With no sessions group_concat gives
    // NULL, not an empty text.
    return db_.text("SELECT group_concat(k, ' ') FROM (SELECT thread_id || '/' || worker_id || '/' || task_id AS k "
                    "FROM agent_sessions ORDER BY k)");
  }

  testing::TestDB db_;
  Store store_{*db_};
};

TEST_F(SessionsTest, SaveAndLookUp) {
  // Saves run in order; each lookup runs after its save.
  struct Case {
    std::string name;
    std::optional<std::pair<AgentSessionKey, std::string>> save;
    AgentSessionKey lookup;
    std::string want;
  };
  // The first two keys differ only in the provider, which is not part of the conflict key, so they
  // compete for one row. The third has an empty task and gets a row of its own.
  const AgentSessionKey claude_t1{"ta", "w1", "claude", "T1"};
  const AgentSessionKey codex_t1{"ta", "w1", "codex", "T1"};
  const AgentSessionKey claude_none{"ta", "w1", "claude", ""};
  // The order matters: s2 saved for codex overwrites the row that held s1 for claude, so the later
  // claude lookup finds nothing, although the same lookup returned s1 two cases earlier.
  for (const auto& c : std::vector<Case>{
           {"nothing saved", std::nullopt, claude_t1, ""},
           {"saved session found", std::pair{claude_t1, "s1"}, claude_t1, "s1"},
           {"another provider finds nothing", std::nullopt, codex_t1, ""},
           {"another worker finds nothing", std::nullopt, {"ta", "w2", "claude", "T1"}, ""},
           {"another thread finds nothing", std::nullopt, {"tb", "w1", "claude", "T1"}, ""},
           {"no task is not any task", std::nullopt, claude_none, ""},
           {"session without a task", std::pair{claude_none, "s0"}, claude_none, "s0"},
           {"the task's session is still its own", std::nullopt, claude_t1, "s1"},
           {"a second provider replaces the first", std::pair{codex_t1, "s2"}, codex_t1, "s2"},
           {"the first provider's session is gone", std::nullopt, claude_t1, ""},
           {"a new session of the same provider replaces the old", std::pair{codex_t1, "s3"}, codex_t1, "s3"},
       }) {
    if (c.save) save(c.save->first, c.save->second);
    auto got = store_.AgentSession(kCtx, c.lookup);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // A missing session is an empty string and not an error, which is why the lookup has to
    // succeed in each case.
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Four saves leave two rows, one for task T1 and one for no task.
  EXPECT_EQ(db_.count("SELECT count(*) FROM agent_sessions"), 2) << "one row per thread, worker and task";
}

TEST_F(SessionsTest, SaveForAnUnknownThreadFails) {
  auto r = store_.SaveAgentSession(kCtx, {"nope", "w1", "claude", "T1"}, "s1");
  ASSERT_FALSE(r);
  // The error is checked for its kind, so a failure for some other reason does not pass.
  EXPECT_TRUE(db::sqlite::IsForeignKey(r.error())) << r.error().message();
}

TEST_F(SessionsTest, SavePlanLeadForgetsTheLeadSessionsOfThePlanThread) {
  // The leads are w1 and w3, so three of the five go: both sessions of w1 on ta, whatever their
  // task or provider, and that of w3. The developer w2 and the thread tb stay.
  for (const auto& k : std::vector<AgentSessionKey>{{"ta", "w1", "claude", ""},
                                                   {"ta", "w1", "codex", "T1"},
                                                   {"ta", "w2", "claude", "T1"},
                                                   {"ta", "w3", "claude", ""},
                                                   {"tb", "w1", "claude", ""}}) {
    save(k, "s");
  }
  auto p = plan();
  p.thread_id = "";  // the stored plan names the thread
  auto r = store_.SavePlanLead(kCtx, p, revision());
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(sessions(), "ta/w2/T1 tb/w1/") << "only the lead workers' sessions on the plan's thread go";
  EXPECT_EQ(db_.text("SELECT revision || ' ' || note FROM agent_plan_revisions WHERE plan_id = 'p1'"),
            "2 lead changed");
  // The cleanup comes on top of a normal save, so the row and the revision have to be stored as
  // well.
  EXPECT_EQ(db_.count("SELECT revision FROM agent_plans WHERE id = 'p1'"), 2);
  EXPECT_EQ(db_.text("SELECT team_snapshot ->> '$.hash' FROM agent_plans WHERE id = 'p1'"), "h");
}

TEST_F(SessionsTest, SavePlanLeadFailuresKeepTheSessions) {
  struct Case {
    std::string name;
    std::function<void(store::Plan&)> change;
    const Sentinel* want;  // null: the database's own unique error
  };
  // Occupies revision 5, so that the second case collides on the revision insert, after the plan
  // row has already been updated.
  db_.exec("INSERT INTO agent_plan_revisions(plan_id, revision, validation, status) VALUES('p1', 5, '{}', 'ready')");
  for (const auto& c : std::vector<Case>{
           {"unknown plan", [](store::Plan& p) { p.id = "nope"; }, &ErrPlanNotFound},
           {"revision already recorded", [](store::Plan& p) { p.revision = 5; }, nullptr},
       }) {
    // Saving the same key again only overwrites its row, so each case starts with exactly one
    // session.
    save({"ta", "w1", "claude", ""}, "s");
    auto p = plan();
    c.change(p);
    // Takes the revision from the changed plan, so 5 reaches both the plan row and the revision.
    auto r = store_.SavePlanLead(kCtx, p, revision(p.revision));
    ASSERT_FALSE(r) << c.name;
    if (c.want) {
      EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().message();
    } else {
      EXPECT_TRUE(db::DB::IsUnique(r.error())) << c.name << ": " << r.error().message();
    }
    // The cleanup runs only after savePlan has succeeded, and w1 is a lead here, so its session
    // would be gone had the cleanup been committed.
    EXPECT_EQ(sessions(), "ta/w1/") << c.name;
    EXPECT_EQ(db_.count("SELECT revision FROM agent_plans WHERE id = 'p1'"), 0) << c.name << ": the row update rolled back";
  }
}

TEST_F(SessionsTest, SavePlanLeadWithoutLeadWorkers) {
  struct Case {
    std::string name;
    std::string snapshot;
  };
  // A missing and a null worker list both become an empty JSON array, which matches no session. In
  // the last case w1 is listed, but as a developer.
  for (const auto& c : std::vector<Case>{
           {"no worker list", R"({"hash":"h"})"},
           {"null worker list", R"({"workers":null})"},
           {"no lead among the workers", R"({"workers":[{"id":"w1","role":"developer"}]})"},
       }) {
    // Each round records revision 2 for the same plan, so the one from the round before has to go
    // first.
    db_.exec("DELETE FROM agent_plan_revisions");
    save({"ta", "w1", "claude", ""}, "s");
    auto p = plan();
    p.team_snapshot = c.snapshot;
    auto r = store_.SavePlanLead(kCtx, p, revision());
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(sessions(), "ta/w1/") << c.name;
  }
}

}  // namespace
}  // namespace morvalix::store::planstore
