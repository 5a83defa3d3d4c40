// The read-only "vault" tool: the entries of the project's vault screen,
// its database connections (kept in the project's files, moved into the
// vault, or lost from it) and the secret-looking keys of its .env files,
// by name, type and storage status; never a value. Changing the vault is
// the user's, on that screen. Stateless.
#pragma once

#include "server/internal/mcp/tool/tool.h"

namespace morvalix::mcp::vaulttools {

const tool::Definition& Definition();

}  // namespace morvalix::mcp::vaulttools
