// The memory schema's triggers on a database opened and migrated through the
// real database handle: revisions and change events, guards, deletion
// memory, the write context's applying flag, use tracking, and the change
// records that reach the event bus after the commit.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/internal/store/db/db.h"
#include "server/internal/store/db/sqliteschema/testdb.h"

namespace morvalix::store::db::sqliteschema::codemig {
namespace {

// Passed to calls on the database handle itself. Inside a write the lambdas use the context they
// are given, not this one.
const Context kCtx = Context::Background();

// Split so that secret scanners do not take the test source for a leak.
const std::string kSecret = std::string("sk-") + "ant-" + "api03-Xy_z-12345678";

// The tests share one database for the whole suite, and most of them commit. Each test therefore
// uses ids with its own prefix and counts rows by id, by text hash or as a difference from an
// earlier reading. A new test must not reuse an id, or count a whole table without first clearing
// it or taking a baseline.
class MemorySchemaTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The rows go in parent first: projects, then threads, then
  // runs. Later expectations depend on them: r1 and r3 belong to thread t1 and r2 to t2, and r2 is
  // the run whose stored actor role is developer.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    Config cfg;
    cfg.DatabasePath = dir_->file("db.sqlite");
    auto db = DB::Open(kCtx, cfg);
    ASSERT_TRUE(db) << db.error().message();
    // Releasing the owning pointer hands the handle to the raw static, so it outlives this
    // function and TearDownTestSuite has to delete it.
    db_ = db->release();
    for (const char* s : {
             "INSERT INTO projects(id,name,path) VALUES('p','P','/p')",
             "INSERT INTO projects(id,name,path) VALUES('q','Q','/q')",
             "INSERT INTO threads(id,project_id,provider) VALUES('t1','p','claude')",
             "INSERT INTO threads(id,project_id,provider) VALUES('t2','p','claude')",
             "INSERT INTO runs(id,thread_id,client_request_id,provider,actor_role) VALUES('r1','t1','c1','claude',NULL)",
             "INSERT INTO runs(id,thread_id,client_request_id,provider,actor_role) VALUES('r2','t2','c2','claude','developer')",
             "INSERT INTO runs(id,thread_id,client_request_id,provider) VALUES('r3','t1','c3','codex')",
         }) {
      auto r = db_->Exec(kCtx, s);
      ASSERT_TRUE(r) << s << ": " << r.error().message();
    }
  }
  static void TearDownTestSuite() {
    // The order matters: close the database, free the handle, and remove the temporary directory
    // last, because the database file lives in it.
    db_->Close();
    delete db_;
    delete dir_;
  }

  // One write transaction as the given writer; the handle resets the write
  // context at its end.
  static Result<void> write(const std::vector<std::string>& stmts, const std::string& source = "user",
                            bool applying = false) {
    // Every statement runs in one transaction, so a failure part-way leaves none of them behind.
    // Tests use that to check a refused write without cleaning up after it.
    return db_->Write(kCtx, [&](const Context& ctx, Tx& tx) -> Result<void> {
      // Set first and in the same transaction, because the triggers fired by the statements below
      // read the source and the applying flag from this row. Without it, each test would run under
      // whatever values the handle had reset the row to.
      auto r = tx.Exec(ctx, "UPDATE write_context SET source=$1,applying=$2", {source, applying ? 1 : 0});
      if (!r) return fail(r.error());
      for (const auto& s : stmts) {
        r = tx.Exec(ctx, s);
        if (!r) return fail(r.error());
      }
      return {};
    });
  }
  // For setup and steps that have to succeed. ASSERT_TRUE needs a function returning void and
  // leaves only this helper, so after a failure here the calling test still goes on to its next
  // line.
  static void must(const std::vector<std::string>& stmts, const std::string& source = "user", bool applying = false) {
    auto r = write(stmts, source, applying);
    ASSERT_TRUE(r) << r.error().message();
  }
  // The first column of the first row as text; "NULL" for a null.
  static std::string text(const std::string& sql) {
    // An optional receives the column, so a null is told apart from an empty string. The check is
    // an EXPECT because the function returns a value and ASSERT macros cannot be used in one.
    std::optional<std::string> v;
    auto r = db_->QueryRow(kCtx, sql).Scan(v);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return v.value_or("NULL");
  }
  static std::int64_t num(const std::string& sql) {
    // Starts at -1, which no count or version in these tests equals, so a query that yields
    // nothing does not pass for a real zero.
    std::int64_t n = -1;
    auto r = db_->QueryRow(kCtx, sql).Scan(n);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return n;
  }
  // Finds the events through the record id inside the envelope JSON, so it still counts them after
  // the record itself is deleted. The id is spliced into the SQL, so it must not hold a single
  // quote.
  static std::int64_t events_of(const std::string& id) {
    return num("SELECT count(*) FROM events WHERE type='memory.changed' AND envelope->>'$.payload.memory_id'='" + id +
               "'");
  }
  // The payload of the newest change event of a record.
  static nlohmann::ordered_json last_event(const std::string& id) {
    // Newest means the highest cursor, not the latest time: events written in one transaction may
    // carry the same time, but their cursors still order them.
    auto env = text("SELECT envelope FROM events WHERE type='memory.changed' AND envelope->>'$.payload.memory_id'='" +
                    id + "' ORDER BY cursor DESC LIMIT 1");
    // The last argument turns parse exceptions off, so text that is not JSON gives a discarded
    // value instead of a throw. The ordered type keeps the members as they were stored, which the
    // comparisons of member order rely on.
    return nlohmann::ordered_json::parse(env, nullptr, false);
  }

  // Static because gtest's suite setup and teardown are static functions, while a new fixture
  // object is made for every test. Both pointers are owned here and freed in TearDownTestSuite.
  static testing::TempDir* dir_;
  static DB* db_;
};

testing::TempDir* MemorySchemaTest::dir_ = nullptr;
DB* MemorySchemaTest::db_ = nullptr;

