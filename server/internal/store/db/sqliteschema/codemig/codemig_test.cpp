#include "server/internal/store/db/sqliteschema/codemig/codemig.h"

#include <gtest/gtest.h>

#include "server/internal/store/db/sqliteschema/testdb.h"

namespace morvalix::store::db::sqliteschema::codemig {
namespace {

const Context kCtx = Context::Background();

TEST(CodeMigrations, FreshDatabaseMigrates) {
  testing::TempDir dir;
  auto pool = testing::open_pool(dir.file("db.sqlite"));
  ASSERT_TRUE(pool);
  PoolWriter w(*pool);
  auto r = Migrate(kCtx, w, {}, Embedded(Routines()));
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace
}  // namespace morvalix::store::db::sqliteschema::codemig
