#include "server/internal/memory/ranking/ranking.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "server/internal/memory/safety/safety.h"

namespace morvalix::memory::ranking {

namespace {

bool trusted(const store::MemoryCandidate& c) {
  return c.Status == "verified" || c.Origin == "user" || (c.StatedBy && *c.StatedBy == "user");
}

// The review rule lives with the safety checks; it reads only these fields.
bool review_due(timefmt::Time now, const store::MemoryCandidate& c) {
  safety::MemoryCandidate s;
  s.Status = c.Status;
  s.Origin = c.Origin;
  s.StatedBy = c.StatedBy;
  s.CreatedAt = c.CreatedAt;
  s.UpdatedAt = c.UpdatedAt;
  s.LastUsedAt = c.LastUsedAt;
  s.ReviewedAt = c.ReviewedAt;
  return safety::NeedsReview(now, s);
}

double freshness(timefmt::Time now, const store::MemoryCandidate& c) {
  timefmt::Time ref = c.UpdatedAt;
  for (const auto* t : {&c.LastSeenAt, &c.LastUsedAt, &c.ReviewedAt}) {
    if (*t && **t > ref) ref = **t;
  }
  double age_hours = 0;
  if (now > ref) age_hours = std::chrono::duration<double, std::ratio<3600>>(now - ref).count();
  const double half_life = std::chrono::duration<double, std::ratio<3600>>(kFreshnessHalfLife).count();
  return std::max(std::exp(-age_hours * std::numbers::ln2 / half_life), kFreshnessFloor);
}

}  // namespace

double Score(timefmt::Time now, const store::MemoryCandidate& c) {
  const std::int64_t reinforced = std::max<std::int64_t>(c.ReinforcedCount, 0);
  const std::int64_t uses = std::min<std::int64_t>(std::max<std::int64_t>(c.RealUses30d, 0), kMaxRealUses);
  const double n = static_cast<double>(reinforced + uses + (trusted(c) ? kTrustedBonus : 0));

  double penalty = (!c.FileState.empty() || review_due(now, c)) ? kStalePenalty : 1;
  if (c.Lesson) penalty /= static_cast<double>(std::max<std::int64_t>(c.Harmful - c.Helpful, 0) + 1);

  const double boost = std::min(std::log(1 + n) / kBoostDivisor, kBoostCap);
  return (1 + boost) * (penalty * static_cast<double>(c.Rank)) * freshness(now, c);
}

}  // namespace morvalix::memory::ranking
