// Export and import between two real database files: what an archive holds,
// how an import maps projects, skips what the target knows, deleted or
// duplicated, keeps references, and refuses what it cannot take without
// changing anything.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/internal/memorytransfer/memorytransfer.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::memorytransfer {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

Archive export_of(TestDB& db, const std::string& project = "") {
  auto a = Export(kCtx, *db, project);
  EXPECT_TRUE(a) << a.error().message();
  return a ? *a : Archive{};
}

Result<ImportResult> import_text(TestDB& db, const std::string& request) {
  auto v = Parse(request);
  if (!v) return fail(v.error());
  auto req = DecodeRequest(*v);
  if (!req) return fail(req.error());
  return Import(kCtx, *db, *req);
}

Result<ImportResult> import_archive(TestDB& db, const Archive& a, const std::string& mapping = "{}") {
  return import_text(db, R"({"archive":)" + Encode(a) + R"(,"projects":)" + mapping + "}");
}

// A crafted archive: project A and the given members (JSON text without the
// outer braces).
std::string crafted(const std::string& members) {
  return R"({"schema_version":1,"projects":[{"id":"A","name":"Alpha"}])" + (members.empty() ? "" : "," + members) + "}";
}

std::string record(const std::string& id, const std::string& text, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","scope":"project","project_id":"A","kind":"fact","text":")" + text +
         R"(","status":"verified","origin":"user")" + extra + "}";
}

// Everything an import can change, as one text.
std::string state(TestDB& db) {
  return db.text(
      "SELECT json_array((SELECT group_concat(id || ':' || coalesce(project_id, '') || ':' || reinforced_count, ',') "
      "FROM (SELECT * FROM memories ORDER BY id)), (SELECT count(*) FROM memory_links), "
      "(SELECT count(*) FROM memory_tombstones), (SELECT group_concat(key || '=' || value, ',') FROM "
      "(SELECT * FROM app_settings ORDER BY key)), (SELECT count(*) FROM memory_revisions), "
      "(SELECT count(*) FROM memory_file_fingerprints), (SELECT count(*) FROM memory_reinforcements))");
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src.exec("INSERT INTO projects(id, name) VALUES ('A', 'Alpha'), ('C', 'Gamma')");
    dst.exec("INSERT INTO projects(id, name) VALUES ('B', 'Beta')");
  }

  // Project A: two records (one superseding the other) with history, a
  // global record, a record of C, a deleted text, a file fingerprint.
  void fill_source() {
    src.exec(
        "INSERT INTO memories(id, scope, project_id, kind, text, status, origin, source_run_id) VALUES "
        "('a1', 'project', 'A', 'decision', 'deploy the billing service on fridays', 'verified', 'user', 'run-1'),"
        "('a2', 'project', 'A', 'fact', 'the api lives in src/api', 'superseded', 'user', NULL),"
        "('g1', 'global', NULL, 'preference', 'answer in short sentences', 'verified', 'user', NULL),"
        "('c1', 'project', 'C', 'fact', 'gamma uses postgres', 'verified', 'user', NULL)");
    src.exec("UPDATE memories SET superseded_by = 'a1' WHERE id = 'a2'");
    src.exec("UPDATE memories SET text = 'deploy the billing service on fridays only' WHERE id = 'a1'");
    src.exec(
        "INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin, weight) VALUES "
        "('a1', 'memory', 'a2', 'supersedes', 'user', 0.5), ('a1', 'path', 'src/api/**', 'applies_to', 'user', 1)");
    src.exec("INSERT INTO memory_file_fingerprints(memory_id, project_id, path, revision, digest) VALUES "
             "('a1', 'A', 'src/api/**', 2, 'scope')");
    src.exec("INSERT INTO memory_usage_signals(memory_id, run_id, via, revision, at) VALUES "
             "('a1', 'run-9', 'answer', 2, '2026-03-01T10:00:00.000000Z')");
    src.exec("INSERT INTO memory_tombstones(scope_key, text_hash, tokens) VALUES "
             "('A', memory_fingerprint('forgotten words here'), fts_tokens('forgotten words here'))");
  }

  TestDB src;
  TestDB dst;
};

TEST_F(TransferTest, EmptyDatabaseExportsEmptyArrays) {
  src.exec("DELETE FROM app_settings WHERE key LIKE 'memory%'");
  auto a = export_of(src);
  EXPECT_EQ(Encode(a),
            R"({"usage_signals":[],"file_fingerprints":[],"schema_version":1,"projects":[],"records":[],)"
            R"("revisions":[],"links":[],"tombstones":[],"settings":[],"reinforcements":[],"uses":[]})");
}

