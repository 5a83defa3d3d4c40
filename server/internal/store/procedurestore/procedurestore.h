// Procedure memories: at most one active procedure per project and purpose.
// The rules here run inside the caller's write transaction, before the
// caller's own statement, so the unique index on active procedures holds at
// every step. Stateless; called on the single writer.
#pragma once

#include <string>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/memory_types.h"

namespace morvalix::store::procedurestore {

// Prepares a user's edit of record id. For a procedure, a new text without a
// status confirms it ("verified"), and a "verified" edit first retires every
// other active procedure of the same project and purpose, superseded by id.
// Other records are left alone.
Result<void> PreparePatch(const Context& ctx, db::Tx& tx, const std::string& id, MemoryPatch& patch);

}  // namespace morvalix::store::procedurestore
