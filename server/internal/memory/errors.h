// Errors of the memory services.
#pragma once

#include "common/error/error.h"

namespace morvalix::memory {

inline constexpr Sentinel ErrHistoryInvalid{"history run not in project"};

}  // namespace morvalix::memory