TEST_F(TransferTest, ProjectExportHoldsOnlyThatProject) {
  fill_source();
  auto all = export_of(src);
  EXPECT_EQ(all.records.size(), 4u);
  ASSERT_EQ(all.projects.size(), 2u);
  EXPECT_EQ(all.projects[0], (Project{"A", "Alpha"}));
  // The seeded memory settings travel with every export; others do not.
  EXPECT_EQ(all.settings.size(), 4u);
  EXPECT_EQ(all.revisions.size(), 1u) << "a1's first text";
  for (const Row& row : all.links) {
    EXPECT_EQ(row.count("to_memory"), 0u) << "generated columns stay home";
  }
  for (const Row& row : all.records) EXPECT_EQ(row.count("tokens"), 0u);

  auto a = export_of(src, "A");
  ASSERT_EQ(a.projects.size(), 1u);
  EXPECT_EQ(a.projects[0].id, "A");
  std::set<std::string> ids;
  for (const Row& row : a.records) ids.insert(row.at("id").text);
  EXPECT_EQ(ids, (std::set<std::string>{"a1", "a2"}));
  EXPECT_EQ(a.settings.size(), 4u);
  EXPECT_EQ(a.tombstones.size(), 1u);
  EXPECT_EQ(a.file_fingerprints.size(), 1u);
  EXPECT_EQ(a.links.size(), 2u);

  // A staff agent's records stay out.
  src.exec("INSERT INTO staff_agents(id, project_id, name, provider) VALUES ('sa', 'A', 'Sam', 'claude')");
  src.exec("INSERT INTO memories(id, scope, project_id, kind, text, staff_agent_id) VALUES "
           "('s1', 'project', 'A', 'fact', 'only for sam', 'sa')");
  EXPECT_EQ(export_of(src, "A").records.size(), 2u);
  auto none = export_of(src, "B-missing");
  EXPECT_TRUE(none.records.empty());
  EXPECT_TRUE(none.projects.empty());
}

TEST_F(TransferTest, ImportMapsProjectsAndSecondImportSkipsEverything) {
  fill_source();
  const Archive a = export_of(src, "A");
  auto first = import_archive(dst, a, R"({"A":"B"})");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->imported, 2);
  EXPECT_EQ(first->skipped, 0);
  EXPECT_EQ(dst.count("SELECT count(*) FROM memories WHERE project_id = 'B' AND id IN ('a1', 'a2')"), 2);
  EXPECT_EQ(dst.text("SELECT superseded_by FROM memories WHERE id = 'a2'"), "a1");
  EXPECT_EQ(dst.count("SELECT count(*) FROM memory_tombstones WHERE scope_key = 'B'"), 1);
  EXPECT_EQ(dst.count("SELECT count(*) FROM memory_file_fingerprints WHERE project_id = 'B' AND memory_id = 'a1'"), 1);
  EXPECT_EQ(dst.count("SELECT count(*) FROM memory_links WHERE from_memory = 'a1' AND to_ref = 'a2'"), 1);
  EXPECT_EQ(dst.count("SELECT count(*) FROM memory_revisions WHERE memory_id = 'a1'"), 1)
      << "history comes from the archive only: the import adds no revision rows";
  EXPECT_EQ(dst.text("SELECT last_used_at FROM memories WHERE id = 'a1'"), "2026-03-01T10:00:00.000000Z");
  EXPECT_EQ(dst.text("SELECT coalesce(last_used_at, 'none') FROM memories WHERE id = 'a2'"), "none");
  EXPECT_EQ(dst.count("SELECT applying FROM write_context"), 0);
  EXPECT_GE(dst.count("SELECT count(*) FROM memory_link_pending WHERE memory_id IN ('a1', 'a2')"), 1)
      << "imported records wait for the link refresh";

  const std::string before = state(dst);
  auto second = import_archive(dst, a, R"({"A":"B"})");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->imported, 0);
  EXPECT_EQ(second->skipped, 2);
  EXPECT_EQ(state(dst), before);

  auto bare = import_text(dst, R"({"archive":{"schema_version":1}})");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->imported, 0);
  EXPECT_EQ(bare->skipped, 0);
}

