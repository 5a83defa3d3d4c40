/*
 * Tests the design store against a SQLite test database: the fixture adds two projects, the tests
 * write through the store, then check the result through its reads or with raw SQL. Raw SQL also
 * sets up states such as a fixed updated_at, a removed project or a run. The builders make records
 * that the schema accepts, so a failure case needs to change only what it is about. Many
 * expectations rest on the names the fixture's initialize gives: design d1 gets directions a and b
 * on threads t-d1-a and t-d1-b, and the first message m-d1.
 */
#include "server/internal/store/designstore/store.h"

#include <gtest/gtest.h>

#include "server/internal/store/db/sqlite/pool.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::designstore {
namespace {

using design::model::ErrInvalid;
using design::model::ErrNotFound;
using store::testing::kCtx;
using store::testing::TestDB;

// Selection and link mode stay unset and the platform is one the schema accepts. Tests that depend
// on time set updated_at afterwards.
Record design_record(const std::string& id, std::optional<std::string> project = std::nullopt) {
  Record d;
  d.ID = id;
  d.Name = "Design " + id;
  d.ProjectID = std::move(project);
  d.Platform = "web";
  return d;
}

// The default status is running, which the Stranded and rollback tests rely on. The record is also
// compared whole with what the store reads back, so a field set here has to survive the round
// trip.
DirectionRecord direction(const std::string& design, const std::string& key, const std::string& thread,
                          const std::string& status = "running") {
  DirectionRecord d;
  d.DesignID = design;
  d.Key = key;
  d.Provider = "claude";
  d.Model = "m1";
  d.Effort = "high";
  d.ThreadID = thread;
  d.Status = status;
  d.Phase = "draw";
  return d;
}

// Without a direction the message belongs to the design as a whole; without a version it takes no
// part in version numbering.
MessageRecord message(const std::string& id, const std::string& design, std::optional<std::string> dir,
                      std::optional<std::int64_t> version, const std::string& role = "agent") {
  MessageRecord m;
  m.Message.id = id;
  m.Message.direction = std::move(dir);
  m.Message.role = role;
  m.Message.text = "text of " + id;
  m.Message.version = version;
  m.DesignID = design;
  return m;
}

// The error of a result, without its value.
template <class T>
Result<void> drop(const Result<T>& r) {
  // Lets calls with different value types share one table of functions returning Result<void>.
  if (!r) return fail(r.error());
  return {};
}

class DesignStore : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so these rows never carry over. A live drafts
  // project is already there without being inserted here, and Initialize needs it.
  void SetUp() override { db.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one'), ('p2', 'two')"); }

  // A design with directions a and b on threads t-<id>-a and t-<id>-b.
  void initialize(const std::string& id, std::optional<std::string> project = std::nullopt) {
    // A failed assertion in this helper ends only the helper; the calling test runs on.
    auto r = store.Initialize(kCtx, design_record(id, std::move(project)),
                              {direction(id, "a", "t-" + id + "-a"), direction(id, "b", "t-" + id + "-b")},
                              message("m-" + id, id, std::nullopt, std::nullopt, "user"));
    ASSERT_TRUE(r) << r.error().message();
  }
  // Writes the column directly, because the store stamps its own time. The times used are UTC text
  // of one fixed width, in which text order is also time order.
  void set_updated(const std::string& id, const std::string& at) {
    db.exec("UPDATE designs SET updated_at = $2 WHERE id = $1", {id, at});
  }
  std::vector<std::string> ids(const Result<std::vector<Record>>& r) {
    // EXPECT and not ASSERT, since the fatal macros cannot be used in a function that returns a
    // value. A failed result gives an empty list.
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (r) {
      for (const auto& d : *r) out.push_back(d.ID);
    }
    return out;
  }

  // Declared before the store, which is built from its handle: members are constructed in this
  // order and destroyed in reverse.
  TestDB db;
  Store store{*db};
};

TEST_F(DesignStore, InitializeWritesThreadsDesignDirectionsAndFirstMessage) {
  initialize("d1", "p1");

  auto got = store.Get(kCtx, "d1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, "Design d1");
  EXPECT_EQ(got->ProjectID, std::optional<std::string>("p1"));
  EXPECT_EQ(got->Platform, "web");
  EXPECT_FALSE(got->Selected.has_value());
  EXPECT_FALSE(got->LinkMode.has_value());
  EXPECT_EQ(got->CreatedAt, got->UpdatedAt);
  // The builder sets no kind, so the value is read from the table itself.
  EXPECT_EQ(db.text("SELECT kind FROM designs WHERE id = 'd1'"), "app");

  auto dirs = store.Directions(kCtx, "d1");
  ASSERT_TRUE(dirs) << dirs.error().message();
  ASSERT_EQ(dirs->size(), 2u);
  // Compares the whole record, so a column lost or swapped on the way in or out shows up here.
  EXPECT_EQ((*dirs)[0], direction("d1", "a", "t-d1-a"));
  EXPECT_EQ((*dirs)[1].Key, "b");

  // The ordered subquery feeds the rows by id, so thread a comes before b. A NULL in one of the
  // joined columns would make that row's text NULL and drop it from the result, so this also
  // proves that each of them is filled.
  EXPECT_EQ(db.text("SELECT group_concat(id || '|' || project_id || '|' || provider || '|' || model || '|' || effort "
                    "|| '|' || access || '|' || title || '|' || kind || '|' || staff_agent_id, ';') "
                    "FROM (SELECT * FROM threads WHERE staff_agent_id = 'design:d1' ORDER BY id)"),
            "t-d1-a|drafts|claude|m1|high|auto|Design|agent|design:d1;"
            "t-d1-b|drafts|claude|m1|high|auto|Design|agent|design:d1");

  auto msgs = store.Messages(kCtx, "d1");
  ASSERT_TRUE(msgs) << msgs.error().message();
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].Message.id, "m-d1");
  EXPECT_EQ((*msgs)[0].Message.role, "user");
  EXPECT_EQ((*msgs)[0].DesignID, "d1");
}

