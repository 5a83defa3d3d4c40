/*
 * Tests two queries of Store against a TestDB: MemoryActivity, which pages memories together with
 * cells for the runs they met, and CitationDetails, which resolves the labels a run's accepted
 * event carries. SetUp seeds two projects with a thread each and some runs, and the fixture's
 * helpers write table rows directly, so each test decides exactly which runs were shown a memory
 * and which signalled a use of it. The tests insert a memory first and its uses and signals after
 * it. They check counts, page bounds and project scope, then that a citation keeps the wording the
 * run was given.
 */
#include "server/internal/store/memoryactivity/memoryactivity.h"

#include <gtest/gtest.h>

#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::memoryactivity {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

class ActivityTest : public ::testing::Test {
 protected:
  // r1 to r4 run in t1 of project p1, while x1 runs in t2 of p2.
  void SetUp() override {
    db_.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one'), ('p2', 'two')");
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES ('t1', 'p1', 'claude'), ('t2', 'p2', 'claude')");
    for (int i = 1; i <= 4; ++i) run("r" + std::to_string(i), "t1");
    run("x1", "t2");
  }
  // $1 is bound twice, so a run's client_request_id equals its id and differs between runs.
  void run(const std::string& id, const std::string& thread) {
    db_.exec("INSERT INTO runs(id, thread_id, client_request_id, provider) VALUES ($1, $2, $1, 'claude')", {id, thread});
  }
  // An empty project makes a global memory: scope becomes 'global' and nullif turns the empty
  // string into a NULL project_id. An empty text becomes "text of m1" for id m1.
  void memory(const std::string& id, const std::string& project = "p1", const std::string& text = "") {
    db_.exec("INSERT INTO memories(id, scope, project_id, kind, text, origin) VALUES ($1, $2, nullif($3, ''), 'fact', "
             "$4, 'auto')",
             {id, project.empty() ? "global" : "project", project, text.empty() ? "text of " + id : text});
  }
  // Records exposure only; Rows.Uses grows through signal.
  void shown(const std::string& memory, const std::string& run) {
    db_.exec("INSERT INTO memory_uses(memory_id, run_id, thread_id, reason, revision, kind) "
             "VALUES ($1, $2, 't1', 'context', 1, 'context')",
             {memory, run});
  }
  void signal(const std::string& memory, const std::string& run, const std::string& via) {
    db_.exec("INSERT INTO memory_usage_signals(memory_id, run_id, via, revision) VALUES ($1, $2, $3, 1)",
             {memory, run, via});
  }
  // Declared before store_, which is built from it and is destroyed first.
  TestDB db_;
  Store store_{*db_};
};

TEST_F(ActivityTest, RowsCountUsesAndCellsShowWhatEachRunDid) {
  memory("m1");
  for (const char* r : {"r1", "r2", "r3"}) shown("m1", r);
  signal("m1", "r2", "cited");
  auto page = store_.MemoryActivity(kCtx, {.Project = "p1", .Limit = 10});
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Rows.size(), 1u);
  // Three runs were shown m1 but one cited it, so Uses is 1, not 3.
  EXPECT_EQ(page->Rows[0].Uses, 1);
  EXPECT_EQ(page->Rows[0].Source, "auto");
  EXPECT_FALSE(page->NextOffset);
  ASSERT_EQ(page->Cells.size(), 3u);
  int cited = 0, exposed = 0;
  for (const auto& c : page->Cells) {
    exposed += c.Exposed;
    cited += c.Cited;
    EXPECT_EQ(c.Used, c.RunID == "r2") << c.RunID;
  }
  EXPECT_EQ(exposed, 3);
  EXPECT_EQ(cited, 1);

  // The Cited filter also drops the cells of r1 and r3, which were only exposed.
  auto only_cited = store_.MemoryActivity(kCtx, {.Project = "p1", .Cited = true, .Limit = 10});
  ASSERT_TRUE(only_cited);
  ASSERT_EQ(only_cited->Cells.size(), 1u);
  EXPECT_EQ(only_cited->Cells[0].RunID, "r2");
}

