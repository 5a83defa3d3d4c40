// The commands of the agents' guests: placing one over the interface's
// layout on the main thread (the bridge's), its still on a worker thread.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "apps/desktop/src/commands/table.h"
#include "apps/desktop/src/native_browser/place/place.h"

namespace morvalix::desktop::commands {

// "bounds" of `native_agent_place`: missing or null is none; else the
// record of `read_bounds` (native_tabs.h).
Result<std::optional<native_browser::place::Bounds>> read_agent_bounds(const Args& args);

std::vector<Row> native_agent_rows(native_browser::Registry registry,
                                   std::shared_ptr<native_browser::place::Window> window);

}  // namespace morvalix::desktop::commands
