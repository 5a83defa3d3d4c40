#include "server/internal/store/memorystore/keyfill/keyfill.h"

#include <gtest/gtest.h>

#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::memorystore::keyfill {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

class KeyFill : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one'), ('p2', 'two')");
    db.exec("INSERT INTO memory_key_backfill(project_id) VALUES ('p1'), ('p2') ON CONFLICT DO NOTHING");
  }
  std::string add(const std::string& text, const std::string& kind, const std::string& status, const std::string& origin,
                  const std::string& subject = "", const std::string& stated = "") {
    return db.text("INSERT INTO memories(scope, project_id, kind, text, status, origin, subject, stated_by) "
                   "VALUES ('project', 'p1', $1, $2, $3, $4, $5, nullif($6, '')) RETURNING id",
                   {kind, text, status, origin, subject, stated});
  }
  std::int64_t apply(const std::vector<MemoryKeyUpdate>& keys) {
    std::int64_t n = -1;
    auto w = db->Write(kCtx, [&](const Context& ctx, db::Tx& tx) -> Result<void> {
      MemorySuggestion s;
      s.keys = keys;
      s.project_id = "p1";
      auto r = Apply(ctx, tx, s);
      if (!r) return fail(r.error());
      n = *r;
      return Progress(ctx, tx, "p1", n);
    });
    EXPECT_TRUE(w) << w.error().message();
    return n;
  }
  std::vector<std::string> projects() {
    auto p = Projects(kCtx, *db);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : std::vector<std::string>{};
  }
  TestDB db;
};

const std::string kKeys = "paket\npackage\nmanager\nyarn\npnpm";

TEST_F(KeyFill, KeysLandOnlyOnUnchangedRecordsAndDemoteConflicts) {
  const std::string trusted = add("We use pnpm for packages", "decision", "verified", "user", "package manager");
  const std::string automatic = add("We use yarn for packages", "decision", "auto", "auto");
  const std::string edited = add("The port is 8080", "fact", "auto", "auto");
  const std::string auto_fact = add("Yarn installs packages", "fact", "auto", "auto");
  db.exec("UPDATE memories SET text = 'The port is 9090' WHERE id = $1", {edited});
  EXPECT_EQ(projects(), (std::vector<std::string>{"p1"}));

  auto records = keyfill::records(kCtx, *db, "p1", true);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 4u);  // an edited keyless record stays enrolled

  const std::int64_t n = apply({{automatic, "We use yarn for packages", kKeys, "package manager", 1},
                                {edited, "The port is 8080", kKeys, "port", 1},
                                {auto_fact, "Yarn installs packages", kKeys, "package manager", 1},
                                {trusted, "We use pnpm for packages", "a\nb", "", 1}});
  EXPECT_EQ(n, 2);
  EXPECT_EQ(db.text("SELECT status FROM memories WHERE id = $1", {automatic}), "proposed");
  EXPECT_EQ(db.text("SELECT status FROM memories WHERE id = $1", {auto_fact}), "auto") << "a fact is never demoted";
  EXPECT_EQ(db.text("SELECT status FROM memories WHERE id = $1", {trusted}), "verified");
  EXPECT_EQ(db.text("SELECT search_keys FROM memories WHERE id = $1", {edited}), "") << "edited since it was sent";
  EXPECT_EQ(db.count("SELECT processed FROM memory_key_backfill WHERE project_id = 'p1'"), 2);
  EXPECT_EQ(db.count("SELECT completed FROM memory_key_backfill WHERE project_id = 'p1'"), 0);

  // Keys for the rest close the project; a new keyless record reopens it.
  auto rest = keyfill::records(kCtx, *db, "p1", true);
  ASSERT_TRUE(rest);
  std::vector<MemoryKeyUpdate> updates;
  for (const auto& r : *rest) updates.push_back({r.id, r.text, kKeys, "", static_cast<std::int64_t>(r.revision)});
  apply(updates);
  EXPECT_EQ(db.count("SELECT completed FROM memory_key_backfill WHERE project_id = 'p1'"), 1);
  EXPECT_TRUE(projects().empty());
  add("A new fact", "fact", "auto", "auto");
  EXPECT_EQ(projects(), (std::vector<std::string>{"p1"}));
  // An open run keeps the backfill away until the project has been quiet a minute.
  db.exec("INSERT INTO threads(id, project_id, provider) VALUES ('t1', 'p1', 'claude')");
  db.exec("INSERT INTO runs(id, thread_id, client_request_id, provider) VALUES ('r1', 't1', 'r1', 'claude')");
  EXPECT_TRUE(projects().empty());
  db.exec("UPDATE runs SET ended_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-30 seconds') WHERE id = 'r1'");
  EXPECT_TRUE(projects().empty());
  db.exec("UPDATE runs SET ended_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 minutes') WHERE id = 'r1'");
  EXPECT_EQ(projects(), (std::vector<std::string>{"p1"}));
}

}  // namespace
}  // namespace morvalix::store::memorystore::keyfill
