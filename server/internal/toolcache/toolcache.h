// Removal of a project's tool caches: <data dir>/tool-cache/<project id> and
// <worktrees dir>/<project id>/.cache. Every lookup, mode change and deletion
// is confined beneath those two bases and never follows a symbolic link, so
// a cache holding links (or a project folder that is a link) cannot make the
// server delete anything elsewhere. Stateless; blocking, so call it from the
// blocking pool.
#pragma once

#include <string>

#include "common/error/error.h"

namespace morvalix::toolcache {

inline constexpr Sentinel ErrInvalidCacheProject{"invalid_cache_project"};
inline constexpr Sentinel ErrSymlinkCacheProject{"symlink_cache_project"};

// Deletes both caches of the project. Both deletions run; their errors come
// back joined. Missing bases, folders and caches are success.
Result<void> Remove(const std::string& data_dir, const std::string& worktrees_dir, const std::string& project_id);

// Deletes `name` ("<id>" or "<id>/.cache") beneath `base`. Exposed for tests.
Result<void> remove(const std::string& base, const std::string& name);

// Gives the folder `name` under `parent_fd`, and every folder below it, the
// mode 0700 so the tree can be deleted. Exposed for tests.
Result<void> writableDirectories(int parent_fd, const std::string& name);

}  // namespace morvalix::toolcache
