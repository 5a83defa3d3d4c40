// Helpers shared by the block, builder and role context sources of package
// memory; not part of its interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/time/time.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/memory_types.h"

namespace morvalix::memory::internal {

bool recallEligible(const store::MemoryCandidate& c);
bool fixedEligible(const store::MemoryCandidate& c);
// The later of the record's update and file-check times: the version a
// session has seen.
timefmt::Time versionTime(const store::MemoryCandidate& c);
// The candidates sorted stably by score, highest first, at one reference time.
void sortByScore(std::vector<store::MemoryCandidate>& candidates, timefmt::Time now);
// The query's paths, one a line; a bare file name gets "./" in front.
std::string pathHints(const std::vector<std::string>& paths);

}  // namespace morvalix::memory::internal
