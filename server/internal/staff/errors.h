// Errors of staff messages.
#pragma once

#include "common/error/error.h"

namespace morvalix::staff {

inline constexpr Sentinel ErrModelInvalid{"model_invalid"};
inline constexpr Sentinel ErrEffortInvalid{"effort_invalid"};

}  // namespace morvalix::staff
