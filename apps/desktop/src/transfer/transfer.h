// The page's file transfers: a folder chosen for backups, a memory archive
// chosen and read for an import, and a memory export saved where the user
// says. The desktop does not look inside what it reads or writes; the page
// exchanges it with the server. Each call blocks on its dialog: workers only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/desktop/src/dialogs/dialogs.h"
#include "common/error/error.h"

namespace morvalix::desktop::transfer {

inline constexpr Sentinel ErrBackupLocationInvalid{"backup_location_invalid"};
inline constexpr Sentinel ErrBackupLocationUnavailable{"backup_location_unavailable"};
inline constexpr Sentinel ErrMemoryImportFailed{"memory_import_failed"};
inline constexpr Sentinel ErrMemoryImportTooLarge{"memory_import_too_large"};
inline constexpr Sentinel ErrMemoryImportInvalid{"memory_import_invalid"};
inline constexpr Sentinel ErrMemoryExportFailed{"memory_export_failed"};

// 20 MiB: the archive the server's import takes, which must finish within
// the database's write limit.
inline constexpr std::size_t kImportLimit = 20'971'520;

// The chosen folder, or nothing when cancelled. A path that is not UTF-8
// is refused: the page could only carry it with replacement characters,
// which would name a folder that does not exist.
Result<std::optional<std::string>> pick_backup_folder(dialogs::Dialogs& d);

// The chosen JSON file's text, or nothing when cancelled.
Result<std::optional<std::string>> read_memory_import(dialogs::Dialogs& d);

// Saves `data` where the user says, suggesting `name` ("memory.json" or
// "memory-markdown.zip", exactly; any other name fails before a dialog
// opens). True when saved, false when cancelled.
Result<bool> save_memory_export(dialogs::Dialogs& d, std::span<const std::uint8_t> data, std::string_view name);

// The file's whole text: at most kImportLimit bytes of UTF-8, read without
// taking in more than one byte past the limit.
Result<std::string> read_file(const std::string& path);

// Replaces the file at `path` in one step, private to the user (0600).
Result<void> save_file(const std::string& path, std::span<const std::uint8_t> data);

}  // namespace morvalix::desktop::transfer