TEST_F(TransferTest, ImportSkipsDeletedAndDuplicatedRecords) {
  dst.exec("INSERT INTO memories(id, scope, project_id, kind, text, status, origin) VALUES "
           "('old', 'project', 'B', 'fact', 'the build uses ninja and ccache', 'verified', 'user')");
  dst.exec("INSERT INTO memory_tombstones(scope_key, text_hash, tokens) VALUES "
           "('B', memory_fingerprint('we deploy with ftp'), fts_tokens('we deploy with ftp'))");
  const std::string archive = crafted(
      R"("records":[)" + record("gone", "we deploy with ftp") + "," +
      record("dup", "The build uses  ninja and ccache", R"(,"source_run_id":"run-7")") + "," +
      record("next", "we deploy with rsync", R"(,"superseded_by":"gone")") + "," +
      record("keep", "the cache lives in build", R"(,"superseded_by":"dup")") + R"(],)" +
      R"("links":[{"id":1,"from_memory":"next","to_type":"memory","to_ref":"gone","relation":"supersedes","origin":"user"},)"
      R"({"id":1,"from_memory":"keep","to_type":"memory","to_ref":"dup","relation":"related","origin":"user","weight":0.1000000000000000055511}])");
  dst.exec("INSERT INTO memory_links(id, from_memory, to_type, to_ref, relation, origin) VALUES "
           "(1, 'old', 'path', 'build.ninja', 'applies_to', 'user')");
  auto r = import_text(dst, R"({"archive":)" + archive + R"(,"projects":{"A":"B"}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->imported, 2);
  EXPECT_EQ(r->skipped, 2);
  EXPECT_EQ(dst.count("SELECT count(*) FROM memories WHERE id IN ('gone', 'dup')"), 0);
  EXPECT_EQ(dst.text("SELECT coalesce(superseded_by, 'null') FROM memories WHERE id = 'next'"), "null");
  EXPECT_EQ(dst.text("SELECT superseded_by FROM memories WHERE id = 'keep'"), "old");
  EXPECT_EQ(dst.count("SELECT reinforced_count FROM memories WHERE id = 'old'"), 1);
  EXPECT_EQ(dst.count("SELECT count(*) FROM memory_reinforcements WHERE memory_id = 'old' AND source_run = 'run-7'"), 1);
  EXPECT_EQ(dst.count("SELECT count(*) FROM memory_links WHERE from_memory = 'next'"), 0) << "link to a dropped record";
  EXPECT_EQ(dst.text("SELECT from_memory FROM memory_links WHERE id = 1"), "old") << "the taken id stays its owner's";
  EXPECT_EQ(dst.text("SELECT to_ref FROM memory_links WHERE from_memory = 'keep'"), "old");
  EXPECT_NE(dst.count("SELECT id FROM memory_links WHERE from_memory = 'keep'"), 1);
  // REAL columns hold doubles: the weight arrives as the double its text names.
  EXPECT_EQ(dst.count("SELECT count(*) FROM memory_links WHERE from_memory = 'keep' AND weight = 0.1"), 1);
}

// Rows go in many to a statement: an archive larger than one batch, with
// rows of different members and links whose ids collide, lands as the rows
// say, in their order.
TEST_F(TransferTest, ImportAcrossInsertBatchesWritesEveryRowAsItWas) {
  src.exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 250) "
      "INSERT INTO memories(id, scope, project_id, kind, text, status, origin, subject, search_keys, created_at) "
      "SELECT printf('r%03d', i), 'project', 'A', CASE WHEN i % 3 = 0 THEN 'decision' ELSE 'fact' END, "
      "printf('record %d keeps note %d of the build', i, i * 7), 'verified', 'user', "
      "CASE WHEN i % 5 = 0 THEN printf('topic %d', i) ELSE '' END, printf('key%d', i), "
      "printf('2026-01-01T00:00:%02d.000000Z', i % 60) FROM k");
  src.exec(
      "WITH RECURSIVE k(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM k WHERE i < 250) "
      "INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin, weight) "
      "SELECT printf('r%03d', i), 'memory', printf('r%03d', i - 1), 'related', 'user', 1.0 / i FROM k");
  const Archive a = export_of(src, "A");
  ASSERT_EQ(a.records.size(), 250u);
  auto r = import_archive(dst, a, R"({"A":"B"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->imported, 250);
  // Every row comes back as it went out, but for its project.
  Archive back = export_of(dst, "B");
  ASSERT_EQ(back.records.size(), a.records.size());
  for (Row& row : back.records) row["project_id"] = Value::String("A");
  auto rows_of = [](const Archive& x) { return Encode(Archive{.records = x.records, .links = x.links}); };
  EXPECT_EQ(rows_of(back), rows_of(a));
  EXPECT_EQ(dst.count("SELECT count(*) FROM memories WHERE text_key IS NOT memory_normalize(text)"), 0);
  EXPECT_EQ(dst.count("SELECT count(*) FROM memories_fts WHERE memories_fts MATCH 'note'"), 250);

  // Rows with and without a member alternate; links whose ids are taken,
  // by the database or by a link before them, get new ids.
  std::string records, links;
  for (int i = 0; i < 230; ++i) {
    if (i > 0) records += ',';
    records += record("n" + std::to_string(i), "crafted line " + std::to_string(i) + " of the archive",
                      i % 2 == 0 ? R"(,"subject":"s)" + std::to_string(i) + R"(")" : "");
  }
  links = R"({"id":700,"from_memory":"n1","to_type":"path","to_ref":"a","relation":"applies_to","origin":"user"},)"
          R"({"id":700,"from_memory":"n2","to_type":"path","to_ref":"b","relation":"applies_to","origin":"user"},)"
          R"({"id":1,"from_memory":"n3","to_type":"path","to_ref":"c","relation":"applies_to","origin":"user"},)"
          R"({"id":701,"from_memory":"n4","to_type":"path","to_ref":"d","relation":"applies_to","origin":"user"})";
  auto crafted_import =
      import_text(dst, R"({"archive":)" + crafted(R"("records":[)" + records + R"(],"links":[)" + links + "]") +
                           R"(,"projects":{"A":"B"}})");
  ASSERT_TRUE(crafted_import) << crafted_import.error().message();
  EXPECT_EQ(crafted_import->imported, 230);
  EXPECT_EQ(dst.count("SELECT count(*) FROM memories WHERE id LIKE 'n%' AND subject <> ''"), 115);
  EXPECT_EQ(dst.text("SELECT subject FROM memories WHERE id = 'n228'"), "s228");
  EXPECT_EQ(dst.text("SELECT text FROM memories WHERE id = 'n229'"), "crafted line 229 of the archive");
  // Each link sees the ones before it: n2's 700 is taken by n1, its new id
  // 701 then is n4's, which is taken in turn.
  EXPECT_EQ(dst.text("SELECT group_concat(from_memory || '=' || id, ' ') FROM "
                     "(SELECT * FROM memory_links WHERE from_memory LIKE 'n%' ORDER BY id)"),
            "n1=700 n2=701 n3=702 n4=703");
  EXPECT_EQ(dst.text("SELECT from_memory FROM memory_links WHERE id = 1"), "r002") << "the taken id stays its owner's";
}

