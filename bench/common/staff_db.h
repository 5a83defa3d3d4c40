// A migrated benchmark database in a temporary folder of its own, holding
// one project "p1" for staff agents; removed again when it goes.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "server/internal/store/db/db.h"
#include "server/internal/store/db/sqliteschema/codemig/codemig.h"

namespace morvalix::bench {

struct StaffDB {
  explicit StaffDB(const std::string& name) {
    const Context ctx;
    dir = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    store::db::Config cfg;
    cfg.DatabasePath = (dir / "db.sqlite").string();
    cfg.CodeMigrations = store::db::sqliteschema::codemig::Routines();
    auto opened = store::db::DB::Open(ctx, cfg);
    if (!opened) throw std::runtime_error(opened.error().message());
    db = std::move(*opened);
    auto p = db->Exec(ctx, "INSERT INTO projects(id, name) VALUES ('p1', 'bench')", {});
    if (!p) throw std::runtime_error(p.error().message());
  }
  ~StaffDB() {
    db->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  StaffDB(const StaffDB&) = delete;
  StaffDB& operator=(const StaffDB&) = delete;

  std::filesystem::path dir;
  std::unique_ptr<store::db::DB> db;
};

}  // namespace morvalix::bench
