#include "server/internal/store/memorygraph/memorygraph.h"

#include <gtest/gtest.h>

#include "server/internal/store/errors.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::memorygraph {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one')");
    db_.exec("INSERT INTO staff_agents(id, project_id, name, provider) VALUES ('sa', 'p1', 'Sam', 'claude')");
  }
  void memory(const std::string& id, const std::string& status = "verified", const std::string& staff = "",
              const std::string& created = "2026-01-01T00:00:00.000000Z") {
    db_.exec("INSERT INTO memories(id, scope, project_id, kind, text, status, staff_agent_id, created_at) "
             "VALUES ($1, 'project', 'p1', 'fact', 'text of ' || $1, $2, nullif($3, ''), $4)",
             {id, status, staff, created});
  }
  void link(const std::string& from, const std::string& type, const std::string& to, const std::string& relation) {
    db_.exec("INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin) VALUES ($1, $2, $3, $4, 'user')",
             {from, type, to, relation});
  }
  void use(const std::string& memory, const std::string& run, const std::string& role) {
    db_.exec("INSERT INTO memory_uses(memory_id, run_id, thread_id, role, reason, revision, kind) "
             "VALUES ($1, $2, 't', nullif($3, ''), 'context', 1, 'context')",
             {memory, run, role});
  }
  TestDB db_;
  Store store_{*db_};
};

TEST_F(GraphTest, LinksGroupNeighboursAndHideWhatIsNotShown) {
  memory("a");
  memory("b");
  memory("c");
  memory("old", "archived");
  memory("mine", "verified", "sa");
  link("a", "memory", "b", "related_to");
  link("c", "memory", "a", "related_to");
  link("b", "memory", "c", "related_to");
  link("a", "path", "src/app.ts", "applies_to");
  link("a", "memory", "old", "conflicts_with");
  link("a", "memory", "mine", "related_to");
  use("a", "r1", "developer");
  use("a", "r2", "developer");
  use("a", "r3", "");

  struct Case {
    int depth;
    bool graph;
  } cases[] = {{0, false}, {-2, false}, {1, false}, {2, true}, {5, true}};
  for (const auto& c : cases) {
    auto l = store_.GetMemoryLinks(kCtx, "a", c.depth);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->Graph.has_value(), c.graph) << c.depth;
    ASSERT_EQ(l->Memories.size(), 2u) << c.depth;
    EXPECT_EQ(l->Memories[0].ID, "b");
    EXPECT_EQ(l->Memories[0].Direction, "outgoing");
    EXPECT_EQ(l->Memories[0].Text, "text of b");
    EXPECT_EQ(l->Memories[1].ID, "c");
    EXPECT_EQ(l->Memories[1].Direction, "incoming");
    ASSERT_EQ(l->Paths.size(), 1u);
    EXPECT_EQ(l->Roles, (std::map<std::string, std::int64_t>{{"chat", 1}, {"developer", 2}}));
  }
  auto deep = store_.GetMemoryLinks(kCtx, "a", 2);
  ASSERT_TRUE(deep && deep->Graph);
  // b and c are linked to each other too, found in the second step.
  EXPECT_TRUE(std::any_of(deep->Graph->Edges.begin(), deep->Graph->Edges.end(), [](const MemoryEdge& e) {
    return e.From == "memory:b" && e.To == "memory:c";
  }));
  auto missing = store_.GetMemoryLinks(kCtx, "nope", 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrMemoryNotFound));
}

TEST_F(GraphTest, ProjectGraphChoosesFromTheHubOfAChain) {
  for (int i = 0; i < 10; ++i) {
    char created[40];
    std::snprintf(created, sizeof created, "2026-01-01T00:00:%02d.000000Z", 59 - i);  // 0 is the newest
    memory("m" + std::to_string(i), "verified", "", created);
  }
  for (int i = 0; i + 1 < 10; ++i) link("m" + std::to_string(i), "memory", "m" + std::to_string(i + 1), "related_to");
  link("m1", "path", "src/api/users/list.ts", "applies_to");
  auto g = store_.ProjectMemoryGraph(kCtx, "p1", 2);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_TRUE(g->Truncated);
  EXPECT_EQ(g->TotalMemories, 10);
  EXPECT_EQ(g->Components, 1);
  std::vector<std::string> ids;
  for (const auto& n : g->Nodes) ids.push_back(n.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"memory:m0", "memory:m1", "path:src/api"}));
  ASSERT_EQ(g->Edges.size(), 2u);
  EXPECT_EQ(g->Nodes[1].Degree, 2);

  json::Writer w;
  write_json(w, MemoryGraph{});
  EXPECT_EQ(w.str(), R"({"nodes":[],"edges":[],"truncated":false})");
  auto unknown = store_.ProjectMemoryGraph(kCtx, "nope", 10);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrProjectNotFound));
}

}  // namespace
}  // namespace morvalix::store::memorygraph
