// Errors of run approvals.
#pragma once

#include "common/error/error.h"

namespace morvalix::runs::approval {

inline constexpr Sentinel ErrValuesInvalid{"action_values_invalid"};

}  // namespace morvalix::runs::approval