TEST_F(ActivityTest, PagesAreBoundedAndScopedToTheProjectOrToGlobalRecords) {
  for (const char* id : {"a", "b", "c"}) {
    memory(id);
    shown(id, "r1");
  }
  memory("g", "");
  shown("g", "x1");
  memory("other", "p2");
  shown("other", "x1");
  // Limit 0 acts as 1, so the page holds a and the next offset is 1. Offset -4 acts as 0, and a
  // limit of 3 over exactly three rows gives no next offset. Kind "rule" matches nothing because
  // memory() inserts facts. An empty Project selects global records, so g appears there and on no
  // p1 page.
  struct Case {
    Filter f;
    std::vector<std::string> ids;
    std::optional<std::int64_t> next;
  } cases[] = {
      {{.Project = "p1", .Limit = 0}, {"a"}, 1},
      {{.Project = "p1", .Offset = 2, .Limit = 500}, {"c"}, std::nullopt},
      {{.Project = "p1", .Offset = -4, .Limit = 3}, {"a", "b", "c"}, std::nullopt},
      {{.Project = "p1", .Kind = "rule", .Limit = 10}, {}, std::nullopt},
      {{.Project = "", .Limit = 10}, {"g"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto page = store_.MemoryActivity(kCtx, c.f);
    ASSERT_TRUE(page) << page.error().message();
    std::vector<std::string> ids;
    for (const auto& r : page->Rows) ids.push_back(r.ID);
    EXPECT_EQ(ids, c.ids) << c.f.Project << " " << c.f.Offset;
    EXPECT_EQ(page->NextOffset, c.next) << c.f.Project << " " << c.f.Offset;
  }
  // An empty page still writes both arrays, and writes next_offset as null instead of leaving it
  // out.
  json::Writer w;
  write_json(w, Page{});
  EXPECT_EQ(w.str(), R"({"rows":[],"cells":[],"next_offset":null})");
}

TEST_F(ActivityTest, CitationsShowTheCitedRevisionAndWhetherItWasWithdrawn) {
  memory("kept", "p1", "kept text");
  memory("edited", "p1", "first words");
  memory("gone", "p1", "deleted text");
  db_.exec("UPDATE memories SET pinned = 1 WHERE id = 'kept'");
  db_.exec(R"(INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at) VALUES
    ('e1', 't1', 'r1', 1, 'run.accepted', '{"payload":{"memory":{
       "labels":{"M2":{"id":"edited","revision":1},"M10":{"id":"gone","revision":1,"kind":"rule"},
                 "M1":{"id":"kept","revision":1,"source":"user"}},
       "reasons":{"edited":"matched"},
       "matched_terms":{"edited":["first"]},"matched_paths":{"edited":["src/a.ts"]}}}}', now()))");
  // The new text moves edited past the label's revision 1, so its citation is withdrawn but still
  // shows "first words".
  db_.exec("UPDATE memories SET text = 'second words' WHERE id = 'edited'");
  db_.exec("DELETE FROM memories WHERE id = 'gone'");

  auto cites = store_.CitationDetails(kCtx, "r1");
  ASSERT_TRUE(cites) << cites.error().message();
  ASSERT_EQ(cites->size(), 3u);
  // Labels come in numeric order, M1, M2, M10; sorted as text, M10 would precede M2.
  const auto& kept = (*cites)[0];
  EXPECT_EQ(kept.Label, "M1");
  EXPECT_EQ(kept.Text, "kept text");
  // The label's source wins over the stored origin, which memory() sets to 'auto'.
  EXPECT_EQ(kept.Source, "user");
  // The event gives no reason for kept, so the default applies.
  EXPECT_EQ(kept.Reason, "context");
  EXPECT_TRUE(kept.Terms.empty());
  EXPECT_FALSE(kept.Withdrawn);
  EXPECT_TRUE(kept.Pinned);
  const auto& edited = (*cites)[1];
  EXPECT_EQ(edited.Label, "M2");
  EXPECT_EQ(edited.Text, "first words");
  EXPECT_TRUE(edited.Withdrawn);
  EXPECT_EQ(edited.Reason, "matched");
  EXPECT_EQ(edited.Terms, std::vector<std::string>{"first"});
  EXPECT_EQ(edited.Paths, std::vector<std::string>{"src/a.ts"});
  const auto& gone = (*cites)[2];
  EXPECT_EQ(gone.Label, "M10");
  EXPECT_TRUE(gone.Withdrawn);
  // The row was inserted as a fact and is now deleted, so this kind can come only from the label.
  EXPECT_EQ(gone.Kind, "rule");
  EXPECT_EQ(gone.Source, "auto");

  // An unknown run gives an empty list, not an error.
  auto none = store_.CitationDetails(kCtx, "unknown");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace morvalix::store::memoryactivity
