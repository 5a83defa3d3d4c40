#include "apps/desktop/src/commands/account.h"

#include "apps/desktop/src/account/commands.h"

namespace morvalix::desktop::commands {

namespace ac = account::commands;

std::vector<Row> account_rows(std::shared_ptr<account::Account> account, std::shared_ptr<const account::App> app) {
  std::vector<Row> rows;
  rows.push_back({"account_start", Mode::pool,
                  [account, app](const Args& args) -> Result<std::string> {
                    auto kind = args.text("kind");
                    if (!kind) return fail(kind.error());
                    auto language = args.text("language");
                    if (!language) return fail(language.error());
                    return ac::start(*app, *account, *kind, *language);
                  },
                  {}, std::string(account::ErrFailed.text)});
  rows.push_back({"account_status", Mode::pool,
                  [account, app](const Args&) { return ac::status(*app, *account); }, {},
                  std::string(account::ErrFailed.text)});
  rows.push_back({"account_sign_out", Mode::pool,
                  [account, app](const Args&) { return ac::sign_out(*app, *account); }, {},
                  std::string(account::ErrStorageFailed.text)});
  rows.push_back({"account_reopen", Mode::blocking,
                  [account, app](const Args&) { return ac::reopen(*app, *account); }, {}, {}});
  rows.push_back({"account_cancel", Mode::blocking, [account](const Args&) { return ac::cancel(*account); }, {}, {}});
  return rows;
}

}  // namespace morvalix::desktop::commands
