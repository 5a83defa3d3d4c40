/*
 * Picks the quota window that decides a provider's reset time: ratios 0.25 then 1 give the second
 * window's resets_at.
 */
#include "server/internal/store/settings_types.h"

namespace morvalix::store {

std::optional<timefmt::Time> ProviderQuota::ResetAt() const {
  const QuotaWindow* best = nullptr;
  for (const auto& w : windows) {
    if (best == nullptr || w.used_ratio > best->used_ratio) best = &w;
  }
  if (best == nullptr) return std::nullopt;
  return best->resets_at;
}

}  // namespace morvalix::store
