// The memory screens' routes. Served now:
//   GET /v1/history/search?project_id=&q=&include_teams=
//       {"results": [...]}: at most ten past conversations of the project
//       that match the words of q, best first; include_teams=true searches
//       the team runs' captured texts too
// The memory, link, graph, settings, recall, plan-note and capture routes
// join with the memory store.
//
// Handlers run on the HTTP core's handler threads and block there on the
// store; no state here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/store/thread_types.h"

namespace morvalix::httpapi::memoryapi {

// The full-text search over a project's past run texts (the thread store).
class HistoryStore {
 public:
  virtual ~HistoryStore() = default;
  virtual Result<std::vector<store::HistoryHit>> SearchHistory(const Context& ctx, const std::string& project_id,
                                                               const std::string& query) = 0;
  virtual Result<std::vector<store::HistoryHit>> SearchHistoryIncludingTeams(const Context& ctx,
                                                                             const std::string& project_id,
                                                                             const std::string& query) = 0;
};

struct Deps {
  std::shared_ptr<HistoryStore> History;
};

void Routes(http::Mux& mux, Deps deps);

}  // namespace morvalix::httpapi::memoryapi
