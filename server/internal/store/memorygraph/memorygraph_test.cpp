/*
 * Seeds a test database and checks the memory graph reads against it. The first tests go through
 * Store and cover neighbour grouping, hidden records, depth limits, the bounded project picture
 * and its JSON. The later ones call Walk twice on the same rows, once with its default step and
 * once with a reference SQL step, and compare the two results as text. Helpers insert the rows,
 * and a fixture's projects, threads and plans go in first because later rows name them.
 */
#include "server/internal/store/memorygraph/memorygraph.h"

#include <fmt/format.h>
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
  // An empty staff becomes NULL through nullif. The reference query shows a memory only where
  // staff_agent_id IS NULL, so an empty string stored as it is would hide every memory made here.
  void memory(const std::string& id, const std::string& status = "verified", const std::string& staff = "",
              const std::string& created = "2026-01-01T00:00:00.000000Z") {
    db_.exec("INSERT INTO memories(id, scope, project_id, kind, text, status, staff_agent_id, created_at) "
             "VALUES ($1, 'project', 'p1', 'fact', 'text of ' || $1, $2, nullif($3, ''), $4)",
             {id, status, staff, created});
  }
  // Stores one directed row, so a test that needs both directions inserts two. The weight is left
  // to the column's default.
  void link(const std::string& from, const std::string& type, const std::string& to, const std::string& relation) {
    db_.exec("INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin) VALUES ($1, $2, $3, $4, 'user')",
             {from, type, to, relation});
  }
  // An empty role is stored as NULL, which the reference query counts under "chat". The kind is
  // fixed to 'context', the only kind that query counts.
  void use(const std::string& memory, const std::string& run, const std::string& role) {
    db_.exec("INSERT INTO memory_uses(memory_id, run_id, thread_id, role, reason, revision, kind) "
             "VALUES ($1, $2, 't', nullif($3, ''), 'context', 1, 'context')",
             {memory, run, role});
  }
  TestDB db_;
  // Holds a reference to the database, so it must stay declared after db_: members are built in
  // order and destroyed in reverse.
  Store store_{*db_};
};

// The root a has one neighbour in each direction, b by its own link and c by a link pointing at
// it. The archived record behind a conflicts_with link and the staff agent's record must not
// appear at any depth.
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
    // Whether a graph is expected, judged by the requested depth: 0 and -2 are raised to 1 and get
    // none, while 5 is lowered to 3 and still gets one.
    bool graph;
  } cases[] = {{0, false}, {-2, false}, {1, false}, {2, true}, {5, true}};
  for (const auto& c : cases) {
    auto l = store_.GetMemoryLinks(kCtx, "a", c.depth);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->Graph.has_value(), c.graph) << c.depth;
    // Stays at two for the deeper walks as well, since the lists hold only the root's direct
    // neighbours and the link from b to c adds nothing to them.
    ASSERT_EQ(l->Memories.size(), 2u) << c.depth;
    EXPECT_EQ(l->Memories[0].ID, "b");
    EXPECT_EQ(l->Memories[0].Direction, "outgoing");
    EXPECT_EQ(l->Memories[0].Text, "text of b");
    EXPECT_EQ(l->Memories[1].ID, "c");
    EXPECT_EQ(l->Memories[1].Direction, "incoming");
    ASSERT_EQ(l->Paths.size(), 1u);
    // Runs r1 and r2 give developer 2, and r3 with its empty role gives chat 1.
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

// In a chain, m1 to m8 each have two neighbours and the ends have one. With the newest record
// first, the tie goes to m1, and a walk outward from it takes m0 next, which fills the limit of 2.
TEST_F(GraphTest, ProjectGraphChoosesFromTheHubOfAChain) {
  for (int i = 0; i < 10; ++i) {
    char created[40];
    // Seconds run from 59 down to 50, so they keep two digits, and the 27 characters fit the
    // buffer with their terminator.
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
  // The long path appears as its first two folders, src/api, and does not use up the limit of 2
  // memories.
  EXPECT_EQ(ids, (std::vector<std::string>{"memory:m0", "memory:m1", "path:src/api"}));
  // These are m0 to m1 and m1 to the path; the link from m1 to m2 is gone because m2 was not
  // chosen.
  ASSERT_EQ(g->Edges.size(), 2u);
  // Counts m0 and m2, so the degree covers a neighbour left out of the picture but not the path.
  EXPECT_EQ(g->Nodes[1].Degree, 2);

  // Unset totals are left out of the JSON rather than written as null, while empty lists are still
  // written.
  json::Writer w;
  write_json(w, MemoryGraph{});
  EXPECT_EQ(w.str(), R"({"nodes":[],"edges":[],"truncated":false})");
  auto unknown = store_.ProjectMemoryGraph(kCtx, "nope", 10);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrProjectNotFound));
}

