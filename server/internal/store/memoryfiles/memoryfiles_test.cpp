/*
 * Runs Capture, Inspect and Apply against a TestDB and real files under its directory. The usual
 * path of a test is to insert a memory with its path links, capture, change the files or the
 * memory, inspect, and sometimes apply the result. The fixture's lower-case helpers wrap each call
 * in the transaction or snapshot it needs and report errors themselves. Expected observations are
 * built with obs, and the stored state is compared as one joined string from row.
 */
#include "server/internal/store/memoryfiles/memoryfiles.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/internal/store/memorystore/pathcheck/pathcheck.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::memoryfiles {

// Must stay in the namespace of Observation and outside the unnamed one, because GoogleTest finds
// PrintTo by argument-dependent lookup.
void PrintTo(const Observation& o, std::ostream* os) {
  *os << "{" << o.ID << " state=\"" << o.State << "\" rev=" << o.Revision << " capture=" << o.Capture << "}";
}

namespace {

using testing::kCtx;
namespace fsys = std::filesystem;

// Members are public because States hands the fixture to its lambdas as a MemoryFilesTest
// reference, and a derived test class may not reach protected members through a reference to its
// base. The leading :: is needed since plain testing means store::testing here.
class MemoryFilesTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Project p1 points at this folder; p2 has a NULL path, for the case of a project without
    // files.
    root_ = db_.dir() / "project";
    fsys::create_directories(root_ / "src" / "pkg");
    write("src/a.txt", "alpha\n");
    write("src/b.txt", "beta\n");
    db_.exec("INSERT INTO projects(id, name, path) VALUES('p1', 'One', $1), ('p2', 'No folder', NULL)",
             {root_.string()});
  }

  // Replaces the whole file. The stream is a temporary, so the data is flushed and the file closed
  // when the statement ends.
  void write(const std::string& rel, const std::string& data) { std::ofstream(root_ / rel) << data; }

  // A memory of project p1 (or global when project is empty) bound to the paths.
  void memory(const std::string& id, const std::string& status, const std::string& origin,
              const std::vector<std::string>& paths, const std::string& project = "p1") {
    if (project.empty()) {
      db_.exec("INSERT INTO memories(id, scope, kind, text, status, origin) VALUES($1, 'global', 'rule', $2, $3, $4)",
               {id, "text " + id, status, origin});
    } else {
      db_.exec("INSERT INTO memories(id, scope, project_id, kind, text, status, origin) "
               "VALUES($1, 'project', $2, 'rule', $3, $4, $5)",
               {id, project, "text " + id, status, origin});
    }
    for (const auto& p : paths) {
      db_.exec("INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin) "
               "VALUES($1, 'path', $2, 'applies_to', 'auto')",
               {id, p});
    }
  }

  void capture(const std::vector<std::string>& ids, const std::string& fallback = "") {
    auto r = db_->Write(kCtx, [&](const Context& ctx, db::Tx& tx) { return Capture(ctx, tx, ids, fallback); });
    ASSERT_TRUE(r) << r.error().message();
  }

  // The snapshot callback returns Result<void>, so the observations leave through out. EXPECT is
  // used because ASSERT cannot appear in a function that returns a value.
  std::vector<Observation> inspect(const std::vector<std::string>& ids, const std::string& fallback = "") {
    std::vector<Observation> out;
    auto r = db_->Snapshot(kCtx, [&](db::Querier& q) -> Result<void> {
      auto got = Inspect(kCtx, q, ids, fallback);
      if (!got) return fail(got.error());
      out = std::move(*got);
      return {};
    });
    EXPECT_TRUE(r) << r.error().message();
    return out;
  }

  void apply(const std::vector<Observation>& obs, timefmt::Time at) {
    auto r = db_->Write(kCtx, [&](const Context& ctx, db::Tx& tx) { return Apply(ctx, tx, obs, at); });
    ASSERT_TRUE(r) << r.error().message();
  }

  // file_state, missing_checks, status, file_checked_at of a memory.
  std::string row(const std::string& id) {
    // coalesce is needed because || with a NULL operand gives NULL, which would lose the whole
    // string for a memory with no check time yet.
    return db_.text("SELECT file_state || '|' || missing_checks || '|' || status || '|' || "
                    "coalesce(file_checked_at, '-') FROM memories WHERE id = $1",
                    {id});
  }

  testing::TestDB db_;
  fsys::path root_;
};

// The defaults describe a memory at its first revision with nothing left to capture.
Observation obs(std::string id, std::string state, std::int64_t rev = 1, bool capture = false) {
  return {std::move(id), std::move(state), rev, capture};
}

