// The move of a desktop that cannot update where it lies into the user's
// own folder. The install swap renames folders beside the install folder,
// so it fails on a read-only mount, on removable media and below a parent
// the user cannot write (an /opt tree unpacked by root). relocate_app()
// copies the install folder to $XDG_DATA_HOME/<identifier>/app (beside the
// web view's data) through "<that>.partial", checks the copy tree against
// the original, puts it in place of an older copy, starts the moved program
// once this process has ended and quits; an equal or newer copy already
// there is started instead. Nothing is kept between calls: a failure leaves
// at most the partial copy, which the next attempt removes first. Blocking
// (a copy of the whole folder); any thread, one call at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/src/lifecycle/commands/commands.h"
#include "apps/desktop/src/lifecycle/supervisor/supervisor.h"
#include "apps/desktop/src/updater/settings.h"
#include "apps/desktop/src/updater/updater.h"
#include "common/error/error.h"
#include "common/semver/semver.h"

namespace morvalix::desktop::updater::location {

inline constexpr Sentinel ErrRelocateNotNeeded{"relocate_not_needed"};
inline constexpr Sentinel ErrRelocateFailed{"relocate_failed"};

// The failure log's kind for a failed move.
inline constexpr std::string_view kLogKind = "relocate";
// The copy's folder under the application data folder, and the suffix of
// the copy under construction.
inline constexpr std::string_view kTargetName = "app";
inline constexpr std::string_view kPartialSuffix = ".partial";
inline constexpr const char* kCopyProgram = "/bin/cp";
// The programs a copy must hold, executable.
inline constexpr std::string_view kPrograms[] = {"morvalix-desktop", "morvalix-server", "morvalix-runner"};

// The install folder, resolved; nothing when there is none or it is gone.
std::optional<std::filesystem::path> bundle(const Settings& s);

// Whether the path lies where removable volumes are mounted: "/media" or
// "/run/media" as leading path components ("/mediax" is not). Text only.
bool removable_media(const std::filesystem::path& p);

// Whether a folder cannot be updated in place: on removable media, on a
// read-only mount, or its parent is not writable by the user.
bool needs_move(const std::filesystem::path& folder);

// {application data folder}/app; nothing when the data folder is unknown.
std::optional<std::filesystem::path> target(std::string_view identifier);
std::filesystem::path partial(const std::filesystem::path& target);

// The "version" of folder/app.json as a semantic version; nothing when the
// file is missing, unreadable or holds none.
std::optional<semver::Version> version_at(const std::filesystem::path& folder);

// Runs command[0] (an absolute path; the program is given its file name as
// its own) with the rest as its arguments, its input on /dev/null and its
// output discarded, and waits. An error for a
// status other than 0, its text the program's standard error (invalid
// UTF-8 replaced, trimmed); for a program that cannot start, the system's
// message.
Result<void> run(const std::vector<std::string>& command);

// Whether copy is a faithful copy of source: the same names with the same
// kinds, permission bits, sizes and SHA-256 of every file and targets of
// every link, nothing more, and every one of kPrograms an executable file.
// Links are compared, never followed while walking. The error names the
// first difference.
Result<void> check_copy(const std::filesystem::path& source, const std::filesystem::path& copy);

// False while the updater is not armed; otherwise needs_move() of bundle().
bool relocate_status(Updater& u);

// The move, armed or not. "relocate_not_needed" when the install folder is
// missing or can be updated where it lies; "relocate_failed" when the data
// folder is unknown, and (with a "relocate" line in the failure log) when a
// removal, the copy, its check, the rename or the relaunch fails; steps
// already done are not undone. The older copy is removed only after the new
// one passed the check. On success the moved program is set to start after
// this process, an enabled login item is written again naming it, and the
// quit is confirmed (an install may take it over).
Result<void> relocate_app(Updater& u, std::shared_ptr<lifecycle::commands::App> app, lifecycle::Runtime& rt);

}  // namespace morvalix::desktop::updater::location