// The statement every step ran before the walk read its frontier through
// the indexes: the whole installation's edges, filtered to the frontier.
// The frontier reads must give what it gave.
constexpr std::string_view kWholeTableStep = R"(
WITH vis AS (SELECT id, status FROM memories
             WHERE staff_agent_id IS NULL AND ($1 = '*' OR scope = 'global' OR project_id = $1)),
notes AS (SELECT l.from_memory AS f, n.* FROM memory_links l JOIN vis a ON a.id = l.from_memory
          JOIN plan_notes n ON n.plan_id = l.to_ref WHERE l.relation = 'decided_in' AND l.to_type = 'plan'),
edges AS (
  SELECT l.from_memory AS f, l.to_type AS tt, l.to_ref AS tr, l.relation AS rel, l.origin AS origin, l.weight AS w
  FROM memory_links l JOIN vis a ON a.id = l.from_memory LEFT JOIN vis b ON l.to_type = 'memory' AND b.id = l.to_ref
  WHERE (l.to_type <> 'memory' OR b.id IS NOT NULL)
    AND (l.relation <> 'conflicts_with' OR (a.status IN ('auto', 'verified') AND b.status IN ('auto', 'verified')))
  UNION ALL SELECT f, 'note', CAST(id AS TEXT), 'implemented_by', 'system', 1 FROM notes
  UNION ALL SELECT f, 'commit', commit_sha, 'implemented_by', 'system', 1 FROM notes WHERE coalesce(commit_sha, '') <> ''
  UNION ALL SELECT f, 'commit', merged_at_commit, 'implemented_by', 'system', 1 FROM notes
            WHERE coalesce(merged_at_commit, '') <> ''
  UNION ALL SELECT f, 'task', task_id, 'implemented_by', 'system', 1 FROM notes WHERE coalesce(task_id, '') <> ''
  UNION ALL SELECT u.memory_id, 'role', coalesce(u.role, 'chat'), 'used_by', 'system', count(*)
            FROM memory_uses u JOIN vis a ON a.id = u.memory_id WHERE u.kind = 'context'
            GROUP BY u.memory_id, coalesce(u.role, 'chat'))
SELECT DISTINCT 'memory:' || f, tt || ':' || tr, rel, origin, w FROM edges
WHERE 'memory:' || f IN (SELECT value FROM json_each($2)) OR tt || ':' || tr IN (SELECT value FROM json_each($2))
ORDER BY 1, 2, 3
LIMIT $3
)";

// Has the signature of StepEdges so that Walk can run on it. The frontier is bound as one array,
// which json_each unpacks in the SQL, and the limit of 1,501 leaves one row beyond the cap to tell
// a cut from an exact fit.
Result<std::vector<MemoryEdge>> whole_table_step(const Context& ctx, db::Querier& q, const std::string& project,
                                                 const std::vector<std::string>& frontier) {
  return db::CollectRows(q.Query(ctx, kWholeTableStep, {project, db::Array(frontier), kMaxStepEdges + 1}),
                         db::RowToStruct<MemoryEdge>);
}

// Keeps nodes and edges in the order they were returned, so a change of order fails the comparison
// too. Totals, clusters and degrees are not printed, so a difference in them would go unnoticed.
std::string describe(const MemoryGraph& g) {
  std::string out = g.Truncated ? "truncated\n" : "whole\n";
  for (const auto& n : g.Nodes) out += "node " + n.ID + " " + n.Text + " " + n.ThreadID + "\n";
  for (const auto& e : g.Edges) {
    out += fmt::format("edge {} {} {} {} {}\n", e.From, e.To, e.Relation, e.Origin, e.Weight);
  }
  return out;
}

