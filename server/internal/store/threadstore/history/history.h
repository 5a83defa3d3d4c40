// The operation history: what already happened in a project (chat runs,
// team runs, terminal exchanges, merged team notes) as agents search and
// read it back, ranked by how many query words an item matches, limited to
// the caller's project and staff agent, with the caller's own run and (for
// checking roles) their own plan's team work left out. Every item says
// whether the memory system withdrew what it taught.
//
// Read-only and stateless; each operation is one statement on the query
// handle it is given. Safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/thread_types.h"

namespace morvalix::store::history {

// The content terms of a query text: sorted, distinct, stop words removed
// (the memory policy's term extraction).
using TermsFn = std::function<std::vector<std::string>(std::string_view text)>;

inline constexpr std::size_t kMaxTerms = 24;
inline constexpr std::int64_t kMaxLimit = 20;

// The staff agent is read from ctx (WithStaffAgent).
Result<std::vector<OperationHistory>> Search(const Context& ctx, db::Querier& q, const TermsFn& terms,
                                             const MemorySearchScope& scope, std::string_view text,
                                             std::int64_t limit);
// One item by id ("run:", "terminal:" or "note:" and the source's id),
// withdrawn or not, without any match; none when it is not visible.
Result<std::optional<OperationHistory>> Read(const Context& ctx, db::Querier& q, const MemorySearchScope& scope,
                                             std::string_view id);
// The withdrawn flag of each visible plan note of the project among ids.
Result<std::map<std::int64_t, bool>> WithdrawnNotes(const Context& ctx, db::Querier& q, const std::string& project_id,
                                                    const std::vector<std::int64_t>& note_ids);

}  // namespace morvalix::store::history
