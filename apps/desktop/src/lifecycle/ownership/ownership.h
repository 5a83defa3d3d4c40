// Which desktop process owns the instance's service pair: "sidecar-owner" in
// the data folder holds its pid. A desktop claims it before it starts a fresh
// pair; one that finds another pid there has been superseded and stops its
// own services. The rename makes a claim atomic; the file is never locked.
#pragma once

#include <filesystem>

#include "common/error/error.h"

namespace morvalix::desktop::lifecycle::ownership {

inline constexpr Sentinel ErrOwnershipFailed{"ownership_failed"};
inline constexpr const char* kFile = "sidecar-owner";

// Creates the folder (0700) and moves a 0600 file with this pid into place.
Result<void> claim(const std::filesystem::path& folder);
// True when the file names another process (exact text); false when it is
// unreadable, so the pair stays up.
bool superseded(const std::filesystem::path& folder);

}  // namespace morvalix::desktop::lifecycle::ownership
