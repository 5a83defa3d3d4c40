// The git operations' errors that callers tell apart.
#pragma once

#include "common/error/error.h"

namespace morvalix::work::gitops {

// The project folder is not a git repository.
inline constexpr Sentinel ErrNotGit{"not_git_repo"};

}  // namespace morvalix::work::gitops
