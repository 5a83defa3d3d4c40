// Short-lived SQLite handles of the backup service. The service never borrows
// the server's pool: each step opens its own handle on the database file (or
// on a snapshot) and closes it when the step ends. Every handle registers the
// schema's SQL functions, because triggers and generated columns call them.
//
// A Handle is used by one thread at a time; it holds no shared state.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/sqlfn/functions.h"

namespace morvalix::backup {

using morvalix::Context;

enum class HandleMode {
  ReadOnly,    // mode=ro, busy timeout 5000 ms
  Immutable,   // mode=ro&immutable=1: snapshot files only, never the live database
  Checkpoint,  // mode=rw, busy timeout 0: never waits for a lock
};

class Handle {
 public:
  // Checks ctx before opening. The path is made absolute and written as a
  // file: URI.
  static Result<std::unique_ptr<Handle>> Open(const Context& ctx, const std::string& path, HandleMode mode);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Runs one statement with text arguments and hands every row (as text
  // columns, NULL as empty) to on_row. The statement stops when ctx ends.
  using RowFn = std::function<Result<void>(const std::vector<std::string>& row)>;
  Result<void> Query(const Context& ctx, std::string_view sql, const std::vector<std::string>& args,
                     const RowFn& on_row);
  Result<void> Exec(const Context& ctx, std::string_view sql, const std::vector<std::string>& args = {}) {
    return Query(ctx, sql, args, [](const std::vector<std::string>&) -> Result<void> { return {}; });
  }

  sqlite3* raw() { return db_; }

 private:
  Handle() = default;
  sqlite3* db_ = nullptr;
  std::vector<std::unique_ptr<store::db::sqlfn::Function>> functions_;
  const Context* ctx_ = nullptr;  // the statement's context, for the progress handler
};

// "file:" URI of an absolute path with its query parameters.
std::string FileURI(const std::string& path, std::string_view params);

}  // namespace morvalix::backup
