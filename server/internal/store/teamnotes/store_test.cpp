#include "server/internal/store/teamnotes/store.h"

#include <gtest/gtest.h>

#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::teamnotes {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

timefmt::Time at(const char* text) { return *timefmt::parse_rfc3339(text); }

class NoQueue : public CaptureQueue {
 public:
  Result<void> Queue(const Context&, const MemoryCapture&) override { return fail(Error("not used")); }
};

// Project p1 with plan P on thread t1, project p2 with thread t2, a staff
// agent's thread ts in p1, and the removed project gone.
class TeamNotes : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO projects(id, name, path) VALUES ('p1', 'One', '/src/one'), ('p2', 'Two', NULL)");
    db.exec("INSERT INTO projects(id, name, removed_at) VALUES ('gone', 'Gone', now())");
    db.exec("INSERT INTO threads(id, project_id, provider) VALUES ('t1', 'p1', 'claude'), ('t2', 'p2', 'claude'), "
            "('tg', 'gone', 'claude')");
    db.exec("INSERT INTO threads(id, project_id, provider, staff_agent_id) VALUES ('ts', 'p1', 'claude', 'sa1')");
    db.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot) VALUES "
            "('P', 't1', 'p1', 'working', '{}'), ('G', 'tg', 'gone', 'working', '{}')");
    run("dev", "t1", "developer", "codex");
    run("qa", "t1", "qa", "claude");
    run("dev-elsewhere", "t2", "developer", "claude");
    run("dev-staff", "ts", "developer", "claude");
  }
  void run(const std::string& id, const std::string& thread, const std::string& role, const std::string& provider) {
    db.exec("INSERT INTO runs(id, thread_id, client_request_id, provider, actor_role, plan_id, task_id) "
            "VALUES ($1, $2, $1, $3, $4, 'P', NULL)",
            {id, thread, provider, role});
  }
  void task(const std::string& plan, const std::string& id, const std::string& evidence) {
    db.exec("INSERT INTO agent_tasks(plan_id, task_id, status, worker_id, evidence) VALUES ($1, $2, 'done', 'w1', $3)",
            {plan, id, evidence});
  }
  // A note of the plan (none when empty) merged at `merged` (NULL when empty).
  std::int64_t note(const std::string& plan, const std::string& project, const std::string& task_id,
                    const std::string& merged, const std::string& files = "[]") {
    db.exec("INSERT INTO plan_notes(plan_id, project_id, task_id, branch, base_branch, title, summary, review, "
            "commit_sha, merged_at, changed_files) VALUES ($1, $2, $3, 'b', 'main', 'Title ' || $3, 'sum', 'rev', "
            "'c1', $4, $5)",
            {plan.empty() ? db::Arg(nullptr) : db::Arg(plan), project, task_id,
             merged.empty() ? db::Arg(nullptr) : db::Arg(merged), files});
    return db.count("SELECT max(id) FROM plan_notes");
  }
  std::vector<std::string> pending(const char* since = "2026-01-01T00:00:00Z", std::int64_t limit = 50) {
    auto r = store.PendingDigests(kCtx, at(since), limit);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (r) {
      for (const auto& d : *r) out.push_back(d.task_id);
    }
    return out;
  }

  TestDB db;
  NoQueue queue;
  Store store{*db, queue};
};

TEST_F(TeamNotes, DigestCarriesTheNoteTaskAndDeveloperRun) {
  task("P", "t-ok", R"({"dev_run_id":"dev","qa":{"verdict":"pass"}})");
  note("P", "p1", "t-ok", "2026-02-01T00:00:00.000000Z", R"(["a.go","b.go"])");

  auto r = store.PendingDigests(kCtx, at("2026-01-01T00:00:00Z"), 10);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  const auto& d = (*r)[0];
  EXPECT_GT(d.note_id, 0);
  EXPECT_EQ(d.project_id, "p1");
  EXPECT_EQ(d.project_name, "One");
  EXPECT_EQ(d.project_path, "/src/one");
  EXPECT_EQ(d.plan_id, "P");
  EXPECT_EQ(d.title, "Title t-ok");
  EXPECT_EQ(d.summary, "sum");
  EXPECT_EQ(d.review, "rev");
  EXPECT_EQ(d.changed_files, (std::vector<std::string>{"a.go", "b.go"}));
  EXPECT_EQ(d.evidence.text, R"({"dev_run_id":"dev","qa":{"verdict":"pass"}})");
  EXPECT_EQ(d.dev_run_id, "dev");
  EXPECT_EQ(d.provider, "codex");
}