TEST_F(DesignStore, InitializeUsesTheOldestLiveDraftsProject) {
  // The project from 1999 is the oldest but is removed below, so the one from 2000 must win, also
  // over the drafts project the database starts with.
  db.exec("INSERT INTO projects(id, name, kind, created_at) VALUES ('old', 'Old', 'drafts', '2000-01-01T00:00:00.000000Z'), "
          "('older', 'Older', 'drafts', '1999-01-01T00:00:00.000000Z')");
  db.exec("UPDATE projects SET removed_at = now() WHERE id = 'older'");
  initialize("d1");
  EXPECT_EQ(db.text("SELECT DISTINCT project_id FROM threads WHERE staff_agent_id = 'design:d1'"), "old");
}

TEST_F(DesignStore, InitializeWithoutDraftsProjectLeavesNothing) {
  // Removes every drafts project, including the one the database starts with. No design was
  // initialized before, so the counts below can cover whole tables.
  db.exec("UPDATE projects SET removed_at = now() WHERE kind = 'drafts'");
  auto r = store.Initialize(kCtx, design_record("d1"), {direction("d1", "a", "t-a")},
                            message("m1", "d1", std::nullopt, std::nullopt, "user"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(db::ErrNoRows)) << r.error().message();
  EXPECT_EQ(db.count("SELECT count(*) FROM threads"), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM designs"), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM design_directions"), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM design_messages"), 0);
}

// A failure anywhere in a compound write leaves none of its rows.
TEST_F(DesignStore, CompoundWritesAreAllOrNothing) {
  // Gives the last case a thread id that is already taken, and shows that the failures are counted
  // for d1 alone.
  initialize("d0");
  struct Case {
    std::string name;
    std::function<Result<void>()> op;
    bool unique;  // the failure is a uniqueness failure, else another constraint
  };
  std::vector<Case> cases = {
      {"create: second direction on a used thread",
       [&] { return store.Create(kCtx, design_record("d1"), {direction("d1", "a", "t-x"), direction("d1", "b", "t-x")}); },
       true},
      {"create: unknown platform",
       [&] {
         auto d = design_record("d1");
         d.Platform = "tv";
         return store.Create(kCtx, d, {});
       },
       false},
      {"create: unknown provider",
       [&] {
         auto dir = direction("d1", "a", "t-x");
         dir.Provider = "other";
         return store.Create(kCtx, design_record("d1"), {dir});
       },
       false},
      {"initialize: message with an unknown role",
       [&] {
         // The first message is written after the threads, the design and the directions, so this
         // failure has the most to roll back.
         return store.Initialize(kCtx, design_record("d1"), {direction("d1", "a", "t-x")},
                                 message("m1", "d1", std::nullopt, std::nullopt, "system"));
       },
       false},
      {"initialize: thread id already used by another direction",
       [&] {
         return store.Initialize(kCtx, design_record("d1"), {direction("d1", "a", "t-d0-a")},
                                 message("m1", "d1", std::nullopt, std::nullopt, "user"));
       },
       true},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r) << c.name;
    // Separates a clash of ids from a value the schema refuses, so a case cannot pass by failing
    // for the wrong reason.
    EXPECT_EQ(db::DB::IsUnique(r.error()), c.unique) << c.name << ": " << r.error().message();
    EXPECT_EQ(db.count("SELECT count(*) FROM designs WHERE id = 'd1'"), 0) << c.name;
    EXPECT_EQ(db.count("SELECT count(*) FROM design_directions WHERE design_id = 'd1'"), 0) << c.name;
    EXPECT_EQ(db.count("SELECT count(*) FROM threads WHERE staff_agent_id = 'design:d1'"), 0) << c.name;
    EXPECT_EQ(db.count("SELECT count(*) FROM design_messages WHERE id = 'm1'"), 0) << c.name;
  }
}

