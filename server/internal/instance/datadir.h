// The instance data folder must belong to this user alone: it holds the
// database, the app token's connection file and the backups, so a folder
// another user owns or may write to could hand them the token or feed the
// server planted files. Stateless; called once at start-up, before anything
// is read from or written to the folder.
#pragma once

#include <filesystem>

#include "common/error/error.h"

namespace morvalix::instance {

inline constexpr Sentinel ErrDataDirShared{"data_dir_shared"};

// Checks an existing data folder: it must be a folder (a link to one counts,
// when the link is also this user's) owned by the effective user and not
// writable by group or others. Read or search access for others is taken
// away (mode 0700) rather than refused, since nothing can have been planted
// through it. A missing folder passes; the caller creates it with mode 0700.
// Refusals wrap ErrDataDirShared and name the folder.
Result<void> CheckDataDir(const std::filesystem::path& dir);

}  // namespace morvalix::instance
