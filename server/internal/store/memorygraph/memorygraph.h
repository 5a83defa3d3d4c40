// Read-only views over the memory links for the user interface: the links
// of one memory (its neighbours by kind, found by a short walk, with the
// walked graph for deeper walks) and a bounded picture of a project's
// memory, pinned memories and the largest connected groups first. Staff
// agents' memories never show.
//
// Stateless over the shared database handle; each call runs in one read
// snapshot, safe from any thread of the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/store/db/db.h"

namespace morvalix::store::memorygraph {

inline constexpr int kMaxDepth = 3;
inline constexpr std::size_t kMaxNodes = 150;
inline constexpr std::int64_t kMaxStepEdges = 1500;
inline constexpr std::int64_t kMaxGraphMemories = 400;

struct MemoryEdge {
  std::string From, To, Relation, Origin;
  float Weight = 0;
};

struct MemoryNode {
  std::optional<std::int64_t> Cluster;
  std::optional<std::int64_t> Degree;
  std::string ThreadID;
  std::string ID;  // "type:ref"
  std::string Type;
  std::string Ref;
  std::string Text;
};

struct MemoryGraph {
  std::optional<std::int64_t> TotalMemories;
  std::optional<std::int64_t> Components;
  std::vector<MemoryNode> Nodes;
  std::vector<MemoryEdge> Edges;
  bool Truncated = false;
};

struct MemoryNeighbor {
  std::string ThreadID;
  std::string ID;
  std::string Text;
  std::string Relation;
  std::string Origin;
  float Weight = 0;
  std::string Direction;  // "outgoing" or "incoming"
};

struct MemoryLinks {
  std::vector<MemoryNeighbor> Memories, Paths, Plans, Tasks, Commits, Notes;
  std::map<std::string, std::int64_t> Roles;
  std::vector<MemoryNeighbor> Threads, Runs;
  std::optional<MemoryGraph> Graph;
};

void write_json(json::Writer& w, const MemoryGraph& g);
void write_json(json::Writer& w, const MemoryLinks& l);

// Groups a walked graph around the memory node root ("memory:" and an id).
MemoryLinks Group(const std::string& root, const MemoryGraph& graph);

// One walk step's edges: the distinct edges whose source memory or target
// is in the frontier (node identifiers), ordered by from, to and relation,
// at most kMaxStepEdges + 1. project is a project id or "*".
using StepEdges = std::function<Result<std::vector<MemoryEdge>>(
    const Context&, db::Querier&, const std::string& project, const std::vector<std::string>& frontier)>;

// Reads a step's edges through the links' and uses' indexes: its cost
// follows what the frontier touches.
Result<std::vector<MemoryEdge>> FrontierEdges(const Context& ctx, db::Querier& q, const std::string& project,
                                              const std::vector<std::string>& frontier);

// Walks depth steps (1..3) from the memory node root, reaching at most
// kMaxNodes nodes; the graph has no totals.
Result<MemoryGraph> Walk(const Context& ctx, db::Querier& q, const std::string& project, const std::string& root,
                         int depth, const StepEdges& edges = FrontierEdges);

class Store {
 public:
  explicit Store(db::DB& db) : db_(db) {}
  // ErrMemoryNotFound for an unknown memory; depth is kept within 1..3 and
  // the graph is attached for a requested depth above 1.
  Result<MemoryLinks> GetMemoryLinks(const Context& ctx, const std::string& id, int depth);
  // ErrProjectNotFound for an unknown or removed project; limit kept within
  // 1..400.
  Result<MemoryGraph> ProjectMemoryGraph(const Context& ctx, const std::string& project_id, std::int64_t limit);

 private:
  db::DB& db_;
};

}  // namespace morvalix::store::memorygraph
