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

// Whether the statement may act outside the database in a way a read-only
// transaction does not stop: COPY ... PROGRAM, DO, CALL, and the functions
// that read server files, move large objects to or from files, reach other
// servers (dblink*), end or cancel other sessions or reload the server's
// configuration; also a name written in Unicode escapes and text the
// tokenizer cannot read. Found by the same tokenizer as Valid.
bool SideEffects(std::string_view sql);

}  // namespace morvalix::dbtool::sqlcheck
