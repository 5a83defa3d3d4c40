#include "server/internal/store/memorylinks/refresh/refresh.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::memorylinks::refresh {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = db_.dir() / "repo";
    std::filesystem::create_directories(folder_ / "src" / "auth");
    std::ofstream(folder_ / "src" / "auth" / "login.ts") << "export const login = 1;\n";
    std::ofstream(folder_ / "src" / "auth" / "logout.ts") << "export const logout = 1;\n";
    db_.exec("INSERT INTO projects(id, name, path) VALUES ('p1', 'one', $1)", {folder_.string()});
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES ('t1', 'p1', 'claude')");
    db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot) "
             "VALUES ('plan1', 't1', 'p1', 'ready', '{}')");
    // Links of records made before the test are not its subject.
    refresh();
  }
  void add(const std::string& id, const std::string& text, const std::string& kind = "rule",
           const std::string& status = "auto", const std::string& thread = "") {
    db_.exec("INSERT INTO memories(id, scope, project_id, kind, text, status, origin, source_thread_id) "
             "VALUES ($1, 'project', 'p1', $2, $3, $4, 'auto', nullif($5, ''))",
             {id, kind, text, status, thread});
  }
  void refresh() {
    auto r = Refresh(kCtx, *db_);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::int64_t links(const std::string& where) { return db_.count("SELECT count(*) FROM memory_links WHERE " + where); }

  TestDB db_;
  std::filesystem::path folder_;
};

TEST_F(RefreshTest, FilesPlansAndConflictsBecomeLinks) {
  add("m1", "Check src/auth/login.ts and src/auth/logout.ts before a release", "rule", "auto", "t1");
  add("a", "always run the full unit test suite before merging feature branches");
  add("b", "never run the full unit test suite before merging feature branches");
  refresh();
  EXPECT_EQ(links("from_memory = 'm1' AND relation = 'applies_to' AND to_type = 'path'"), 2);
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_file_fingerprints WHERE memory_id = 'm1' AND length(digest) = 64"), 2);
  EXPECT_EQ(links("from_memory = 'm1' AND relation = 'decided_in' AND to_ref = 'plan1'"), 1);
  EXPECT_EQ(links("from_memory = 'm1' AND relation = 'derived_from' AND to_type = 'thread'"), 1);
  EXPECT_EQ(links("relation = 'conflicts_with' AND origin = 'auto'"), 2);
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_link_pending"), 0);

  // A user's link with the same key as an automatic one survives.
  db_.exec("DELETE FROM memory_links WHERE relation = 'conflicts_with' AND from_memory = 'a'");
  db_.exec("INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin, weight) "
           "VALUES ('a', 'memory', 'b', 'conflicts_with', 'user', 0.5)");
  db_.exec("UPDATE memories SET text = text || ' today' WHERE id = 'a'");
  refresh();
  EXPECT_EQ(links("from_memory = 'a' AND relation = 'conflicts_with' AND origin = 'user' AND weight = 0.5"), 1);

  // Superseding gives an edge from the successor.
  db_.exec("UPDATE memories SET status = 'superseded', superseded_by = 'a' WHERE id = 'b'");
  refresh();
  EXPECT_EQ(links("from_memory = 'a' AND to_ref = 'b' AND relation = 'supersedes'"), 1);
  EXPECT_EQ(links("relation = 'conflicts_with' AND origin = 'auto'"), 0);
}

TEST_F(RefreshTest, RelatedRecordsKeepTheirFiveBest) {
  // Each other record shares three of the hub's four words: overlap 0.5.
  add("hub", "deploy pipeline docker staging");
  const char* others[] = {"deploy pipeline docker alpha", "deploy pipeline docker bravo", "deploy pipeline docker charlie",
                          "deploy pipeline docker delta", "deploy pipeline docker echo", "deploy pipeline docker foxtrot",
                          "deploy pipeline docker golf"};
  int i = 0;
  for (const char* t : others) add("r" + std::to_string(i++), t, "fact");
  refresh();
  EXPECT_EQ(links("from_memory = 'hub' AND relation = 'related_to'"), 5);
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_related_candidates WHERE from_memory = 'hub'"), 7);
  // A deleted target's place is taken by the next best candidate.
  const std::string gone = db_.text(
      "SELECT to_ref FROM memory_links WHERE from_memory = 'hub' AND relation = 'related_to' ORDER BY to_ref LIMIT 1");
  db_.exec("DELETE FROM memories WHERE id = $1", {gone});
  refresh();
  EXPECT_EQ(links("from_memory = 'hub' AND relation = 'related_to'"), 5);
}

TEST_F(RefreshTest, ABatchWhoseEpochMovedIsComputedAgain) {
  add("m1", "look at src/auth/login.ts", "fact");
  auto batch = detail::ReadBatch(kCtx, *db_);
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->ids, std::vector<std::string>{"m1"});
  // A memory written while the batch was computed.
  add("m2", "look at src/auth/logout.ts", "fact");
  auto stale = detail::ApplyBatch(kCtx, *db_, *batch);
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_FALSE(*stale);
  EXPECT_EQ(links("relation = 'applies_to'"), 0);
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_link_pending"), 2);

  refresh();
  EXPECT_EQ(links("relation = 'applies_to'"), 2);
  // Applying the same batch again gives the same links.
  auto again = detail::ReadBatch(kCtx, *db_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->ids.empty());
}

}  // namespace
}  // namespace morvalix::store::memorylinks::refresh
