#include "server/internal/store/chatstore/store.h"

#include <gtest/gtest.h>

#include "server/internal/store/errors.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::chatstore {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

// Two projects; chat threads c1, c2 in p1, c9 in p2; plan threads under p1.
class ChatActivityStore : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one'), ('p2', 'two')");
    thread("c1", "p1");
    thread("c2", "p1");
    thread("c9", "p2");
  }
  void thread(const std::string& id, const std::string& project, const std::string& source = "") {
    db.exec("INSERT INTO threads(id, project_id, provider, source_thread_id, kind) VALUES ($1, $2, 'claude', $3, $4)",
            {id, project, source.empty() ? db::Arg(nullptr) : db::Arg(source), source.empty() ? "chat" : "agent"});
  }
  // A plan on its own plan thread (started from `source` when given).
  void plan(const std::string& id, const std::string& status, const std::string& source, const std::string& created,
            bool merged = false) {
    thread("pt-" + id, "p1", source);
    db.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot, created_at) "
            "VALUES ($1, $2, 'p1', $3, '{}', $4)",
            {id, "pt-" + id, status, created});
    if (merged) {
      db.exec("INSERT INTO agent_plan_work(plan_id, worktree, branch, git_dir, status, merged) "
              "VALUES ($1, '/w', 'b', '/g', 'verified', '{}')",
              {id});
    }
  }
  void flow_run(const std::string& id, const std::string& project, const std::string& result,
                const std::string& started) {
    db.exec("INSERT INTO flow_runs(id, project_id, flow_file, content_hash, platform, device_id, started_at, status, "
            "result) VALUES ($1, $2, 'f.yaml', 'h', 'web', 'd', $3, 'running', $4)",
            {id, project, started, result});
  }
  std::vector<std::string> refs(const Result<std::vector<Origin>>& r) {
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (r) {
      for (const auto& rec : *r) out.push_back(rec.Kind + ":" + rec.Ref + "@" + rec.ThreadID);
    }
    return out;
  }

  TestDB db;
  Store store{*db};
};

TEST_F(ChatActivityStore, RecordKeepsOneRowAndAClearedRowStaysCleared) {
  Origin rec{"c1", "p1", "design", "d1", {}};
  ASSERT_TRUE(store.Record(kCtx, rec));
  ASSERT_TRUE(store.Record(kCtx, rec));
  EXPECT_EQ(db.count("SELECT count(*) FROM chat_activity"), 1);
  EXPECT_EQ(refs(store.List(kCtx, "p1")), std::vector<std::string>{"design:d1@c1"});

  auto listed = store.List(kCtx, "p1");
  ASSERT_TRUE(listed);
  ASSERT_TRUE(store.Clear(kCtx, "c1", *listed));
  ASSERT_TRUE(store.Record(kCtx, rec));
  EXPECT_TRUE(refs(store.List(kCtx, "p1")).empty());
  auto origins = store.Origins(kCtx, {"design", "d1"});
  EXPECT_EQ(refs(origins), std::vector<std::string>{"design:d1@c1"});
}

TEST_F(ChatActivityStore, RecordRefusesAnInvalidOrigin) {
  struct Case {
    std::string name;
    Origin rec;
    const Sentinel* want;
  };
  const Case cases[] = {
      {"other project", {"c9", "p1", "job", "j1", {}}, &ErrOriginInvalid},
      {"empty kind", {"c1", "p1", "", "j1", {}}, &ErrOriginInvalid},
      {"empty ref", {"c1", "p1", "job", "", {}}, &ErrOriginInvalid},
      {"missing thread", {"nope", "p1", "job", "j1", {}}, &db::ErrNoRows},
  };
  for (const auto& c : cases) {
    auto r = store.Record(kCtx, c.rec);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().message();
  }
  EXPECT_EQ(db.count("SELECT count(*) FROM chat_activity"), 0);
}

TEST_F(ChatActivityStore, ClearSkipsOtherThreadsAndCreatesClearedRows) {
  Origin mine{"c1", "p1", "job", "j1", timefmt::Time{}};
  Origin other{"c2", "p1", "job", "j2", timefmt::Time{}};
  ASSERT_TRUE(store.Clear(kCtx, "c1", {mine, other}));
  EXPECT_EQ(db.count("SELECT count(*) FROM chat_activity WHERE cleared_at IS NOT NULL AND ref = 'j1'"), 1);
  EXPECT_EQ(db.count("SELECT count(*) FROM chat_activity WHERE ref = 'j2'"), 0);
}

TEST_F(ChatActivityStore, NativeOriginsOfPlansAndThreadStartedTestRuns) {
  plan("running", "working", "", "2026-01-01T00:00:01.000000Z");
  plan("failed-plain", "failed", "", "2026-01-01T00:00:02.000000Z");
  plan("failed-from-chat", "failed", "c2", "2026-01-01T00:00:03.000000Z");
  plan("verified-merged", "verified", "", "2026-01-01T00:00:04.000000Z", true);
  plan("verified-open", "verified", "", "2026-01-01T00:00:05.000000Z");
  plan("recorded", "working", "c1", "2026-01-01T00:00:06.000000Z");
  flow_run("f-thread", "p1", R"({"initiator":{"kind":"thread","thread_id":"c1"}})", "2026-01-01T00:00:07.000000Z");
  flow_run("f-other-project", "p1", R"({"initiator":{"kind":"thread","thread_id":"c9"}})",
           "2026-01-01T00:00:08.000000Z");
  flow_run("f-manual", "p1", R"({"initiator":{"kind":"user"}})", "2026-01-01T00:00:09.000000Z");
  // A row for the key in any thread, even cleared, ends the native origin.
  ASSERT_TRUE(store.Clear(kCtx, "c2", {{"c2", "p1", "team", "recorded", {}}}));

  EXPECT_EQ(refs(store.Native(kCtx, "p1")),
            (std::vector<std::string>{"team:running@pt-running", "team:failed-from-chat@c2",
                                      "team:verified-open@pt-verified-open", "test:f-thread@c1"}));
  EXPECT_TRUE(refs(store.Native(kCtx, "p2")).empty());
}

TEST_F(ChatActivityStore, PlanOriginProjectAndCursor) {
  plan("pl", "working", "c2", "2026-01-01T00:00:01.000000Z");
  auto o = store.PlanOrigin(kCtx, "pl");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->ThreadID, "c2");
  EXPECT_EQ(o->ProjectID, "p1");
  EXPECT_EQ(timefmt::utc_micro(o->CreatedAt), "2026-01-01T00:00:01.000000Z");
  EXPECT_TRUE(store.PlanOrigin(kCtx, "gone").error().is(db::ErrNoRows));

  EXPECT_EQ(*store.Project(kCtx, "c9"), "p2");
  EXPECT_TRUE(store.Project(kCtx, "gone").error().is(ErrThreadNotFound));

  EXPECT_EQ(*store.Cursor(kCtx), 0);
  db.exec("INSERT INTO events(event_id, seq, type, envelope, occurred_at) VALUES ('e1', 0, 'x', '{}', now())");
  EXPECT_EQ(*store.Cursor(kCtx), 1);
}

}  // namespace
}  // namespace morvalix::store::chatstore
