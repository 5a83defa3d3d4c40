// The code migrations: two schema migrations that recompute derived search
// data for every existing row, in resumable batches of one write transaction
// each, instead of as one SQL file in one transaction. Each routine applies
// its file once (which creates a progress table), advances the progress in
// the same transaction as every batch, and records its key in
// schema_migrations only after the last batch, so an interrupted start
// resumes where the last committed batch ended.
//
// Called by the migration runner during start-up, before any service writes,
// on the pool's single writer. Stateless.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/sqliteschema/migrate.h"

namespace morvalix::store::db::sqliteschema::codemig {

// The search reindex ("sqlite/0003_search_terms"): refills the full-text
// tables of memories, chat turns and plan notes with body, stems and
// technical columns, and recomputes every stored tokens column.
namespace reindex {
inline constexpr std::int64_t kBatchRows = 200;
Result<void> Run(const Context& ctx, Writer& db, std::string_view sql);
}  // namespace reindex

// The incremental memory backfill ("sqlite/0004_memory_incremental"): fills
// the memory word table and queues every existing record for link repair.
namespace incremental {
inline constexpr std::int64_t kBatchRows = 128;
Result<void> Run(const Context& ctx, Writer& db, std::string_view sql);
}  // namespace incremental

// Both routines under their migration keys, as the runner and the database
// open (db::Config::CodeMigrations) take them.
CodeMigrations Routines();

}  // namespace morvalix::store::db::sqliteschema::codemig
