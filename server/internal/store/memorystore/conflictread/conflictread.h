// What the conflict decision of a memory search needs from the database: the
// selected records, every active peer that may contradict one of them (by a
// "conflicts_with" link either way, or by a shared subject word whose texts
// conflict), and the links among them. The decision itself is the conflict
// policy's. Reads only, on the querier it is given (a reader, or the
// caller's write); safe on any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/memory/conflicts/conflicts.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/memory_types.h"

namespace morvalix::store::memorystore::conflictread {

// Record id to its conflicts and the record that supersedes it; records
// without a conflict have no entry. Nothing selected reads nothing.
Result<std::map<std::string, memory::conflicts::Resolution>> Resolve(const Context& ctx, db::Querier& q,
                                                                      const std::vector<MemoryCandidate>& selected,
                                                                      const std::string& project_id);

}  // namespace morvalix::store::memorystore::conflictread
