// The row `provider_login` {provider}: the tool's sign-in opened in a
// terminal window, on a worker (it asks the server); null once the terminal
// has started.
#pragma once

#include <vector>

#include "apps/desktop/src/commands/table.h"

namespace morvalix::desktop::commands {

std::vector<Row> provider_login_rows();

}  // namespace morvalix::desktop::commands