TEST_F(DesignStore, PrepareAndFinishRollBackTheDirectionWhenTheMessageFails) {
  initialize("d1");
  // Differs from the stored row in both status and version: if the direction's update survived the
  // failed message, the row would read idle and 5 instead of running and 0.
  auto d = direction("d1", "a", "t-d1-a", "idle");
  d.Version = 5;
  auto bad = message("m-d1", "d1", "a", 5);  // the first message's id again
  ASSERT_FALSE(store.Prepare(kCtx, d, bad));
  ASSERT_FALSE(store.Finish(kCtx, d, bad));
  auto dirs = store.Directions(kCtx, "d1");
  ASSERT_TRUE(dirs);
  EXPECT_EQ((*dirs)[0].Status, "running");
  EXPECT_EQ((*dirs)[0].Version, 0);
}

TEST_F(DesignStore, CompoundWritesRefuseToNest) {
  // The inner call gets wctx, the context of the open write, and not kCtx. Its error travels out
  // through the outer Write, where the test reads it.
  auto r = db->Write(kCtx, [&](const Context& wctx, db::Tx&) -> Result<void> {
    return store.Create(wctx, design_record("d1"), {});
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(db::ErrNestedWrite)) << r.error().message();
}

TEST_F(DesignStore, ListFiltersByProjectAndOrdersByUpdateThenID) {
  // d0 is created last, so the tie with d4 below can only come out right by id, not by creation
  // order.
  for (auto [id, project] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"d1", "p1"}, {"d2", std::nullopt}, {"d3", "p2"}, {"d4", "p1"}, {"d0", "p1"}}) {
    ASSERT_TRUE(store.Create(kCtx, design_record(id, project), {}));
  }
  set_updated("d1", "2026-01-01T00:00:00.000000Z");
  set_updated("d2", "2026-03-01T00:00:00.000000Z");
  set_updated("d3", "2026-04-01T00:00:00.000000Z");
  set_updated("d4", "2026-02-01T00:00:00.000000Z");
  set_updated("d0", "2026-02-01T00:00:00.000000Z");

  struct Case {
    std::string project;
    std::vector<std::string> want;
  };
  // For p1 the designs are d1, d4 and d0 plus d2, which has no project. d2 is from March and
  // leads, d0 and d4 share a February time and go by id, and d1 from January is last. An unknown
  // project still gets d2.
  for (const auto& c : std::vector<Case>{
           {"", {"d3", "d2", "d0", "d4", "d1"}},
           {"p1", {"d2", "d0", "d4", "d1"}},
           {"p2", {"d3", "d2"}},
           {"nope", {"d2"}},
       }) {
    EXPECT_EQ(ids(store.List(kCtx, c.project)), c.want) << c.project;
  }
  // With the designs without a project gone, an unknown project yields an empty list and no error.
  db.exec("DELETE FROM designs WHERE project_id IS NULL");
  auto none = store.List(kCtx, "nope");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(DesignStore, SaveChangesTheEditableColumnsOnly) {
  ASSERT_TRUE(store.Create(kCtx, design_record("d1", "p1"), {}));
  // Back-dating makes the later comparison meaningful: if Save left updated_at alone, it would
  // stay before created_at.
  set_updated("d1", "2000-01-01T00:00:00.000000Z");
  // The empty project must be written as such: Save clears p1 and does not read a missing value as
  // "keep".
  auto d = design_record("d1", std::nullopt);
  d.Name = "Renamed";
  d.Platform = "ios";
  d.Selected = "b";
  d.LinkMode = "copy";
  ASSERT_TRUE(store.Save(kCtx, d));
  auto got = store.Get(kCtx, "d1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "Renamed");
  EXPECT_EQ(got->Platform, "web");
  EXPECT_FALSE(got->ProjectID.has_value());
  EXPECT_EQ(got->Selected, std::optional<std::string>("b"));
  EXPECT_EQ(got->LinkMode, std::optional<std::string>("copy"));
  EXPECT_GT(got->UpdatedAt, got->CreatedAt);

  // The design has no such direction key to accept, but its row exists, so the refusal must not be
  // reported as a missing design.
  d.Selected = "z";
  auto bad = store.Save(kCtx, d);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().is(ErrNotFound));
}

