// The browser sign-in: the authorize page opened in the default browser,
// the loopback callback taken, the code exchanged with its PKCE verifier,
// the session saved, the browser sent on to the completion page and the
// main window brought forward. Blocks its thread (a worker's) for up to
// the app's timeout plus the requests. The diagnostics are single
// "account: " lines on standard error, never carrying a token or request text.
#pragma once

#include <string_view>

#include "apps/desktop/src/account/account.h"

namespace morvalix::desktop::account::flow {

// The signed-in user. The caller has begun the attempt of `flag` and
// finishes it afterwards whatever the outcome.
Result<User> run(const App& app, Account& account, const Flag& flag, std::string_view kind,
                 std::string_view language);

}  // namespace morvalix::desktop::account::flow
