#include "server/internal/store/capturerecovery/store.h"

#include <gtest/gtest.h>

#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::capturerecovery {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

timefmt::Time at(const char* text) { return *timefmt::parse_rfc3339(text); }

MemoryCapture job(const std::string& id, const std::string& kind = "team", const std::string& project = "p1",
                  const std::string& assistant = "merged the export task") {
  MemoryCapture j;
  j.id = id;
  j.kind = kind;
  j.source_id = kind == "team" ? "42" : "sess-1";
  j.project_id = project;
  j.provider = "claude";
  j.turns = {RunText{"run-1", "", "", assistant, at("2026-03-01T10:00:00Z")}};
  return j;
}

class CaptureJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO projects(id, name, path) VALUES ('p1', 'One', '/src/one'), ('p2', 'Two', NULL)");
    db.exec("INSERT INTO projects(id, name, removed_at) VALUES ('gone', 'Gone', now())");
    auto_memory(true);
  }
  void auto_memory(bool on) {
    db.exec("INSERT INTO app_settings(key, value) VALUES ('memory_auto', $1) "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
            {on ? "true" : "false"});
  }
  // Makes a job due at `when` with `attempts` spent and a creation time.
  void set(const std::string& id, std::int64_t attempts, const char* when, const char* created = nullptr) {
    db.exec("UPDATE memory_capture_jobs SET attempts = $2, next_attempt_at = $3, created_at = coalesce($4, created_at) "
            "WHERE id = $1",
            {id, attempts, at(when), created ? std::optional<timefmt::Time>(at(created)) : std::nullopt});
  }
  bool begin(const std::string& id, const char* when, std::int64_t limit = 30) {
    auto r = store.Begin(kCtx, {id, at(when), limit});
    EXPECT_TRUE(r) << r.error().message();
    return r && *r;
  }

  TestDB db;
  Store store{*db};
};

TEST_F(CaptureJobs, QueueRedactsTheTurnsAndKeepsTheFirstJobOfAnId) {
  ASSERT_TRUE(store.Queue(kCtx, job("team:42", "team", "p1", "pushed with ghp_0123456789abcdefghijklmnopqrstuvwxyzAB")));
  ASSERT_TRUE(store.Queue(kCtx, job("team:42", "team", "p1", "a second version")));
  auto jobs = store.List(kCtx, "p1");
  ASSERT_TRUE(jobs) << jobs.error().message();
  ASSERT_EQ(jobs->size(), 1u);
  const auto& j = jobs->front();
  ASSERT_EQ(j.turns.size(), 1u);
  EXPECT_EQ(j.turns[0].assistant, "pushed with [REDACTED]");
  EXPECT_EQ(j.turns[0].run_id, "run-1");
  EXPECT_EQ(j.turns[0].created_at, at("2026-03-01T10:00:00Z"));
  EXPECT_EQ(j.attempts, 0);
  EXPECT_EQ(j.project_name, "One");
  EXPECT_EQ(j.project_path, "/src/one");

  // A secret the scan only sees in the encoded text (an assignment whose
  // value is spread over an escaped line feed) is still refused by the
  // table: the queue redacts it instead of failing for good.
  MemoryCapture odd = job("team:43");
  odd.turns[0].user = "api_key:\n";
  odd.turns[0].assistant = "";
  odd.turns[0].run_id = "password=hunter22";
  ASSERT_TRUE(store.Queue(kCtx, odd)) << "the queue must never refuse a job for a secret";
  EXPECT_EQ(db.count("SELECT count(*) FROM memory_capture_jobs WHERE memory_has_secret(turns) = 1"), 0);
}