// Everything a selection decides, as one text: the records with their
// counters and the evidence written for repeats.
std::string selected(TestDB& db) {
  return db.text(
      "SELECT json_array("
      "(SELECT group_concat(id || ':' || project_id || ':' || reinforced_count || ':' || coalesce(superseded_by, ''), "
      "',') FROM (SELECT * FROM memories ORDER BY id)), "
      "(SELECT group_concat(memory_id || '<' || source_run, ',') FROM "
      "(SELECT * FROM memory_reinforcements ORDER BY memory_id, source_run)), "
      "(SELECT group_concat(from_memory || '>' || to_type || ':' || to_ref || ':' || relation, ',') FROM "
      "(SELECT * FROM memory_links ORDER BY from_memory, to_type, to_ref, relation)), "
      "(SELECT group_concat(memory_id || '~' || quote, ',') FROM "
      "(SELECT * FROM memory_source_quotes ORDER BY memory_id, quote)))");
}

// A database of three projects whose records the archive of project A
// repeats in every way: 500 records that are tombstoned (by the database or
// by the archive), known by id, exact or near duplicates (with and without
// a run), new, or look-alikes of records of B's neighbours C and D only.
struct SelectionFixture {
  std::string archive;

  explicit SelectionFixture(TestDB& db) {
    db.exec("INSERT INTO projects(id, name) VALUES ('C', 'Gamma'), ('D', 'Delta')");
    std::string stored, records, tombstones;
    // A word of letters only for each number, long enough to be a token of
    // its own: the records differ by it.
    auto word = [](int i) {
      std::string w = "zeta";
      for (char c : std::to_string(i)) w += static_cast<char>('a' + (c - '0'));
      return w;
    };
    for (int i = 0; i < 500; ++i) {
      const std::string n = std::to_string(i);
      // Few words, so that records of other numbers stay below the overlap.
      const std::string text = "service " + word(i) + " clears the cache group" + word(i / 7);
      const std::string near = "service " + word(i) + " clears the cache each group" + word(i / 7);
      auto add = [&](const std::string& id, const std::string& project, const std::string& t, const char* kind,
                     const char* status) {
        if (!stored.empty()) stored += ',';
        stored += "('" + id + "', 'project', '" + project + "', '" + kind + "', '" + t + "', '" + status + "', 'auto')";
      };
      std::string kind = "decision", status = "auto", origin = "auto", extra;
      std::string own = text;
      switch (i % 8) {
        case 0:  // deleted here
          db.exec("INSERT INTO memory_tombstones(scope_key, text_hash, tokens) VALUES ('B', memory_fingerprint($1), "
                  "fts_tokens($1))",
                  {text});
          break;
        case 1:  // deleted by the archive itself
          if (!tombstones.empty()) tombstones += ',';
          tombstones += R"({"scope_key":"A","text_hash":")" + db.text("SELECT memory_fingerprint($1)", {near}) +
                        R"(","tokens":")" + db.text("SELECT fts_tokens($1)", {near}) + R"(","deleted_at":"2026-01-01T00:00:00.000000Z"})";
          break;
        case 2:  // known by id
          add("r" + n, "B", "another text " + word(i), "fact", "verified");
          break;
        case 3:  // the same text
          add("s" + n, "B", text, "fact", "verified");
          kind = "fact";
          status = "verified";
          origin = "user";
          break;
        case 4:  // nearly the same, from a run
          add("s" + n, "B", near, "decision", "auto");
          extra += R"(,"source_run_id":"run-)" + n + R"(")";
          break;
        case 5:  // look-alikes only in the neighbours
          add("c" + n, "C", text, "decision", "auto");
          add("d" + n, "D", near, "decision", "auto");
          break;
        case 6:  // refers to a dropped and to a repeated record
          extra += R"(,"superseded_by":"r)" + std::to_string(i - 6) + R"(")";
          own = "notes of release " + word(i) + " stay apart";
          break;
        default:  // new
          own = "a record " + word(i) + " of its own";
      }
      if (!records.empty()) records += ',';
      records += R"({"id":"r)" + n + R"(","scope":"project","project_id":"A","kind":")" + kind + R"(","text":")" + own +
                 R"(","status":")" + status + R"(","origin":")" + origin + R"(")" + extra + "}";
    }
    db.exec("INSERT INTO memories(id, scope, project_id, kind, text, status, origin) VALUES " + stored);
    archive = crafted(R"("records":[)" + records + R"(],"tombstones":[)" + tombstones +
                      R"(],"links":[{"from_memory":"r6","to_type":"memory","to_ref":"r3","relation":"related","origin":"user"}])");
  }
};

