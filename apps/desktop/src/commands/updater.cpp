#include "apps/desktop/src/commands/updater.h"

#include "apps/desktop/src/updater/commands.h"
#include "common/json/json.h"

namespace morvalix::desktop::commands {

namespace uc = updater::commands;

std::vector<Row> updater_rows(std::shared_ptr<updater::Updater> updater) {
  std::vector<Row> rows;
  rows.push_back({"updater_status", Mode::blocking,
                  [updater](const Args&) -> Result<std::string> {
                    json::Writer w;
                    updater::model::write_json(w, uc::status(*updater));
                    return w.take();
                  },
                  {}, {}});
  rows.push_back({"updater_history", Mode::pool,
                  [updater](const Args&) { return uc::history(*updater); }, {},
                  std::string(uc::ErrHistoryUnavailable.text)});
  rows.push_back({"updater_preview", Mode::blocking,
                  [](const Args&) -> Result<std::string> { return uc::preview(); }, {}, {}});
  return rows;
}

}  // namespace morvalix::desktop::commands