// Accepts only valid RFC 3339 text, as the parse result is dereferenced directly.
timefmt::Time at(const std::string& s) { return *timefmt::parse_rfc3339(s); }

TEST_F(MemoryFilesTest, CaptureThenInspect) {
  memory("m1", "auto", "auto", {"src/a.txt", "src/pkg", "src/*.txt", "src/never.txt", "../outside.txt"});
  // Three of the five paths can be captured, so the flag is set; the two that are not found do not
  // make the state "missing".
  EXPECT_EQ(inspect({"m1"}), std::vector{obs("m1", "", 1, true)});
  capture({"m1"});
  // The regular file has a digest of its content, while the folder and the glob both store the
  // word "scope". src/never.txt and ../outside.txt leave no row.
  EXPECT_EQ(db_.text("SELECT group_concat(path || '=' || digest, ',') FROM "
                     "(SELECT * FROM memory_file_fingerprints WHERE memory_id = 'm1' ORDER BY path)"),
            "src/*.txt=scope,src/a.txt=" + std::string("b6a98d9ce9a2d9149288fa3df42d377c3e42737afdcdaf714e33c0a100b51060") +
                ",src/pkg=scope");
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_file_fingerprints WHERE project_id = 'p1' AND revision = 1"), 3);
  // Capture is now false although two paths still have no digest, since absent paths do not ask
  // for one.
  EXPECT_EQ(inspect({"m1"}), std::vector{obs("m1", "")});
}

// The three memories share one file and differ in status and origin. Status 'verified' protects
// ver1 and origin 'user' protects user1, so only auto1 is archived.
TEST_F(MemoryFilesTest, MissingThreeTimesArchivesOnlyAutomaticMemories) {
  memory("auto1", "auto", "auto", {"src/a.txt"});
  memory("ver1", "verified", "auto", {"src/a.txt"});
  memory("user1", "auto", "user", {"src/a.txt"});
  const std::vector<std::string> ids{"auto1", "ver1", "user1"};
  capture(ids);
  fsys::remove(root_ / "src" / "a.txt");

  const std::string t1 = "2026-12-01T10:00:00.000000Z";
  struct Step {
    timefmt::Time at;
    std::string auto1, ver1;
  };
  // The last field stays at t1 in each step because the check time moves only when the state
  // changes, which happens on the first step. The fourth step shows the count resting at 3.
  const Step steps[] = {
      {at("2026-12-01T10:00:00Z"), "missing|1|auto|" + t1, "missing|1|verified|" + t1},
      {at("2026-12-02T10:00:00Z"), "missing|2|auto|" + t1, "missing|2|verified|" + t1},
      {at("2026-12-03T10:00:00Z"), "missing|3|archived|" + t1, "missing|3|verified|" + t1},
      {at("2026-12-04T10:00:00Z"), "missing|3|archived|" + t1, "missing|3|verified|" + t1},
  };
  for (const auto& s : steps) {
    auto found = inspect(ids);
    ASSERT_EQ(found, (std::vector{obs("auto1", "missing"), obs("ver1", "missing"), obs("user1", "missing")}));
    apply(found, s.at);
    EXPECT_EQ(row("auto1"), s.auto1);
    EXPECT_EQ(row("ver1"), s.ver1);
    // user1 differs from ver1 only in status, so its row is ver1's text cut before "verified" with
    // "auto" put in: "missing|3|" becomes "missing|3|auto|" and t1.
    EXPECT_EQ(row("user1"), s.ver1.substr(0, s.ver1.find("verified")) + "auto|" + t1);
  }

  // The file comes back: the state clears and the count starts again.
  write("src/a.txt", "alpha\n");
  // The file has its old bytes again, so it matches the captured digest and the state is empty,
  // not "changed".
  apply(inspect({"ver1"}), at("2026-12-05T10:00:00Z"));
  EXPECT_EQ(row("ver1"), "|0|verified|2026-12-05T10:00:00.000000Z");
}

