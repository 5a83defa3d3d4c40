// The "plugins" tool of a project chat: the agent reads the user's plugin
// accounts, this project's bindings, and the MCP servers and skills the
// coding agents may use; each change (bind, unbind, switching a user MCP
// server or skill) is checked first, then put on the user's approval card,
// then carried out with one write. No action accepts or returns a token.
// Stateless: the action table is built once and only read, so calls run
// side by side.
#pragma once

#include "server/internal/mcp/tool/tool.h"

namespace morvalix::mcp::plugintools {

const tool::Definition& Definition();

}  // namespace morvalix::mcp::plugintools
