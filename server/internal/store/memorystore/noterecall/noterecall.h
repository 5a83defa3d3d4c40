// Plan-note recall: which plan notes a run's memory context shows. The open
// notes of the current plan, the merged notes related to the text (by the
// full-text match of its terms or by the paths they changed), and the few
// newest unrelated merged notes; notes withdrawn from memory or worded as
// instructions to the agent are dropped and secrets redacted. Reads only,
// inside the caller's read transaction; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/plan_note_types.h"

namespace morvalix::store::memorystore::noterecall {

inline constexpr std::int64_t kMaxRelated = 1000;
inline constexpr std::int64_t kMaxUnrelated = 5;

struct Query {
  std::string ProjectID;
  std::string PlanID;  // may be empty
  std::string Text;
};

// The notes in staff scope (the context's staff agent), related first;
// ContextMatched marks the related ones. An empty project gives none.
Result<std::vector<PlanNote>> Notes(const Context& ctx, db::Querier& q, const Query& query);

}  // namespace morvalix::store::memorystore::noterecall
