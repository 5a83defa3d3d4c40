#include "server/internal/store/db/sqliteschema/codemig/common.h"

#include <optional>
#include <string>

#include <fmt/format.h>

namespace morvalix::store::db::sqliteschema::codemig::detail {

Result<bool> key_recorded(const Context& ctx, sqlite::Querier& q, std::string_view key) {
  std::int64_t exists = 0;
  auto r = q.QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE name=$1)", {key}).Scan(exists);
  if (!r) return fail(r.error());
  return exists != 0;
}

Result<bool> table_exists(const Context& ctx, sqlite::Querier& q, std::string_view table) {
  std::int64_t exists = 0;
  auto r = q.QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=$1)", {table})
               .Scan(exists);
  if (!r) return fail(r.error());
  return exists != 0;
}

Result<std::int64_t> next_upto(const Context& ctx, sqlite::Querier& q, std::string_view table, std::int64_t after,
                               std::int64_t limit) {
  // The range is taken by existing rows in rowid order, so gaps left by
  // deleted rows cost nothing and every batch is one index range scan.
  std::optional<std::int64_t> upto;
  auto sql = fmt::format("SELECT max(rowid) FROM (SELECT rowid FROM {} WHERE rowid>$1 ORDER BY rowid LIMIT $2)", table);
  auto r = q.QueryRow(ctx, sql, {after, limit}).Scan(upto);
  if (!r) return fail(r.error());
  return upto.value_or(after);
}

}  // namespace morvalix::store::db::sqliteschema::codemig::detail
