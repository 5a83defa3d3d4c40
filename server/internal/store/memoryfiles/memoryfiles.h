// File bindings of memories: the fingerprint of each bound path taken per
// memory revision, the comparison of the project's current files with it,
// and the file state it gives the memory. An automatic memory whose files
// stay missing for three inspections in a row is archived.
//
// Capture and Apply run inside the caller's write transaction and never
// commit; Inspect only reads and runs on any reader. File-system errors never
// fail a call: they become "missing" or "unverified".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/store/db/db.h"

namespace morvalix::store::memoryfiles {

// A memory is archived when its files were missing this many times in a row.
inline constexpr std::int64_t kMissingChecksToArchive = 3;

// What one inspection found for one memory. State: empty (files as
// captured), "missing", "changed" or "unverified". Capture: a bound path has
// no fingerprint for this revision yet.
struct Observation {
  std::string ID;
  std::string State;
  std::int64_t Revision = 0;
  bool Capture = false;
  bool operator==(const Observation&) const = default;
};
void to_json(nlohmann::json& j, const Observation& o);

// Fingerprints the bound paths of the memories that have none for their
// current revision. fallback_project_id gives global memories a project
// folder; empty gives them none.
Result<void> Capture(const Context& ctx, db::Tx& tx, const std::vector<std::string>& memory_ids,
                     std::string_view fallback_project_id);

// One observation per memory that has bindings, in order of first binding.
Result<std::vector<Observation>> Inspect(const Context& ctx, db::Querier& q, const std::vector<std::string>& memory_ids,
                                         std::string_view fallback_project_id);

// Stores the observed states of memories still at the observed revision and
// archives automatic memories missing for kMissingChecksToArchive checks.
// Leaves the transaction's write source at "auto".
Result<void> Apply(const Context& ctx, db::Tx& tx, const std::vector<Observation>& observations,
                   timefmt::Time checked_at);

}  // namespace morvalix::store::memoryfiles
