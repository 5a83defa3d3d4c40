/*
 * Tells permanent SQLite errors from passing ones by their primary result code.
 */
#include "server/internal/store/db/sqlite/refused.h"

#include <sqlite3.h>

#include "server/internal/store/db/sqlite/pool.h"

namespace morvalix::store::db::sqlite {

bool IsRefused(const Error& e) {
  if (!e.is(ErrSQLite)) return false;
  // Extended codes keep the primary code in the low byte: SQLITE_CONSTRAINT_UNIQUE, 2067, masks to
  // 19, SQLITE_CONSTRAINT.
  switch (e.code() & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
      return true;
    default:
      return false;
  }
}

}  // namespace morvalix::store::db::sqlite
