// The updater's commands for the page: the snapshot, the release history of
// the preferred channel and the local preview of the release notes. Each
// takes the updater lock only to copy what it needs. history() blocks its
// caller on the update service (run it on a worker); the others return at once.
#pragma once

#include <string>

#include "apps/desktop/src/updater/model.h"
#include "apps/desktop/src/updater/updater.h"
#include "common/error/error.h"

namespace morvalix::desktop::updater::commands {

inline constexpr Sentinel ErrUpdaterDisabled{"updater_disabled"};
inline constexpr Sentinel ErrHistoryUnavailable{"history_unavailable"};
inline constexpr Sentinel ErrUpdateBusy{"update_busy"};
inline constexpr Sentinel ErrUpdateNotReady{"update_not_ready"};

inline constexpr std::string_view kPreviewFile = "whatsnew-preview.json";

// A copy of the snapshot as it stands.
model::Snapshot status(Updater& u);

// One manual check to its end (or none when one runs), then the snapshot.
// Blocks for the whole check: run it on a worker.
model::Snapshot check_now(Updater& u);

// Stores the preferences (a new channel drops the staged update), saves
// them and starts an automatic check without waiting. "updater_disabled"
// unarmed, "update_busy" while a check runs or a restart is requested,
// "update_required" for a new channel while the update is required, the
// save's code.
Result<void> set_preferences(Updater& u, const model::Preferences& p);

// Asks for the install restart: "update_busy" while a check runs,
// "update_not_ready" with nothing staged; force (restart anyway) stops busy
// terminals from holding the install and stays until later() or a failed
// install. "busy" shows at once; the next tick replaces it.
Result<void> request_restart(Updater& u, bool force);

// The history document as the service sent it (compact JSON), when it is
// JSON with an array "releases". ErrUpdaterDisabled without a feed,
// ErrHistoryUnavailable for any other failure.
Result<std::string> history(Updater& u);

// "whatsnew-preview.json" of the instance's data folder as compact JSON,
// outside the "stable" instance; "null" there and on any failure.
std::string preview();

}  // namespace morvalix::desktop::updater::commands