TEST_F(TeamNotes, OnlyAQualifyingDeveloperRunIsNamed) {
  struct Case {
    std::string task;
    std::string evidence;
    std::string want_run;
    std::string want_provider;
  };
  std::vector<Case> cases = {
      {"developer", R"({"dev_run_id":"dev"})", "dev", "codex"},
      {"other role", R"({"dev_run_id":"qa"})", "", ""},
      {"other project", R"({"dev_run_id":"dev-elsewhere"})", "", ""},
      {"staff thread", R"({"dev_run_id":"dev-staff"})", "", ""},
      {"unknown run", R"({"dev_run_id":"nope"})", "", ""},
      {"no run", R"({})", "", ""},
  };
  int minute = 10;
  for (const auto& c : cases) {
    task("P", c.task, c.evidence);
    note("P", "p1", c.task, "2026-02-01T00:" + std::to_string(minute++) + ":00.000000Z");
  }
  auto r = store.PendingDigests(kCtx, at("2026-01-01T00:00:00Z"), 50);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*r)[i].task_id, cases[i].task);
    EXPECT_EQ((*r)[i].dev_run_id, cases[i].want_run) << cases[i].task;
    EXPECT_EQ((*r)[i].provider, cases[i].want_provider) << cases[i].task;
    EXPECT_EQ((*r)[i].evidence.text, cases[i].evidence) << cases[i].task;
  }
}

TEST_F(TeamNotes, MissingOrMalformedPartsLeaveFieldsEmpty) {
  note("", "p2", "no-plan", "2026-02-01T00:00:01.000000Z");
  note("P", "p1", "no-task", "2026-02-01T00:00:02.000000Z");
  task("P", "bad", R"(["dev_run_id"])");
  note("P", "p1", "bad", "2026-02-01T00:00:03.000000Z", R"(["a.go", 2, "b.go"])");

  auto r = store.PendingDigests(kCtx, at("2026-01-01T00:00:00Z"), 50);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].plan_id, "");
  EXPECT_EQ((*r)[0].project_path, "");
  EXPECT_EQ((*r)[0].evidence.text, "{}");
  EXPECT_TRUE((*r)[0].changed_files.empty());
  EXPECT_EQ((*r)[1].evidence.text, "{}");
  EXPECT_EQ((*r)[2].evidence.text, "{}");
  EXPECT_EQ((*r)[2].changed_files, std::vector<std::string>{"a.go"});
  EXPECT_EQ((*r)[2].dev_run_id, "");
}

TEST_F(TeamNotes, WhichNotesArePending) {
  note("P", "p1", "unmerged", "");
  note("P", "p1", "at-since", "2026-02-01T00:00:00.000000Z");
  note("P", "p1", "just-after", "2026-02-01T00:00:00.000001Z");
  note("G", "gone", "removed-project", "2026-02-02T00:00:00.000000Z");
  auto marked = note("P", "p1", "marked", "2026-02-03T00:00:00.000000Z");
  auto queued = note("P", "p1", "queued", "2026-02-04T00:00:00.000000Z");
  auto terminal = note("P", "p1", "terminal-job", "2026-02-05T00:00:00.000000Z");
  note("P", "p1", "later-b", "2026-02-06T00:00:00.000000Z");
  note("", "p1", "later-a", "2026-02-06T00:00:00.000000Z");

  ASSERT_TRUE(store.MarkDigested(kCtx, marked));
  ASSERT_TRUE(store.MarkDigested(kCtx, marked)) << "marking twice succeeds";
  EXPECT_EQ(db.count("SELECT count(*) FROM team_note_digests"), 1);
  db.exec("INSERT INTO memory_capture_jobs(id, kind, source_id, project_id, provider, turns) VALUES "
          "('team:' || $1, 'team', $1, 'p1', 'claude', '[]'), ('term', 'terminal', $2, 'p1', 'claude', '[]')",
          {std::to_string(queued), std::to_string(terminal)});

  // Same merge time: note id decides, so the older note comes first.
  EXPECT_EQ(pending("2026-02-01T00:00:00Z"),
            (std::vector<std::string>{"just-after", "terminal-job", "later-b", "later-a"}));
  EXPECT_EQ(pending("2026-02-01T00:00:00Z", 2), (std::vector<std::string>{"just-after", "terminal-job"}));
  EXPECT_TRUE(pending("2026-02-01T00:00:00Z", 0).empty());
  EXPECT_TRUE(pending("2026-02-06T00:00:00Z").empty());
}

}  // namespace
}  // namespace morvalix::store::teamnotes
