// The feedback rows of the command table: feedback_submit ("body") and
// feedback_status ("flush") on a worker thread, refusing with the feedback
// failure's JSON object; feedback_menu_language ("language", "enabled") on
// the calling thread, where bridge calls arrive: the main one.
#pragma once

#include <memory>
#include <vector>

#include "apps/desktop/src/background/menu_bar/menu_bar.h"
#include "apps/desktop/src/commands/table.h"
#include "apps/desktop/src/feedback/commands.h"
#include "apps/desktop/src/feedback/menu.h"

namespace morvalix::desktop::commands {

std::vector<Row> feedback_rows(std::shared_ptr<feedback::Feedback> state, std::shared_ptr<const feedback::App> app,
                               std::shared_ptr<feedback::menu::Menu> menu,
                               std::shared_ptr<background::MenuBar> menu_bar);

}  // namespace morvalix::desktop::commands
