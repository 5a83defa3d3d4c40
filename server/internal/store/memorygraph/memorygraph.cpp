/*
 * Builds graphs of memories and of what they link to, in two ways. GetMemoryLinks starts at one
 * memory and lets Walk expand breadth first, one batch of edges per step, then Group sorts the
 * root's own edges into lists. ProjectMemoryGraph instead loads all active records and links of a
 * project, lets selection::Choose pick memories, and keeps the edges that fit the choice. Both
 * paths name nodes as "type:ref", drop repeated edges by from, to and relation, and end in
 * describe, which adds texts and plan threads. Steps, edges, nodes and memories are capped, and
 * Truncated tells the reader that something was left out.
 */
#include "server/internal/store/memorygraph/memorygraph.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "server/internal/store/db/collect.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/memorygraph/selection/selection.h"

namespace morvalix::store::memorygraph {

namespace {

// The edges a walk may follow: stored links between visible memories (a
// conflict only between active ones), plan notes reached through
// "decided_in" links, and the roles whose runs were shown each memory. Each
// statement reads the edges of one side of the frontier through an index,
// so a step costs what the frontier touches, not the whole link table or the
// run history. $1 is the project or "*", $2 the frontier's references of one
// kind, $3 the edge cap; each statement gives its first edges in edge order.
// The joins are CROSS JOINs because SQLite keeps their order: from the
// frontier outwards, never from a whole index of link or note kinds.
struct Statements {
  // "from" statements start at frontier memories and take bare ids. "to" statements find edges
  // that point at the frontier and take full node identifiers, except role_to, which takes one
  // role name.
  std::string links_from, links_to, notes_from, notes_to, roles_from, role_to;
};

// Builds the SQL on first use and returns the same object afterwards. The text depends on no
// input; project, references and cap are bound for each query.
const Statements& statements() {
  static const Statements s = [] {
    // Project "*" lifts the project limit but still hides memories that have a staff_agent_id. The
    // argument is the table alias to test.
    auto visible = [](std::string_view a) {
      return fmt::format("({0}.staff_agent_id IS NULL AND ($1 = '*' OR {0}.scope = 'global' OR {0}.project_id = $1))",
                         a);
    };
    // b is joined only for links to a memory, so b.id IS NULL there means the target does not
    // exist, and the edge is dropped. Links to paths, plans and other types pass without b. A
    // conflict needs an active status on both ends.
    const std::string link_shown = fmt::format(
        "{} AND (l.to_type <> 'memory' OR (b.id IS NOT NULL AND {})) AND (l.relation <> 'conflicts_with' OR "
        "(a.status IN ('auto', 'verified') AND b.status IN ('auto', 'verified')))",
        visible("a"), visible("b"));
    // DISTINCT works on all five columns, so two links that differ only in origin or weight both
    // come through here; Walk later keeps the first of them.
    const std::string link_edge =
        "SELECT DISTINCT 'memory:' || l.from_memory, l.to_type || ':' || l.to_ref, l.relation, l.origin, l.weight ";
    // A note's edges from the memories that decided its plan: to the note,
    // its commits and its task, each only when set.
    const std::string note_edges =
        "SELECT f, 'note:' || CAST(id AS TEXT) AS t, 'implemented_by', 'system', 1 FROM notes "
        "UNION ALL SELECT f, 'commit:' || commit_sha, 'implemented_by', 'system', 1 FROM notes "
        "WHERE coalesce(commit_sha, '') <> '' "
        "UNION ALL SELECT f, 'commit:' || merged_at_commit, 'implemented_by', 'system', 1 FROM notes "
        "WHERE coalesce(merged_at_commit, '') <> '' "
        "UNION ALL SELECT f, 'task:' || task_id, 'implemented_by', 'system', 1 FROM notes "
        "WHERE coalesce(task_id, '') <> ''";
    // The columns are from, to, relation, origin and weight, the same order EdgeRow compares by.
    // The LIMIT is correct across several statements only while both orders agree.
    constexpr std::string_view order = " ORDER BY 1, 2, 3, 4, 5 LIMIT $3";
    // In the note statements, the outer SELECT DISTINCT joins the two commit edges of a note whose
    // commit_sha equals its merged_at_commit. notes_to cuts prefixes by length: "note:" and
    // "task:" have 5 characters, so the reference starts at 6, and "commit:" has 7, so it starts
    // at 8. Its final filter on t is needed because a note found by its task would otherwise bring
    // its commit edges along too.
    Statements out;
    // $2: memory ids.
    out.links_from = link_edge +
                     "FROM json_each($2) f CROSS JOIN memories a ON a.id = f.value "
                     "CROSS JOIN memory_links l ON l.from_memory = a.id "
                     "LEFT JOIN memories b ON l.to_type = 'memory' AND b.id = l.to_ref WHERE " +
                     link_shown + std::string(order);
    // $2: node identifiers.
    out.links_to = "WITH t AS (SELECT substr(value, 1, instr(value, ':') - 1) AS tt, "
                   "substr(value, instr(value, ':') + 1) AS tr FROM json_each($2)) " +
                   link_edge +
                   "FROM t CROSS JOIN memory_links l ON l.to_type = t.tt AND l.to_ref = t.tr "
                   "CROSS JOIN memories a ON a.id = l.from_memory "
                   "LEFT JOIN memories b ON l.to_type = 'memory' AND b.id = l.to_ref WHERE " +
                   link_shown + std::string(order);
    // $2: memory ids.
    out.notes_from = "WITH notes AS (SELECT 'memory:' || l.from_memory AS f, n.id, n.commit_sha, n.merged_at_commit, n.task_id FROM json_each($2) m "
                     "CROSS JOIN memories a ON a.id = m.value "
                     "CROSS JOIN memory_links l ON l.from_memory = a.id AND l.to_type = 'plan' "
                     "AND l.relation = 'decided_in' CROSS JOIN plan_notes n ON n.plan_id = l.to_ref WHERE " +
                     visible("a") + ") SELECT DISTINCT * FROM (" + note_edges + ")" + std::string(order);
    // $2: node identifiers. The notes that name a frontier note, commit or
    // task, then the memories that decided their plans; only the edges to
    // the frontier are its own.
    out.notes_to = "WITH want AS (SELECT value FROM json_each($2)), "
                   "hit AS (SELECT n.id FROM want JOIN plan_notes n ON n.id = CAST(substr(want.value, 6) AS INTEGER) "
                   "WHERE substr(want.value, 1, 5) = 'note:' "
                   "UNION SELECT n.id FROM want JOIN plan_notes n ON n.commit_sha = substr(want.value, 8) "
                   "WHERE substr(want.value, 1, 7) = 'commit:' AND length(want.value) > 7 "
                   "UNION SELECT n.id FROM want JOIN plan_notes n ON n.merged_at_commit = substr(want.value, 8) "
                   "WHERE substr(want.value, 1, 7) = 'commit:' AND length(want.value) > 7 "
                   "UNION SELECT n.id FROM want JOIN plan_notes n ON n.task_id = substr(want.value, 6) "
                   "WHERE substr(want.value, 1, 5) = 'task:' AND length(want.value) > 5), "
                   "notes AS (SELECT 'memory:' || l.from_memory AS f, n.id, n.commit_sha, n.merged_at_commit, n.task_id FROM hit "
                   "CROSS JOIN plan_notes n ON n.id = hit.id CROSS JOIN memory_links l ON l.to_type = 'plan' "
                   "AND l.to_ref = n.plan_id AND l.relation = 'decided_in' CROSS JOIN memories a ON a.id = l.from_memory "
                   "WHERE " +
                   visible("a") + ") SELECT DISTINCT * FROM (" + note_edges +
                   ") WHERE t IN (SELECT value FROM want)" + std::string(order);
    // $2: memory ids; their context uses per role.
    const std::string role_edge =
        "SELECT 'memory:' || r.memory_id, 'role:' || r.role, 'used_by', 'system', r.uses ";
    // A role edge carries the number of uses as its weight, which Group turns back into a count.
    out.roles_from = role_edge +
                     "FROM json_each($2) m CROSS JOIN memories a ON a.id = m.value "
                     "CROSS JOIN memory_role_uses r ON r.memory_id = a.id WHERE " +
                     visible("a") + std::string(order);
    // $2: one role; the memories its runs were shown, in memory order, so
    // that the cap ends the read.
    out.role_to = role_edge +
                  "FROM memory_role_uses r CROSS JOIN memories a ON a.id = r.memory_id WHERE r.role = $2 AND " +
                  visible("a") + " ORDER BY r.memory_id LIMIT $3";
    return out;
  }();
  return s;
}

// Statements for pairs: both return an id and one text column, and take a JSON array of ids as $1.
constexpr std::string_view kMemoryTexts =
    "SELECT id, text FROM memories WHERE id IN (SELECT value FROM json_each($1))";
constexpr std::string_view kPlanThreads =
    "SELECT id, thread_id FROM agent_plans WHERE id IN (SELECT value FROM json_each($1))";

// Ids get the "memory:" prefix here so that they match the From side of kProjectLinks and the
// identifiers Choose returns. The id breaks ties of created_at and keeps the order stable.
constexpr std::string_view kProjectRecords = R"(
SELECT 'memory:' || id, pinned FROM memories
WHERE (project_id = $1 OR scope = 'global') AND status IN ('auto', 'verified') AND staff_agent_id IS NULL
ORDER BY created_at DESC, id
)";

// Both ends of a memory link must be visible and active. Link types other than path, plan and
// memory are left out. ORDER BY l.id matters because, of links that become the same edge,
// ProjectMemoryGraph keeps the first.
constexpr std::string_view kProjectLinks = R"(
WITH vis AS (SELECT id FROM memories
             WHERE (project_id = $1 OR scope = 'global') AND status IN ('auto', 'verified') AND staff_agent_id IS NULL)
SELECT 'memory:' || l.from_memory, l.to_type, l.to_ref, l.relation, l.origin, l.weight
FROM memory_links l JOIN vis a ON a.id = l.from_memory
WHERE l.to_type IN ('path', 'plan') OR (l.to_type = 'memory' AND l.to_ref IN (SELECT id FROM vis))
ORDER BY l.id
)";

