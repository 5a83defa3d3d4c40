/*
 * Checks the recall read against a test database: how the limit is clamped, which memories count,
 * how polling with a time cursor behaves and which projects are refused. Rows go in by raw SQL
 * through the fixture and come back through the store, so the tests pin the filters and the order
 * of the read as well as its JSON form. The polling test is one sequence: the Latest of its first
 * page is the cursor of the later reads.
 */
#include "server/internal/store/memoryrecalls/memoryrecalls.h"

#include <gtest/gtest.h>

#include "server/internal/store/errors.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::memoryrecalls {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

// store_ keeps a reference to the database in db_, so db_ must be declared first: it is then built
// before the store and destroyed after it.
class RecallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one')");
    db_.exec("INSERT INTO projects(id, name, removed_at) VALUES ('gone', 'old', now())");
    db_.exec("INSERT INTO staff_agents(id, project_id, name, provider) VALUES ('sa', 'p1', 'Sam', 'claude')");
    // Two active records, then three whose uses must not come back: archived, proposed, and
    // verified but owned by a staff agent.
    memory("m-a", "auto");
    memory("m-b", "verified");
    memory("m-archived", "archived");
    memory("m-proposed", "proposed");
    memory("m-staff", "verified", "sa");
  }
  void memory(const std::string& id, const std::string& status, const std::string& staff = "") {
    db_.exec("INSERT INTO memories(id, scope, project_id, kind, text, status, staff_agent_id) "
             "VALUES ($1, 'project', 'p1', 'fact', $1, $2, nullif($3, ''))",
             {id, status, staff});
  }
  // An empty role is stored as NULL, which the read reports as "chat".
  void use(const std::string& memory, const std::string& run, const std::string& at, const std::string& kind = "context",
           const std::string& role = "") {
    db_.exec("INSERT INTO memory_uses(memory_id, run_id, thread_id, role, reason, revision, kind, at) "
             "VALUES ($1, $2, 't', nullif($5, ''), 'context', 1, $3, $4)",
             {memory, run, kind, at, role});
  }
  TestDB db_;
  Store store_{*db_};
};

TEST_F(RecallsTest, LimitsAreKeptBetweenOneAndFifty) {
  // Sixty rows exceed the upper bound, so a limit of 500 is cut to 50 by the clamp and not by a
  // lack of data.
  for (int i = 0; i < 60; ++i) {
    char at[40];
    std::snprintf(at, sizeof at, "2026-01-01T00:00:%02d.000000Z", i);
    use(i % 2 ? "m-a" : "m-b", "r" + std::to_string(i), at);
  }
  struct Case {
    std::int64_t limit;
    std::size_t want;
  } cases[] = {{0, 20}, {500, 50}, {-3, 1}, {7, 7}};
  for (const auto& c : cases) {
    auto page = store_.MemoryRecalls(kCtx, {.Project = "p1", .Limit = c.limit});
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->Recalls.size(), c.want) << c.limit;
  }
}

TEST_F(RecallsTest, PollingAfterTheLatestSeesOnlyNewerRecallsOfSharedActiveRecords) {
  use("m-b", "r1", "2026-01-01T00:00:01.000000Z", "search", "developer");
  use("m-a", "r1", "2026-01-01T00:00:01.000000Z");
  use("m-archived", "r2", "2026-01-01T00:00:02.000000Z");
  use("m-proposed", "r2", "2026-01-01T00:00:02.000000Z");
  use("m-staff", "r2", "2026-01-01T00:00:02.000000Z");
  auto first = store_.MemoryRecalls(kCtx, {.Project = "p1"});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->Recalls.size(), 2u);
  EXPECT_EQ(first->Recalls[0].MemoryID, "m-a");  // equal times by memory id
  EXPECT_EQ(first->Recalls[0].Role, "chat");
  EXPECT_EQ(first->Recalls[1].Role, "developer");
  EXPECT_EQ(first->Recalls[1].Kind, "search");

  // The cursor is exclusive: both recalls at 00:00:01 are left out, and Latest falls back to
  // After, so a client can go on polling with it.
  auto none = store_.MemoryRecalls(kCtx, {.Project = "p1", .After = first->Latest});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Recalls.empty());
  EXPECT_EQ(none->Latest, first->Latest);

  use("m-b", "r3", "2026-01-01T00:00:05.000000Z");
  auto next = store_.MemoryRecalls(kCtx, {.Project = "p1", .After = first->Latest});
  ASSERT_TRUE(next);
  ASSERT_EQ(next->Recalls.size(), 1u);
  EXPECT_EQ(next->Recalls[0].MemoryID, "m-b");

  json::Writer w;
  write_json(w, *next);
  EXPECT_EQ(w.str(),
            R"({"recalls":[{"memory_id":"m-b","role":"chat","kind":"context","at":"2026-01-01T00:00:05Z"}],)"
            R"("latest":"2026-01-01T00:00:05Z"})");
}

TEST_F(RecallsTest, UnknownAndRemovedProjectsAreNotFound) {
  for (const char* p : {"nope", "gone"}) {
    auto page = store_.MemoryRecalls(kCtx, {.Project = p});
    ASSERT_FALSE(page) << p;
    EXPECT_TRUE(page.error().is(ErrProjectNotFound)) << p;
  }
}

}  // namespace
}  // namespace morvalix::store::memoryrecalls
