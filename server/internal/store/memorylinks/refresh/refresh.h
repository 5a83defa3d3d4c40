// Keeps the automatic memory links current. The schema's triggers queue
// every memory whose linked content changes and raise an epoch; Refresh
// works the queue off in batches, each computed from one consistent read and
// written in one write that first checks the epoch did not move in between
// (a batch that raced with a memory write is simply computed again).
// Rebuild, run once when the database opens, requeues the memories of every
// scope an unfinished refresh left behind.
//
// Reads run on the reader pool, writes on the single writer; several
// refreshes may run at once and applying one batch twice gives the same
// links, candidates and fingerprints.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/memorylinks/producers/producers.h"

namespace morvalix::store::memorylinks::refresh {

inline constexpr int kBatch = 128;
// Related links kept per memory, best scores first.
inline constexpr int kRelatedKept = 5;
// How long a refresh may take when the caller set no deadline.
inline constexpr auto kRefreshTimeout = std::chrono::seconds(20);

Result<void> Refresh(const Context& ctx, db::DB& db);
Result<void> Rebuild(const Context& ctx, db::DB& db);

namespace detail {

// One batch as Refresh reads it: the epoch seen, the queued ids taken (at
// most kBatch, lowest first), their edges, and whether scope changes wait.
struct Batch {
  std::int64_t epoch = 0;
  std::vector<std::string> ids;
  std::vector<producers::Edge> edges;
  bool scope_changes = false;
};
Result<Batch> ReadBatch(const Context& ctx, db::DB& db);
// Writes the batch unless the epoch moved since it was read (then false and
// nothing is written).
Result<bool> ApplyBatch(const Context& ctx, db::DB& db, const Batch& b);

}  // namespace detail

}  // namespace morvalix::store::memorylinks::refresh
