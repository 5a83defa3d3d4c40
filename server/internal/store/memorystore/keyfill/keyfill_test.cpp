#include "server/internal/store/memorystore/keyfill/keyfill.h"

#include <gtest/gtest.h>

#include "common/text/text.h"
#include "server/internal/memory/keys/keys.h"

#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::memorystore::keyfill {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

// A key pass of project p1 as a capture result writes it: the keys, then the
// progress; the number of records that got keys.
Result<std::int64_t> apply_keys(const Context& ctx, db::Tx& tx, const std::vector<MemoryKeyUpdate>& keys) {
  MemorySuggestion s;
  s.keys = keys;
  s.project_id = "p1";
  auto n = Apply(ctx, tx, s);
  if (!n) return n;
  if (auto p = Progress(ctx, tx, "p1", *n); !p) return fail(p.error());
  return n;
}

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
      auto r = apply_keys(ctx, tx, keys);
      if (!r) return fail(r.error());
      n = *r;
      return {};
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


// The state a key pass can change, in a form two databases can compare: the
// records, their full-text rows and words, the key queue, the backfill rows
// and the change events.
std::string key_state(const Context& ctx, db::Querier& q) {
  std::string out;
  auto r = q.QueryRow(
      ctx,
      "SELECT group_concat(line, char(10)) FROM ("
      "SELECT 'memory ' || id || ' ' || status || ' ' || revision || ' [' || search_keys || '] [' || subject || ']' AS line "
      "FROM (SELECT * FROM memories ORDER BY id) "
      "UNION ALL SELECT * FROM (SELECT 'fts ' || f.id || ' [' || f.body || '|' || f.stems || '|' || f.technical || '|' || "
      "f.search_keys || ']' FROM memories_fts f ORDER BY f.id) "
      "UNION ALL SELECT 'tokens ' || memory_id || ' ' || count(*) FROM memory_tokens GROUP BY memory_id "
      "UNION ALL SELECT * FROM (SELECT 'legacy ' || memory_id FROM memory_key_legacy ORDER BY memory_id) "
      "UNION ALL SELECT * FROM (SELECT 'backfill ' || project_id || ' ' || completed || ' ' || processed "
      "FROM memory_key_backfill ORDER BY project_id) "
      "UNION ALL SELECT * FROM (SELECT 'event ' || (envelope ->> '$.payload.memory_id') || ' ' || "
      "(envelope ->> '$.payload.op') || ' ' || (envelope ->> '$.payload.status') || ' ' || "
      "(envelope ->> '$.payload.source') FROM events WHERE type = 'memory.changed' ORDER BY cursor))")
               .Scan(out);
  EXPECT_TRUE(r) << r.error().message();
  return out;
}

// Keys for a list of records, as a model returns them: keys for every
// record, the subject named in `subjects` for some.
struct KeyCase {
  const char* name;
  // Records as id:kind:status:origin:stated:subject:text, one per line.
  std::vector<std::string> records;
  // Updates as id:subject[:stale|few], in the order the model gave them.
  std::vector<std::string> updates;
  std::int64_t count;
};

std::vector<std::string> fields(const std::string& s, std::size_t n) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (out.size() + 1 < n) {
    const auto at = s.find(':', from);
    if (at == std::string::npos) break;
    out.push_back(s.substr(from, at - from));
    from = at + 1;
  }
  out.push_back(s.substr(from));
  out.resize(n);
  return out;
}

void seed(TestDB& db, const KeyCase& c) {
  db.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one'), ('p2', 'two')");
  db.exec("INSERT INTO memory_key_backfill(project_id) VALUES ('p1'), ('p2') ON CONFLICT DO NOTHING");
  for (const auto& r : c.records) {
    auto f = fields(r, 7);
    const std::string project = f[0].starts_with("o") ? "p2" : "p1";
    db.exec("INSERT INTO memories(id, scope, project_id, kind, text, status, origin, stated_by, subject) "
            "VALUES ($1, 'project', $2, $3, $4, $5, $6, nullif($7, ''), $8)",
            {f[0], project, f[1], f[6], f[2], f[3], f[4], f[5]});
  }
}

std::vector<MemoryKeyUpdate> updates(TestDB& db, const KeyCase& c) {
  std::vector<MemoryKeyUpdate> out;
  for (const auto& u : c.updates) {
    auto f = fields(u, 3);
    const std::int64_t revision = db.count("SELECT revision FROM memories WHERE id = $1", {f[0]});
    std::string text = db.text("SELECT text FROM memories WHERE id = $1", {f[0]});
    if (f[2] == "stale") text += " (before an edit)";
    // "few": fewer keys than a record takes, so none are kept.
    const std::string keys = f[2] == "few" ? "deploy\nrelease" : "keys for " + f[0] + "\ndeploy\nrelease\nrollout\nbuild";
    out.push_back({f[0], text, keys, f[1], revision});
  }
  return out;
}

