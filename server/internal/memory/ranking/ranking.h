// Memory ranking: one score per memory candidate from its search rank, age,
// reinforcement and use, trust, review and file state and, for lessons, its
// track record. The memory search and the context builder sort by it. Pure
// functions, safe on any thread.
#pragma once

#include <chrono>

#include "common/time/time.h"
#include "server/internal/store/memory_types.h"

namespace morvalix::memory::ranking {

// Freshness halves every kFreshnessHalfLife and never drops below kFreshnessFloor.
inline constexpr auto kFreshnessHalfLife = std::chrono::hours(720);
inline constexpr double kFreshnessFloor = 0.3;
// Real uses in the last 30 days count up to this many pieces of evidence.
inline constexpr int kMaxRealUses = 3;
// A trusted record counts as this much evidence of its own.
inline constexpr int kTrustedBonus = 1;
inline constexpr double kBoostDivisor = 3;
inline constexpr double kBoostCap = 1;
// Factor for a record whose files changed or whose review is due.
inline constexpr double kStalePenalty = 0.3;

// The candidate's score at `now`; higher is better.
double Score(timefmt::Time now, const store::MemoryCandidate& c);

}  // namespace morvalix::memory::ranking
