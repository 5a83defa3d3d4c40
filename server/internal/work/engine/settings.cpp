/*
 * Checks the three agent limits against their ranges, both ends included, so 10 developers pass
 * and 11 do not.
 */
#include "server/internal/work/engine/settings.h"

#include "server/internal/plans/errors.h"

namespace morvalix::work {

Result<void> CheckAgentSettings(const store::AgentSettings& s) {
  auto within = [](std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; };
  if (!within(s.max_developers, kMinDevelopers, kMaxDevelopers) ||
      !within(s.verifier_slots, kMinVerifierSlots, kMaxVerifierSlots) ||
      !within(s.max_agent_runs, kMinAgentRuns, kMaxAgentRuns)) {
    // The error does not say which limit was out of range.
    return fail(plans::ErrInvalid);
  }
  return {};
}

}  // namespace morvalix::work