// The selection on the snapshot agrees with the one made record by record
// inside the write (which an import falls back to when the database changed
// in between): the same records added, dropped, known and reinforced.
TEST_F(TransferTest, SnapshotSelectionAgreesWithTheSelectionInTheWrite) {
  TestDB again;
  again.exec("INSERT INTO projects(id, name) VALUES ('B', 'Beta')");
  SelectionFixture fixture(dst);
  SelectionFixture same(again);
  auto request = [&](const std::string& archive) {
    auto v = Parse(R"({"archive":)" + archive + R"(,"projects":{"A":"B"}})");
    EXPECT_TRUE(v);
    auto req = DecodeRequest(*v);
    EXPECT_TRUE(req) << req.error().message();
    return *req;
  };
  auto planned = Import(kCtx, *dst, request(fixture.archive));
  ASSERT_TRUE(planned) << planned.error().message();
  EXPECT_FALSE(planned->selected_again);
  auto reference = Import(kCtx, *again, request(same.archive), [&] {
    again.exec("UPDATE memory_selection_generation SET generation = generation + 1");
  });
  ASSERT_TRUE(reference) << reference.error().message();
  EXPECT_TRUE(reference->selected_again);
  EXPECT_EQ(planned->imported, reference->imported);
  EXPECT_EQ(planned->skipped, reference->skipped);
  EXPECT_EQ(selected(dst), selected(again));
  // Every kind of selection is there: 2 of 8 tombstoned, 1 known, 2
  // repeats, 3 new (the neighbours' look-alikes among them).
  EXPECT_EQ(planned->imported, 62 * 3);
  EXPECT_EQ(dst.count("SELECT count(*) FROM memories WHERE project_id = 'B' AND id LIKE 'r%' AND id IN "
                      "(SELECT 'r' || value FROM json_each('[5,13,21]'))"),
            3)
      << "look-alikes in other projects repeat nothing here";
  EXPECT_GT(dst.count("SELECT count(*) FROM memory_reinforcements WHERE source_run LIKE 'run-%'"), 50);
}

