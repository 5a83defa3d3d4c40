// errors: the Chromium support's codes that callers answer with as they stand.
#pragma once

#include "common/error/error.h"

namespace morvalix::chromium {

// The browser went away: its end of the DevTools link closed or failed.
inline constexpr Sentinel ErrCrashed{"browser_crashed"};
// No Chromium on this machine.
inline constexpr Sentinel ErrChromeMissing{"browser_chrome_missing"};

}  // namespace morvalix::chromium