// Walks one record through a chain of updates and checks after each whether an event was written,
// which operation it names, and whether the revision moved. Only a changed text or kind raises the
// revision and stores the replaced version; a pin or a status change gives an event with the
// revision left alone.
TEST_F(MemorySchemaTest, RevisionsAndOperations) {
  // rv-next goes in first because a later step points superseded_by of rv at it.
  must({"INSERT INTO memories(id,scope,kind,text,status) VALUES('rv-next','global','fact','next',  'verified')",
        "INSERT INTO memories(id,scope,project_id,kind,text,status,source_thread_id) "
        "VALUES('rv','project','p','fact','alpha','verified','t1')"});
  EXPECT_EQ(last_event("rv")["payload"]["op"], "added");

  // The two numbers are totals after the step, not increments. Revisions start at 1 and each raise
  // stores one replaced version, so the rows are always one fewer than the revision: revision 3
  // goes with 2 rows.
  struct Step {
    std::string stmt;
    std::string want_op;  // "" = no event
    std::int64_t want_revision;
    std::int64_t want_revision_rows;
  };
  // The order is part of the test, since each step starts from the state the one before left. The
  // operation depends on the old status as well as the new one: going to verified from superseded
  // reads as restored, but going to verified from auto reads as verified. Writing revision=99
  // directly has no effect: the value stays 2 and no event appears.
  const std::vector<Step> steps = {
      {"UPDATE memories SET used_count=used_count+1 WHERE id='rv'", "", 1, 0},
      {"UPDATE memories SET file_state='changed' WHERE id='rv'", "", 1, 0},
      {"UPDATE memories SET search_keys='alpha words' WHERE id='rv'", "", 1, 0},
      {"UPDATE memories SET pinned=1 WHERE id='rv'", "edited", 1, 0},
      {"UPDATE memories SET text='alpha two' WHERE id='rv'", "edited", 2, 1},
      {"UPDATE memories SET revision=99 WHERE id='rv'", "", 2, 1},
      {"UPDATE memories SET kind='rule' WHERE id='rv'", "edited", 3, 2},
      {"UPDATE memories SET status='superseded',superseded_by='rv-next' WHERE id='rv'", "superseded", 3, 2},
      {"UPDATE memories SET status='verified',superseded_by=NULL WHERE id='rv'", "restored", 3, 2},
      {"UPDATE memories SET status='archived' WHERE id='rv'", "archived", 3, 2},
      {"UPDATE memories SET status='auto' WHERE id='rv'", "restored", 3, 2},
      {"UPDATE memories SET status='verified' WHERE id='rv'", "verified", 3, 2},
      {"UPDATE memories SET status='proposed' WHERE id='rv'", "edited", 3, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.stmt);
    // Taken afresh for each step, because the insert and the earlier steps have already left
    // events for this record.
    const auto before = events_of("rv");
    must({s.stmt});
    EXPECT_EQ(events_of("rv"), before + (s.want_op.empty() ? 0 : 1));
    if (!s.want_op.empty()) {
      auto e = last_event("rv");
      EXPECT_EQ(e["payload"]["op"], s.want_op);
      EXPECT_EQ(e["payload"]["revision"], s.want_revision);
    }
    // Checked for steps without an event too; for the direct write of 99 this is the check that
    // shows the stored number was kept.
    EXPECT_EQ(num("SELECT revision FROM memories WHERE id='rv'"), s.want_revision);
    EXPECT_EQ(num("SELECT count(*) FROM memory_revisions WHERE memory_id='rv'"), s.want_revision_rows);
  }
  // The revision rows hold the versions that were replaced.
  EXPECT_EQ(text("SELECT group_concat(revision||':'||text||':'||kind, ',') FROM "
                 "(SELECT * FROM memory_revisions WHERE memory_id='rv' ORDER BY revision)"),
            "1:alpha:fact,2:alpha two:fact");
}

// The update names only the new status and the replacement, so the previous status read back below
// must have been saved by the schema itself. The event carries the replacement's id as
// replaced_by.
TEST_F(MemorySchemaTest, SupersedeKeepsThePreviousStatusAndNamesTheReplacement) {
  must({"INSERT INTO memories(id,scope,kind,text,status) VALUES('sp-new','global','fact','new way','verified')",
        "INSERT INTO memories(id,scope,kind,text,status) VALUES('sp-old','global','fact','old way','verified')"});
  // An ordinary added event leaves the member out altogether rather than sending it empty or null,
  // so a reader has to test for its presence.
  EXPECT_FALSE(last_event("sp-old")["payload"].contains("replaced_by"));
  must({"UPDATE memories SET status='superseded',superseded_by='sp-new' WHERE id='sp-old'"});
  // The value is the status held just before the update, which here is verified.
  EXPECT_EQ(text("SELECT previous_status FROM memories WHERE id='sp-old'"), "verified");
  auto p = last_event("sp-old")["payload"];
  EXPECT_EQ(p["op"], "superseded");
  EXPECT_EQ(p["replaced_by"], "sp-new");
  EXPECT_EQ(p["status"], "superseded");
}

// Covers three things in turn: which thread an event is filed under, the exact form of the stored
// envelope, and what a delete event says once the record is gone.
TEST_F(MemorySchemaTest, EventEnvelopeAndThreadKey) {
  // Both sources are spliced into the insert without added quotes, so that a case can pass NULL; a
  // text value therefore brings its own quotes, as in 't2' within the string.
  struct Case {
    std::string id;
    std::string source_thread;  // SQL literal
    std::string source_run;     // SQL literal
    std::string want_thread;    // events.thread_id, "NULL" for none
  };
  // A source thread takes precedence over the source run: ev-thread names t2 and r1, and although
  // r1 belongs to t1 the event goes to t2. The run's thread is used only when no source thread is
  // given, as in ev-run, where r2 leads to t2. An id that matches no row gives no thread.
  const std::vector<Case> cases = {
      {"ev-thread", "'t2'", "'r1'", "t2"},
      {"ev-run", "NULL", "'r2'", "t2"},
      {"ev-gone-thread", "'gone'", "'r1'", "NULL"},  // the run's thread is not used
      {"ev-gone-run", "NULL", "'gone'", "NULL"},
      {"ev-none", "NULL", "NULL", "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // An insert, an update and a delete give three events per case, so the thread is checked on
    // all three, including the one written when the record goes away.
    must({"INSERT INTO memories(id,scope,project_id,kind,text,source_thread_id,source_run_id) VALUES('" + c.id +
              "','project','p','fact','thread key " + c.id + "'," + c.source_thread + "," + c.source_run + ")",
          "UPDATE memories SET text='edited " + c.id + "' WHERE id='" + c.id + "'",
          "DELETE FROM memories WHERE id='" + c.id + "'"});
    EXPECT_EQ(events_of(c.id), 3);
    const std::string where = " FROM events WHERE type='memory.changed' AND envelope->>'$.payload.memory_id'='" + c.id + "'";
    // count(DISTINCT) skips nulls, so for a record with no thread it would give 0; turning null
    // into a text first makes the expected answer 1 in every case.
    EXPECT_EQ(num("SELECT count(DISTINCT coalesce(thread_id,'NULL'))" + where), 1);
    EXPECT_EQ(text("SELECT thread_id" + where + " LIMIT 1"), c.want_thread);
    // The table column holds null when there is no thread, while the envelope holds an empty
    // string, so the expected value has to be converted.
    const std::string want_env = c.want_thread == "NULL" ? "" : c.want_thread;
    EXPECT_EQ(num("SELECT count(*)" + where + " AND envelope->>'$.thread_id'='" + want_env + "'"), 3);
  }

  // The whole envelope of one event, member order included.
  auto row_id = text("SELECT event_id FROM events WHERE type='memory.changed' AND "
                     "envelope->>'$.payload.memory_id'='ev-thread' ORDER BY cursor LIMIT 1");
  auto e = nlohmann::ordered_json::parse(
      text("SELECT envelope FROM events WHERE event_id='" + row_id + "'"), nullptr, false);
  std::vector<std::string> keys;
  // The vector comparison is sensitive to order, so adding, dropping or moving a member of the
  // envelope fails here.
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "event_id", "seq", "stream_epoch", "run_id", "thread_id",
                                            "project_id", "occurred_at", "type", "payload"}));
  EXPECT_EQ(e["event_id"], row_id);
  // An ASSERT because the lines below index into the string. The prefix has 7 characters and the
  // UUID text 36, so the length must be 43.
  ASSERT_EQ(row_id.size(), std::string("memory:").size() + 36);
  EXPECT_EQ(row_id.substr(0, 7), "memory:");
  // In the 8-4-4-4-12 text form the version digit follows 8 digits, a hyphen, 4 digits and another
  // hyphen, so it is at offset 14 of the UUID and offset 21 of the whole id.
  EXPECT_EQ(row_id[7 + 14], '7');  // a version 7 UUID
  EXPECT_EQ(e["schema_version"], 1);
  EXPECT_EQ(e["run_id"], "");
  EXPECT_EQ(e["project_id"], "p");
  EXPECT_EQ(e["type"], "memory.changed");
  // The envelope and the column must hold the same text, so a reader may use either one for the
  // time.
  EXPECT_EQ(e["occurred_at"], text("SELECT occurred_at FROM events WHERE event_id='" + row_id + "'"));
  // Comparing the dumped text fixes the member order and the number type as well as the values.
  // The insert gave neither a status nor a source: verified is what the schema stored, and user
  // comes from the write context.
  EXPECT_EQ(e["payload"].dump(),
            R"({"memory_id":"ev-thread","op":"added","status":"verified","source":"user","text":"thread key ev-thread","revision":1})");
  // As with the thread, an absent run is null in the column and an empty string in the envelope,
  // which was checked above.
  EXPECT_EQ(text("SELECT run_id FROM events WHERE event_id='" + row_id + "'"), "NULL");

  // The delete event is built from the old row; the writer is named.
  must({"INSERT INTO memories(id,scope,kind,text,status,origin) VALUES('ev-auto','global','fact','auto made','auto','auto')"},
       "auto");
  EXPECT_EQ(last_event("ev-auto")["payload"]["source"], "auto");
  // A global record has no project, and the envelope shows that as an empty string.
  EXPECT_EQ(last_event("ev-auto")["project_id"], "");
  // Deletes with an empty source on purpose, to exercise the fallback checked at the end of the
  // test.
  must({"DELETE FROM memories WHERE id='ev-auto'"}, "");
  auto d = last_event("ev-auto")["payload"];
  EXPECT_EQ(d["op"], "deleted");
  // The status of a delete event is the word deleted, not the auto status the row last had,
  // whereas the text is still the old row's.
  EXPECT_EQ(d["status"], "deleted");
  EXPECT_EQ(d["text"], "auto made");
  EXPECT_EQ(d["source"], "user");  // an empty source reads as the user
}