// Each case captures first and then applies its change, so the wanted state is the difference
// between the two moments. A folder that became a file is "changed" because its stored "scope" no
// longer matches, and a file one byte over kMaxHashedBytes is "unverified", not "changed".
TEST_F(MemoryFilesTest, States) {
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::function<void(MemoryFilesTest&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"unchanged", {"src/a.txt", "src/pkg"}, [](auto&) {}, ""},
      {"file edited", {"src/a.txt"}, [](auto& t) { t.write("src/a.txt", "edited\n"); }, "changed"},
      {"folder became a file",
       {"src/pkg"},
       [](auto& t) {
         fsys::remove_all(t.root_ / "src" / "pkg");
         t.write("src/pkg", "now a file\n");
       },
       "changed"},
      {"one changed, one missing",
       {"src/a.txt", "src/b.txt"},
       [](auto& t) {
         t.write("src/a.txt", "edited\n");
         fsys::remove(t.root_ / "src" / "b.txt");
       },
       "missing"},
      {"grew past the hashing limit",
       {"src/a.txt"},
       [](auto& t) { t.write("src/a.txt", std::string(memorystore::pathcheck::kMaxHashedBytes + 1, 'x')); },
       "unverified"},
      {"glob folder removed", {"src/pkg/*.go"}, [](auto& t) { fsys::remove_all(t.root_ / "src" / "pkg"); }, "missing"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh files for every case.
    fsys::remove_all(root_ / "src");
    fsys::create_directories(root_ / "src" / "pkg");
    write("src/a.txt", "alpha\n");
    write("src/b.txt", "beta\n");
    // A new id per case keeps digests captured by earlier cases out of the comparison.
    std::string id = "m" + std::to_string(++n);
    memory(id, "auto", "auto", c.paths);
    capture({id});
    c.change(*this);
    EXPECT_EQ(inspect({id}), std::vector{obs(id, c.want)});
  }
}

TEST_F(MemoryFilesTest, NewRevisionIsCapturedAgain) {
  memory("m1", "auto", "auto", {"src/a.txt"});
  capture({"m1"});
  // An old time makes any rewrite of the row visible.
  db_.exec("UPDATE memory_file_fingerprints SET captured_at = '2000-01-01T00:00:00.000000Z'");
  // Capturing again at the same revision leaves the row alone.
  capture({"m1"});
  EXPECT_EQ(db_.text("SELECT captured_at FROM memory_file_fingerprints"), "2000-01-01T00:00:00.000000Z");

  // Changing the text moves the memory to revision 2, while the stored digest remains at revision
  // 1.
  db_.exec("UPDATE memories SET text = 'new text' WHERE id = 'm1'");
  write("src/a.txt", "edited\n");
  // The new revision has no fingerprint yet: nothing to compare, capture asked.
  EXPECT_EQ(inspect({"m1"}), std::vector{obs("m1", "", 2, true)});
  capture({"m1"});
  // The old row was updated in place: "2" is its revision, and "1" is SQLite's true for a capture
  // time later than the backdated one.
  EXPECT_EQ(db_.text("SELECT revision || ' ' || (captured_at > '2000-01-02') FROM memory_file_fingerprints"), "2 1");
  EXPECT_EQ(inspect({"m1"}), std::vector{obs("m1", "", 2)});
}

TEST_F(MemoryFilesTest, ApplyIgnoresStaleRevisions) {
  memory("m1", "auto", "auto", {"src/a.txt"});
  // The memory is at revision 1, so an observation of revision 7 changes neither state, count nor
  // check time.
  apply({obs("m1", "missing", 7)}, at("2026-12-01T10:00:00Z"));
  EXPECT_EQ(row("m1"), "|0|auto|-");
}

TEST_F(MemoryFilesTest, GlobalMemoriesUseTheFallbackProject) {
  memory("g1", "auto", "auto", {"src/a.txt"}, "");
  memory("nofolder", "auto", "auto", {"src/a.txt"}, "p2");
  capture({"g1", "nofolder"});
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_file_fingerprints"), 0);
  // Without a folder, paths that never had a fingerprint are ignored.
  EXPECT_EQ(inspect({"g1", "nofolder"}), (std::vector{obs("g1", ""), obs("nofolder", "")}));

  capture({"g1", "nofolder"}, "p1");
  // Only g1 gets a row. The fallback does not replace a memory's own project, so nofolder stays
  // with p2 and its missing folder.
  EXPECT_EQ(db_.text("SELECT memory_id || ' ' || project_id FROM memory_file_fingerprints"), "g1 p1");
  EXPECT_EQ(inspect({"g1"}, "p1"), std::vector{obs("g1", "")});
  // The same memory seen without the fallback has no stored digest there.
  EXPECT_EQ(inspect({"g1"}), std::vector{obs("g1", "")});
}

// Empty input is valid for all three calls and leaves the fingerprint table empty.
TEST_F(MemoryFilesTest, NoIdsNoWork) {
  EXPECT_TRUE(inspect({}).empty());
  capture({});
  apply({}, at("2026-12-01T10:00:00Z"));
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_file_fingerprints"), 0);
}

}  // namespace
}  // namespace morvalix::store::memoryfiles
