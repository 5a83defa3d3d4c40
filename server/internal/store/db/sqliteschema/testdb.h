// Test helpers: a pool on a fresh file in a temporary folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/store/db/sqlite/pool.h"

namespace morvalix::store::db::sqliteschema::testing {

// Gives a schema test its own temporary folder and opens a pool on a database file in it. The
// folder is deleted with its TempDir, so declare that before the pool, which is then destroyed
// first.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "schema-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A failed open is recorded without stopping the test, so callers must check for null.
inline std::unique_ptr<sqlite::Pool> open_pool(const std::string& path) {
  auto p = sqlite::Pool::Open(Context::Background(), path);
  if (!p) {
    ADD_FAILURE() << "open pool: " << p.error().message();
    return nullptr;
  }
  return std::move(*p);
}

}  // namespace morvalix::store::db::sqliteschema::testing
