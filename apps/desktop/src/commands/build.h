// The rows of the desktop's command table, with what each command is given
// (the application, the services' runtime, the notifications, the terminals).
#pragma once

#include <memory>
#include <vector>

#include "apps/desktop/src/commands/table.h"
#include "apps/desktop/src/lifecycle/commands/commands.h"
#include "apps/desktop/src/lifecycle/supervisor/supervisor.h"
#include "apps/desktop/src/notify_open/notify_open.h"
#include "apps/desktop/src/terminal/registry.h"

namespace morvalix::desktop::commands {

std::vector<Row> build(std::shared_ptr<lifecycle::commands::App> app, lifecycle::Runtime rt,
                       std::shared_ptr<notify_open::Notifier> notices,
                       std::shared_ptr<terminal::Registry> terminals = std::make_shared<terminal::Registry>());

}  // namespace morvalix::desktop::commands
