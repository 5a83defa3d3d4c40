// The one-time copy of the webview's data and caches from the folders of the
// identifier earlier desktops ran under to those of the running instance's,
// before any window opens. Old folders are copied, never moved; a target
// that holds anything is never overwritten; a marker in the instance's data
// folder ends the migration for good. Start-up thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::desktop::webview_migration {

inline constexpr Sentinel ErrInstanceMismatch{"instance_mismatch"};
inline constexpr Sentinel ErrNoHomeDir{"no_home_dir"};
inline constexpr Sentinel ErrFailed{"webview_migration_failed"};

inline constexpr std::string_view kMarker = "webview-halvorek-v1.done";
inline constexpr std::string_view kMarkerText = "v1\n";
inline constexpr std::string_view kTempPrefix = ".halvorek-webview-";

// Where a webview keeps its data and its caches for an identifier.
struct Locations {
  std::filesystem::path data;
  std::filesystem::path cache;
};
// The locations of an identifier; an error when there is no home.
using Place = std::function<Result<Locations>(std::string_view identifier)>;

// The identifier earlier desktops used for the instance of `current`, or
// empty for an identifier of no instance.
std::string former_identifier(std::string_view current);

// Migrates once for the current instance, whose identifier must be
// `identifier` ("instance_mismatch"); no place: "no_home_dir"; any file
// failure: "webview_migration_failed" (what was copied before stays).
Result<void> prepare(std::string_view identifier, const Place& place);

// A folder holding at least one entry; absent: false; a link or anything
// else that cannot be listed: an error.
Result<bool> populated(const std::filesystem::path& folder);

// Copies the files and folders below source into target (which exists);
// any other kind of entry fails the copy.
Result<void> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace morvalix::desktop::webview_migration
