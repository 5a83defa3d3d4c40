// The guard in front of the agents' SQL: a lexical check, not a parser, that
// lets through exactly one statement and refuses transaction control, the
// attaching and detaching of database files, vacuuming and every pragma but
// the few that only describe tables, indexes and databases. Whether a
// statement may write is the read-only transaction's business, not this one's.
// Stateless; any thread.
#pragma once

#include <string_view>

namespace morvalix::dbtool::sqlcheck {

bool Valid(std::string_view sql);

}  // namespace morvalix::dbtool::sqlcheck
