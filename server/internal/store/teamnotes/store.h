// Team note digests: the merged plan notes that have not become team memory
// yet, handed out with their task's evidence and developer run, and the mark
// that a note has been dealt with (kept per note, so a restart never reads a
// note twice). No state in memory; any thread may call it.
#pragma once

#include <cstdint>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/memory_capture.h"
#include "server/internal/store/team_digest.h"

namespace morvalix::store::teamnotes {

class Store {
 public:
  // `recovery` is the capture-recovery queue over the same database handle;
  // the store only hands it out.
  Store(db::DB& db, CaptureQueue& recovery) : db_(db), recovery_(recovery) {}

  // At most `limit` notes merged strictly after `since`, of projects not
  // removed, neither marked nor queued as a team capture job; by merge time,
  // then note id. Malformed changed files or evidence leave those fields
  // empty or partly filled; the digest still comes back.
  Result<std::vector<TeamDigest>> PendingDigests(const Context& ctx, timefmt::Time since, std::int64_t limit);
  // Marking twice succeeds and keeps the first mark.
  Result<void> MarkDigested(const Context& ctx, std::int64_t note_id);
  // Where the caller queues the capture jobs it makes from digests.
  CaptureQueue& Recovery() { return recovery_; }

 private:
  db::DB& db_;
  CaptureQueue& recovery_;
};

}  // namespace morvalix::store::teamnotes
