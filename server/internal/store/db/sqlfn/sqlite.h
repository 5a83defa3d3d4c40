// The bridge between the SQL functions and a raw SQLite connection: reading
// SQLite values and registering every function on a connection. The pool,
// the backup handle and the benchmarks' raw baselines all open connections
// that the schema's triggers and generated columns need these on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "server/internal/store/db/sqlfn/functions.h"
#include "server/internal/store/db/sqlfn/value.h"

namespace morvalix::store::db::sqlfn {

Value ReadValue(sqlite3_value* v);

// The functions registered on one connection; they must live as long as it.
struct Registration {
  std::vector<std::unique_ptr<Function>> functions;
  int rc = SQLITE_OK;  // the first failing sqlite3_create_function_v2 result
  std::string failed;  // and the name it failed for
};

// Registers the functions of Functions(now) on `db`, in order, stopping at
// the first failure.
Registration Register(sqlite3* db, NowFn now);

}  // namespace morvalix::store::db::sqlfn
