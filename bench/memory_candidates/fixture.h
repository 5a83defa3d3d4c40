// The 10k- and 100k-memory projects the memory benchmarks read: one migrated
// database per size in a temporary folder, filled once per process with
// English and Turkish facts and kRules rules of project "p1".
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "server/internal/store/db/db.h"
#include "server/internal/store/memorystore/store.h"

namespace memory_bench {

namespace fs = std::filesystem;
namespace db = morvalix::store::db;
using morvalix::Context;

// Counted within a project's size, not on top of it: 10,000 memories are 20 rules and 9,980 facts.
constexpr int kRules = 20;
// All three words occur in each English text and none in the Turkish ones, so half of the rows
// match.
constexpr const char* kQuery = "deploy cache migration";

// The 30 minutes start at the first call and are shared by everything that uses this context, not
// granted anew per call.
inline const Context& ctx() {
  static const Context c = Context::Background().with_timeout(std::chrono::minutes(30));
  return c;
}

inline void check(const morvalix::Result<void>& r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
}

// The store is built on *handle, so it is declared after it: members are destroyed in reverse
// order and the store goes first.
struct Project {
  fs::path dir;
  std::unique_ptr<db::DB> handle;
  std::unique_ptr<morvalix::store::memorystore::Store> store;
};

// One migrated database per size, filled once.
inline Project& project(int memories) {
  // Keyed by size. The map holds pointers, so a returned reference stays valid when another size
  // is added.
  static std::map<int, std::unique_ptr<Project>> made;
  auto& p = made[memories];
  if (p) return *p;
  p = std::make_unique<Project>();
  // The process id keeps two runs at once out of each other's database, and the size keeps this
  // process's own databases apart.
  p->dir = fs::temp_directory_path() /
           ("memory_bench_" + std::to_string(::getpid()) + "_" + std::to_string(memories));
  fs::create_directories(p->dir);
  db::Config cfg;
  cfg.DatabasePath = (p->dir / "db.sqlite").string();
  auto h = db::DB::Open(ctx(), cfg);
  if (!h) throw std::runtime_error("open: " + h.error().message());
  p->handle = std::move(*h);
  check(p->handle->Write(ctx(),
                         [memories](const Context& c, db::Tx& tx) -> morvalix::Result<void> {
                           auto r = tx.Exec(c, "INSERT INTO projects(id, name) VALUES ('p1', 'bench')");
                           if (!r) return morvalix::fail(r.error());
                           // Bulk import: applying keeps revisions and change events out.
                           r = tx.Exec(c, "UPDATE write_context SET applying=1");
                           if (!r) return morvalix::fail(r.error());
                           // k counts from 1 to the requested size. Row 100 is even, so it is
                           // English and ends in "migration 11" (100 % 89); row 101 is Turkish
                           // with 4 (101 % 97). The running number i keeps each text distinct
                           // although the remainders repeat.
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
                           if (!r) return morvalix::fail(r.error());
                           // The flag is a stored row, so left at 1 it would also apply to writes
                           // made after the fill.
                           r = tx.Exec(c, "UPDATE write_context SET applying=0");
                           if (!r) return morvalix::fail(r.error());
                           return {};
                         }),
        "fill");
  p->store = std::make_unique<morvalix::store::memorystore::Store>(*p->handle);
  return *p;
}

}  // namespace memory_bench
