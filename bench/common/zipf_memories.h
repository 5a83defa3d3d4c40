// Memories of Zipf sentences (fixed seed) for the benchmarks of the memory
// links, written into project "p1" of a migrated database.
#pragma once

#include <stdexcept>
#include <string>

#include "server/internal/store/db/db.h"
#include "tests/support/zipf_sentences.h"

namespace morvalix::bench {

class ZipfMemories {
 public:
  explicit ZipfMemories(unsigned seed = 42) : texts_(seed) {}

  // Adds the project "p1" the memories belong to.
  static void add_project(const Context& ctx, store::db::DB& db) {
    auto r = db.Exec(ctx, "INSERT INTO projects(id, name) VALUES ('p1', 'bench') ON CONFLICT DO NOTHING");
    if (!r) throw std::runtime_error("add project: " + r.error().message());
  }

  // `n` memories ("m0", "m1", ...) in one transaction of `tx`; `applying`
  // keeps revisions, events and scope marks out, as an import does.
  Result<void> add(const Context& ctx, store::db::Tx& tx, int n, bool applying) {
    if (applying) {
      if (auto r = tx.Exec(ctx, "UPDATE write_context SET applying=1"); !r) return fail(r.error());
    }
    for (int i = 0; i < n; ++i) {
      auto r = tx.Exec(ctx,
                       "INSERT INTO memories(id, scope, project_id, kind, text, status, origin) "
                       "VALUES ($1, 'project', 'p1', 'fact', $2, 'verified', 'user')",
                       {"m" + std::to_string(next_++), testing::Sentences::join(texts_.words())});
      if (!r) return fail(r.error());
    }
    return {};
  }

  // An import of `n` memories in writes of at most 5,000, leaving the link
  // queue empty unless `keep_queue`.
  void import(const Context& ctx, store::db::DB& db, int n, bool keep_queue) {
    for (int done = 0; done < n; done += kImportChunk) {
      auto r = db.Write(ctx, [&](const Context& c, store::db::Tx& tx) {
        return add(c, tx, std::min(kImportChunk, n - done), true);
      });
      if (!r) throw std::runtime_error("import memories: " + r.error().message());
    }
    if (!keep_queue) {
      auto r = db.Exec(ctx, "DELETE FROM memory_link_pending");
      if (!r) throw std::runtime_error("clear link queue: " + r.error().message());
    }
  }

 private:
  static constexpr int kImportChunk = 5000;
  testing::Sentences texts_;
  int next_ = 0;
};

}  // namespace morvalix::bench