// An edge as read, its weight as stored, in edge order.
struct EdgeRow {
  // The weight stays a double while rows are sorted and compared, and is narrowed to float only in
  // the result.
  std::string From, To, Relation, Origin;
  double Weight = 0;
  auto key() const { return std::tie(From, To, Relation, Origin, Weight); }
  bool operator<(const EdgeRow& o) const { return key() < o.key(); }
};

// Splits at the first colon, so a reference may contain colons itself: "path:a:b" gives "path" and
// "a:b". An identifier without a colon is all type, with an empty reference.
std::pair<std::string, std::string> split_id(const std::string& id) {
  auto colon = id.find(':');
  if (colon == std::string::npos) return {id, ""};
  return {id.substr(0, colon), id.substr(colon + 1)};
}

// The first two segments of a path, so one area's paths meet in one node.
std::string area(const std::string& path) {
  // "server/internal/store/db.h" gives "server/internal". A path with fewer than two slashes, such
  // as "src/a.ts" or "README", is returned whole.
  auto first = path.find('/');
  if (first == std::string::npos) return path;
  auto second = path.find('/', first + 1);
  if (second == std::string::npos) return path;
  return path.substr(0, second);
}

// Maps the first column to the second. No ids means no query, and an id without a row is simply
// absent from the map. The rows are closed on the error paths as well as at the end.
Result<std::map<std::string, std::string>> pairs(const Context& ctx, db::Querier& q, std::string_view sql,
                                                 const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  auto rows = q.Query(ctx, sql, {db::Array(ids)});
  if (!rows) return fail(rows.error());
  while (rows->Next()) {
    std::string k, v;
    if (auto r = rows->Scan(k, v); !r) {
      rows->Close();
      return fail(r.error());
    }
    out[k] = v;
  }
  auto err = rows->Err();
  rows->Close();
  if (!err) return fail(err.error());
  return out;
}