// Names the list on each line, so a neighbour that moves from one list to another shows up. Graph
// is not printed; expect_same compares the walked graphs themselves.
std::string describe(const MemoryLinks& l) {
  std::string out;
  const std::pair<const char*, const std::vector<MemoryNeighbor>*> lists[] = {
      {"memories", &l.Memories}, {"paths", &l.Paths},     {"plans", &l.Plans},     {"tasks", &l.Tasks},
      {"commits", &l.Commits},   {"notes", &l.Notes},     {"threads", &l.Threads}, {"runs", &l.Runs}};
  for (const auto& [name, list] : lists) {
    for (const auto& n : *list) {
      out += fmt::format("{} {} {} {} {} {} {}\n", name, n.ID, n.Text, n.Relation, n.Origin, n.Weight, n.Direction);
    }
  }
  for (const auto& [role, count] : l.Roles) out += fmt::format("role {} {}\n", role, count);
  return out;
}

// Adds a second project and two plans, each with a thread of its own, so that links can cross
// projects and reach notes through plans.
class FrontierStepTest : public GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    db_.exec("INSERT INTO projects(id, name) VALUES ('p2', 'two')");
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES ('th', 'p1', 'claude')");
    for (const char* plan : {"pl1", "pl2"}) {
      db_.exec("INSERT INTO threads(id, project_id, provider) VALUES ('th-' || $1, 'p1', 'claude')",
               {std::string(plan)});
      db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot) "
               "VALUES ($1, 'th-' || $1, 'p1', 'working', '{}')",
               {std::string(plan)});
    }
  }
  // An empty commit is stored as an empty string but an empty merged as NULL. The reference query
  // must give no commit edge for either form.
  void note(const std::string& plan, const std::string& task, const std::string& commit,
            const std::string& merged = "") {
    db_.exec("INSERT INTO plan_notes(plan_id, project_id, task_id, branch, base_branch, title, summary, review, "
             "commit_sha, merged_at_commit) VALUES ($1, 'p1', $2, 'b', 'main', 't', 's', 'r', $3, nullif($4, ''))",
             {plan, task, commit, merged});
  }
  // The same walk with the frontier reads and with the whole-table step.
  void expect_same(const std::string& root, int depth, bool edges = true) {
    // Both walks run in one snapshot and so read the same rows. The project "*" lets them cross
    // from p1 into p2.
    auto r = (*db_).Snapshot(kCtx, [&](db::Querier& q) -> Result<void> {
      auto now = Walk(kCtx, q, "*", "memory:" + root, depth);
      if (!now) return fail(now.error());
      auto before = Walk(kCtx, q, "*", "memory:" + root, depth, whole_table_step);
      if (!before) return fail(before.error());
      EXPECT_EQ(describe(*now), describe(*before)) << root << " at depth " << depth;
      EXPECT_EQ(describe(Group("memory:" + root, *now)), describe(Group("memory:" + root, *before)))
          << root << " at depth " << depth;
      // Two empty walks would compare equal and prove nothing, so the caller also states whether
      // the root should have edges.
      EXPECT_EQ(!now->Edges.empty(), edges) << root << " at depth " << depth;
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST_F(FrontierStepTest, EveryEdgeKindMatchesTheWholeTableStep) {
  memory("a");
  memory("b", "auto");
  memory("old", "archived");
  memory("d");
  memory("e");
  memory("mine", "verified", "sa");
  db_.exec("INSERT INTO memories(id, scope, kind, text, status) VALUES ('g', 'global', 'fact', 'global one', 'auto')");
  db_.exec("INSERT INTO memories(id, scope, project_id, kind, text, status) "
           "VALUES ('q', 'project', 'p2', 'fact', 'other project', 'verified')");
  link("a", "memory", "b", "related_to");
  link("b", "memory", "a", "conflicts_with");         // both active: shown
  link("a", "memory", "old", "conflicts_with");       // an inactive side: hidden
  link("old", "memory", "d", "related_to");           // an inactive record's plain link: shown
  link("a", "memory", "mine", "related_to");          // a staff record: hidden
  link("mine", "memory", "b", "related_to");
  link("a", "path", "src/app.ts", "applies_to");
  link("e", "path", "src/app.ts", "applies_to");
  link("a", "plan", "pl1", "decided_in");
  link("g", "plan", "pl1", "decided_in");
  link("q", "plan", "pl2", "decided_in");
  link("d", "task", "t1", "related_to");
  link("e", "thread", "th", "discussed_in");
  link("q", "memory", "a", "related_to");
  link("a", "run", "r9", "learned_in");
  // Gives each memory decided in pl1, here a and g, four derived edges: the note, commits c1 and
  // m1, and task t1. The next note adds only itself and t2, as its commit is empty.
  note("pl1", "t1", "c1", "m1");
  note("pl1", "t2", "");
  note("pl2", "t3", "c1");  // the same commit from another plan
  use("a", "r1", "developer");
  use("a", "r2", "developer");
  use("a", "r3", "");
  use("e", "r4", "");
  use("old", "r5", "developer");
  use("mine", "r6", "developer");
  // A use of kind 'search' adds no role edge, so d has none until the update further down turns it
  // into 'context'.
  db_.exec("INSERT INTO memory_uses(memory_id, run_id, thread_id, reason, revision, kind) "
           "VALUES ('d', 'r7', 't', 'search', 1, 'search')");

  for (const char* root : {"a", "g", "q", "old", "d"}) {
    for (int depth = 1; depth <= 3; ++depth) expect_same(root, depth);
  }
  // A staff agent's record as the root: no edge either way.
  for (int depth = 1; depth <= 3; ++depth) expect_same("mine", depth, false);

  // The per-role counts follow uses that go, change role or kind, and the
  // records deleted with theirs.
  db_.exec("DELETE FROM memory_uses WHERE run_id = 'r1'");
  // With r1 deleted, r3 moved to qa and r2 no longer 'context', a goes from developer 2 and chat 1
  // to qa 1 alone.
  db_.exec("UPDATE memory_uses SET role = 'qa' WHERE run_id = 'r3'");
  db_.exec("UPDATE memory_uses SET kind = 'search' WHERE run_id = 'r2'");
  db_.exec("UPDATE memory_uses SET kind = 'context' WHERE run_id = 'r7'");
  db_.exec("DELETE FROM memories WHERE id = 'e'");
  for (const char* root : {"a", "d", "old"}) {
    for (int depth = 1; depth <= 3; ++depth) expect_same(root, depth);
  }
  // The test never writes memory_role_uses itself, so this checks that the stored counts go away
  // with the deleted memory.
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_role_uses WHERE memory_id = 'e'"), 0);
}

TEST_F(FrontierStepTest, CapsCutBothWaysAlike) {
  memory("hub");
  memory("roles");
  use("roles", "r0", "bulk");
  // 200 linked records overflow the node limit; 1,600 paths and 1,600
  // users of one role overflow a step's edge cap.
  for (int i = 0; i < 200; ++i) {
    // Zero padding makes text order match number order, which keeps it plain which rows an
    // ordered, capped read retains.
    const std::string id = fmt::format("n{:04}", i);
    memory(id);
    link("hub", "memory", id, "related_to");
  }
  for (int i = 0; i < 1600; ++i) link("hub", "path", fmt::format("src/{:04}.ts", i), "applies_to");
  for (int i = 0; i < 1600; ++i) {
    const std::string id = fmt::format("u{:04}", i);
    memory(id);
    use(id, "r" + std::to_string(i), "bulk");
  }
  for (int depth = 1; depth <= 3; ++depth) {
    expect_same("hub", depth);
    expect_same("roles", depth);
  }
  auto r = (*db_).Snapshot(kCtx, [&](db::Querier& q) -> Result<void> {
    for (const char* root : {"memory:hub", "memory:roles"}) {
      // Depth 2 is the first at which both roots overflow: roles has a single edge, to its role,
      // and only the second step meets the 1,601 users of that role. The hub already has 1,800
      // edges in its first step.
      auto g = Walk(kCtx, q, "*", root, 2);
      if (!g) return fail(g.error());
      EXPECT_TRUE(g->Truncated) << root;
      EXPECT_EQ(g->Nodes.size(), kMaxNodes) << root;
    }
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace
}  // namespace morvalix::store::memorygraph
