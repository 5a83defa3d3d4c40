// Test helpers of the store packages: a migrated database on a fresh file in
// a temporary folder, and an event writer that runs the change and keeps
// what it would publish.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/store/db/db.h"
#include "server/internal/store/db/template_test.h"

namespace morvalix::store::testing {

inline const Context kCtx = Context::Background();

class TestDB {
 public:
  TestDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    db::Config cfg;
    cfg.DatabasePath = (dir_ / "morvalix.db").string();
    auto d = db::testing::OpenMigratedCopy(cfg);
    if (!d) {
      ADD_FAILURE() << "open database: " << d.error().message();
      return;
    }
    db_ = std::move(*d);
  }
  ~TestDB() {
    if (db_) db_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  db::DB& operator*() { return *db_; }
  db::DB* operator->() { return db_.get(); }
  const std::filesystem::path& dir() const { return dir_; }

  void exec(const std::string& sql, std::initializer_list<db::Arg> args = {}) {
    auto r = db_->Exec(kCtx, sql, db::Args(args.begin(), args.size()));
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  std::int64_t count(const std::string& sql, std::initializer_list<db::Arg> args = {}) {
    std::int64_t n = -1;
    auto r = db_->QueryRow(kCtx, sql, db::Args(args.begin(), args.size())).Scan(n);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return n;
  }
  std::string text(const std::string& sql, std::initializer_list<db::Arg> args = {}) {
    std::optional<std::string> s;
    auto r = db_->QueryRow(kCtx, sql, db::Args(args.begin(), args.size())).Scan(s);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return s.value_or("<null>");
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<db::DB> db_;
};

// Runs each change like the event bus and keeps the records it would publish.
class RecordingWriter : public db::MemoryWriter {
 public:
  Result<void> Write(const WriteFn& fn) override {
    auto r = fn();
    if (!r) return fail(r.error());
    for (auto& rec : *r) published.push_back(std::move(rec));
    return {};
  }
  std::vector<db::ChangeRecord> published;
};

}  // namespace morvalix::store::testing