// Nodes in sorted identifier order with memory texts and plan threads.
Result<std::vector<MemoryNode>> describe(const Context& ctx, db::Querier& q, const std::set<std::string>& ids) {
  std::vector<std::string> memories, plans;
  // Only memory and plan nodes need a lookup; for the other types the identifier holds all there
  // is to show.
  for (const auto& id : ids) {
    auto [type, ref] = split_id(id);
    if (type == "memory") memories.push_back(ref);
    if (type == "plan") plans.push_back(ref);
  }
  auto texts = pairs(ctx, q, kMemoryTexts, memories);
  if (!texts) return fail(texts.error());
  auto threads = pairs(ctx, q, kPlanThreads, plans);
  if (!threads) return fail(threads.error());
  std::vector<MemoryNode> out;
  for (const auto& id : ids) {
    MemoryNode n;
    n.ID = id;
    std::tie(n.Type, n.Ref) = split_id(id);
    // operator[] gives an empty string for an id the query did not return, so a link to an unknown
    // plan still yields a node, just without a thread.
    if (n.Type == "memory") n.Text = (*texts)[n.Ref];
    if (n.Type == "plan") n.ThreadID = (*threads)[n.Ref];
    out.push_back(std::move(n));
  }
  return out;
}

using EdgeKey = std::tuple<std::string, std::string, std::string>;