TEST_F(DesignStore, MissingRowsAreDesignNotFound) {
  initialize("d1");
  // Pins the time so that a failed write which still touched the design would show at the end. The
  // cases for key c name the existing design d1, where this could happen.
  db.exec("UPDATE designs SET updated_at = '2000-01-01T00:00:00.000000Z'");
  struct Case {
    std::string name;
    std::function<Result<void>()> op;
  };
  std::vector<Case> cases = {
      {"get", [&] { return drop(store.Get(kCtx, "nope")); }},
      {"by thread", [&] { return drop(store.ByThread(kCtx, "nope")); }},
      {"save", [&] { return store.Save(kCtx, design_record("nope")); }},
      {"delete", [&] { return store.Delete(kCtx, "nope"); }},
      {"direction of unknown key", [&] { return store.Direction(kCtx, direction("d1", "c", "t-d1-c")); }},
      {"direction of unknown design", [&] { return store.Direction(kCtx, direction("nope", "a", "t-d1-a")); }},
      {"prepare", [&] { return store.Prepare(kCtx, direction("d1", "c", "t"), message("mx", "d1", "c", 1)); }},
      {"finish", [&] { return store.Finish(kCtx, direction("d1", "c", "t"), message("mx", "d1", "c", 1)); }},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(ErrNotFound)) << c.name << ": " << r.error().message();
    // The message text is checked besides the sentinel, and it is the same for a missing design,
    // direction or thread.
    EXPECT_EQ(r.error().message(), "design_not_found") << c.name;
  }
  EXPECT_EQ(db.text("SELECT updated_at FROM designs WHERE id = 'd1'"), "2000-01-01T00:00:00.000000Z");
  EXPECT_EQ(db.count("SELECT count(*) FROM design_messages WHERE id = 'mx'"), 0);
}

TEST_F(DesignStore, DirectionRewritesTheRowAndTouchesTheDesign) {
  initialize("d1");
  set_updated("d1", "2000-01-01T00:00:00.000000Z");
  // The thread given here must have no effect: a direction keeps the thread it was created with.
  auto d = direction("d1", "b", "ignored-thread", "error");
  d.Provider = "codex";
  d.Model = "m2";
  d.Effort = "low";
  d.Error = "timeout";
  d.Version = 3;
  // An unset phase has to overwrite the stored "draw" with nothing.
  d.Phase = std::nullopt;
  ASSERT_TRUE(store.Direction(kCtx, d));

  // Found under its first thread, and equal to the written record in everything except the thread.
  auto got = store.ByThread(kCtx, "t-d1-b");
  ASSERT_TRUE(got) << got.error().message();
  auto want = d;
  want.ThreadID = "t-d1-b";
  EXPECT_EQ(*got, want);
  EXPECT_NE(db.text("SELECT updated_at FROM designs WHERE id = 'd1'"), "2000-01-01T00:00:00.000000Z");
}

