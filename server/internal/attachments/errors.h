// Errors of attachments, apart from the package so the run registry and the
// reply helpers can name them without pulling in the attachment service.
#pragma once

#include "common/error/error.h"

namespace morvalix::attachments {

inline constexpr Sentinel ErrUnsupported{"attachment type unsupported"};
inline constexpr Sentinel ErrTooLarge{"attachment too large"};
inline constexpr Sentinel ErrInvalid{"attachment not in thread or count exceeded"};

}  // namespace morvalix::attachments