// Each update on its own, each followed by its demotion: the order in which
// the key pass is defined.
std::int64_t apply_one_by_one(TestDB& db, const std::vector<MemoryKeyUpdate>& keys) {
  constexpr std::string_view kOne =
      "UPDATE memories SET search_keys=$4,subject=$5 WHERE id=$1 AND revision=$2 AND text=$3 AND search_keys='' "
      "AND status IN ('auto','verified') AND (scope='global' OR project_id=$6)";
  std::int64_t n = 0;
  auto w = db->Write(kCtx, [&](const Context& ctx, db::Tx& tx) -> Result<void> {
    if (auto r = tx.Exec(ctx, "UPDATE write_context SET source='auto'"); !r) return fail(r.error());
    for (const auto& k : keys) {
      auto cleaned = memory::keys::Clean(text::split_lines(k.search_keys), k.subject);
      auto tag = tx.Exec(ctx, kOne, {k.id, k.revision, k.text, cleaned.Keys, cleaned.Subject, "p1"});
      if (!tag) return fail(tag.error());
      if (tag->RowsAffected() == 0) continue;
      if (!cleaned.Keys.empty()) ++n;
      if (!cleaned.Subject.empty()) {
        if (auto r = Demote(ctx, tx, k.id); !r) return fail(r.error());
      }
    }
    return Progress(ctx, tx, "p1", n);
  });
  EXPECT_TRUE(w) << w.error().message();
  return n;
}

TEST(KeyFillOrder, AWholeListEndsAsTheUpdatesOneByOne) {
  // A trusted decision on the package manager, automatic records that
  // contradict it, facts, and records the pass must leave alone.
  const std::vector<std::string> base = {
      "trusted:decision:verified:user::package manager:We use pnpm for packages",
      "yarn:decision:auto:auto:::We use yarn for packages",
      "npm:decision:auto:auto:::We use npm for packages",
      "said:decision:auto:auto:user::We use bun for packages",
      "fact:fact:auto:auto:::Yarn installs packages",
      "port:fact:auto:auto:::The port is 8080",
      "proposal:fact:proposed:auto:::The cache lives in tmp",
      "other:fact:auto:auto:::The other project deploys on Fridays",
  };
  const std::vector<KeyCase> cases = {
      {"facts only", base, {"fact:", "port:port", "proposal:"}, 2},
      {"subjects demote contradicting automatic records",
       base,
       {"yarn:package manager", "fact:package manager", "said:package manager", "npm:package manager", "port:"},
       5},
      {"a record edited since it was sent, another project's record",
       base,
       {"yarn:package manager:stale", "other:", "port:"},
       1},
      {"refused keys still set the subject", base, {"yarn:package manager:few", "port:"}, 1},
      {"a record listed twice", base, {"port:port", "yarn:package manager", "port:"}, 2},
      // npm already has the subject: the demotion after yarn's keys takes it
      // out of the automatic records before its own keys come.
      {"an earlier demotion reaches a later record of the list",
       {"trusted:decision:verified:user::package manager:We use pnpm for packages",
        "yarn:decision:auto:auto:::We use yarn for packages",
        "npm:decision:auto:auto::package manager:We use npm for packages"},
       {"yarn:package manager", "npm:package manager"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDB db;
    seed(db, c);
    const auto keys = updates(db, c);
    // The whole list first, in a write that is rolled back once its result
    // is read; then the same updates one by one on the same records.
    const Error rollback("rolled back");
    std::int64_t n = -1;
    std::string whole;
    auto w = db->Write(kCtx, [&](const Context& ctx, db::Tx& tx) -> Result<void> {
      auto r = apply_keys(ctx, tx, keys);
      if (!r) return fail(r.error());
      n = *r;
      whole = key_state(ctx, tx);
      return fail(rollback);
    });
    ASSERT_FALSE(w);
    ASSERT_TRUE(w.error().message().ends_with("rolled back")) << w.error().message();
    EXPECT_EQ(n, c.count);
    const std::string before = key_state(kCtx, *db);
    EXPECT_NE(whole, before);
    EXPECT_EQ(apply_one_by_one(db, keys), c.count);
    EXPECT_EQ(whole, key_state(kCtx, *db));
  }
}

}  // namespace
}  // namespace morvalix::store::memorystore::keyfill