TEST_F(DesignStore, PrepareAndFinishWriteDirectionAndMessage) {
  initialize("d1");
  auto d = direction("d1", "a", "t-d1-a", "running");
  d.Phase = "review";
  ASSERT_TRUE(store.Prepare(kCtx, d, message("u1", "d1", "a", std::nullopt, "user")));
  d.Status = "idle";
  d.Version = 1;
  ASSERT_TRUE(store.Finish(kCtx, d, message("r1", "d1", "a", 1)));
  d.Version = 2;
  // Without a message Finish still updates the direction.
  ASSERT_TRUE(store.Finish(kCtx, d, std::nullopt));

  auto got = store.ByThread(kCtx, "t-d1-a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Version, 2);
  EXPECT_EQ(got->Phase, std::optional<std::string>("review"));
  // The three are m-d1 from initialize, u1 and r1; the last Finish added none.
  EXPECT_EQ(db.count("SELECT count(*) FROM design_messages WHERE design_id = 'd1'"), 3);
}

TEST_F(DesignStore, VersionsCountAcrossDirections) {
  initialize("d1");
  auto next = store.NextVersion(kCtx, "d1");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 1);

  ASSERT_TRUE(store.Message(kCtx, message("r1", "d1", "a", 1)));
  // Version 2 is skipped on purpose: the next version is the greatest plus one, 3 + 1 = 4, and not
  // the number of versions plus one, which would be 3.
  ASSERT_TRUE(store.Message(kCtx, message("r3", "d1", "b", 3)));
  ASSERT_TRUE(store.Message(kCtx, message("u9", "d1", "a", std::nullopt, "user")));
  next = store.NextVersion(kCtx, "d1");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 4);
  // An unknown design is no error here; it counts as having no versions.
  EXPECT_EQ(*store.NextVersion(kCtx, "unknown"), 1);

  ASSERT_TRUE(store.Message(kCtx, message("r5", "d1", "a", 5)));
  struct Case {
    std::string key;
    std::int64_t version;
    std::int64_t want;  // 0: design_invalid
  };
  // Direction a now has versions 1 and 5, b has 3. From 5 direction a goes back to 1, since 3
  // belongs to b; from 6 it goes to 5. Direction c has no messages, so no version is found.
  for (const auto& c : std::vector<Case>{
           {"a", 5, 1},
           {"a", 6, 5},
           {"a", 1, 0},  // at its first version
           {"b", 3, 0},
           {"b", 4, 3},
           {"c", 9, 0},
       }) {
    // The record is not saved first: the stored rows still hold version 0, so the version looked
    // below is the one passed in.
    auto d = direction("d1", c.key, "t");
    d.Version = c.version;
    auto prev = store.PreviousVersion(kCtx, d);
    if (c.want == 0) {
      ASSERT_FALSE(prev) << c.key << c.version;
      EXPECT_TRUE(prev.error().is(ErrInvalid)) << prev.error().message();
      EXPECT_EQ(prev.error().message(), "design_invalid");
    } else {
      ASSERT_TRUE(prev) << c.key << c.version << ": " << prev.error().message();
      EXPECT_EQ(*prev, c.want) << c.key << c.version;
    }
  }
}

