// The account's commands for the page, their answers encoded as JSON:
// account_start (the browser sign-in; blocks for the whole of it),
// account_status and account_sign_out (keychain and network: a worker's
// thread), account_reopen and account_cancel (quick, on the calling
// thread). Each failure is an "account_" code.
#pragma once

#include <string>
#include <string_view>

#include "apps/desktop/src/account/account.h"

namespace morvalix::desktop::account::commands {

Result<std::string> start(const App& app, Account& account, std::string_view kind, std::string_view language);
Result<std::string> status(const App& app, Account& account);
Result<std::string> sign_out(const App& app, Account& account);
Result<std::string> reopen(const App& app, Account& account);
Result<std::string> cancel(Account& account);

}  // namespace morvalix::desktop::account::commands
