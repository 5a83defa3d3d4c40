/*
 * Builds the rows that let the page pick a backup folder and import or export memory through
 * dialogs. Each row runs in Mode::pool, holds a share of the dialogs and ends with the error code
 * answered when its job throws.
 */
#include "apps/desktop/src/commands/transfer.h"

#include "apps/desktop/src/transfer/transfer.h"
#include "common/json/json.h"

namespace morvalix::desktop::commands {

namespace {

// Text becomes a JSON string and an empty optional, as from a cancelled dialog, becomes null. An
// error is passed on unencoded.
Result<std::string> text_or_null(const Result<std::optional<std::string>>& r) {
  if (!r) return fail(r.error());
  json::Writer w;
  if (*r) {
    w.string(**r);
  } else {
    w.null();
  }
  return w.take();
}

}  // namespace

std::vector<Row> transfer_rows(std::shared_ptr<dialogs::Dialogs> dialogs) {
  std::vector<Row> rows;
  rows.push_back({"pick_backup_folder", Mode::pool,
                  [dialogs](const Args&) { return text_or_null(transfer::pick_backup_folder(*dialogs)); }, {},
                  std::string(transfer::ErrBackupLocationUnavailable.text)});
  rows.push_back({"read_memory_import", Mode::pool,
                  [dialogs](const Args&) { return text_or_null(transfer::read_memory_import(*dialogs)); }, {},
                  std::string(transfer::ErrMemoryImportFailed.text)});
  rows.push_back({"save_memory_export", Mode::pool,
                  [dialogs](const Args& args) -> Result<std::string> {
                    // Both arguments are decoded before the dialog opens, so a bad one, such as
                    // 256 in "data", is refused without asking the user.
                    auto data = args.bytes("data");
                    if (!data) return fail(data.error());
                    auto name = args.text("name");
                    if (!name) return fail(name.error());
                    auto saved = transfer::save_memory_export(*dialogs, *data, *name);
                    if (!saved) return fail(saved.error());
                    return std::string(*saved ? "true" : "false");
                  },
                  {}, std::string(transfer::ErrMemoryExportFailed.text)});
  return rows;
}

}  // namespace morvalix::desktop::commands