TEST_F(DesignStore, StrandedListsRunningDirectionsWithoutAnOpenRun) {
  // Initialized in reverse, so that the expected order can come only from sorting by design.
  initialize("d2");
  initialize("d1");
  auto idle = direction("d1", "b", "t-d1-b", "idle");
  ASSERT_TRUE(store.Direction(kCtx, idle));
  // d2/a has an open run, d2/b only an ended one.
  db.exec("INSERT INTO runs(id, thread_id, client_request_id, provider) VALUES ('r1', 't-d2-a', 'c1', 'claude')");
  db.exec("INSERT INTO runs(id, thread_id, client_request_id, provider, ended_at) "
          "VALUES ('r2', 't-d2-b', 'c2', 'claude', now())");

  auto got = store.Stranded(kCtx);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> keys;
  for (const auto& d : *got) keys.push_back(d.DesignID + "/" + d.Key);
  // Of four directions d1/b is idle and d2/a has an open run, which leaves these two.
  EXPECT_EQ(keys, (std::vector<std::string>{"d1/a", "d2/b"}));
}

TEST_F(DesignStore, DeleteRemovesRowsButKeepsTheThreads) {
  initialize("d1");
  ASSERT_TRUE(store.Message(kCtx, message("r1", "d1", "a", 1)));
  ASSERT_TRUE(store.Delete(kCtx, "d1"));
  EXPECT_EQ(db.count("SELECT count(*) FROM design_directions"), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM design_messages"), 0);
  // Both agent threads outlive the design they were drawn for.
  EXPECT_EQ(db.count("SELECT count(*) FROM threads WHERE staff_agent_id = 'design:d1'"), 2);
  auto got = store.Get(kCtx, "d1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrNotFound));
}

TEST_F(DesignStore, MessagesKeepInsertionOrderWithinOneInstant) {
  ASSERT_TRUE(store.Create(kCtx, design_record("d1"), {}));
  // The first message has the greater id, so sorting equal times by id would reverse the two.
  auto first = message("zz", "d1", "a", 2);
  first.TargetJSON = R"({"id":"hero"})";
  first.TargetsJSON = R"([{"id":"hero"}])";
  ASSERT_TRUE(store.Message(kCtx, first));
  ASSERT_TRUE(store.Message(kCtx, message("aa", "d1", std::nullopt, std::nullopt, "user")));
  // Gives both messages the same time, which leaves insertion order as the only tie-breaker.
  db.exec("UPDATE design_messages SET created_at = '2026-01-01T00:00:00.000000Z'");

  auto got = store.Messages(kCtx, "d1");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Message.id, "zz");
  EXPECT_EQ((*got)[0].TargetJSON, first.TargetJSON);
  EXPECT_EQ((*got)[0].TargetsJSON, first.TargetsJSON);
  EXPECT_EQ((*got)[0].Message.version, std::optional<std::int64_t>(2));
  // The store hands back the targets as JSON text and leaves the parsed fields of the message
  // empty.
  EXPECT_FALSE((*got)[0].Message.target.has_value());
  EXPECT_TRUE((*got)[0].Message.targets.empty());
  EXPECT_EQ((*got)[1].Message.id, "aa");
  EXPECT_FALSE((*got)[1].Message.direction.has_value());
  EXPECT_FALSE((*got)[1].TargetsJSON.has_value());

  auto none = store.Messages(kCtx, "nope");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(DesignStore, MessageRefusesMoreThanTenTargets) {
  ASSERT_TRUE(store.Create(kCtx, design_record("d1"), {}));
  auto m = message("m1", "d1", "a", 1);
  // Eleven entries, one above the limit; the ten below are accepted. The error comes from SQLite
  // itself, and the refused row leaves the id m1 free for the second attempt.
  m.TargetsJSON = "[1,2,3,4,5,6,7,8,9,10,11]";
  auto r = store.Message(kCtx, m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(db::sqlite::ErrSQLite)) << r.error().message();
  m.TargetsJSON = "[1,2,3,4,5,6,7,8,9,10]";
  EXPECT_TRUE(store.Message(kCtx, m));
}

TEST_F(DesignStore, ProjectDeletionClearsTheDesignsProject) {
  ASSERT_TRUE(store.Create(kCtx, design_record("d1", "p2"), {}));
  // The design survives its project and merely loses the link to it.
  db.exec("DELETE FROM projects WHERE id = 'p2'");
  auto got = store.Get(kCtx, "d1");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ProjectID.has_value());
}

}  // namespace
}  // namespace morvalix::store::designstore
