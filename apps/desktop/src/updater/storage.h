// The part of the updater's state that survives a restart: the state file
// "updater.json" in the instance's data folder, one compact JSON object
// {"preferences","release","required","version","last_checked"}. Reading
// never fails (anything wrong gives the default record); writing replaces
// the file whole. Pure functions over the given path; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/src/updater/model.h"
#include "common/error/error.h"

namespace morvalix::desktop::updater::storage {

inline constexpr std::string_view kFileName = "updater.json";

struct Saved {
  model::Preferences preferences;
  model::Release release;
  bool required = false;
  // The offered version when the file was written.
  std::optional<std::string> version;
  std::optional<std::string> last_checked;
  bool operator==(const Saved&) const = default;

  // Whether the running version must be replaced: it is below the saved
  // policy floor, or below the saved version of a mandatory release that
  // made it required. "update_policy_invalid" when a version text is not a
  // semantic version.
  Result<bool> requires_update(std::string_view running) const;
};

// The record of a state file's text: "preferences", "release" and
// "required" required, the other two optional (null when absent), other
// members ignored; a key twice or anything but white space after the object
// makes the text invalid.
Result<Saved> parse(std::string_view text);
std::string encode(const Saved& s);

// The file's record, or the default one when it is missing, unreadable or invalid.
Saved read(const std::filesystem::path& path);

// Puts a read record into the snapshot as a restart restores it: the
// preferences, the release and the last check; the saved "version" as
// "notes_version" (the notes belong to it; "version" waits for the next
// check); "required" from requires_update with the snapshot's running
// version, or as saved when that cannot decide.
void restore(model::Snapshot& snap, const Saved& s);

// Creates the file's folder (0700) when missing and replaces the file
// atomically (0600). ErrSettingsWriteFailed on any failure.
Result<void> write(const std::filesystem::path& path, const Saved& s);

}  // namespace morvalix::desktop::updater::storage