// What changes between the snapshot and the write is seen by the write, and
// only the records those changes can decide differently are selected again:
// a record whose text became an archive record's, a new tombstone, a record
// of an archive record's run, a removed tombstone. Records the changes leave
// alone (another text of the same project, a stored record changed into
// words none of the archive shares) keep the snapshot's selection.
TEST_F(TransferTest, ChangesAfterTheSnapshotAreSelectedAgain) {
  dst.exec("INSERT INTO memories(id, scope, project_id, kind, text, status, origin, source_run_id) VALUES "
           "('old', 'project', 'B', 'fact', 'the build uses make', 'verified', 'user', NULL),"
           "('far', 'project', 'B', 'fact', 'lunch is at noon', 'verified', 'user', NULL),"
           "('ran', 'project', 'B', 'decision', 'cache the wheel files', 'auto', 'auto', 'run-7')");
  dst.exec("INSERT INTO memory_tombstones(scope_key, text_hash, tokens) VALUES "
           "('B', memory_fingerprint('logs rotate weekly'), fts_tokens('logs rotate weekly'))");
  const std::string archive = crafted(
      R"("records":[)" + record("n1", "the build uses ninja") + "," + record("n2", "we deploy with rsync") + "," +
      record("n3", "tests run in parallel") + "," + record("n4", "the docs live in docs") + "," +
      record("n5", "pin the wheel versions", R"(,"source_run_id":"run-7")") + "," +
      record("n6", "logs rotate weekly") + "]");
  auto v = Parse(R"({"archive":)" + archive + R"(,"projects":{"A":"B"}})");
  ASSERT_TRUE(v);
  auto req = DecodeRequest(*v);
  ASSERT_TRUE(req) << req.error().message();
  auto r = Import(kCtx, *dst, *req, [&] {
    dst.exec("UPDATE memories SET text = 'the build uses ninja' WHERE id = 'old'");
    dst.exec("UPDATE memories SET text = 'dinner is at eight' WHERE id = 'far'");
    dst.exec("INSERT INTO memory_tombstones(scope_key, text_hash, tokens) VALUES "
             "('B', memory_fingerprint('we deploy with rsync'), fts_tokens('we deploy with rsync'))");
    dst.exec("UPDATE memories SET status = 'archived' WHERE id = 'ran'");
    dst.exec("DELETE FROM memory_tombstones WHERE text_hash = memory_fingerprint('logs rotate weekly')");
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->selected_again);
  EXPECT_EQ(r->records_selected_again, 4) << "n1 (now a repeat), n2 (now deleted), n5 (its run), n6 (undeleted)";
  EXPECT_EQ(r->imported, 4);
  EXPECT_EQ(r->skipped, 2);
  EXPECT_EQ(dst.text("SELECT group_concat(id, ',') FROM (SELECT id FROM memories WHERE id LIKE 'n%' ORDER BY id)"),
            "n3,n4,n5,n6");
}

// A counter moved without a record of what changed leaves nothing to tell
// the touched records apart: every record is selected again.
TEST_F(TransferTest, UnrecordedChangesSelectEveryRecordAgain) {
  const std::string archive =
      crafted(R"("records":[)" + record("n1", "the build uses ninja") + "," + record("n2", "we deploy with rsync") +
              "]");
  auto v = Parse(R"({"archive":)" + archive + R"(,"projects":{"A":"B"}})");
  ASSERT_TRUE(v);
  auto req = DecodeRequest(*v);
  ASSERT_TRUE(req) << req.error().message();
  auto r = Import(kCtx, *dst, *req, [&] {
    dst.exec("INSERT INTO memories(id, scope, project_id, kind, text, status, origin) VALUES "
             "('x', 'project', 'B', 'fact', 'unrelated words', 'verified', 'user')");
    dst.exec("DELETE FROM memory_selection_changes");
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->records_selected_again, 2);
  EXPECT_EQ(r->imported, 2);
}

// What the index tables hold for the records of the given ids pattern, keyed
// by record id rather than by rowid.
std::string index_rows(TestDB& db) {
  return db.text(
      "SELECT json_array("
      "(SELECT json_group_array(json_array(m.id, f.id, f.body, f.stems, f.technical, f.search_keys)) FROM "
      "(SELECT * FROM memories_fts f ORDER BY (SELECT id FROM memories WHERE rowid = f.rowid)) f "
      "JOIN memories m ON m.rowid = f.rowid), "
      "(SELECT json_group_array(memory_id || ' ' || token) FROM (SELECT * FROM memory_tokens ORDER BY memory_id, token)), "
      "(SELECT json_group_array(token || '=' || docs) FROM (SELECT * FROM memory_token_docs ORDER BY token)), "
      "(SELECT json_group_array(id) FROM (SELECT m.id FROM memories_fts f JOIN memories m ON m.rowid = f.rowid "
      "WHERE memories_fts MATCH 'cach*' ORDER BY m.id)))");
}

// The full-text and word rows an import writes for all its records at once
// are those the insert triggers write record by record: the same rows, the
// same word counts beside words stored records already hold, and a
// full-text index that finds the same records and checks as sound. Records
// written after the import (one at a time) are indexed again by the
// triggers.
TEST_F(TransferTest, BulkIndexRowsEqualThoseOfInsertsOneByOne) {
  TestDB each;
  each.exec("INSERT INTO projects(id, name) VALUES ('B', 'Beta')");
  for (TestDB* db : {&dst, &each}) {
    db->exec("INSERT INTO memories(id, scope, project_id, kind, text, status, origin, search_keys, subject) VALUES "
             "('stored', 'project', 'B', 'fact', 'the cache lives in redis', 'verified', 'user', 'redis cache', '')");
  }
  std::string records;
  for (int i = 0; i < 250; ++i) {
    const std::string n = std::to_string(i);
    if (!records.empty()) records += ',';
    std::string extra;
    if (i % 3 == 0) extra += R"(,"search_keys":"cache warmup )" + n + R"(")";
    if (i % 5 == 0) extra += R"(,"subject":"deploy-)" + std::to_string(i % 4) + R"(")";
    records += record("n" + n, "Record " + n + " clears the cache before deploys of cafe-service v" + n, extra);
  }
  auto r = import_text(dst, R"({"archive":)" + crafted(R"("records":[)" + records + "]") + R"(,"projects":{"A":"B"}})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->imported, 250);
  EXPECT_EQ(dst.count("SELECT active FROM memory_index_bulk"), 0);
  // The same records inserted by rows of a plain insert, each through the
  // triggers.
  const std::string rows = dst.text(
      "SELECT json_group_array(json_array(id, scope, project_id, kind, text, status, origin, search_keys, subject)) "
      "FROM (SELECT * FROM memories WHERE id LIKE 'n%' ORDER BY rowid)");
  each.exec(
      "INSERT INTO memories(id, scope, project_id, kind, text, status, origin, search_keys, subject) "
      "SELECT value ->> 0, value ->> 1, value ->> 2, value ->> 3, value ->> 4, value ->> 5, value ->> 6, "
      "value ->> 7, value ->> 8 FROM json_each($1) ORDER BY key",
      {rows});
  EXPECT_EQ(index_rows(dst), index_rows(each));
  EXPECT_GT(dst.count("SELECT count(*) FROM memory_tokens WHERE memory_id LIKE 'n%'"), 250 * 5);
  EXPECT_EQ(dst.count("SELECT docs FROM memory_token_docs WHERE token = 'cache'"), 251);
  dst.exec("INSERT INTO memories_fts(memories_fts) VALUES ('integrity-check')");
  for (TestDB* db : {&dst, &each}) {
    db->exec("INSERT INTO memories(id, scope, project_id, kind, text, status, origin) VALUES "
             "('later', 'project', 'B', 'fact', 'a later cache note', 'verified', 'user')");
  }
  EXPECT_EQ(index_rows(dst), index_rows(each));
  EXPECT_EQ(dst.count("SELECT count(*) FROM memory_tokens WHERE memory_id = 'later'"), 4);
}

// As many records as an import takes, every one a repeat of a stored record:
// nothing is added.
TEST_F(TransferTest, AnArchiveOfRepeatsAddsNothing) {
  // Stored in parts: one write of them all can outlast the write limit on a
  // loaded machine.
  const auto total = static_cast<std::int64_t>(kMaxImportRecords);
  for (std::int64_t from = 1; from <= total; from += 2000) {
    dst.exec("WITH RECURSIVE k(i) AS (SELECT $1 UNION ALL SELECT i + 1 FROM k WHERE i < $2) "
             "INSERT INTO memories(id, scope, project_id, kind, text, status, origin) "
             "SELECT 'old' || i, 'project', 'B', 'fact', 'stored note ' || i || ' of the build', 'verified', 'user' "
             "FROM k",
             {from, std::min(from + 1999, total)});
  }
  std::string records;
  for (std::size_t i = 1; i <= kMaxImportRecords; ++i) {
    if (i > 1) records += ',';
    records += record("n" + std::to_string(i), "Stored note " + std::to_string(i) + " of the  build");
  }
  auto r = import_text(dst, R"({"archive":)" + crafted(R"("records":[)" + records + "]") + R"(,"projects":{"A":"B"}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->imported, 0);
  EXPECT_EQ(r->skipped, static_cast<std::int64_t>(kMaxImportRecords));
  EXPECT_EQ(dst.count("SELECT count(*) FROM memories"), static_cast<std::int64_t>(kMaxImportRecords));
}

// Weights come back as the same double, whatever digits they need: a
// fifteen-digit text read them back a unit in the last place off.
TEST_F(TransferTest, RealColumnsRoundTripExactly) {
  src.exec("INSERT INTO memories(id, scope, project_id, kind, text, status, origin) VALUES "
           "('w1', 'project', 'A', 'fact', 'weights are kept as written', 'verified', 'user')");
  const struct {
    const char* ref;
    const char* weight;  // SQL literal
    const char* json;    // as the archive writes it
  } cases[] = {
      {"a", "0.6428571428571429", "0.6428571428571429"},
      {"b", "0.1", "0.10000000000000001"},
      {"c", "1e-300", "1.0e-300"},
      {"d", "1", "1.0"},
      {"e", "2.0", "2.0"},
  };
  for (const auto& c : cases) {
    src.exec(std::string("INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin, weight) VALUES "
                         "('w1', 'path', '") +
             c.ref + "', 'applies_to', 'user', " + c.weight + ")");
  }
  const Archive a = export_of(src, "A");
  ASSERT_EQ(a.links.size(), std::size(cases));
  std::map<std::string, std::string> written;
  for (const Row& row : a.links) written[row.at("to_ref").text] = row.at("weight").text;
  for (const auto& c : cases) EXPECT_EQ(written[c.ref], c.json) << c.weight;

  auto r = import_archive(dst, a, R"({"A":"B"})");
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& c : cases) {
    EXPECT_EQ(dst.count(std::string("SELECT weight = ") + c.weight + " AND typeof(weight) = 'real' FROM memory_links WHERE to_ref = '" +
                            c.ref + "'"),
              1)
        << c.weight;
  }
}

TEST_F(TransferTest, RefusalsLeaveTheDatabaseUnchanged) {
  dst.exec("INSERT INTO memories(id, scope, project_id, kind, text) VALUES ('x', 'project', 'B', 'fact', 'kept')");
  const std::string ok = record("n1", "fine text");
  auto records = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 1; i <= n; ++i) {
      if (i > 1) out += ',';
      out += record("n" + std::to_string(i), "text " + std::to_string(i));
    }
    return out;
  };
  auto reinforcements = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += R"({"memory_id":"n1","source_run":"r)" + std::to_string(i) + R"("})";
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string archive;
    std::string mapping;
    const Sentinel* want;
  };
  const Case cases[] = {
      {"superseded_by unknown to both", crafted(R"("records":[)" + record("n1", "t", R"(,"superseded_by":"nowhere")") + "]"),
       R"({"A":"B"})", &ErrReference},
      {"link to an unknown record",
       crafted(R"("records":[)" + ok + R"(],"links":[{"from_memory":"n1","to_type":"memory","to_ref":"nowhere","relation":"r","origin":"user"}])"),
       R"({"A":"B"})", &ErrReference},
      {"unmapped project missing locally", crafted(R"("records":[)" + ok + "]"), "{}", &ErrProjectRequired},
      {"record of a project the archive does not list",
       crafted(R"("records":[{"id":"n1","scope":"project","project_id":"Z","kind":"fact","text":"t"}])"),
       R"({"A":"B"})", &ErrProjectRequired},
      {"project with an empty id", R"({"schema_version":1,"projects":[{"id":"","name":"x"}]})", "{}", &ErrInvalid},
      {"generated column", crafted(R"("records":[)" + record("n1", "t", R"(,"tokens":"t")") + "]"), R"({"A":"B"})",
       &ErrInvalid},
      {"column the table lacks", crafted(R"("records":[)" + record("n1", "t", R"(,"colour":"red")") + "]"),
       R"({"A":"B"})", &ErrInvalid},
      {"empty id", crafted(R"("records":[)" + record("", "t") + "]"), R"({"A":"B"})", &ErrInvalid},
      {"repeated id", crafted(R"("records":[)" + ok + "," + ok + "]"), R"({"A":"B"})", &ErrInvalid},
      {"empty text", crafted(R"("records":[)" + record("n1", "") + "]"), R"({"A":"B"})", &ErrInvalid},
      {"text of 4001 characters", crafted(R"("records":[)" + record("n1", std::string(4001, 'a')) + "]"),
       R"({"A":"B"})", &ErrInvalid},
      {"history of a record the archive lacks",
       crafted(R"("records":[)" + ok + R"(],"uses":[{"memory_id":"x","run_id":"r","kind":"context"}])"),
       R"({"A":"B"})", &ErrInvalid},
      {"empty history row", crafted(R"("records":[)" + ok + R"(],"reinforcements":[{}])"), R"({"A":"B"})", &ErrInvalid},
      {"settings key outside memory", crafted(R"("settings":[{"key":"theme","value":"\"dark\""}])"), R"({"A":"B"})", &ErrInvalid},
      {"unknown memory setting", crafted(R"("settings":[{"key":"memory_x","value":"1"}])"), R"({"A":"B"})", &ErrInvalid},
      {"budget of 10^9", crafted(R"("settings":[{"key":"memory_budget_chars","value":"1000000000"}])"), R"({"A":"B"})",
       &ErrInvalid},
      {"budget below the floor", crafted(R"("settings":[{"key":"memory_budget_chars","value":"999"}])"), R"({"A":"B"})",
       &ErrInvalid},
      {"auto that is no boolean", crafted(R"("settings":[{"key":"memory_auto","value":"\"yes\""}])"), R"({"A":"B"})",
       &ErrInvalid},
      {"provider that is no text", crafted(R"("settings":[{"key":"memory_suggest_provider","value":"3"}])"), R"({"A":"B"})",
       &ErrInvalid},
      {"fingerprint path leaving the folder",
       crafted(R"("records":[)" + ok + R"(],"file_fingerprints":[{"memory_id":"n1","project_id":"A","path":"../x","revision":1,"digest":""}])"),
       R"({"A":"B"})", &ErrInvalid},
      {"absolute fingerprint path",
       crafted(R"("records":[)" + ok + R"(],"file_fingerprints":[{"memory_id":"n1","project_id":"A","path":"/etc/passwd","revision":1,"digest":""}])"),
       R"({"A":"B"})", &ErrInvalid},
      {"one record too many", crafted(R"("records":[)" + records(kMaxImportRecords + 1) + "]"), R"({"A":"B"})",
       &ErrTooLarge},
      {"one row too many",
       crafted(R"("records":[)" + ok + R"(],"reinforcements":[)" + reinforcements(kMaxImportRows) + "]"),
       R"({"A":"B"})", &ErrTooLarge},
      // At the limits the import starts, and refuses the first record.
      {"records at the limit", crafted(R"("records":[)" + record("n0", "") + "," + records(kMaxImportRecords - 1) + "]"),
       R"({"A":"B"})", &ErrInvalid},
      {"rows at the limit",
       crafted(R"("records":[)" + record("n0", "") + R"(],"reinforcements":[)" + reinforcements(kMaxImportRows - 1) +
               "]"),
       R"({"A":"B"})", &ErrInvalid},
      {"schema version 2", R"({"schema_version":2,"records":[)" + ok + "]}", R"({"A":"B"})", &ErrVersion},
      {"no schema version", R"({"records":[)" + ok + "]}", R"({"A":"B"})", &ErrVersion},
  };
  const std::string before = state(dst);
  for (const Case& c : cases) {
    auto r = import_text(dst, R"({"archive":)" + c.archive + R"(,"projects":)" + c.mapping + "}");
    EXPECT_FALSE(r) << c.name;
    if (!r) {
      EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().message();
    }
    EXPECT_EQ(state(dst), before) << c.name;
  }
  // The rule's edges: 4000 characters and a clean relative path are taken.
  auto edge = import_text(
      dst, R"({"archive":)" +
               crafted(R"("records":[)" + record("n1", std::string(4000, 'a')) +
                       R"(],"file_fingerprints":[{"memory_id":"n1","project_id":"A","path":"src/a..b/c","revision":1,"digest":""}],)"
                       R"("settings":[{"key":"memory_budget_chars","value":"50000"},{"key":"memory_auto","value":"false"}])") +
               R"(,"projects":{"A":"B"}})");
  ASSERT_TRUE(edge) << edge.error().message();
  EXPECT_EQ(edge->imported, 1);
  EXPECT_EQ(dst.text("SELECT value FROM app_settings WHERE key = 'memory_budget_chars'"), "50000");
}

TEST_F(TransferTest, ServiceRefusesAnUnknownProject) {
  Service svc(*src);
  auto a = svc.Export(kCtx, "nope");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(store::ErrProjectNotFound));
  EXPECT_TRUE(svc.Export(kCtx, "A"));
}

}  // namespace
}  // namespace morvalix::memorytransfer
