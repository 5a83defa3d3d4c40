// One update check: the service's policy, the newest release of this
// platform and channel, whether it is only shown or also fetched, and the
// download that stages it. It works on copies taken by begin() and meets
// the rest of the desktop only under the state lock, for short steps, never
// across a request, a save or a gate push. Everything it learns lands in
// the snapshot; it returns nothing. Blocking (up to two transfers of
// 120 s); any thread but the window's.
#pragma once

#include <optional>
#include <string>

#include "apps/desktop/src/updater/model.h"
#include "apps/desktop/src/updater/package/package.h"
#include "apps/desktop/src/updater/updater.h"
#include "common/error/error.h"

namespace morvalix::desktop::updater {

inline constexpr Sentinel ErrDownloadFailed{"update_download_failed"};

struct Begun {
  std::string base;
  model::Preferences preferences;
  std::string current_version;
};

// Nothing while a check runs, a restart is requested or there is no feed;
// otherwise the check is marked running, the phase "checking", the error cleared.
std::optional<Begun> begin(State& s);

// The policy read into the state: its channel must be the preferred one;
// it decides "required" and replaces the release's policy part.
Result<void> accept_policy(State& s, const model::Policy& p, const model::Preferences& prefs);

// The offer read into the state: nothing for no change at all, false for a
// release recorded and shown only, true for one to download.
Result<std::optional<bool>> accept_release(State& s, const package::Offer& offer, const model::Preferences& prefs,
                                           bool manual);

// One whole check; manual fetches a newer release with automatic updates off.
void check(Updater& u, bool manual);

}  // namespace morvalix::desktop::updater
