// The store side of search-key filling: which keyless records go out to a
// model, writing the keys that come back only onto records unchanged since
// they were sent, demoting automatic records that a trusted record of the
// same subject now contradicts, and each project's backfill progress.
//
// Nothing here opens a transaction: the readers run on the caller's query
// handle and the writers inside the caller's write, on the single writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/contract/memory.h"
#include "common/error/error.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/memory_capture.h"

namespace morvalix::store::memorystore::keyfill {

// Records sent for keys per task.
inline constexpr int kMaxRecords = 50;
// A project is served by the backfill only after its runs have been quiet this long.
inline constexpr std::string_view kQuietFor = "-1 minute";

// The oldest keyless active records of the project (and global ones); with
// `legacy` only those enrolled in the key queue.
Result<std::vector<contract::MemoryKeyRecord>> records(const Context& ctx, db::Querier& q,
                                                       const std::string& project_id, bool legacy);

// Writes the suggestion's key updates as source "auto"; the number of
// records that received keys.
Result<std::int64_t> Apply(const Context& ctx, db::Tx& tx, const MemorySuggestion& s);

// Projects whose backfill is open, whose runs are quiet and that still see
// an enrolled keyless record; by id.
Result<std::vector<std::string>> Projects(const Context& ctx, db::Querier& q);

// Adds n to the project's processed count and closes its backfill when no
// enrolled keyless record remains; nothing for an empty project.
Result<void> Progress(const Context& ctx, db::Tx& tx, const std::string& project_id, std::int64_t n);

// Turns every automatic record that shares record id's place, kind and
// subject and that a trusted record of that subject contradicts into a
// proposal (record id itself included); nothing for a fact or no subject.
Result<void> Demote(const Context& ctx, db::Tx& tx, const std::string& id);

}  // namespace morvalix::store::memorystore::keyfill
