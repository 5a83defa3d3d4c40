// Shared steps of the code migrations.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/sqlite/pool.h"

namespace morvalix::store::db::sqliteschema::codemig::detail {

Result<bool> key_recorded(const Context& ctx, sqlite::Querier& q, std::string_view key);
Result<bool> table_exists(const Context& ctx, sqlite::Querier& q, std::string_view table);
// The largest rowid among the next `limit` rows of `table` after `after`, or
// `after` when there are none. `table` is one of the routines' own constants.
Result<std::int64_t> next_upto(const Context& ctx, sqlite::Querier& q, std::string_view table, std::int64_t after,
                               std::int64_t limit);

}  // namespace morvalix::store::db::sqliteschema::codemig::detail
