// The account's rows of the command table: account_start ("kind",
// "language"), account_status and account_sign_out on a worker thread (they
// wait on the browser, the keychain and the service), account_reopen and
// account_cancel on the calling thread.
#pragma once

#include <memory>
#include <vector>

#include "apps/desktop/src/account/account.h"
#include "apps/desktop/src/commands/table.h"

namespace morvalix::desktop::commands {

std::vector<Row> account_rows(std::shared_ptr<account::Account> account, std::shared_ptr<const account::App> app);

}  // namespace morvalix::desktop::commands
