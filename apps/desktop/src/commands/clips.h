// The clip commands of the page.
#pragma once

#include <filesystem>
#include <vector>

#include "apps/desktop/src/commands/table.h"

namespace morvalix::desktop::commands {

// screenshot_program: the program that lets the user pick a region
// (morvalix-screenshot beside the desktop).
std::vector<Row> clip_rows(std::filesystem::path screenshot_program);

}  // namespace morvalix::desktop::commands