// Tries the credential-shaped test string in each guarded column, on insert and on update, and in
// a directly written revision row. The guard must abort the statement, so nothing of the write is
// stored.
TEST_F(MemorySchemaTest, SecretsAbortTheWrite) {
  must({"INSERT INTO memories(id,scope,kind,text) VALUES('sec','global','fact','plain words')"});
  struct Case {
    std::string stmt;
    bool refused;
  };
  // The accepted cases matter as much as the refused ones: a null quote must not trip the guard,
  // and the last case shows that the same row still takes an ordinary update after four refused
  // ones.
  const std::vector<Case> cases = {
      {"INSERT INTO memories(scope,kind,text) VALUES('global','fact','token " + kSecret + "')", true},
      {"INSERT INTO memories(scope,kind,text,quote) VALUES('global','fact','fine','said " + kSecret + "')", true},
      {"INSERT INTO memories(scope,kind,text,quote) VALUES('global','fact','fine',NULL)", false},
      {"INSERT INTO memories(scope,kind,text,search_keys) VALUES('global','fact','fine','" + kSecret + "')", true},
      {"INSERT INTO memories(scope,kind,text,subject) VALUES('global','fact','fine','" + kSecret + "')", true},
      {"UPDATE memories SET text='now " + kSecret + "' WHERE id='sec'", true},
      {"UPDATE memories SET quote='" + kSecret + "' WHERE id='sec'", true},
      {"UPDATE memories SET search_keys='" + kSecret + "' WHERE id='sec'", true},
      {"UPDATE memories SET subject='" + kSecret + "' WHERE id='sec'", true},
      {"INSERT INTO memory_revisions(memory_id,revision,text) VALUES('sec',7,'" + kSecret + "')", true},
      {"UPDATE memories SET text='other plain words' WHERE id='sec'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stmt);
    // Each case gets a transaction of its own, so a refusal does not affect the next one.
    auto r = write({c.stmt});
    if (c.refused) {
      ASSERT_FALSE(r);
      // Looks for the guard's own name within the message, so a write refused for another reason,
      // such as a constraint, does not count as a pass.
      EXPECT_NE(r.error().message().find("memory_secret_detected"), std::string::npos) << r.error().message();
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
  // Only the final accepted update reached the row, none of the refused ones before it.
  EXPECT_EQ(text("SELECT text FROM memories WHERE id='sec'"), "other plain words");
}

// Three properties each protect a record on their own: a verified status, a user origin, or having
// been stated by the user. Each of the first three records has just one of them, so every rule is
// tested separately, and pr-free has none. The setup runs as the user, whom the guard lets
// through.
TEST_F(MemorySchemaTest, ProtectedRecordsRefuseAutomaticWriters) {
  must({"INSERT INTO memories(id,scope,kind,text,status,origin) VALUES('pr-verified','global','fact','v','verified','auto')",
        "INSERT INTO memories(id,scope,kind,text,status,origin) VALUES('pr-user','global','fact','u','auto','user')",
        "INSERT INTO memories(id,scope,kind,text,status,origin,stated_by) "
        "VALUES('pr-stated','global','fact','s','auto','auto','user')",
        "INSERT INTO memories(id,scope,kind,text,status,origin,stated_by) "
        "VALUES('pr-free','global','fact','f','auto','auto','assistant')"});
  struct Case {
    std::string source;
    std::string stmt;
    bool refused;
  };
  // Both auto and suggest count as automatic writers. Order matters for pr-free, whose delete has
  // to come after its update, and pr-verified receives exactly one accepted counter increase,
  // which is read back at the end.
  const std::vector<Case> cases = {
      {"auto", "UPDATE memories SET text='changed' WHERE id='pr-verified'", true},
      {"suggest", "UPDATE memories SET status='archived' WHERE id='pr-user'", true},
      {"auto", "UPDATE memories SET reinforced_count=2 WHERE id='pr-stated'", true},
      {"auto", "UPDATE memories SET quote='q' WHERE id='pr-verified'", true},
      {"auto", "DELETE FROM memories WHERE id='pr-user'", true},
      {"suggest", "DELETE FROM memories WHERE id='pr-stated'", true},
      // Counters, file state, keys and lesson counts pass.
      {"auto", "UPDATE memories SET used_count=used_count+1 WHERE id='pr-verified'", false},
      {"auto", "UPDATE memories SET file_state='changed',missing_checks=1 WHERE id='pr-verified'", false},
      {"auto", "UPDATE memories SET search_keys='k',subject='s',helpful=1 WHERE id='pr-user'", false},
      // Records the automatic writers made themselves, and the user, pass.
      {"auto", "UPDATE memories SET text='changed' WHERE id='pr-free'", false},
      {"user", "UPDATE memories SET text='changed by user' WHERE id='pr-verified'", false},
      {"auto", "DELETE FROM memories WHERE id='pr-free'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + ": " + c.stmt);
    // The case's source goes into the write context, which is the only difference between the
    // refused and the accepted text update of pr-verified.
    auto r = write({c.stmt}, c.source);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("memory_source_protected"), std::string::npos) << r.error().message();
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
  // Shows that the accepted counter update took effect rather than being dropped without an error.
  EXPECT_EQ(num("SELECT used_count FROM memories WHERE id='pr-verified'"), 1);
}

// A deletion by the user is remembered in two places, a tombstone for the text and withdrawals for
// the runs and quotes it came from; a deletion by the automatic writer leaves neither. The setup
// gives del-full every kind of source: its own run r1, a reinforcement by r2, a derived_from link
// to r3, a mentions link to r9 and a second stored quote.
TEST_F(MemorySchemaTest, TombstonesAndWithdrawalsOnlyOnUserDeletion) {
  must({"INSERT INTO memories(id,scope,project_id,kind,text,quote,source_run_id) "
        "VALUES('del-full','project','p','fact','Deleted Fact here','the quote','r1')",
        "INSERT INTO memory_reinforcements(memory_id,source_run) VALUES('del-full','r2')",
        "INSERT INTO memory_links(from_memory,to_type,to_ref,relation,origin) "
        "VALUES('del-full','run','r3','derived_from','system')",
        "INSERT INTO memory_links(from_memory,to_type,to_ref,relation,origin) "
        "VALUES('del-full','run','r9','mentions','system')",
        "INSERT INTO memory_source_quotes(memory_id,quote,quote_hash) "
        "VALUES('del-full','another quote',memory_fingerprint('another quote'))",
        "INSERT INTO memories(id,scope,kind,text,quote) VALUES('del-bare','global','fact','bare','terminal · log')",
        "INSERT INTO memories(id,scope,kind,text,status,origin) VALUES('del-auto','global','fact','by auto','auto','auto')"});

  // Done as the automatic writer and in a transaction apart, so the two zero counts below belong
  // to this deletion alone.
  must({"DELETE FROM memories WHERE id='del-auto'"}, "auto");
  EXPECT_EQ(num("SELECT count(*) FROM memory_history_withdrawals WHERE memory_id='del-auto'"), 0);
  EXPECT_EQ(num("SELECT count(*) FROM memory_tombstones WHERE text_hash=memory_fingerprint('by auto')"), 0);

  // Runs with the default source, user, which is what makes these two deletions leave a memory.
  must({"DELETE FROM memories WHERE id='del-full'", "DELETE FROM memories WHERE id='del-bare'"});
  // The record's own quote is stored once for each of r1, r2 and r3, and the extra quote once with
  // an empty run, which sorts first: four rows in all. Run r9 is missing because its link only
  // says mentions.
  EXPECT_EQ(text("SELECT group_concat(source_run_id||'='||quote, ',') FROM (SELECT * FROM memory_history_withdrawals "
                 "WHERE memory_id='del-full' ORDER BY source_run_id, quote)"),
            "=another quote,r1=the quote,r2=the quote,r3=the quote");
  // Requires all four rows to share the project, the empty agent and the hash of the deleted text,
  // while the quote hash is computed from each row's own quote.
  EXPECT_EQ(num("SELECT count(*) FROM memory_history_withdrawals WHERE memory_id='del-full' AND project_id='p' "
                "AND staff_agent_id='' AND text_hash=memory_fingerprint('Deleted Fact here') "
                "AND quote_hash=memory_fingerprint(quote)"),
            4);
  // No source run: the terminal label is not kept as a quote, and one row remains.
  EXPECT_EQ(text("SELECT source_run_id||'='||quote FROM memory_history_withdrawals WHERE memory_id='del-bare'"), "=");
  // The tombstone is filed under the project id and keeps the words in lower case, so the text is
  // stored as tokens and not in its original spelling.
  EXPECT_EQ(text("SELECT scope_key||'|'||tokens FROM memory_tombstones WHERE text_hash=memory_fingerprint('Deleted Fact here')"),
            "p|deleted fact here");

  // The same text deleted again in the scope keeps one tombstone, refreshed.
  auto first = text("SELECT deleted_at FROM memory_tombstones WHERE text_hash=memory_fingerprint('bare')");
  // A different record id with the same text and the same global scope: the tombstone is found by
  // scope and text, not by record.
  must({"INSERT INTO memories(id,scope,kind,text) VALUES('del-again','global','fact','bare')"});
  must({"DELETE FROM memories WHERE id='del-again'"});
  EXPECT_EQ(num("SELECT count(*) FROM memory_tombstones WHERE text_hash=memory_fingerprint('bare')"), 1);
  // Both sides are strings, so this relies on the stored times sorting as text in the order they
  // happened.
  EXPECT_GT(text("SELECT deleted_at FROM memory_tombstones WHERE text_hash=memory_fingerprint('bare')"), first);
}

// With the applying flag set, the triggers that announce or remember a change stay quiet, while
// those that maintain derived data still run. Losing the first half would produce events for
// applied changes; losing the second would leave search, tokens and queues out of step with the
// records.
TEST_F(MemorySchemaTest, ApplyingSilencesTheListedTriggers) {
  // The checks below expect exact contents in this table, so marks left by earlier tests have to
  // go first.
  must({"DELETE FROM memory_link_changes"});
  // These three are compared as differences, because other tests have already moved them. The
  // project may have no dirty row yet, which coalesce reads as version 0.
  const auto events = num("SELECT count(*) FROM events");
  const auto epoch = num("SELECT version FROM memory_link_epoch");
  const auto dirty = num("SELECT coalesce((SELECT version FROM memory_consolidation_dirty WHERE project_id='q'),0)");
  must({"INSERT INTO memories(id,scope,project_id,kind,text,status) VALUES('ap','project','q','fact','Applied words','auto')",
        "UPDATE memories SET text='Applied words changed' WHERE id='ap'"},
       "user", true);
  EXPECT_EQ(num("SELECT count(*) FROM events"), events);
  EXPECT_EQ(num("SELECT count(*) FROM memory_link_changes"), 0);
  // Without the flag, the text change would have stored the replaced version as one row here.
  EXPECT_EQ(num("SELECT count(*) FROM memory_revisions WHERE memory_id='ap'"), 0);
  // Derived data is still written.
  EXPECT_EQ(num("SELECT count(*) FROM memories_fts WHERE memories_fts MATCH 'changed' AND id='ap'"), 1);
  // The inner query sorts the words so that the joined text is predictable. The word added by the
  // update appears beside the two from the insert, so the tokens were brought up to date.
  EXPECT_EQ(text("SELECT group_concat(token,' ') FROM (SELECT token FROM memory_tokens WHERE memory_id='ap' ORDER BY token)"),
            "applied changed words");
  EXPECT_EQ(num("SELECT count(*) FROM memory_link_pending WHERE memory_id='ap'"), 1);
  // One step for the insert and one for the update; the consolidation version below moves by two
  // for the same reason.
  EXPECT_EQ(num("SELECT version FROM memory_link_epoch"), epoch + 2);
  EXPECT_EQ(num("SELECT count(*) FROM memory_key_legacy WHERE memory_id='ap'"), 1);
  // The record arrived without search keys, so its project's key backfill is open again.
  EXPECT_EQ(num("SELECT completed FROM memory_key_backfill WHERE project_id='q'"), 0);
  EXPECT_EQ(num("SELECT version FROM memory_consolidation_dirty WHERE project_id='q'"), dirty + 2);

  // The source is still the user, so it is the applying flag alone that keeps the tombstone and
  // the withdrawals from being written here.
  must({"DELETE FROM memories WHERE id='ap'"}, "user", true);
  EXPECT_EQ(num("SELECT count(*) FROM events"), events);
  EXPECT_EQ(num("SELECT count(*) FROM memory_link_changes"), 0);
  EXPECT_EQ(num("SELECT count(*) FROM memory_tombstones WHERE text_hash=memory_fingerprint('Applied words changed')"), 0);
  EXPECT_EQ(num("SELECT count(*) FROM memory_history_withdrawals WHERE memory_id='ap'"), 0);
  // The full-text row must go even in an applied deletion, or a search would return a record that
  // no longer exists.
  EXPECT_EQ(num("SELECT count(*) FROM memories_fts WHERE id='ap'"), 0);

  // The same writes with applying 0 mark the scope.
  must({"INSERT INTO memories(id,scope,project_id,kind,text) VALUES('ap-live','project','q','fact','live')"});
  // Exactly one scope is listed, since the table was emptied at the start and the applied writes
  // to the same project added nothing.
  EXPECT_EQ(text("SELECT group_concat(scope_key) FROM memory_link_changes"), "q");
  // Source and applying joined into one text: the source user followed by the flag 0.
  EXPECT_EQ(text("SELECT source||applying FROM write_context"), "user0");
}

// A record without search keys waits in memory_key_legacy, and the projects it concerns have their
// backfill marked as not completed. The test follows a record into that queue and out of it, by
// getting keys or by losing its active status.
TEST_F(MemorySchemaTest, KeyQueueFollowsSearchKeysAndStatus) {
  // Marking every project completed first means that any project found open afterwards was opened
  // by the insert that follows.
  must({"UPDATE memory_key_backfill SET completed=1",
        "INSERT INTO memories(id,scope,project_id,kind,text,status) VALUES('kq','project','p','fact','needs keys','verified')"});
  EXPECT_EQ(num("SELECT count(*) FROM memory_key_legacy WHERE memory_id='kq'"), 1);
  // Only the record's own project is reopened; project q stays completed.
  EXPECT_EQ(text("SELECT group_concat(project_id) FROM (SELECT project_id FROM memory_key_backfill WHERE completed=0 ORDER BY 1)"),
            "p");
  // Filling in the keys is enough to take the record off the queue, with no separate delete.
  must({"UPDATE memories SET search_keys='some keys' WHERE id='kq'"});
  EXPECT_EQ(num("SELECT count(*) FROM memory_key_legacy WHERE memory_id='kq'"), 0);
  // A global record concerns every project except drafts.
  must({"UPDATE memory_key_backfill SET completed=1",
        "INSERT INTO memories(id,scope,kind,text,status) VALUES('kq-global','global','fact','global keys','auto')"});
  // Compares against the projects table instead of a fixed list, because the database holds more
  // projects than the two the fixture inserted. Both sides sort in the same way, so the joined
  // texts can be compared directly.
  EXPECT_EQ(text("SELECT group_concat(project_id) FROM (SELECT project_id FROM memory_key_backfill WHERE completed=0 ORDER BY 1)"),
            text("SELECT group_concat(id) FROM (SELECT id FROM projects WHERE kind<>'drafts' ORDER BY 1)"));
  // Makes sure a drafts project exists; without one, the exclusion above would hold without having
  // been tested.
  EXPECT_GE(num("SELECT count(*) FROM projects WHERE kind='drafts'"), 1);
  // The record still has no keys, so it is the change to proposed that removes it from the queue.
  must({"UPDATE memories SET status='proposed' WHERE id='kq-global'"});
  EXPECT_EQ(num("SELECT count(*) FROM memory_key_legacy WHERE memory_id='kq-global'"), 0);
}

// Inserting a run.accepted event is what records the uses: the schema reads the record list from
// the payload, writes one row per record and run, and raises each record's counter with it.
TEST_F(MemorySchemaTest, AcceptedRunRecordsEachUseOnce) {
  must({"INSERT INTO memories(id,scope,kind,text) VALUES('use-a','global','fact','use a')",
        "INSERT INTO memories(id,scope,kind,text) VALUES('use-b','global','fact','use b')"});
  // Builds the insert of an accepted event. The payload goes into a single-quoted SQL literal, so
  // it must be valid JSON and hold no single quote.
  auto accepted = [](const std::string& event_id, const std::string& run, const std::string& thread,
                     const std::string& payload) {
    // The time is fixed so that the use rows, which take it over from the event, can be compared
    // exactly.
    return "INSERT INTO events(event_id,thread_id,run_id,seq,type,envelope,occurred_at) VALUES('" + event_id + "','" +
           thread + "','" + run + "',1,'run.accepted','{\"payload\":" + payload + "}','2026-01-02T03:04:05.000000Z')";
  };
  // The list names use-a twice and also use-gone, which does not exist, while the reasons and
  // revisions cover use-a only. This tests duplicates, unknown ids and missing details in one
  // event.
  must({accepted("acc-1", "r2", "t2",
                 R"({"memory":{"records":["use-a","use-a","use-b","use-gone"],"reasons":{"use-a":"pinned"},"revisions":{"use-a":4}}})")});
  // The duplicate becomes one row and the unknown id none. use-a takes the reason pinned and
  // revision 4 from the payload; use-b falls back to the reason context and revision 1. The
  // payload has no role, so both rows carry developer from run r2.
  EXPECT_EQ(text("SELECT group_concat(memory_id||'|'||run_id||'|'||thread_id||'|'||role||'|'||reason||'|'||revision||'|'||"
                 "kind||'|'||at, ',') FROM (SELECT * FROM memory_uses WHERE run_id='r2' ORDER BY memory_id)"),
            "use-a|r2|t2|developer|pinned|4|context|2026-01-02T03:04:05.000000Z,"
            "use-b|r2|t2|developer|context|1|context|2026-01-02T03:04:05.000000Z");
  EXPECT_EQ(num("SELECT used_count FROM memories WHERE id='use-a'"), 1);

  // The payload's role wins; a second acceptance of the same run adds nothing.
  must({accepted("acc-2", "r2", "t2", R"({"actor_role":"reviewer","memory":{"records":["use-a"]}})"),
        accepted("acc-3", "r1", "t1", R"({"actor_role":"reviewer","memory":{"records":["use-a"]}})"),
        accepted("acc-4", "r3", "t1", R"({"text":"no memory member"})")});
  // The count goes from 1 to 2 by the acceptance of r1 alone; the second event for r2 finds the
  // use already recorded and raises nothing.
  EXPECT_EQ(num("SELECT used_count FROM memories WHERE id='use-a'"), 2);
  // Run r1 has no stored role, so this value can only have come from the payload.
  EXPECT_EQ(text("SELECT role FROM memory_uses WHERE run_id='r1'"), "reviewer");
  EXPECT_EQ(num("SELECT count(*) FROM memory_uses WHERE run_id='r3'"), 0);

  // Search impressions do not count.
  must({"INSERT INTO memory_uses(memory_id,run_id,thread_id,reason,revision,kind) VALUES('use-b','r3','t1','q',1,'search')"});
  // Still the 1 from the first acceptance, although a search row for this record has now been
  // inserted.
  EXPECT_EQ(num("SELECT used_count FROM memories WHERE id='use-b'"), 1);
}

// last_used_at is derived from the usage signals. It has to follow the newest signal that counts,
// and to move back when that signal is withdrawn.
TEST_F(MemorySchemaTest, UseSignalsMoveLastUsedAndWithdrawnTurnsDoNotCount) {
  // The signals are deliberately out of time order. The newest, from May, is a search whose file
  // state is missing, and the last one inserted is the oldest, from December, so neither insertion
  // order nor the plain maximum gives the right answer.
  must({"INSERT INTO memories(id,scope,kind,text,source_run_id) VALUES('sig','global','fact','signal target','r1')",
        "INSERT INTO memory_usage_signals(memory_id,run_id,via,revision,at) VALUES('sig','r3','cited',1,'2026-01-01T00:00:00.000000Z')",
        "INSERT INTO memory_usage_signals(memory_id,run_id,via,revision,at,file_state) "
        "VALUES('sig','r1','search',1,'2026-05-01T00:00:00.000000Z','missing')",
        "INSERT INTO memory_usage_signals(memory_id,run_id,via,revision,at) VALUES('sig','r2','answer',1,'2026-03-01T00:00:00.000000Z')",
        "INSERT INTO memory_usage_signals(memory_id,run_id,via,revision,at) VALUES('sig','r1','answer',1,'2025-12-01T00:00:00.000000Z')"});
  // The March answer wins: the May search does not count, and the December answer inserted after
  // it does not pull the time back.
  EXPECT_EQ(text("SELECT last_used_at FROM memories WHERE id='sig'"), "2026-03-01T00:00:00.000000Z");

  // Run r2 produced the replacement: its answer about the old record goes.
  must({"INSERT INTO memories(id,scope,kind,text,source_run_id) VALUES('sig-new','global','fact','signal newer','r2')",
        "UPDATE memories SET status='superseded',superseded_by='sig-new' WHERE id='sig'"});
  // The replacement names r2 as its source run, so superseding the old record removes r2's signal
  // about it. The other three of the four signals stay.
  EXPECT_EQ(num("SELECT count(*) FROM memory_usage_signals WHERE memory_id='sig' AND run_id='r2'"), 0);
  EXPECT_EQ(num("SELECT count(*) FROM memory_usage_signals WHERE memory_id='sig'"), 3);
  // With the March answer gone, the time is worked out again from what is left and falls back to
  // the citation of January.
  EXPECT_EQ(text("SELECT last_used_at FROM memories WHERE id='sig'"), "2026-01-01T00:00:00.000000Z");
}

// A compaction diagnostic sets the delivery count of the run's session back to 0. Two sessions of
// the same thread and provider both start at 3, so the test can tell a reset by session from a
// reset by thread.
TEST_F(MemorySchemaTest, CompactionResetsTheSessionsDeliveries) {
  // The first row ties r2 to sess-2; the diagnostic events below name only the run and the thread,
  // so this is the link from them to the session.
  must({"INSERT INTO memory_session_runs(run_id,provider_session_id) VALUES('r2','sess-2')",
        "INSERT INTO memory_session_sent(thread_id,provider,provider_session_id,runs) VALUES('t2','claude','sess-2',3)",
        "INSERT INTO memory_session_sent(thread_id,provider,provider_session_id,runs) VALUES('t2','claude','sess-other',3)"});
  // The two events built here differ only in their id and the code in the payload, so any
  // difference in the outcome is due to the code.
  auto diagnostic = [](const std::string& id, const std::string& code) {
    return "INSERT INTO events(event_id,thread_id,run_id,seq,type,envelope,occurred_at) VALUES('" + id +
           "','t2','r2',2,'diagnostic','{\"payload\":{\"code\":\"" + code + "\"}}',now())";
  };
  must({diagnostic("diag-1", "rate_limited")});
  EXPECT_EQ(num("SELECT runs FROM memory_session_sent WHERE provider_session_id='sess-2'"), 3);
  must({diagnostic("diag-2", "context_compacted")});
  EXPECT_EQ(num("SELECT runs FROM memory_session_sent WHERE provider_session_id='sess-2'"), 0);
  // The reset must not spread to another session of the same thread.
  EXPECT_EQ(num("SELECT runs FROM memory_session_sent WHERE provider_session_id='sess-other'"), 3);
}

// Returned from each case's write on purpose to undo it. A sentinel of its own lets the test tell
// this planned rollback from a write that failed for another reason.
inline constexpr Sentinel ErrRollback{"roll back"};

// Constraints of the memory tables, each case in a transaction that is rolled back.
TEST_F(MemorySchemaTest, Constraints) {
  // Setup statements must all succeed, then stmt either succeeds or fails with want_err in its
  // message, and then the optional check runs. Trailing fields left out of a case are empty
  // strings, so a case that stops after stmt expects success and checks nothing.
  struct Case {
    std::string name;
    std::vector<std::string> setup;
    std::string stmt;
    std::string want_err;  // substring; "" = success
    std::string check;     // optional query of one value, after stmt
    std::string want;
  };
  // Left open after the kind, so each case appends the text, status, purpose and closing bracket.
  // Appending 'a','verified','verify') gives an active verify procedure of project p.
  const std::string proc = "INSERT INTO memories(scope,project_id,kind,text,status,procedure_purpose) VALUES('project','p','procedure',";
  // Limits are tested on both sides: 1451 characters of search keys pass and 1452 fail, with
  // printf repeating one letter to the wanted length. The digest with a capital has 63 letters
  // plus one, the full 64, so its length cannot be the reason for refusal. In the selection log
  // case the insert moves the generation from 69631 to 69632; 69632 - 65536 = 4096, so step 4096
  // is dropped and 4097 is the oldest kept.
  const std::vector<Case> cases = {
      {"global record with a project", {}, "INSERT INTO memories(scope,project_id,kind,text) VALUES('global','p','fact','x')", "memories_check"},
      {"project record without one", {}, "INSERT INTO memories(scope,kind,text) VALUES('project','fact','x')", "memories_check"},
      {"empty text", {}, "INSERT INTO memories(scope,kind,text) VALUES('global','fact','')", "memories_text_check"},
      {"second active verify procedure", {proc + "'a','verified','verify')"}, proc + "'b','auto','verify')",
       "UNIQUE constraint failed: memories.project_id, memories.procedure_purpose"},
      {"proposed beside the active one", {proc + "'a','verified','verify')"}, proc + "'b','proposed','verify')", ""},
      {"active procedures without purpose", {proc + "'a','verified',NULL)"}, proc + "'b','verified',NULL)", ""},
      {"search keys of 1451", {}, "INSERT INTO memories(scope,kind,text,search_keys) VALUES('global','fact','x',printf('%.*c',1451,'k'))", ""},
      {"search keys of 1452", {}, "INSERT INTO memories(scope,kind,text,search_keys) VALUES('global','fact','x',printf('%.*c',1452,'k'))",
       "memories_search_keys_check"},
      {"subject of 121", {}, "INSERT INTO memories(scope,kind,text,subject) VALUES('global','fact','x',printf('%.*c',121,'s'))",
       "memories_subject_check"},
      {"deleting the replacement clears superseded_by",
       {"INSERT INTO memories(id,scope,kind,text) VALUES('c-new','global','fact','new')",
        "INSERT INTO memories(id,scope,kind,text,status,superseded_by) VALUES('c-old','global','fact','old','superseded','c-new')"},
       "DELETE FROM memories WHERE id='c-new'", "", "SELECT coalesce(superseded_by,'NULL') FROM memories WHERE id='c-old'", "NULL"},
      {"a staff agent's memory goes with it",
       {"INSERT INTO staff_agents(id,project_id,name,provider) VALUES('sa','p','Sam','claude')",
        "INSERT INTO memories(id,scope,project_id,kind,text,staff_agent_id) VALUES('c-sa','project','p','fact','own','sa')"},
       "DELETE FROM staff_agents WHERE id='sa'", "", "SELECT count(*) FROM memories WHERE id='c-sa'", "0"},
      {"tokens follow the text", {"INSERT INTO memories(id,scope,kind,text) VALUES('c-tok','global','fact','Beta alpha')"},
       "UPDATE memories SET text='Gamma beta' WHERE id='c-tok'", "", "SELECT tokens FROM memories WHERE id='c-tok'", "beta gamma"},
      {"a second write context row", {}, "INSERT INTO write_context(singleton) VALUES(2)", "CHECK constraint failed"},
      {"the same link twice",
       {"INSERT INTO memories(id,scope,kind,text) VALUES('c-l','global','fact','l')",
        "INSERT INTO memory_links(from_memory,to_type,to_ref,relation,origin) VALUES('c-l','path','a.go','about','auto')"},
       "INSERT INTO memory_links(from_memory,to_type,to_ref,relation,origin) VALUES('c-l','path','a.go','about','user')", "UNIQUE"},
      {"the same target under another relation",
       {"INSERT INTO memories(id,scope,kind,text) VALUES('c-l','global','fact','l')",
        "INSERT INTO memory_links(from_memory,to_type,to_ref,relation,origin) VALUES('c-l','path','a.go','about','auto')"},
       "INSERT INTO memory_links(from_memory,to_type,to_ref,relation,origin) VALUES('c-l','path','a.go','edits','auto')", "",
       "SELECT count(*) FROM memory_links WHERE from_memory='c-l' AND to_memory IS NULL", "2"},
      {"deleting a target record deletes its incoming links",
       {"INSERT INTO memories(id,scope,kind,text) VALUES('c-a','global','fact','a')",
        "INSERT INTO memories(id,scope,kind,text) VALUES('c-b','global','fact','b')",
        "INSERT INTO memory_links(from_memory,to_type,to_ref,relation,origin) VALUES('c-a','memory','c-b','related','auto')",
        "INSERT INTO memory_links(from_memory,to_type,to_ref,relation,origin) VALUES('c-a','run','r1','derived_from','auto')"},
       "DELETE FROM memories WHERE id='c-b'", "", "SELECT group_concat(to_type) FROM memory_links WHERE from_memory='c-a'", "run"},
      {"deleting a record leaves its candidates and pending mark",
       {"INSERT INTO memories(id,scope,kind,text) VALUES('c-rc','global','fact','rc')",
        "INSERT INTO memory_related_candidates(from_memory,to_memory,weight) VALUES('c-x','c-rc',0.5),('c-rc','c-x',0.5)"},
       "DELETE FROM memories WHERE id='c-rc'", "",
       "SELECT (SELECT count(*) FROM memory_related_candidates WHERE 'c-rc' IN (from_memory,to_memory))||'/'||"
       "(SELECT count(*) FROM memory_link_pending WHERE memory_id='c-rc')",
       "2/1"},
      {"one consolidation job",
       {"INSERT INTO memory_consolidation_job VALUES(1,'j','p','o',now(),now(),now(),'{}',0)"},
       "INSERT INTO memory_consolidation_job VALUES(2,'j2','p','o',now(),now(),now(),'{}',0)", "CHECK constraint failed"},
      {"a second context delivery",
       {"INSERT INTO memories(id,scope,kind,text) VALUES('c-u','global','fact','u')",
        "INSERT INTO memory_uses(memory_id,run_id,thread_id,reason,revision,kind) VALUES('c-u','r1','t1','context',1,'context')"},
       "INSERT INTO memory_uses(memory_id,run_id,thread_id,reason,revision,kind) VALUES('c-u','r1','t1','context',1,'context')",
       "UNIQUE"},
      {"a second search delivery",
       {"INSERT INTO memories(id,scope,kind,text) VALUES('c-u','global','fact','u')",
        "INSERT INTO memory_uses(memory_id,run_id,thread_id,reason,revision,kind) VALUES('c-u','r1','t1','q',1,'search')"},
       "INSERT INTO memory_uses(memory_id,run_id,thread_id,reason,revision,kind) VALUES('c-u','r1','t1','q',1,'search')", ""},
      {"a signal without a run", {"INSERT INTO memories(id,scope,kind,text) VALUES('c-s','global','fact','s')"},
       "INSERT INTO memory_usage_signals(memory_id,run_id,via,revision) VALUES('c-s','','cited',1)", "memory_usage_signals_run_id_check"},
      {"a digest of 63 characters", {"INSERT INTO memories(id,scope,kind,text) VALUES('c-f','global','fact','f')"},
       "INSERT INTO memory_file_fingerprints(memory_id,project_id,path,revision,digest) VALUES('c-f','p','a',1,printf('%.*c',63,'a'))",
       "memory_file_fingerprints_digest_check"},
      {"a digest with a capital", {"INSERT INTO memories(id,scope,kind,text) VALUES('c-f','global','fact','f')"},
       "INSERT INTO memory_file_fingerprints(memory_id,project_id,path,revision,digest) VALUES('c-f','p','a',1,printf('%.*cA',63,'a'))",
       "memory_file_fingerprints_digest_check"},
      {"scope and absent digests", {"INSERT INTO memories(id,scope,kind,text) VALUES('c-f','global','fact','f')"},
       "INSERT INTO memory_file_fingerprints(memory_id,project_id,path,revision,digest) VALUES('c-f','p','a',1,'scope'),"
       "('c-f','p','b',1,''),('c-f','p','c',1,printf('%.*c',64,'f'))",
       ""},
      {"a capture job holding a credential", {},
       "INSERT INTO memory_capture_jobs(id,kind,source_id,project_id,provider,turns) VALUES('j','team','s','p','claude','[\"" + kSecret + "\"]')",
       "memory_capture_jobs_turns_check"},
      {"capture job turns as an object", {},
       "INSERT INTO memory_capture_jobs(id,kind,source_id,project_id,provider,turns) VALUES('j','team','s','p','claude','{}')",
       "memory_capture_jobs_turns_check"},
      {"nine attempts", {},
       "INSERT INTO memory_capture_jobs(id,kind,source_id,project_id,provider,turns,attempts) VALUES('j','team','s','p','claude','[]',9)",
       "memory_capture_jobs_attempts_check"},
      {"terminal history holding a secret", {},
       "INSERT INTO terminal_history(project_id,session_id,cli,start_cursor,end_cursor,content_hash,user_text,assistant_text,occurred_at) "
       "VALUES('p','s','claude',0,1,'h','" + kSecret + "','a',now())",
       "terminal_history_user_text_check"},
      {"terminal history ending before it starts", {},
       "INSERT INTO terminal_history(project_id,session_id,cli,start_cursor,end_cursor,content_hash,user_text,assistant_text,occurred_at) "
       "VALUES('p','s','claude',5,4,'h','u','a',now())",
       "terminal_history_end_cursor_check"},
      {"deleting a project deletes its capture work",
       {"INSERT INTO projects(id,name) VALUES('cp','CP')",
        "INSERT INTO memory_capture_jobs(id,kind,source_id,project_id,provider,turns) VALUES('j','team','s','cp','claude','[]')",
        "INSERT INTO memory_capture_usage(kind,project_id,day,spent) VALUES('team','cp','2026-01-01',1)",
        "INSERT INTO terminal_history(project_id,session_id,cli,start_cursor,end_cursor,content_hash,user_text,assistant_text,occurred_at) "
        "VALUES('cp','s','claude',0,1,'h','hello terminal','a',now())"},
       "DELETE FROM projects WHERE id='cp'", "",
       "SELECT (SELECT count(*) FROM memory_capture_jobs)+(SELECT count(*) FROM memory_capture_usage)"
       "+(SELECT count(*) FROM terminal_history)+(SELECT count(*) FROM terminal_history_fts)",
       "0"},
      {"deleting a run deletes its capture rows",
       {"INSERT INTO runs(id,thread_id,client_request_id,provider) VALUES('cr','t1','ccr','claude')",
        "INSERT INTO memory_capture_processed(run_id) VALUES('cr')",
        "INSERT INTO memory_capture_texts(run_id,user_text,assistant_text) VALUES('cr','captured question','answer')"},
       "DELETE FROM runs WHERE id='cr'", "",
       "SELECT (SELECT count(*) FROM memory_capture_processed)+(SELECT count(*) FROM memory_capture_texts)"
       "+(SELECT count(*) FROM memory_capture_fts WHERE memory_capture_fts MATCH 'captured')",
       "0"},
      {"deleting a thread deletes its tool writes",
       {"INSERT INTO threads(id,project_id,provider) VALUES('ct','p','claude')",
        "INSERT INTO memory_tool_writes(thread_id) VALUES('ct')"},
       "DELETE FROM threads WHERE id='ct'", "", "SELECT count(*) FROM memory_tool_writes WHERE thread_id='ct'", "0"},
      {"a record's step names its id and its runs before and after",
       {"INSERT INTO memories(id,scope,kind,text,status,source_run_id) VALUES('sc','global','fact','one','verified','r1')"},
       "UPDATE memories SET text='two', source_run_id='r2' WHERE id='sc'", "",
       "SELECT group_concat(memory_id || ':' || run_id, ',') FROM (SELECT * FROM memory_selection_changes "
       "WHERE generation = (SELECT generation FROM memory_selection_generation) ORDER BY run_id)",
       "sc:r1,sc:r2"},
      {"a text change alone is one row of the step",
       {"INSERT INTO memories(id,scope,kind,text,status) VALUES('st','global','fact','one','verified')"},
       "UPDATE memories SET text='two' WHERE id='st'", "",
       "SELECT count(*) || ' ' || group_concat(memory_id) FROM memory_selection_changes "
       "WHERE generation = (SELECT generation FROM memory_selection_generation)",
       "1 st"},
      {"a moved tombstone names both scope keys",
       {"INSERT INTO memory_tombstones(scope_key,text_hash,tokens) VALUES('p','h','t')"},
       "UPDATE memory_tombstones SET scope_key='' WHERE text_hash='h'", "",
       "SELECT group_concat(quote(scope_key), ',') FROM (SELECT * FROM memory_selection_changes "
       "WHERE generation = (SELECT generation FROM memory_selection_generation) ORDER BY scope_key)",
       "'','p'"},
      {"the selection log keeps the last 65,536 steps",
       {"UPDATE memory_selection_generation SET generation = 69631",
        "INSERT INTO memory_selection_changes(generation,memory_id) VALUES(4096,'a'),(4097,'b')"},
       "INSERT INTO memories(id,scope,kind,text,status) VALUES('m','global','fact','trimmed','verified')", "",
       "SELECT group_concat(generation || memory_id, ',') FROM (SELECT * FROM memory_selection_changes ORDER BY generation)",
       "4097b,69632m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Because nothing is committed, cases may reuse ids such as c-l or c-f and need no cleanup.
    // Unlike the fixture's write helper, this does not set the write context, so the statements
    // run under its reset values.
    auto r = db_->Write(kCtx, [&](const Context& ctx, Tx& tx) -> Result<void> {
      for (const auto& st : c.setup) {
        auto e = tx.Exec(ctx, st);
        // Has to be an EXPECT: the lambda returns a Result, and ASSERT macros work only in
        // functions returning void.
        EXPECT_TRUE(e) << st << ": " << (e ? "" : e.error().message());
      }
      auto e = tx.Exec(ctx, c.stmt);
      if (c.want_err.empty()) {
        EXPECT_TRUE(e) << c.stmt << ": " << (e ? "" : e.error().message());
      } else if (e) {
        ADD_FAILURE() << "want error containing " << c.want_err;
      } else {
        EXPECT_NE(e.error().message().find(c.want_err), std::string::npos) << e.error().message();
      }
      // Read before the transaction ends, since the rollback below discards the state it looks at.
      if (!c.check.empty()) {
        std::optional<std::string> got;
        auto sc = tx.QueryRow(ctx, c.check).Scan(got);
        EXPECT_TRUE(sc) << c.check << ": " << (sc ? "" : sc.error().message());
        EXPECT_EQ(got.value_or("NULL"), c.want) << c.check;
      }
      // Returned even when every statement succeeded; a normal return would commit the case's rows
      // and disturb later cases and tests.
      return fail(ErrRollback);
    });
    // A successful result would mean the case was committed, and any other error that the write
    // broke in an unplanned way; both fail the test.
    EXPECT_TRUE(!r && r.error().is(ErrRollback)) << (r ? "" : r.error().message());
  }
}

// A bus that runs the write and keeps what it would publish.
class RecordingBus final : public MemoryWriter {
 public:
  // The callback does the database write and hands back the change records, so they are kept only
  // once it has succeeded. On failure the error is passed on and nothing is added.
  Result<void> Write(const WriteFn& fn) override {
    auto r = fn();
    if (!r) return fail(r.error());
    for (auto& rec : *r) published.push_back(std::move(rec));
    return {};
  }
  // Records pile up in the order they arrive, over all writes made through this bus, and the test
  // reads them directly.
  std::vector<ChangeRecord> published;
};

// Makes several changes in one ChangeRecords call and checks that each reaches the installed bus
// once, in the order made.
TEST_F(MemorySchemaTest, ChangeEventsReachTheBusInCursorOrder) {
  auto bus = std::make_shared<RecordingBus>();
  // The handle is shared by the suite, so this affects every later write through it until the
  // writer is taken off again below.
  db_->SetMemoryWriter(bus);
  auto r = db_->ChangeRecords(kCtx, [](const Context& ctx, Tx& tx) -> Result<void> {
    // Touches two records alternately, so the expected order can come only from the sequence of
    // changes and not from grouping by record.
    for (const char* s : {
             "INSERT INTO memories(id,scope,kind,text) VALUES('cr-1','global','fact','first change')",
             "INSERT INTO memories(id,scope,kind,text) VALUES('cr-2','global','fact','second change')",
             "UPDATE memories SET text='first changed again' WHERE id='cr-1'",
             "DELETE FROM memories WHERE id='cr-2'",
         }) {
      if (auto e = tx.Exec(ctx, s); !e) return fail(e.error());
    }
    return {};
  });
  // Done before the first ASSERT, which could leave the test early and keep this bus installed for
  // the tests that follow.
  db_->SetMemoryWriter(nullptr);
  ASSERT_TRUE(r) << r.error().message();
  // One record for each of the four statements. An ASSERT, because comparing the details makes
  // little sense if the number is wrong.
  ASSERT_EQ(bus->published.size(), 4u);
  std::vector<std::string> got;
  std::int64_t last = 0;
  for (const auto& rec : bus->published) {
    EXPECT_EQ(rec.type, "memory.changed");
    // Strictly greater, so a repeated cursor fails as well as one out of order; starting from 0
    // also requires the first to be positive.
    EXPECT_GT(rec.server_cursor, last);
    last = rec.server_cursor;
    // The stored envelope has no such member, as the key list in EventEnvelopeAndThreadKey shows,
    // so it is added on the way to the bus and must agree with the record's own cursor.
    EXPECT_EQ(rec.envelope["server_cursor"], rec.server_cursor);
    got.push_back(rec.envelope["payload"]["memory_id"].get<std::string>() + ":" +
                  rec.envelope["payload"]["op"].get<std::string>());
  }
  // The added event of cr-2 is still delivered although the record is gone by the commit: the
  // changes are not merged into a final state.
  EXPECT_EQ(got, (std::vector<std::string>{"cr-1:added", "cr-2:added", "cr-1:edited", "cr-2:deleted"}));
}

}  // namespace
}  // namespace morvalix::store::db::sqliteschema::codemig
