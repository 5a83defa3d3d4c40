// The rows of the desktop's command table, with what each command is given
// (the application, the services' runtime, the notifications, the terminals,
// the updater, the native tabs, the agents' guests and the window they are
// placed in).
#pragma once

#include <memory>
#include <vector>

#include "apps/desktop/src/commands/table.h"
#include "apps/desktop/src/lifecycle/commands/commands.h"
#include "apps/desktop/src/lifecycle/supervisor/supervisor.h"
#include "apps/desktop/src/native_browser/place/place.h"
#include "apps/desktop/src/native_tabs/native_tabs.h"
#include "apps/desktop/src/notify_open/notify_open.h"
#include "apps/desktop/src/sim_view/store/store.h"
#include "apps/desktop/src/terminal/registry.h"
#include "apps/desktop/src/updater/updater.h"

namespace morvalix::desktop::commands {

std::vector<Row> build(std::shared_ptr<lifecycle::commands::App> app, lifecycle::Runtime rt,
                       std::shared_ptr<notify_open::Notifier> notices,
                       std::shared_ptr<terminal::Registry> terminals = std::make_shared<terminal::Registry>(),
                       std::shared_ptr<updater::Updater> updater =
                           std::make_shared<updater::Updater>(updater::Settings{}),
                       std::shared_ptr<native_tabs::NativeTabs> tabs = std::make_shared<native_tabs::NativeTabs>(),
                       std::shared_ptr<sim_view::SimViews> sim_views = std::make_shared<sim_view::SimViews>(),
                       native_browser::Registry guests = {},
                       std::shared_ptr<native_browser::place::Window> guest_window =
                           std::make_shared<native_browser::place::Window>());

}  // namespace morvalix::desktop::commands
