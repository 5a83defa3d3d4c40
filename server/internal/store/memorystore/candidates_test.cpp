/*
 * Exercises the memory store against a test database and a project folder on disk. The first tests
 * follow candidates from the statement through the file check, path matching and archiving; a
 * comparison test then holds the current statements to their reference versions row by row. The
 * remaining ones cover the query context, search with its logs, and the records already sent to
 * agent and terminal sessions. Fixture helpers insert rows by raw SQL, while reads and logs go
 * through the store, so many tests are sequences in which each step builds on the rows left by the
 * one before.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "server/internal/store/memorystore/searchsql/searchsql.h"
#include "server/internal/store/memorystore/searchsql/statements_reference.h"
#include "server/internal/store/memorystore/store.h"
#include "server/internal/store/staff_context.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::memorystore {
namespace {

using store::testing::kCtx;
using store::testing::RecordingWriter;
using store::testing::TestDB;

// Turns an empty string into NULL, so that coalesce and the nullable owner columns see a missing
// value instead of ''.
std::optional<std::string> opt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Sets up project p1 with a folder, a staff agent, a thread and a run, and p2 without a path.
// store_ refers to the database in db_, so db_ must stay declared before it.
class CandidatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = db_.dir() / "repo";
    std::filesystem::create_directories(folder_ / "src" / "api");
    db_.exec("INSERT INTO projects(id, name, path) VALUES ('p1', 'one', $1), ('p2', 'two', NULL)", {folder_.string()});
    db_.exec("INSERT INTO staff_agents(id, project_id, name, provider) VALUES ('sa', 'p1', 'Sam', 'claude')");
    db_.exec("INSERT INTO threads(id, project_id, provider, title) VALUES ('t1', 'p1', 'claude', 'Login work')");
    db_.exec("INSERT INTO runs(id, thread_id, client_request_id, provider) VALUES ('r1', 't1', 'r1', 'claude')");
    // The recording writer keeps published events in memory, which lets a test see that archiving
    // was announced and not just stored.
    db_->SetMemoryWriter(writer_);
  }

  // The defaults describe an active record of the user in p1, so a test names only what differs.
  // An empty project makes the record global, and an empty created time means now.
  struct Rec {
    std::string id;
    std::string text;
    std::string kind = "fact";
    std::string status = "verified";
    std::string origin = "user";
    std::string project = "p1";
    std::string staff;
    bool pinned = false;
    std::string created;
  };
  // created fills both created_at and updated_at, so a record given an old date does not look
  // recently edited.
  void add(const Rec& r) {
    db_.exec(
        "INSERT INTO memories(id, scope, project_id, staff_agent_id, kind, text, status, origin, pinned, created_at, "
        "updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, coalesce($10, now()), coalesce($10, now()))",
        {r.id, r.project.empty() ? "global" : "project", opt(r.project), opt(r.staff), r.kind, r.text, r.status,
         r.origin, r.pinned, opt(r.created)});
  }
  void bind(const std::string& id, const std::string& path) {
    db_.exec("INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin) VALUES ($1, 'path', $2, "
             "'applies_to', 'auto')",
             {id, path});
  }
  // Uses EXPECT because ASSERT needs a function returning void. On an error the test is marked
  // failed and goes on with an empty list.
  std::vector<MemoryCandidate> candidates(const std::string& text, const Context& ctx = kCtx) {
    auto c = store_.MemoryCandidates(ctx, "p1", text);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : std::vector<MemoryCandidate>{};
  }
  std::string status(const std::string& id) { return db_.text("SELECT status FROM memories WHERE id = $1", {id}); }

  TestDB db_;
  std::filesystem::path folder_;
  std::shared_ptr<RecordingWriter> writer_ = std::make_shared<RecordingWriter>();
  Store store_{*db_};
};

// The rules take three of the thousand places (they are the newest), so 997
// facts come with them.
TEST_F(CandidatesTest, RulesAlwaysComeAndAtMostAThousandOthers) {
  // Each fact gets its own second, so the creation order equals the number in the id: f0001 is the
  // oldest and f1500 the newest.
  db_.exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 1500) "
      "INSERT INTO memories(id, scope, project_id, kind, text, created_at) "
      "SELECT printf('f%04d', i), 'project', 'p1', 'fact', printf('plain fact number %d about builds', i), "
      "printf('2026-01-01T00:%02d:%02d.000000Z', i / 60, i % 60) FROM k");
  for (int i = 0; i < 3; ++i) add({.id = "rule" + std::to_string(i), .text = "rule text " + std::to_string(i), .kind = "rule"});
  // No fact contains the word, so they tie on rank and their age decides which ones are kept.
  auto c = candidates("deploy");
  EXPECT_EQ(c.size(), 1000u);
  EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const MemoryCandidate& m) { return m.Kind == "rule"; }), 3);
  // Equal ranks keep the newest facts; the result is newest first.
  EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const MemoryCandidate& m) { return m.ID == "f0503"; }), 0);
  // 997 places for 1500 facts leave out the oldest 503, so f0504 is the first one kept.
  EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const MemoryCandidate& m) { return m.ID == "f0504"; }), 1);
  for (std::size_t i = 1; i < c.size(); ++i) EXPECT_GE(c[i - 1].CreatedAt, c[i].CreatedAt);
}

// Separates the reasons for which a record is returned: pinned, matching the words, or bound to a
// path. A staff agent's record shows up only when the context carries that agent.
TEST_F(CandidatesTest, MatchesRankPinnedAndBoundRecordsComeRegardless) {
  add({.id = "pin", .text = "unrelated pinned statement", .pinned = true});
  add({.id = "hit", .text = "the login page uses oauth"});
  add({.id = "bound", .text = "the api handlers live in src/api/**"});
  bind("bound", "src/api/**");
  add({.id = "staff", .text = "login secrets of the staff agent", .staff = "sa"});

  auto c = candidates("how does the login page work");
  std::map<std::string, MemoryCandidate> by_id;
  for (const auto& m : c) by_id[m.ID] = m;
  ASSERT_TRUE(by_id.contains("pin"));
  // A rank of zero shows that it came for its pin and not for a shared word.
  EXPECT_EQ(by_id["pin"].Rank, 0.0f);
  ASSERT_TRUE(by_id.contains("hit"));
  EXPECT_FLOAT_EQ(by_id["hit"].Rank, 1.0f);
  // "the" stands in both the question and the record, yet it is not reported as a matched term.
  EXPECT_EQ(by_id["hit"].MatchedTerms, (std::vector<std::string>{"login", "page"}));
  ASSERT_TRUE(by_id.contains("bound"));
  // The record is returned although the question names no path; its glob is dropped from
  // MatchedPaths because nothing in the text meets it.
  EXPECT_TRUE(by_id["bound"].MatchedPaths.empty());
  EXPECT_FALSE(by_id.contains("staff"));

  auto with_path = candidates("change src/api/user.json please");
  auto it = std::find_if(with_path.begin(), with_path.end(), [](const MemoryCandidate& m) { return m.ID == "bound"; });
  ASSERT_NE(it, with_path.end());
  EXPECT_EQ(it->MatchedPaths, std::vector<std::string>{"src/api/**"});

  auto staff = candidates("login", WithStaffAgent(kCtx, "sa"));
  EXPECT_EQ(std::count_if(staff.begin(), staff.end(), [](const MemoryCandidate& m) { return m.ID == "staff"; }), 1);
}

// Follows two records bound to the same file after it is deleted. The automatic one is archived
// once three reads have found the file missing; the user's own record is marked but stays
// verified.
TEST_F(CandidatesTest, ADeletedBoundFileArchivesAnAutomaticRecordAtTheThirdRead) {
  std::ofstream(folder_ / "src" / "api" / "user.ts") << "export {}\n";
  add({.id = "auto", .text = "src/api/user.ts exports nothing", .status = "auto", .origin = "auto"});
  add({.id = "mine", .text = "src/api/user.ts is the user's file"});
  bind("auto", "src/api/user.ts");
  bind("mine", "src/api/user.ts");
  // This read must come before the file is removed: it stores the fingerprint that later reads are
  // compared with.
  candidates("user");  // takes the fingerprints
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_file_fingerprints WHERE length(digest) = 64"), 2);
  std::filesystem::remove(folder_ / "src" / "api" / "user.ts");

  // The first two reads leave two missing checks behind; the third finds them, archives the record
  // and publishes the event. The records are hidden from the candidates from the first of these
  // reads on.
  for (int read = 1; read <= 3; ++read) {
    auto c = candidates("user");
    EXPECT_TRUE(std::none_of(c.begin(), c.end(), [](const MemoryCandidate& m) { return m.ID == "auto" || m.ID == "mine"; }))
        << read;
    EXPECT_EQ(status("auto"), read < 3 ? "auto" : "archived") << read;
  }
  EXPECT_EQ(status("mine"), "verified");
  EXPECT_EQ(db_.text("SELECT file_state FROM memories WHERE id = 'mine'"), "missing");
  bool archived_event = false;
  // value() falls back to an empty string for a payload without "op", so events of other shapes
  // are passed over.
  for (const auto& rec : writer_->published) archived_event |= rec.envelope["payload"].value("op", "") == "archived";
  EXPECT_TRUE(archived_event);
}

// Every row of a statement, each column with its storage type, so that 1
// and 1.0 or NULL and '' never pass for one another.
std::vector<std::string> all_rows(db::DB& db, std::string_view sql, std::initializer_list<db::Arg> args) {
  // Columns are joined into one line per row, so comparing two results also compares the order of
  // their rows.
  std::vector<std::string> out;
  auto rows = db.Query(kCtx, sql, args);
  EXPECT_TRUE(rows) << rows.error().message();
  if (!rows) return out;
  while (rows->Next()) {
    std::string line;
    for (int i = 0; i < rows->column_count(); ++i) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The branches must be if constexpr: the lambda is compiled once for each column type,
            // and v.bytes exists only for a blob.
            if constexpr (std::is_same_v<T, db::sqlite::Null>) {
              line += "null";
            } else if constexpr (std::is_same_v<T, std::string>) {
              line += "t:" + v;
            } else if constexpr (std::is_same_v<T, db::sqlite::Blob>) {
              line += "b:" + std::to_string(v.bytes.size());
            } else if constexpr (std::is_same_v<T, double>) {
              // Twelve significant digits hide rounding differences in the last bits when two
              // statements compute the same rank in a different order.
              line += fmt::format("r:{:.12g}", v);
            } else {
              line += "i:" + std::to_string(v);
            }
          },
          rows->column(i));
      line += " | ";
    }
    out.push_back(std::move(line));
  }
  // Tells a read that broke off from one that ran out of rows; otherwise a shortened result could
  // pass for a complete one.
  auto err = rows->Err();
  EXPECT_TRUE(err) << err.error().message();
  return out;
}

// The rewritten search, candidate and capture statements give the rows of
// the statements they replaced, in the same order, over records of every kind
// the reads tell apart: statuses, pinned records, rules and procedures,
// conflicts, bound files, staff agents' records, other projects' and global
// records, context uses, reinforcements and source runs; with small caps, so
// ranked records fall on both sides of them.
TEST_F(CandidatesTest, TheStatementsKeepTheRowsOfTheStatementsTheyReplaced) {
  db_.exec("INSERT INTO staff_agents(id, project_id, name, provider) VALUES ('sb', 'p2', 'Bo', 'claude')");
  db_.exec("INSERT INTO runs(id, thread_id, client_request_id, provider, actor_role) VALUES "
           "('r2', 't1', 'r2', 'claude', 'developer')");
  // Mixes Turkish words, a number, a compound name and a path, so the statements are compared on
  // more than plain English words.
  const char* words[] = {"deploy", "cache", "migration", "login", "page", "dağıtım", "önbellek", "göç",
                         "redis", "tabs", "script", "4217", "DeployScript", "src/api/user.ts", "oauth", "betiği"};
  // Kinds advance with i but statuses with i / 2, so one kind meets several statuses: record 2 is
  // a decision with status auto, record 9 a decision with status proposed.
  const char* statuses[] = {"verified", "auto", "auto", "verified", "proposed", "superseded", "archived"};
  const char* kinds[] = {"fact", "fact", "decision", "rule", "preference", "procedure", "fact"};
  for (int i = 0; i < 90; ++i) {
    std::string text;
    for (int w = 0; w < 2 + i % 5; ++w) {
      if (!text.empty()) text += ' ';
      // Spreads the sixteen words evenly without random data, so a failure can be repeated. Record
      // 1 has three words at indexes 7, 13 and 21 % 16 = 5: "göç src/api/user.ts dağıtım".
      text += words[(i * 7 + w * 5 + w * w) % std::size(words)];
    }
    if (i % 11 == 0) text += " Always use tabs";  // an instruction: automatic ones are not recalled
    // The test for 9 comes first, so a number divisible by both 9 and 13, such as 0, gives a
    // global record and not one of p2.
    const std::string project = i % 9 == 0 ? "" : (i % 13 == 0 ? "p2" : "p1");
    const std::string staff = i % 17 == 0 ? "sa" : (i % 19 == 0 ? "sb" : "");
    const std::string kind = kinds[i % std::size(kinds)];
    // Procedures are one per project and purpose only among active ones.
    const std::string status = kind == "procedure" ? "proposed" : statuses[(i / 2) % std::size(statuses)];
    db_.exec(
        "INSERT INTO memories(id, scope, project_id, staff_agent_id, kind, text, status, origin, stated_by, pinned, "
        "search_keys, source_run_id, source_kind, lesson, created_at, updated_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $15)",
        {fmt::format("m{:03d}", i), project.empty() ? "global" : "project", opt(project), opt(staff), kind, text,
         status, i % 3 == 0 ? "auto" : "user", i % 4 == 0 ? db::Arg("user") : db::Arg(nullptr), i % 10 == 3,
         i % 6 == 0 ? "deploy\ncache" : "", i % 8 == 0 ? db::Arg(i % 16 == 0 ? "r2" : "r1") : db::Arg(nullptr),
         i % 23 == 0 ? "external" : "", i % 12 == 0,
         // Pairs share a creation time, so the id decides between them.
         fmt::format("2026-03-01T00:{:02d}:00.000000Z", i / 2)});
  }
  // m001 stands on both ends, as the source of one link and the target of another, so conflicts
  // are read in both directions.
  const std::pair<const char*, const char*> conflicts[] = {{"m001", "m002"}, {"m004", "m001"}, {"m010", "m030"},
                                                           {"m031", "m033"}};
  for (auto [from, to] : conflicts) {
    db_.exec("INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin) VALUES ($1, 'memory', $2, "
             "'conflicts_with', 'auto')",
             {from, to});
  }
  for (const char* id : {"m002", "m014", "m021"}) bind(id, "src/api/**");
  // The uses fall on both sides of the window start set below: m001 has a context use inside it,
  // m002 one before it. The search use of m001 checks that the kinds are told apart.
  db_.exec("INSERT INTO memory_uses(memory_id, run_id, thread_id, reason, revision, kind, at) VALUES "
           "('m001', 'r1', 't1', 'x', 1, 'context', '2026-03-10T00:00:00.000000Z'), "
           "('m002', 'r1', 't1', 'x', 1, 'context', '2026-01-01T00:00:00.000000Z'), "
           "('m001', 'r2', 't1', 'x', 1, 'search', '2026-03-10T00:00:00.000000Z')");
  db_.exec("INSERT INTO memory_reinforcements(memory_id, source_run) VALUES "
           "('m001', 'r1'), ('m001', 'r9'), ('m008', 'r1')");
  db_.exec("INSERT INTO memory_usage_signals(memory_id, run_id, via, revision, at) VALUES "
           "('m001', 'r1', 'answer', 1, now()), ('m001', 'r2', 'cited', 1, now()), ('m003', 'r1', 'search', 1, now())");

  // Character 30 joins two word groups in one text parameter. The std::string has to come first,
  // since adding a char to a literal would move its pointer.
  const std::string secondary = std::string("login page") + char(30) + "redis oauth";
  // A fixed start keeps the result independent of the day on which the test runs.
  const timefmt::Time since = timefmt::parse_rfc3339("2026-03-01T00:00:00Z").value();
  int compared = 0;
  auto same = [&](std::string_view name, const std::string& reference, const std::string& today,
                  std::initializer_list<db::Arg> args) {
    auto want = all_rows(*db_, reference, args);
    auto got = all_rows(*db_, today, args);
    EXPECT_EQ(got, want) << name;
    // Two empty results are equal but prove little, so only the cases with rows are counted.
    compared += want.empty() ? 0 : 1;
  };
  // Two projects, eight texts, two staff values, two caps and three statements make 192
  // comparisons, of which more than 150 must return rows.
  for (const std::string project : {"p1", ""}) {
    for (const std::string& text : std::vector<std::string>{"deploy cache migration", "how does the login page work",
                                                            "4217", "dağıtım göç", "", secondary,
                                                            "deployscript tabs always", " id=m005"}) {
      for (const std::string staff : {"", "sa"}) {
        // A cap of 3 forces the statements to choose among ranked records; 1000 is more than the
        // ninety records, so nothing is cut.
        for (std::int64_t cap : {3, 1000}) {
          const std::string name = project + " / " + text + " / " + staff + " / " + std::to_string(cap);
          same("candidates " + name, searchsql::testing::CandidatesReference(), searchsql::Candidates(),
               {project, text, cap, since, staff});
          same("search " + name, searchsql::testing::SearchReference(), searchsql::Search(),
               {project, text, cap, staff});
          same("suggestion " + name, searchsql::testing::SuggestionReference(), searchsql::Suggestion(),
               {project, text, cap, staff});
        }
      }
    }
  }
  EXPECT_GT(compared, 150);  // the fixture gives rows to nearly every case
}

// The clock reads .000003 while the first record was updated at .000005, so the result moves to
// .000006. The times of the second record are earlier and change nothing.
TEST_F(CandidatesTest, TheCheckTimeIsLaterThanEveryRecordTime) {
  MemoryCandidate a, b;
  a.UpdatedAt = timefmt::parse_rfc3339("2026-03-04T12:00:00.000005Z").value();
  b.UpdatedAt = timefmt::parse_rfc3339("2026-03-04T11:00:00Z").value();
  b.FileCheckedAt = timefmt::parse_rfc3339("2026-03-04T11:30:00Z").value();
  auto t = nextFileCheckTime({a, b}, timefmt::parse_rfc3339("2026-03-04T12:00:00.000003Z").value());
  EXPECT_EQ(timefmt::utc_micro(t), "2026-03-04T12:00:00.000006Z");
}

TEST_F(CandidatesTest, QueryContextReadsThePreviousMessageAndTitle) {
  db_.exec(R"(INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at)
              VALUES ('e1', 't1', 'r1', 0, 'run.accepted', '{"payload":{"text":"fix the login"}}', now()))");
  auto got = store_.MemoryQueryContext(kCtx, "t1", "p1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first, "fix the login");
  EXPECT_EQ(got->second, "Login work");
  // A newer role run's accepted event is passed over: the newest chat run
  // of the thread counts.
  db_.exec("INSERT INTO runs(id, thread_id, client_request_id, provider) VALUES ('r2', 't1', 'q2', 'claude')");
  db_.exec("INSERT INTO runs(id, thread_id, client_request_id, provider, actor_role) "
           "VALUES ('role', 't1', 'q3', 'claude', 'lead')");
  // From the newest back, e4 belongs to a role run and e3 is of another type, so e2 supplies the
  // text.
  db_.exec(R"(INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at)
              VALUES ('e2', 't1', 'r2', 0, 'run.accepted', '{"payload":{"text":"and the logout"}}', now()),
                     ('e3', 't1', 'r2', 1, 'message.delta', '{"payload":{"text":"not a question"}}', now()),
                     ('e4', 't1', 'role', 0, 'run.accepted', '{"payload":{"text":"role brief"}}', now()))");
  auto newest = store_.MemoryQueryContext(kCtx, "t1", "p1");
  ASSERT_TRUE(newest) << newest.error().message();
  EXPECT_EQ(newest->first, "and the logout");
  // An empty id returns before any query and an unknown one finds no row; both give the same empty
  // pair.
  for (const char* thread : {"", "nope"}) {
    auto none = store_.MemoryQueryContext(kCtx, thread, "p1");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (std::pair<std::string, std::string>{}));
  }
}

TEST_F(CandidatesTest, SearchFindsDigitsLooksUpIdsAndMarksConflicts) {
  add({.id = "num", .text = "ticket 4217 tracks the flaky deploy"});
  // The two automatic decisions are created a month apart, so their conflict has a clear newer
  // side.
  add({.id = "old", .text = "the cache uses redis", .kind = "decision", .status = "auto", .origin = "auto",
       .created = "2026-01-01T00:00:00.000000Z"});
  add({.id = "new", .text = "the cache uses memcached", .kind = "decision", .status = "auto", .origin = "auto",
       .created = "2026-02-01T00:00:00.000000Z"});
  add({.id = "pinned", .text = "the cache uses sqlite", .kind = "decision", .pinned = true});
  db_.exec("INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin) VALUES "
           "('old', 'memory', 'new', 'conflicts_with', 'auto'), ('pinned', 'memory', 'new', 'conflicts_with', 'auto')");
  // A record stored as superseded is not active, so even a lookup by its id finds nothing below.
  // This differs from "old", which is still active and merely loses a conflict.
  add({.id = "gone", .text = "the old cache plan", .status = "superseded"});
  const MemorySearchScope scope{.project_id = "p1", .run_id = "r1", .thread_id = "t1"};

  auto digits = store_.SearchMemories(kCtx, scope, "4217", 10);
  ASSERT_TRUE(digits) << digits.error().message();
  ASSERT_EQ(digits->size(), 1u);
  EXPECT_EQ((*digits)[0].ID, "num");

  auto cache = store_.SearchMemories(kCtx, scope, "cache", 10);
  ASSERT_TRUE(cache) << cache.error().message();
  std::map<std::string, MemoryHit> hits;
  for (const auto& h : *cache) hits[h.ID] = h;
  EXPECT_FALSE(hits.contains("old"));  // superseded by the newer record
  ASSERT_TRUE(hits.contains("new"));
  // Conflicts are reported on the target of the links as well, and "old" is listed here although
  // the search itself left it out.
  EXPECT_EQ(hits["new"].Conflicts, (std::vector<std::string>{"old", "pinned"}));
  ASSERT_TRUE(hits.contains("pinned"));
  EXPECT_EQ(hits["pinned"].SupersededBy, "");
  EXPECT_EQ(hits["pinned"].Source, "user");

  // The spaces before the prefix check that the query is trimmed first. The lookup returns the
  // losing record and names its successor.
  auto lookup = store_.SearchMemories(kCtx, scope, "  id=old", 10);
  ASSERT_TRUE(lookup) << lookup.error().message();
  ASSERT_EQ(lookup->size(), 1u);
  EXPECT_EQ((*lookup)[0].SupersededBy, "new");
  // An id lookup within a run counts as opening the record, so it leaves a usage signal besides
  // the logged use.
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_usage_signals WHERE memory_id = 'old' AND via = 'search'"), 1);
  EXPECT_TRUE(store_.SearchMemories(kCtx, scope, "id=gone", 10)->empty());

  const auto logged = db_.count("SELECT count(*) FROM memory_uses WHERE kind = 'search'");
  // One row for the number search, one for each cache hit and one for the lookup; the empty lookup
  // of "gone" adds none.
  EXPECT_EQ(logged, 1 + static_cast<std::int64_t>(cache->size()) + 1);
  // A limit of 0 still runs the search but chooses nothing, so no use is logged.
  auto none = store_.SearchMemories(kCtx, scope, "cache", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_uses WHERE kind = 'search'"), logged);
}

// Follows one session over two runs: what was sent is remembered with its version, records that
// changed or vanished come back as Retired, and reporting these as sent settles them.
TEST_F(CandidatesTest, SessionsRetractChangedAndForgottenRecordsOnce) {
  add({.id = "keep", .text = "kept record"});
  add({.id = "later", .text = "superseded later"});
  add({.id = "forget", .text = "deleted later"});
  const MemorySessionKey key{"t1", "claude", "s1"};
  // Reads the stored update time, which is the version a session remembers for a record.
  auto version = [&](const std::string& id) {
    return timefmt::parse_rfc3339(db_.text("SELECT updated_at FROM memories WHERE id = $1", {id})).value();
  };
  MemorySent sent;
  sent.RunID = "r1";
  sent.Labels["M1"] = {.ID = "keep", .Revision = 1};
  for (const char* id : {"keep", "later", "forget"}) sent.Records[id] = version(id);
  ASSERT_TRUE(store_.RecordMemorySent(kCtx, key, sent));
  // The same run reported again changes nothing.
  sent.Labels["M9"] = {.ID = "x", .Revision = 1};
  ASSERT_TRUE(store_.RecordMemorySent(kCtx, key, sent));
  auto s = store_.GetMemorySession(kCtx, key);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Runs, 1);
  EXPECT_EQ(s->Labels.size(), 1u);
  EXPECT_TRUE(s->Retired.empty());

  // The date differs from the version recorded above, which is how the session notices the change.
  db_.exec("UPDATE memories SET status = 'superseded', updated_at = '2030-01-01T00:00:00.000000Z' WHERE id = 'later'");
  db_.exec("DELETE FROM memories WHERE id = 'forget'");
  s = store_.GetMemorySession(kCtx, key);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->Retired.size(), 2u);
  // A deleted record has no text left to quote, so its notice is a fixed sentence with the id; a
  // superseded one is still given with its own text.
  EXPECT_EQ(s->Retired[0].ID, "forget");
  EXPECT_EQ(s->Retired[0].Text, "Forgotten memory (id=forget); do not use its previous contents.");
  EXPECT_EQ(s->Retired[1].Text, "superseded later");

  db_.exec("INSERT INTO runs(id, thread_id, client_request_id, provider) VALUES ('r2', 't1', 'r2', 'claude')");
  MemorySent next;
  next.RunID = "r2";
  // Sending back each notice with its UpdatedAt records that the agent has been told, so the next
  // read does not repeat it.
  for (const auto& n : s->Retired) next.Records[n.ID] = n.UpdatedAt;
  ASSERT_TRUE(store_.RecordMemorySent(kCtx, key, next));
  s = store_.GetMemorySession(kCtx, key);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Runs, 2);
  EXPECT_TRUE(s->Retired.empty());
  EXPECT_EQ(s->Labels.size(), 1u);  // labels stay
}

TEST_F(CandidatesTest, TerminalSessionsCountContextUsesOfTheCurrentGeneration) {
  add({.id = "a", .text = "first"});
  add({.id = "b", .text = "second"});
  // "ghost" has no memory row, so it is neither an error nor counted as shown.
  ASSERT_TRUE(store_.LogTerminalContext(kCtx, "term-1", {"a", "b", "ghost"}));
  auto shown = store_.TerminalShown(kCtx, "term-1");
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(shown->size(), 2u);
  // After a reset the earlier deliveries no longer count, and a record delivered again is counted
  // afresh.
  ASSERT_TRUE(store_.ResetTerminalContext(kCtx, "term-1"));
  EXPECT_TRUE(store_.TerminalShown(kCtx, "term-1")->empty());
  ASSERT_TRUE(store_.LogTerminalContext(kCtx, "term-1", {"a"}));
  EXPECT_EQ(store_.TerminalShown(kCtx, "term-1")->size(), 1u);
  // An edit makes the logged delivery out of date, so the new wording does not pass for something
  // the terminal has already shown.
  db_.exec("UPDATE memories SET text = 'first, edited' WHERE id = 'a'");
  EXPECT_TRUE(store_.TerminalShown(kCtx, "term-1")->empty());
}

}  // namespace
}  // namespace morvalix::store::memorystore
