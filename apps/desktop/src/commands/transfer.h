// The transfer rows of the command table: `pick_backup_folder`,
// `read_memory_import` and `save_memory_export` ("data", "name"), each on a
// worker while its dialog is open.
#pragma once

#include <memory>
#include <vector>

#include "apps/desktop/src/commands/table.h"
#include "apps/desktop/src/dialogs/dialogs.h"

namespace morvalix::desktop::commands {

std::vector<Row> transfer_rows(std::shared_ptr<dialogs::Dialogs> dialogs);

}  // namespace morvalix::desktop::commands
