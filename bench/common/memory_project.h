// A benchmark project of many memories: one migrated database per size in a
// temporary folder, filled once with English and Turkish facts and a few
// rules, as a bulk import (no revisions, no change events).
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/common/check.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/memorystore/store.h"

namespace morvalix::bench {

inline constexpr int kRules = 20;
// The three-word query the read benchmarks ask.
inline constexpr const char* kMemoryQuery = "deploy cache migration";

inline const Context& bench_ctx() {
  static const Context c = Context::Background().with_timeout(std::chrono::minutes(30));
  return c;
}

struct MemoryProject {
  std::filesystem::path dir;
  std::unique_ptr<store::db::DB> handle;
  std::unique_ptr<store::memorystore::Store> store;

  // The database and its folder go when the benchmark program ends.
  ~MemoryProject() {
    store.reset();
    if (handle) handle->Close();
    handle.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// The project "p1" of `memories` records; `name` keeps the folders of
// different benchmarks apart.
inline MemoryProject& memory_project(const std::string& name, int memories) {
  namespace db = store::db;
  static std::map<int, std::unique_ptr<MemoryProject>> made;
  auto& p = made[memories];
  if (p) return *p;
  p = std::make_unique<MemoryProject>();
  p->dir = std::filesystem::temp_directory_path() /
           (name + "_" + std::to_string(::getpid()) + "_" + std::to_string(memories));
  std::filesystem::create_directories(p->dir);
  db::Config cfg;
  cfg.DatabasePath = (p->dir / "db.sqlite").string();
  auto h = db::DB::Open(bench_ctx(), cfg);
  if (!h) throw std::runtime_error("open: " + h.error().message());
  p->handle = std::move(*h);
  check(p->handle->Write(bench_ctx(),
                         [memories](const Context& c, db::Tx& tx) -> Result<void> {
                           auto r = tx.Exec(c, "INSERT INTO projects(id, name) VALUES ('p1', 'bench')");
                           if (!r) return fail(r.error());
                           // Bulk import: applying keeps revisions and change events out.
                           r = tx.Exec(c, "UPDATE write_context SET applying=1");
                           if (!r) return fail(r.error());
                           r = tx.Exec(
                               c,
                               "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<$1) "
                               "INSERT INTO memories(scope, project_id, kind, text, status, origin) "
                               "SELECT 'project', 'p1', CASE WHEN i <= $2 THEN 'rule' ELSE 'fact' END, "
                               "CASE WHEN i % 2 = 0 "
                               "THEN printf('Fact %d: the deploy script clears the cache before migration %d', i, i % 89) "
                               "ELSE printf('Bilgi %d: dağıtım betiği göç %d öncesinde önbelleği temizler', i, i % 97) END, "
                               "'verified', 'user' FROM k",
                               {memories, kRules});
                           if (!r) return fail(r.error());
                           r = tx.Exec(c, "UPDATE write_context SET applying=0");
                           if (!r) return fail(r.error());
                           return {};
                         }),
        "fill");
  p->store = std::make_unique<store::memorystore::Store>(*p->handle);
  return *p;
}

}  // namespace morvalix::bench
