// The servers these tests start find a copy of one database migrated by the
// server's own migration code in this process (tests/support/server_process.h,
// Start::Migrated), made the first time a server needs it.
#include "server/internal/store/db/template_test.h"
#include "tests/support/server_process.h"

namespace {

const bool kMigratedDatabase = [] {
  morvalix::testing::set_migrated_database([](const std::string& path) {
    return morvalix::store::db::testing::MigratedTemplate::get().copy_to(path);
  });
  return true;
}();

}  // namespace