// Thread id and text are left out when empty. The array itself is written even for an empty list,
// so readers find the key each time.
void write_neighbors(json::Writer& w, std::string_view key, const std::vector<MemoryNeighbor>& list) {
  w.key(key).begin_array();
  for (const auto& n : list) {
    w.begin_object();
    if (!n.ThreadID.empty()) w.member("thread_id", n.ThreadID);
    w.member("id", n.ID);
    if (!n.Text.empty()) w.member("text", n.Text);
    w.member("relation", n.Relation).member("origin", n.Origin);
    w.key("weight").number(n.Weight);
    w.member("direction", n.Direction);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

// Ties of from, to and relation come in origin and weight order.
Result<std::vector<MemoryEdge>> FrontierEdges(const Context& ctx, db::Querier& q, const std::string& project,
                                              const std::vector<std::string>& frontier) {
  // One more than Walk accepts, so that the extra edge tells Walk the step was cut short.
  const std::int64_t cap = kMaxStepEdges + 1;
  std::vector<std::string> memories, roles;
  for (const auto& id : frontier) {
    auto [type, ref] = split_id(id);
    if (type == "memory") memories.push_back(ref);
    if (type == "role") roles.push_back(ref);
  }
  const Statements& sql = statements();
  // A set, because one edge may come from two statements: a link between two frontier memories is
  // found from its source and again from its target. It also brings the union into edge order.
  std::set<EdgeRow> rows;
  auto read = [&](const std::string& statement, db::Arg refs) -> Result<void> {
    auto got = db::CollectRows(q.Query(ctx, statement, {project, std::move(refs), cap}), db::RowToStruct<EdgeRow>);
    if (!got) return fail(got.error());
    rows.insert(std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
    return {};
  };
  // Each statement gives its own first edges, so the first of their union
  // are among them.
  if (!memories.empty()) {
    // These three list the edges that leave the frontier's memories, so a frontier without
    // memories skips them.
    for (const auto* statement : {&sql.links_from, &sql.notes_from, &sql.roles_from}) {
      if (auto r = read(*statement, db::Array(memories)); !r) return fail(r.error());
    }
  }
  // These take the whole frontier, as a node of any type may be the target of a link.
  for (const auto* statement : {&sql.links_to, &sql.notes_to}) {
    if (auto r = read(*statement, db::Array(frontier)); !r) return fail(r.error());
  }
  // role_to binds a single role, so each role costs one query with a cap of its own.
  for (const auto& role : roles) {
    if (auto r = read(sql.role_to, role); !r) return fail(r.error());
  }
  std::vector<MemoryEdge> out;
  for (const auto& row : rows) {
    // Up to cap rows may come from each statement, so the union has to be cut again.
    if (static_cast<std::int64_t>(out.size()) == cap) break;
    out.push_back({row.From, row.To, row.Relation, row.Origin, static_cast<float>(row.Weight)});
  }
  return out;
}

// A breadth-first walk in which a node is expanded once, in the step after it was found. For links
// A-B and B-C from root A, depth 1 gives A, B and their edge. Depth 2 reads B's edges, skips A-B
// as already held, and adds C with B-C. Edges come from step_edges, which must return them in a
// stable order, since the caps keep the first ones.
Result<MemoryGraph> Walk(const Context& ctx, db::Querier& q, const std::string& project, const std::string& root,
                         int depth, const StepEdges& step_edges) {
  depth = std::clamp(depth, 1, kMaxDepth);
  MemoryGraph g;
  // The root counts as seen from the start, so it is a node of the result even when it has no
  // edges.
  std::set<std::string> seen{root};
  std::vector<std::string> frontier{root};
  // The key leaves out origin and weight: of edges that differ only there, the first one read is
  // kept.
  std::set<EdgeKey> have;
  for (int step = 0; step < depth && !frontier.empty(); ++step) {
    auto edges = step_edges(ctx, q, project, frontier);
    if (!edges) return fail(edges.error());
    // Exactly kMaxStepEdges edges is a full result; only one more means that some were cut.
    if (static_cast<std::int64_t>(edges->size()) > kMaxStepEdges) {
      g.Truncated = true;
      edges->resize(kMaxStepEdges);
    }
    std::vector<std::string> next;
    for (auto& e : *edges) {
      for (const auto* end : {&e.From, &e.To}) {
        // Once kMaxNodes is reached no new node is admitted, but edges between nodes already seen
        // are still kept by the check below.
        if (!seen.contains(*end) && seen.size() < kMaxNodes) {
          seen.insert(*end);
          next.push_back(*end);
        }
      }
      if (seen.contains(e.From) && seen.contains(e.To)) {
        // The insert copies the key out of e before e is moved into the result, so the order of
        // the two matters.
        if (have.insert({e.From, e.To, e.Relation}).second) g.Edges.push_back(std::move(e));
      } else {
        // An end can be unseen here only because the node limit refused it, so the dropped edge
        // marks the graph as truncated.
        g.Truncated = true;
      }
    }
    frontier = std::move(next);
  }
  auto nodes = describe(ctx, q, seen);
  if (!nodes) return fail(nodes.error());
  g.Nodes = std::move(*nodes);
  return g;
}

void write_json(json::Writer& w, const MemoryGraph& g) {
  w.begin_object();
  // ProjectMemoryGraph sets the totals, Walk does not, so a graph around one memory has neither
  // key.
  if (g.TotalMemories) w.member("total_memories", *g.TotalMemories);
  if (g.Components) w.member("components", *g.Components);
  w.key("nodes").begin_array();
  for (const auto& n : g.Nodes) {
    w.begin_object();
    // Present only on nodes that the selection returned data for; paths and plans added through
    // links may have none.
    if (n.Cluster) w.member("cluster", *n.Cluster);
    if (n.Degree) w.member("degree", *n.Degree);
    if (!n.ThreadID.empty()) w.member("thread_id", n.ThreadID);
    w.member("id", n.ID).member("type", n.Type).member("ref", n.Ref);
    if (!n.Text.empty()) w.member("text", n.Text);
    w.end_object();
  }
  w.end_array().key("edges").begin_array();
  for (const auto& e : g.Edges) {
    w.begin_object();
    w.member("from", e.From).member("to", e.To).member("relation", e.Relation).member("origin", e.Origin);
    w.key("weight").number(e.Weight);
    w.end_object();
  }
  w.end_array();
  w.member("truncated", g.Truncated);
  w.end_object();
}

// Lists are written even when empty, and roles as an object from role to number of uses. The graph
// key appears only when a graph was attached.
void write_json(json::Writer& w, const MemoryLinks& l) {
  w.begin_object();
  write_neighbors(w, "memories", l.Memories);
  write_neighbors(w, "paths", l.Paths);
  write_neighbors(w, "plans", l.Plans);
  write_neighbors(w, "tasks", l.Tasks);
  write_neighbors(w, "commits", l.Commits);
  write_neighbors(w, "notes", l.Notes);
  w.key("roles").begin_object();
  for (const auto& [role, n] : l.Roles) w.member(role, n);
  w.end_object();
  write_neighbors(w, "threads", l.Threads);
  write_neighbors(w, "runs", l.Runs);
  if (l.Graph) {
    w.key("graph");
    write_json(w, *l.Graph);
  }
  w.end_object();
}

// Looks only at edges that touch the root and ignores those between other nodes, which a deeper
// walk also returns. The other end's type picks the list, and direction is seen from the root: an
// edge whose To is the root is "incoming".
MemoryLinks Group(const std::string& root, const MemoryGraph& graph) {
  std::map<std::string, const MemoryNode*> nodes;
  // Pointers into graph.Nodes avoid copying the nodes; they are valid because graph is not changed
  // during the call.
  for (const auto& n : graph.Nodes) nodes[n.ID] = &n;
  MemoryLinks out;
  for (const auto& e : graph.Edges) {
    std::string other, direction;
    if (e.To == root) {
      other = e.From;
      direction = "incoming";
    } else if (e.From == root) {
      other = e.To;
      direction = "outgoing";
    } else {
      continue;
    }
    auto [type, ref] = split_id(other);
    if (type == "role") {
      // Roles have no neighbor entry, only the count carried in the edge weight.
      out.Roles[ref] = static_cast<std::int64_t>(e.Weight);
      continue;
    }
    std::vector<MemoryNeighbor>* list = nullptr;
    if (type == "memory") list = &out.Memories;
    else if (type == "path") list = &out.Paths;
    else if (type == "plan") list = &out.Plans;
    else if (type == "task") list = &out.Tasks;
    else if (type == "commit") list = &out.Commits;
    else if (type == "note") list = &out.Notes;
    else if (type == "thread") list = &out.Threads;
    else if (type == "run") list = &out.Runs;
    // A node type without a list of its own is left out of the result.
    if (list == nullptr) continue;
    MemoryNeighbor n;
    if (auto it = nodes.find(other); it != nodes.end()) {
      n.ThreadID = it->second->ThreadID;
      n.Text = it->second->Text;
    }
    n.ID = ref;
    n.Relation = e.Relation;
    n.Origin = e.Origin;
    n.Weight = e.Weight;
    n.Direction = direction;
    list->push_back(std::move(n));
  }
  return out;
}

Result<MemoryLinks> Store::GetMemoryLinks(const Context& ctx, const std::string& id, int depth) {
  // The walk uses the clamped depth, while the check for attaching the graph uses the depth as
  // given. Both 0 and 1 walk one step and attach none.
  const int steps = std::clamp(depth, 1, kMaxDepth);
  MemoryLinks out;
  auto r = db_.Snapshot(ctx, [&](db::Querier& q) -> Result<void> {
    bool exists = false;
    if (auto s = q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM memories WHERE id = $1)", {id}).Scan(exists); !s) {
      return fail(s.error());
    }
    // Checked first because Walk would return a graph with just the root for an unknown id.
    if (!exists) return fail(ErrMemoryNotFound);
    const std::string root = "memory:" + id;
    auto g = Walk(ctx, q, "*", root, steps);
    if (!g) return fail(g.error());
    // Group must read the graph before the next line moves it into out.
    out = Group(root, *g);
    if (depth > 1) out.Graph = std::move(*g);
    return {};
  });
  if (!r) {
    // The not-found error goes out unwrapped, while others gain the name of the operation.
    if (r.error().is(ErrMemoryNotFound)) return fail(ErrMemoryNotFound);
    return fail(r.error().wrap("memory links"));
  }
  return out;
}

// Holds at most limit memories, with limit forced into 1 to kMaxGraphMemories. Areas and plans
// linked to them are added on top and do not count towards it.
Result<MemoryGraph> Store::ProjectMemoryGraph(const Context& ctx, const std::string& project_id, std::int64_t limit) {
  limit = std::clamp<std::int64_t>(limit, 1, kMaxGraphMemories);
  MemoryGraph g;
  auto r = db_.Snapshot(ctx, [&](db::Querier& q) -> Result<void> {
    bool live = false;
    if (auto s = q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM projects WHERE id = $1 AND removed_at IS NULL)",
                            {project_id})
                     .Scan(live);
        !s) {
      return fail(s.error());
    }
    // A removed project is reported the same way as one that does not exist.
    if (!live) return fail(ErrProjectNotFound);
    auto records = db::CollectRows(q.Query(ctx, kProjectRecords, {project_id}), db::RowToStruct<selection::Record>);
    if (!records) return fail(records.error());
    struct Row {
      std::string From, Type, Ref, Relation, Origin;
      float Weight = 0;
    };
    auto rows = db::CollectRows(q.Query(ctx, kProjectLinks, {project_id}), db::RowToStruct<Row>);
    if (!rows) return fail(rows.error());
    std::vector<MemoryEdge> links;
    std::vector<selection::Link> pairs_of;
    for (const auto& row : *rows) {
      // Paths are shortened before the selection runs, so two memories that touch src/web/a.ts and
      // src/web/b.ts both link to "path:src/web" and are connected through it.
      const std::string to = row.Type + ":" + (row.Type == "path" ? area(row.Ref) : row.Ref);
      links.push_back({row.From, to, row.Relation, row.Origin, row.Weight});
      pairs_of.push_back({row.From, to});
    }
    auto chosen = selection::Choose(*records, pairs_of, limit);
    std::set<std::string> chosen_set(chosen.IDs.begin(), chosen.IDs.end());
    // Starts with the chosen memories, so one without links still becomes a node.
    std::set<std::string> node_ids = chosen_set;
    std::set<EdgeKey> have;
    for (auto& e : links) {
      if (!chosen_set.contains(e.From)) continue;
      // A memory outside the choice must not return as the target of a link; other target types
      // are accepted.
      if (e.To.starts_with("memory:") && !chosen_set.contains(e.To)) continue;
      node_ids.insert(e.To);
      // Several paths of one memory can fall into the same area. They become one edge, with the
      // origin and weight of the first link.
      if (have.insert({e.From, e.To, e.Relation}).second) g.Edges.push_back(e);
    }
    // The three compared fields are unique after the step above, so the order is fully determined.
    std::sort(g.Edges.begin(), g.Edges.end(), [](const MemoryEdge& a, const MemoryEdge& b) {
      return std::tie(a.From, a.To, a.Relation) < std::tie(b.From, b.To, b.Relation);
    });
    auto nodes = describe(ctx, q, node_ids);
    if (!nodes) return fail(nodes.error());
    for (auto& n : *nodes) {
      // Nodes that Choose has no data for keep Cluster and Degree unset.
      if (auto it = chosen.Meta.find(n.ID); it != chosen.Meta.end()) {
        n.Cluster = it->second.Cluster;
        n.Degree = it->second.Degree;
      }
    }
    g.Nodes = std::move(*nodes);
    g.TotalMemories = static_cast<std::int64_t>(records->size());
    g.Components = chosen.Components;
    // Counts memories only: with 5 records and 3 chosen it is true, and with all 5 chosen it is
    // false.
    g.Truncated = chosen.IDs.size() < records->size();
    return {};
  });
  if (!r) {
    if (r.error().is(ErrProjectNotFound)) return fail(ErrProjectNotFound);
    return fail(r.error().wrap("project memory graph"));
  }
  return g;
}

}  // namespace morvalix::store::memorygraph
