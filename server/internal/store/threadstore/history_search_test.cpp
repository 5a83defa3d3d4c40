#include <gtest/gtest.h>

#include "server/internal/store/threadstore/store.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::threadstore {
namespace {

using testing::kCtx;

class HistorySearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec("INSERT INTO projects(id, name, path) VALUES('p1', 'One', '/one'), ('p2', 'Two', '/two')");
    db_.exec("INSERT INTO projects(id, name, path, removed_at) VALUES('gone', 'Gone', '/gone', now())");
    db_.exec("INSERT INTO threads(id, project_id, provider, title) VALUES('titled', 'p1', 'claude', 'Release work'), "
             "('plain', 'p1', 'claude', ''), ('other', 'p2', 'claude', ''), ('old', 'gone', 'claude', '')");
  }
  // A chat run (or a role run with its capture) with its saved texts at a given second.
  void saved(const std::string& id, const std::string& thread, int second, const std::string& user,
             const std::string& assistant, const std::string& role = "", const std::string& captured = "") {
    db_.exec("INSERT INTO runs(id, thread_id, client_request_id, provider, actor_role, created_at, ended_at) "
             "VALUES($1, $2, $1, 'claude', $3, $4, $4)",
             {id, thread, role.empty() ? db::Arg() : db::Arg(role),
              "2026-05-01T10:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + ".000000Z"});
    if (role.empty()) {
      ASSERT_TRUE(store_.SaveRunText(kCtx, id, user, assistant));
    } else {
      ASSERT_TRUE(store_.SaveCapturedRun(kCtx, id, {.user = captured, .assistant = assistant, .full_assistant = user}));
    }
  }
  std::vector<std::string> ids(const Result<std::vector<HistoryHit>>& hits) {
    EXPECT_TRUE(hits) << hits.error().message();
    std::vector<std::string> out;
    if (hits) {
      for (const auto& h : *hits) out.push_back(h.run_id);
    }
    return out;
  }

  testing::TestDB db_;
  Store store_{*db_};
};

TEST_F(HistorySearchTest, MatchesRankAndScope) {
  saved("r1", "titled", 1, "how do we deploy the server", "run make deploy after the migration check");
  saved("r2", "plain", 2, "fix the flaky login test", "the login test waited on a timer");
  saved("r3", "plain", 3, "deploy deploy deploy", "deploy again");
  saved("r4", "other", 4, "deploy elsewhere", "not this project");
  saved("r5", "old", 5, "deploy in a removed project", "gone");
  saved("team", "plain", 6, "full answer", "deployment captured by the developer", "developer", "please deploy it");

  auto hits = store_.SearchHistory(kCtx, "p1", "deploy");
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"r3", "r1"})) << "bm25 ranks the denser text first";
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[1].title, "Release work");
  EXPECT_EQ((*hits)[0].title, "fix the flaky login test") << "untitled threads take their first chat message";
  EXPECT_NE((*hits)[1].snippet.find("deploy"), std::string::npos) << (*hits)[1].snippet;

  EXPECT_EQ(ids(store_.SearchHistoryIncludingTeams(kCtx, "p1", "deploy")),
            (std::vector<std::string>{"r3", "team", "r1"}));
  EXPECT_TRUE(ids(store_.SearchHistory(kCtx, "p1", "nothing-matches-this")).empty());
}

TEST_F(HistorySearchTest, EmptyQueryListsTheNewest) {
  const std::string long_text(300, 'x');
  for (int i = 1; i <= 12; ++i) saved("r" + std::to_string(i), "plain", i, i == 1 ? long_text : "message " + std::to_string(i), "answer");
  auto hits = store_.SearchHistory(kCtx, "p1", "");
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 10u);
  EXPECT_EQ(hits->front().run_id, "r12");
  EXPECT_EQ(hits->back().run_id, "r3");
  EXPECT_EQ(hits->front().snippet, "message 12");
  EXPECT_EQ(hits->front().title, std::string(80, 'x')) << "titled by the thread's first chat message";
  auto all = store_.SearchHistory(kCtx, "p1", "  ");
  EXPECT_EQ(all->size(), 10u);
}

TEST_F(HistorySearchTest, SearchSyntaxInUserTextIsPlainWords) {
  saved("r1", "titled", 1, "deploy the rollback plan", "rollback: done");
  saved("r2", "titled", 2, "unrelated chatter", "fine here");
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {R"("deploy)", {"r1"}},
           {R"(deploy")", {"r1"}},
           {"NEAR(deploy rollback, 2)", {"r1"}},
           {"deploy*", {"r1"}},
           {"body:rollback", {"r1"}},
           {"id:r2 OR", {}},
           {"AND OR NOT", {}},
           {"^ - ( ) { } + :", {}},
           {R"("")", {}},
           {"rollback' ; DROP TABLE run_texts; --", {"r1"}},
       }) {
    auto hits = store_.SearchHistoryIncludingTeams(kCtx, "p1", c.query);
    ASSERT_TRUE(hits) << c.query << ": " << hits.error().message();
    EXPECT_EQ(ids(hits), c.want) << c.query;
  }
  EXPECT_EQ(db_.count("SELECT count(*) FROM run_texts"), 2);
}

}  // namespace
}  // namespace morvalix::store::threadstore
