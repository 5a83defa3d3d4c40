// The schema migration runner. The schema travels inside the program as .sql
// files (embedded at build time, see embed_sql.cmake): baseline/ and
// triggers/ make a fresh database in one transaction under the key
// "sqlite/0001_baseline"; every sqlite/*.sql file is one numbered migration,
// applied once, in byte order of its file name, each in its own write
// transaction, and recorded in schema_migrations. Two keys are code
// migrations whose routines work in resumable batches and record themselves.
// A fresh database (no schema_migrations yet) has no progress to keep between
// units: it gets all of them in one transaction, and only if that fails are
// they applied one by one as above.
//
// Called once at start-up from the database open, before any other user of
// the database exists; it holds no state between calls.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/context/context.h"
#include "server/internal/store/db/sqlite/pool.h"

namespace morvalix::store::db::sqliteschema {

using morvalix::Context;

// One embedded file: its path ("baseline/01_projects.sql") and whole text.
struct File {
  std::string_view path;
  std::string_view text;
};

// Every embedded file, in byte order of the path.
std::span<const File> EmbeddedFiles();

inline constexpr std::string_view kBaselineKey = "sqlite/0001_baseline";

// What the runner needs of the database: reads outside a transaction, and one
// write transaction at a time (commit when the function succeeds).
class Writer : public sqlite::Querier {
 public:
  using sqlite::Querier::Query;
  virtual Result<void> Write(const Context& ctx, const std::function<Result<void>(sqlite::Tx&)>& fn) = 0;
};

// The pool as the runner's Writer.
class PoolWriter final : public Writer {
 public:
  explicit PoolWriter(sqlite::Pool& pool) : pool_(pool) {}
  using Writer::Query;
  Result<sqlite::Rows> Query(const Context& ctx, std::string_view sql, sqlite::Args args) override {
    return pool_.Query(ctx, sql, args);
  }
  Result<void> Write(const Context& ctx, const std::function<Result<void>(sqlite::Tx&)>& fn) override {
    return pool_.Write(ctx, fn);
  }

 private:
  sqlite::Pool& pool_;
};

// Called before the first unit is applied (the pre-migration backup); never
// called when nothing is pending.
using Hook = std::function<Result<void>(const Context&)>;

// A code migration: gets the whole text of its file and records its own key
// (with an insert that ignores an existing row) in its last transaction.
using CodeMigration = std::function<Result<void>(const Context&, Writer&, std::string_view sql)>;
using CodeMigrations = std::map<std::string, CodeMigration, std::less<>>;

// The keys that go to code migrations instead of being executed as text.
inline constexpr std::string_view kSearchTermsKey = "sqlite/0003_search_terms";
inline constexpr std::string_view kMemoryIncrementalKey = "sqlite/0004_memory_incremental";

// A set of schema files and the routines of its code migrations.
struct Schema {
  std::vector<File> files;  // sorted by path
  CodeMigrations code;
};

// The embedded files with the given code migration routines.
Schema Embedded(CodeMigrations code = {});

// The key of every unit: the baseline key, then the key of each sqlite/*.sql
// file in file-name order.
std::vector<std::string> Names(const Schema& schema);
std::vector<std::string> Names();

// Brings the database up to the schema. Nothing pending: no hook runs and
// nothing is written. Otherwise the hooks run in order (the first error is
// returned unchanged and nothing is migrated), then the baseline if missing,
// then every unrecorded migration in order; the first failure stops the
// run, and later files stay pending for the next start.
Result<void> Migrate(const Context& ctx, Writer& db, std::span<const Hook> hooks, const Schema& schema);

}  // namespace morvalix::store::db::sqliteschema
