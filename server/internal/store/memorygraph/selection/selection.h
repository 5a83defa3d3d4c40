// The choice of memories for a project graph: pinned memories always, then
// the connected groups largest first, each walked breadth-first from its
// best-connected member until the limit is reached. Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace morvalix::store::memorygraph::selection {

struct Record {
  std::string ID;  // "memory:" and the id
  bool Pinned = false;
};

// An edge between two node identifiers; only edges between records count.
struct Link {
  std::string From;
  std::string To;
};

struct Metadata {
  std::int64_t Cluster = 0;  // 0 for the largest group
  std::int64_t Degree = 0;   // distinct neighbouring memories
};

struct Result {
  std::vector<std::string> IDs;
  std::map<std::string, Metadata> Meta;
  std::int64_t Components = 0;
};

// Records in their given order (newest first); limit at least 1.
Result Choose(const std::vector<Record>& records, const std::vector<Link>& links, std::int64_t limit);

}  // namespace morvalix::store::memorygraph::selection
