/*
 * Builds a new map from migration key to routine on each call, so callers can replace entries.
 */
#include "server/internal/store/db/sqliteschema/codemig/codemig.h"

#include <string>

namespace morvalix::store::db::sqliteschema::codemig {

CodeMigrations Routines() {
  CodeMigrations m;
  // If two keys were equal, emplace would keep the first routine.
  m.emplace(std::string(kSearchTermsKey), &reindex::Run);
  m.emplace(std::string(kMemoryIncrementalKey), &incremental::Run);
  return m;
}

}  // namespace morvalix::store::db::sqliteschema::codemig