TEST_F(CaptureJobs, BeginSpendsTheDailyBudgetAndBacksOff) {
  ASSERT_TRUE(store.Queue(kCtx, job("a")));
  ASSERT_TRUE(store.Queue(kCtx, job("b")));
  ASSERT_TRUE(store.Queue(kCtx, job("c", "terminal")));
  ASSERT_TRUE(store.Queue(kCtx, job("d", "team", "p2")));
  const char* noon = "2026-03-01T12:00:00Z";
  for (const char* id : {"a", "c", "d"}) set(id, 0, "2026-03-01T00:00:00Z");
  db.exec("INSERT INTO memory_capture_usage(kind, project_id, day, spent) VALUES ('team', 'p1', '2026-03-01', 29), "
          "('team', 'p1', '2026-02-27', 3)");
  EXPECT_TRUE(begin("a", noon));  // the 30th of 30
  EXPECT_EQ(db.text("SELECT next_attempt_at FROM memory_capture_jobs WHERE id = 'a'"), "2026-03-01T12:10:00.000000Z");
  EXPECT_EQ(db.count("SELECT count(*) FROM memory_capture_usage WHERE day < '2026-03-01'"), 0);
  set("b", 0, "2026-03-01T00:00:00Z");
  EXPECT_FALSE(begin("b", noon));  // the 31st
  EXPECT_EQ(db.count("SELECT attempts FROM memory_capture_jobs WHERE id = 'b'"), 0);
  EXPECT_TRUE(begin("c", noon)) << "the terminal budget is its own";
  EXPECT_TRUE(begin("d", noon)) << "so is another project's";
  EXPECT_TRUE(begin("b", "2026-03-02T00:00:00Z")) << "a new UTC day";
  EXPECT_EQ(db.count("SELECT count(*) FROM memory_capture_usage WHERE day = '2026-03-01'"), 0);

  struct Case {
    std::string name;
    std::int64_t attempts;
    const char* due;
    std::int64_t limit;
    bool started;
    std::string next;
  };
  const std::vector<Case> cases = {
      {"not due yet", 0, "2026-03-05T12:00:01Z", 30, false, "2026-03-05T12:00:01.000000Z"},
      {"third attempt", 2, "2026-03-05T11:00:00Z", 30, true, "2026-03-05T12:40:00.000000Z"},
      {"eighth attempt", 7, "2026-03-05T11:00:00Z", 30, true, "2026-03-06T09:20:00.000000Z"},
      {"exhausted", 8, "2026-03-05T11:00:00Z", 30, false, "2026-03-05T11:00:00.000000Z"},
      {"no budget", 0, "2026-03-05T11:00:00Z", 0, false, "2026-03-05T11:00:00.000000Z"},
  };
  for (const auto& c : cases) {
    set("c", c.attempts, c.due);
    EXPECT_EQ(begin("c", "2026-03-05T12:00:00Z", c.limit), c.started) << c.name;
    EXPECT_EQ(db.text("SELECT next_attempt_at FROM memory_capture_jobs WHERE id = 'c'"), c.next) << c.name;
  }
  set("c", 0, "2026-03-05T11:00:00Z");
  auto_memory(false);
  EXPECT_FALSE(begin("c", "2026-03-05T12:00:00Z")) << "automatic memory off";
  auto_memory(true);
  ASSERT_TRUE(store.Queue(kCtx, job("g", "team", "gone")));
  EXPECT_FALSE(begin("g", "2026-03-05T12:00:00Z")) << "removed project";
  EXPECT_FALSE(begin("nope", "2026-03-05T12:00:00Z"));
}

TEST_F(CaptureJobs, ReadyListRetryAndComplete) {
  for (const char* id : {"t1", "t2", "t3"}) ASSERT_TRUE(store.Queue(kCtx, job(id)));
  ASSERT_TRUE(store.Queue(kCtx, job("x1", "terminal")));
  set("t1", 0, "2026-03-01T00:00:00Z", "2026-03-01T01:00:00Z");
  set("t2", 8, "2026-03-01T00:00:00Z", "2026-03-01T02:00:00Z");
  set("t3", 7, "2026-03-01T00:00:00Z", "2026-03-01T03:00:00Z");
  auto ids = [](const Result<std::vector<MemoryCapture>>& r) {
    std::vector<std::string> out;
    if (r) {
      for (const auto& j : *r) out.push_back(j.id);
    }
    return out;
  };
  const auto now = at("2026-03-02T00:00:00Z");
  EXPECT_EQ(ids(store.Ready(kCtx, {"team", now, 10})), (std::vector<std::string>{"t3", "t1"}));
  EXPECT_EQ(ids(store.Ready(kCtx, {"team", now, 0})), std::vector<std::string>{"t3"});
  EXPECT_EQ(ids(store.ListPage(kCtx, "p1", -5, 3)), (std::vector<std::string>{"t2", "x1", "t3"}));
  EXPECT_EQ(ids(store.ListPage(kCtx, "p1", 3, 500)), std::vector<std::string>{"t1"});

  ASSERT_TRUE(store.Retry(kCtx, "p1", "t2"));
  EXPECT_EQ(db.count("SELECT attempts FROM memory_capture_jobs WHERE id = 't2'"), 0);
  EXPECT_EQ(ids(store.Ready(kCtx, {"team", timefmt::now() + std::chrono::seconds(1), 10})),
            (std::vector<std::string>{"t3", "t2", "t1"}));
  for (auto [project, id] : {std::pair{"p2", "t1"}, {"p1", "nope"}}) {
    auto r = store.Retry(kCtx, project, id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrNotFound)) << r.error().message();
  }

  db.exec("INSERT INTO team_note_digests(note_id) VALUES (42)");
  ASSERT_TRUE(store.Complete(kCtx, "t1"));
  ASSERT_TRUE(store.Complete(kCtx, "x1"));
  ASSERT_TRUE(store.Complete(kCtx, "nope"));
  EXPECT_EQ(db.count("SELECT count(*) FROM memory_capture_jobs WHERE id IN ('t1', 'x1')"), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM team_note_digests"), 1);
  db.exec("DELETE FROM team_note_digests");
  ASSERT_TRUE(store.Complete(kCtx, "t3"));
  EXPECT_EQ(db.count("SELECT count(*) FROM team_note_digests WHERE note_id = 42"), 1);
}

}  // namespace
}  // namespace morvalix::store::capturerecovery
