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
// The data folder's path names a symbolic link.
inline constexpr Sentinel ErrDataDirInvalid{"data_folder_invalid"};

// Checks an existing data folder: it must be a folder, not a symbolic link
// (refused with ErrDataDirInvalid, nothing changed), owned by the effective
// user and not writable by group or others. Read or search access for
// others is taken away (mode 0700) rather than refused, since nothing can
// have been planted through it. A missing folder passes; the caller creates
// it with mode 0700. The other refusals wrap ErrDataDirShared; every refusal
// names the folder.
Result<void> CheckDataDir(const std::filesystem::path& dir);

// The instance's own temporary folder, "tmp" in the data folder: where
// agents' browsers may take files from and where throwaway browser profiles
// are made, so that no other user's process can plant or read them as it
// could in a shared /tmp. Made with mode 0700 when missing; an existing one
// must be a folder of this user's, not a symbolic link (ErrDataDirInvalid,
// nothing changed), and is narrowed to 0700. Other refusals wrap
// ErrDataDirShared. Returns the folder's path.
Result<std::string> PrepareTempDir(const std::filesystem::path& data_dir);

}  // namespace morvalix::instance
