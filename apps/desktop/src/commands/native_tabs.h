// The commands of the user's native tabs: open, place, go and close on the
// main thread (the bridge's), the still on a worker thread.
#pragma once

#include <memory>
#include <vector>

#include "apps/desktop/src/commands/table.h"
#include "apps/desktop/src/native_tabs/native_tabs.h"

namespace morvalix::desktop::commands {

// "bounds" as an object of "x", "y", "width" and "height" or the array of
// the four numbers; every field a number.
Result<native_tabs::Bounds> read_bounds(std::string_view command, const nlohmann::json& v);
// The "tab" of `native_tab_open`: {"id","project","url","bounds"} or their array.
Result<native_tabs::Open> read_open(const Args& args);
// The "to" of `native_tab_go`: {"url"} before {"action"}.
Result<native_tabs::Navigate> read_navigate(const Args& args);

std::vector<Row> native_tab_rows(std::shared_ptr<native_tabs::NativeTabs> tabs);

}  // namespace morvalix::desktop::commands
