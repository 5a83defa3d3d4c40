// The updater's rows of the command table: `updater_status` (the snapshot),
// `updater_check` (a manual check, on a worker, then the snapshot),
// `updater_preferences` (stored, then a check), `updater_history` (the
// release history, on a worker: it asks the update service),
// `updater_later` (the install postponed, on a worker: it tells the
// server), `updater_restart` and `updater_restart_anyway` (the install
// restart asked for) and `updater_preview` (the local preview of the
// release notes).
#pragma once

#include <memory>
#include <vector>

#include "apps/desktop/src/commands/table.h"
#include "apps/desktop/src/lifecycle/commands/commands.h"
#include "apps/desktop/src/lifecycle/supervisor/supervisor.h"
#include "apps/desktop/src/terminal/registry.h"
#include "apps/desktop/src/updater/updater.h"

namespace morvalix::desktop::commands {

std::vector<Row> updater_rows(std::shared_ptr<updater::Updater> updater);

// `relocate_status` (whether the desktop must move before it can update)
// and `relocate_app` (the move, then the quit); both run on the calling
// thread: the move answers only once the copy is done and checked.
std::vector<Row> location_rows(std::shared_ptr<updater::Updater> updater,
                               std::shared_ptr<lifecycle::commands::App> app, lifecycle::Runtime rt);

// The updater's reach into the desktop: the terminals' update gate, their
// shutdown and reopening, the services' required flag, their stop for the
// install and their start again, and the application's relaunch and end.
updater::Links updater_links(lifecycle::Runtime rt, std::shared_ptr<terminal::Registry> terminals,
                             std::shared_ptr<lifecycle::commands::App> app);

}  // namespace morvalix::desktop::commands
