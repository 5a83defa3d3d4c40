// A migrated SQLite file per test with the real event store over it, and
// helpers to make threads, runs and envelopes. Every test starts from a copy
// of one migrated file, since migrating takes a while.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/store/db/template_test.h"
#include "server/internal/store/eventstore/store.h"

namespace morvalix::replay::testing {

// Runs each test against a database and an event store in a temporary directory of its own. SetUp
// opens the database and builds the store on it; the SQL helpers then go straight to the database,
// while envelopes are appended through the store, so both work on the same data. TearDown undoes
// this in reverse order.
inline const Context kCtx = Context::Background();

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X characters in place, so the template must be a writable
    // string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "replay-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    store::db::Config cfg;
    cfg.DatabasePath = (dir_ / "db.sqlite").string();
    auto db = store::db::testing::OpenMigratedCopy(cfg);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    store_ = std::make_unique<store::eventstore::Store>(*db_);
  }
  void TearDown() override {
    // The store refers to the database, so it goes first. After a failed SetUp, TearDown still
    // runs and db_ may be null.
    store_.reset();
    if (db_) db_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void exec(const std::string& sql, std::initializer_list<store::db::Arg> args = {}) {
    auto r = db_->Exec(kCtx, sql, args);
    // A failed assertion returns from this helper only; the calling test goes on.
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  void thread(const std::string& id, const std::string& project = "f1-test") {
    exec("INSERT INTO threads(id, project_id, provider) VALUES ($1, $2, 'claude')", {id, project});
  }
  void run(const std::string& id, const std::string& thread_id, bool ended = false) {
    // The id serves as client_request_id too. Without an ELSE the CASE gives NULL, so a run not
    // ended has no ended_at.
    exec("INSERT INTO runs(id, thread_id, client_request_id, provider, ended_at) VALUES ($1, $2, $1, 'claude', "
         "CASE WHEN $3 THEN now() END)",
         {id, thread_id, ended});
  }
  std::int64_t count(const std::string& sql, std::initializer_list<store::db::Arg> args = {}) {
    // Stays -1 when the query fails before writing it, which no row count can equal.
    std::int64_t n = -1;
    auto r = db_->QueryRow(kCtx, sql, args).Scan(n);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return n;
  }
  static contract::Envelope env(const std::string& id, const std::string& type, const std::string& thread = "",
                                const std::string& run = "", const std::string& payload = "{}",
                                const std::string& at = "2026-12-17T06:00:00Z") {
    // server_cursor is left unset here; add returns the one the store gave.
    contract::Envelope e;
    e.event_id = id;
    e.type = type;
    e.thread_id = thread;
    e.run_id = run;
    e.payload = payload;
    e.occurred_at = at;
    return e;
  }
  // Appends a server event straight to the store; its cursor, 0 when not stored.
  std::int64_t add(const contract::Envelope& e) {
    auto r = store_->AppendEvent(kCtx, e);
    EXPECT_TRUE(r) << e.event_id << ": " << (r ? "" : r.error().message());
    return r ? r->Envelope.server_cursor : 0;
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::db::DB> db_;
  std::unique_ptr<store::eventstore::Store> store_;
};

// Keeps order and duplicates, so tests can compare whole sequences.
inline std::vector<std::string> ids_of(const std::vector<contract::Envelope>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.event_id);
  return out;
}

}  // namespace morvalix::replay::testing
