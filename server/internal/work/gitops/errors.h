// The git operations' errors that callers tell apart. Refusals of the path
// and tree checks are errors whose whole text is a code, so callers can pass
// the text on as a failure code.
#pragma once

#include "common/error/error.h"

namespace morvalix::work::gitops {

// The project folder is not a git repository.
inline constexpr Sentinel ErrNotGit{"not_git_repo"};

// A tree path that leaves the worktrees folder or is not a plain path element.
inline constexpr Sentinel ErrUnsafeWorktreePath{"unsafe_worktree_path"};
// A tree path that runs through a symbolic link.
inline constexpr Sentinel ErrSymlinkWorktreePath{"symlink_worktree_path"};
// A tree's ".git" file no longer points at the git folder it was made with.
inline constexpr Sentinel ErrWorktreeMetadataChanged{"worktree_metadata_changed"};
// A tree no longer has its own branch checked out.
inline constexpr Sentinel ErrWorktreeBranchChanged{"worktree_branch_changed"};
// A removal aimed at a main checkout (a folder with a ".git" folder).
inline constexpr Sentinel ErrMainCheckoutPath{"main_checkout_path"};

}  // namespace morvalix::work::gitops
