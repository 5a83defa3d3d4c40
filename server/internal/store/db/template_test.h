// A migrated database for tests, made once per test process and copied for
// each case: migrating the whole schema costs far more than a test's own work,
// above all under the sanitizers. Tests of the migrations themselves migrate
// on their own and do not use this.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/store/db/db.h"
#include "server/internal/store/db/sqliteschema/codemig/codemig.h"

namespace morvalix::store::db::testing {

// The template lives in this process's own temporary folder, so it always
// holds the schema this binary migrates to; it is removed at exit.
class MigratedTemplate {
 public:
  static const MigratedTemplate& get() {
    static const MigratedTemplate t;
    return t;
  }

  // Copies the migrated database to `db_path` (its folder must exist).
  // Returns an empty string or the reason the copy could not be made.
  std::string copy_to(const std::filesystem::path& db_path) const {
    if (!error_.empty()) return error_;
    std::error_code ec;
    std::filesystem::copy_file(file_, db_path, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return "copy migrated template: " + ec.message();
    return {};
  }

  ~MigratedTemplate() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  MigratedTemplate() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "morvalix-template-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      error_ = "make template folder failed";
      return;
    }
    dir_ = tmpl;
    file_ = dir_ / "template.db";
    Config cfg;
    cfg.DatabasePath = file_.string();
    cfg.CodeMigrations = sqliteschema::codemig::Routines();
    auto db = DB::Open(Context::Background(), cfg);
    if (!db) {
      error_ = "migrate template: " + db.error().message();
      return;
    }
    // Folding the log into the main file leaves one self-contained file to copy.
    if (auto r = (*db)->Exec(Context::Background(), "PRAGMA wal_checkpoint(TRUNCATE)", {}); !r) {
      error_ = "checkpoint template: " + r.error().message();
    }
    (*db)->Close();
  }

  std::filesystem::path dir_;
  std::filesystem::path file_;
  std::string error_;
};

// Opens a copy of the migrated template at `db_path` through the ordinary
// open, which finds every migration applied. A failure is a test failure.
inline Result<std::unique_ptr<DB>> OpenMigratedCopy(const Config& cfg) {
  if (auto err = MigratedTemplate::get().copy_to(cfg.DatabasePath); !err.empty()) {
    ADD_FAILURE() << err;
  }
  return DB::Open(Context::Background(), cfg);
}

}  // namespace morvalix::store::db::testing
