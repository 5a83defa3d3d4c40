// The install of a verified update archive on Linux: a gzip, xz or zstd tar
// of the install folder's contents. unpack() reads the archive from offset 0
// of its own open file (the bytes that were verified, never a name that
// could be swapped) into a fresh private folder beside the install folder,
// refusing absolute names, "..", links that lead out, hard links and
// anything but files, folders and links; the result must hold every program
// the running folder has, executable, and an "app.json" whose "version" is
// the offered one, so an older archive signed validly cannot come back as
// new. exchange() then trades the two folders in one rename, so a crash
// leaves the old folder or the new one, never a mix; the old tree is kept as
// ".<name>.previous" until the new version has started its services.
// Blocking; any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "apps/desktop/src/updater/package/package.h"
#include "common/error/error.h"

namespace morvalix::desktop::updater::swap {

// The unpacked tree beside the install folder, ".<name>.update-XXXXXX".
struct Prepared {
  std::filesystem::path folder;
};

// Errors carry a readable message (for the failure log) and no sentinel.
Result<Prepared> unpack(const package::Archive& archive, const std::filesystem::path& install_dir,
                        std::string_view version);

// Removes an unpacked tree that will not be installed.
void discard(const Prepared& p);

// Trades the install folder with the unpacked tree (RENAME_EXCHANGE); the
// old tree becomes ".<name>.previous", a stale one removed first. After a
// failure the install folder is as it was.
Result<void> exchange(const Prepared& p, const std::filesystem::path& install_dir);

// ".<name>.previous" of install_dir.
std::filesystem::path previous(const std::filesystem::path& install_dir);

}  // namespace morvalix::desktop::updater::swap
