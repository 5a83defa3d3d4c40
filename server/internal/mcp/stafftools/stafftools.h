// The chat's "staff" tool: the agent of a project chat reads the user's
// Staff agents, their runs and reports at once, and creates, changes, runs
// and deletes agents and routines, each write behind one approval card.
// Agents of every project are in reach, not only the chat's. Stateless: the
// action table and the schema are built once and only read afterwards.
#pragma once

#include "server/internal/mcp/tool/tool.h"

namespace morvalix::mcp::stafftools {

const tool::Definition& Definition();

}  // namespace morvalix::mcp::stafftools
