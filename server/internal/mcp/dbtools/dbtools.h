// The database tools: "db_connections" lists the databases a project
// declares (its .env and compose files) with a live status, "db_tables"
// lists one's tables and views, and "db_query" runs one statement. The
// database service connects and keeps the transaction and its row limit;
// this package picks the folder and the connection, decides when a
// statement runs read-only, and in a plain project chat tries a statement
// read-only first and puts a write on the user's "db.write" card. A
// statement that can act outside the database even in a read-only
// transaction (COPY ... PROGRAM, DO, server-file functions, ...) is never
// tried: in chat it goes to the card, elsewhere it needs full access.
// Agents' SQLite connections attach no other file. Stateless.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "server/internal/dbtool/dbtool.h"
#include "server/internal/mcp/tool/tool.h"

namespace morvalix::mcp::dbtools {

// Rows of a "db_query" answer; the service reads at most 500.
inline constexpr std::size_t kMaxRows = 100;

const tool::Definition& Connections();
const tool::Definition& Query();
const tool::Definition& Tables();

// The connections the scope means: those under its working directory when
// there are any, else those of its project's folder (none without one).
morvalix::Result<std::vector<dbtool::Conn>> found(const Context& ctx, const tool::Call& call);

// The first connection whose id or name is `name`; without a name the
// first supported one that answers, probed one at a time.
std::optional<dbtool::Conn> pick(const Context& ctx, tool::Databases& db, const std::vector<dbtool::Conn>& conns,
                                 const std::string& name);

}  // namespace morvalix::mcp::dbtools
