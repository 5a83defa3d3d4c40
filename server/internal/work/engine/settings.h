// The ranges of the agent slot limits: how many developer runs and agent
// runs may run at once, and how many verify jobs side by side. Checked before
// the limits are stored; the store itself writes what it is given.
#pragma once

#include <cstdint>

#include "common/error/error.h"
#include "server/internal/store/settings_types.h"

namespace morvalix::work {

inline constexpr std::int64_t kMinDevelopers = 1, kMaxDevelopers = 10;
inline constexpr std::int64_t kMinVerifierSlots = 1, kMaxVerifierSlots = 4;
inline constexpr std::int64_t kMinAgentRuns = 1, kMaxAgentRuns = 20;

// plans::ErrInvalid when any limit lies outside its range.
Result<void> CheckAgentSettings(const store::AgentSettings& s);

}  // namespace morvalix::work
