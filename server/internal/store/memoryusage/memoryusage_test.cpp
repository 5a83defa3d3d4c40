/*
 * Checks which usage signals a saved answer leaves in the database, and that the work done ahead
 * of a write never changes them. The fixture seeds records and runs; saving a run's texts through
 * the thread store calls the Recorder, and the tests read memory_usage_signals back. One test
 * calls the Recorder's two steps by hand to put a change between them, another compares the result
 * with a literal SQL reading of the rule, and the last drives CorpusSizes alone. Order matters
 * throughout: a run fixes the revisions it was shown, so its records must exist before it and
 * edits must follow it.
 */
#include "server/internal/store/memoryusage/memoryusage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/internal/store/memorystore/searchsql/searchsql.h"
#include "server/internal/store/threadstore/store.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::memoryusage {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

// The end time of each run made here. A citation of an unchanged record must carry it into the
// record's last_used_at, which the first test compares with this same text.
constexpr const char* kEnd = "2026-03-01T10:00:00.000000Z";

// A chat thread of project p1 whose runs were shown records; the run texts
// are saved through the thread store, as the run's end saves them.
class MemoryUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one')");
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES ('t1', 'p1', 'claude')");
  }
  // Inserts with the default status, so the record counts in p1's corpus. The fixed updated_at
  // lies before the session deliveries dated February, which makes a fresh record count as
  // unchanged since its delivery.
  std::string record(const std::string& id, const std::string& text, const std::string& status = "verified") {
    db_.exec("INSERT INTO memories(id, scope, project_id, kind, text, status, origin, created_at, updated_at) "
             "VALUES ($1, 'project', 'p1', 'rule', $2, $3, 'user', '2026-01-01T00:00:00.000000Z', "
             "'2026-01-01T00:00:00.000000Z')",
             {id, text, status});
    return id;
  }
  // A run that was given `labels` (label -> record at its current
  // revision) and shown `shown` in its memory block.
  std::string run(const std::string& id, const std::vector<std::pair<std::string, std::string>>& labels,
                  const std::vector<std::string>& shown = {}) {
    db_.exec("INSERT INTO runs(id, thread_id, client_request_id, provider, created_at, ended_at) "
             "VALUES ($1, 't1', $1, 'claude', '2026-03-01T09:59:00.000000Z', $2)",
             {id, kEnd});
    // The label map is put together by hand without escaping, so labels and ids must hold no
    // quotes or backslashes. A size above 1 means an entry already follows the opening brace and a
    // comma is due.
    std::string map = "{";
    for (const auto& [label, rec] : labels) {
      if (map.size() > 1) map += ",";
      // The revision is read now, so an edit made after this call leaves the run holding an older
      // revision than the record's.
      map += "\"" + label + "\":{\"id\":\"" + rec + "\",\"revision\":" +
             std::to_string(db_.count("SELECT revision FROM memories WHERE id = $1", {rec})) + "}";
    }
    map += "}";
    // Citations are matched against the labels in this event's payload; without a "run.accepted"
    // event the run would give no cited signal at all.
    db_.exec("INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at) "
             "VALUES ($1 || '-a', 't1', $1, 1, 'run.accepted', json_object('payload', json_object('memory', "
             "json_object('labels', json($2)))), $3)",
             {id, map, kEnd});
    for (const auto& rec : shown) {
      // Selecting from memories copies the record's present revision into the use. An id with no
      // record inserts no row, and the run would then silently count as not shown it.
      db_.exec("INSERT INTO memory_uses(memory_id, run_id, thread_id, reason, revision, kind) "
               "SELECT id, $2, 't1', 'context', revision, 'context' FROM memories WHERE id = $1",
               {rec, id});
    }
    return id;
  }
  // A failed ASSERT returns from this helper only, so the calling test goes on and its later
  // expectations fail as well.
  void save(const std::string& run_id, const std::string& answer) {
    auto r = threads_.SaveRunText(kCtx, run_id, "question", answer);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::int64_t signals(const std::string& via, const std::string& run_id) {
    return db_.count("SELECT count(*) FROM memory_usage_signals WHERE via = $1 AND run_id = $2", {via, run_id});
  }

  // Declaration order is construction order: the store takes the database and the recorder, so
  // both must stand before it, and they are destroyed after it.
  TestDB db_;
  Recorder recorder_;
  threadstore::Store threads_{*db_, &recorder_};
};

// Each case saves the same label in a different setting. Only plain text cites: inline code, a
// fenced block, an escaped bracket, a link and a label the run was not given leave no signal.
TEST_F(MemoryUsageTest, CitationsCountOnlyWhereTheAnswerCitesAGivenLabel) {
  record("r", "Indent with tabs in every makefile");
  struct Case {
    const char* answer;
    bool cited;
  } cases[] = {
      {"Use tabs [M1].", true},
      {"Write `[M1]` in the answer.", false},
      {"Like this:\n```\nsee [M1]\n```\n", false},
      {"An escaped \\[M1] label.", false},
      {"A link [M1](x) text.", false},
      {"A label it was not given [M2].", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets a run of its own, because a second save of one run adds no further signal
    // and would hide the result of the later cases.
    const auto id = run("run" + std::to_string(n++), {{"M1", "r"}});
    save(id, c.answer);
    EXPECT_EQ(signals("cited", id), c.cited ? 1 : 0) << c.answer;
  }
  // Only run0 cited the record, so its last use is that run's end time and not the time of the
  // save.
  EXPECT_EQ(db_.text("SELECT last_used_at FROM memories WHERE id = 'r'"), kEnd);
  EXPECT_EQ(db_.text("SELECT file_state FROM memory_usage_signals WHERE run_id = 'run0'"), "");

  // Saving the same run's texts again adds nothing.
  save("run0", "Use tabs [M1]. Really, tabs [M1].");
  // Counted over all runs: the five other cases gave none, and the second save of run0, though it
  // cites the label twice, leaves the one row it had.
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_usage_signals WHERE memory_id = 'r'"), 1);

  // A record edited after it was shown is still cited, as changed, and its
  // last use stays; an archived record is not cited.
  db_.exec("UPDATE memories SET last_used_at = NULL WHERE id = 'r'");
  // The run is made before the edit, so its label holds the old revision while the record moves on
  // to a new one.
  const auto edited = run("edited", {{"M1", "r"}});
  db_.exec("UPDATE memories SET text = 'Indent with four spaces in every makefile' WHERE id = 'r'");
  save(edited, "[M1]");
  EXPECT_EQ(db_.text("SELECT file_state FROM memory_usage_signals WHERE run_id = 'edited' AND via = 'cited'"), "changed");
  // The last use was cleared above, so a null here shows that a signal marked "changed" does not
  // refresh it.
  EXPECT_EQ(db_.text("SELECT last_used_at FROM memories WHERE id = 'r'"), "<null>");
  record("gone", "An archived rule about tabs", "archived");
  const auto archived = run("archived", {{"M1", "gone"}});
  save(archived, "[M1]");
  EXPECT_EQ(signals("cited", archived), 0);
}

// The record is the only one holding kestrel and quokka, so both are rare and the cases vary only
// in how the answer uses them. One term is too few, and words that occur only inside a file path
// do not count.
TEST_F(MemoryUsageTest, AnswersUsingTwoRareTermsOfAShownRecordCount) {
  record("r", "Deploy the kestrel service through the quokka gateway");
  // With "r" this makes 35 records, which puts the bound for a rare term at 35 / 10 = 3 hits.
  for (int i = 0; i < 34; ++i) record("o" + std::to_string(i), "unrelated note number " + std::to_string(i) + " about lunch");
  struct Case {
    const char* answer;
    bool used;
  } cases[] = {
      {"I routed kestrel through quokka as asked.", true},
      {"Only kestrel was touched.", false},
      {"See src/kestrel/quokka.ts, the file and the code of the function.", false},
      {"", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto id = run("a" + std::to_string(n++), {}, {"r"});
    save(id, c.answer);
    EXPECT_EQ(signals("answer", id), c.used ? 1 : 0) << c.answer;
  }
  // A record not shown to the run gives no signal.
  const auto unshown = run("unshown", {});
  save(unshown, "I routed kestrel through quokka as asked.");
  EXPECT_EQ(signals("answer", unshown), 0);
  // Edited since it was shown: its revision differs.
  const auto edited = run("edited", {}, {"r"});
  // The edit keeps kestrel and quokka in the text, so the missing signal comes from the revision
  // and not from the words.
  db_.exec("UPDATE memories SET text = text || ' today' WHERE id = 'r'");
  save(edited, "I routed kestrel through quokka as asked.");
  EXPECT_EQ(signals("answer", edited), 0);
}

// Puffin is on "r" alone and stays rare in every case, so walrus decides whether there are two
// terms. The bound is max(1, total / 10) in whole numbers: 35 records allow 3 hits and 19 allow 1,
// so 3 of 35 and 1 of 19 pass while 4 of 35 and 2 of 19 fail.
TEST_F(MemoryUsageTest, ATermCountsWhileItHitsFewRecords) {
  // 35 records: a term counts while it hits at most 3 of them.
  auto corpus = [&](int hits, int total) {
    // Signals and uses name a record by its id, so they go before the records. Runs stay, which is
    // why each case below takes a new run id.
    db_.exec("DELETE FROM memory_usage_signals");
    db_.exec("DELETE FROM memory_uses");
    db_.exec("DELETE FROM memories");
    record("r", "Tune the walrus cache and the puffin queue");
    // "r" is itself one of the hits, so the loop starts at 1: with hits = 3, records o1 and o2 get
    // the word and the remaining ones do not.
    for (int i = 1; i < total; ++i) {
      record("o" + std::to_string(i), i < hits ? "another walrus note " + std::to_string(i) : "lunch note " + std::to_string(i));
    }
  };
  struct Case {
    int hits, total;
    bool used;
  } cases[] = {{3, 35, true}, {4, 35, false}, {1, 19, true}, {2, 19, false}};
  int n = 0;
  for (const auto& c : cases) {
    corpus(c.hits, c.total);
    const auto id = run("d" + std::to_string(n++), {}, {"r"});
    save(id, "The walrus and the puffin were fine.");
    EXPECT_EQ(signals("answer", id), c.used ? 1 : 0) << c.hits << " of " << c.total;
  }
}

// The run has no memory block of its own; both records reach it through the provider session it
// ran in, whose delivery list maps each record id to the time it was sent.
TEST_F(MemoryUsageTest, ASessionsEarlierDeliveriesCountUntilTheRecordChanges) {
  record("r", "Deploy the kestrel service through the quokka gateway");
  record("s", "Rotate the narwhal keys behind the ocelot proxy");
  const auto id = run("later", {});
  db_.exec("INSERT INTO memory_session_runs(run_id, provider_session_id) VALUES ('later', 'sess')");
  db_.exec("INSERT INTO memory_session_sent(thread_id, provider, provider_session_id, records) "
           "VALUES ('t1', 'claude', 'sess', json_object('r', '2026-02-01T00:00:00.000000Z', "
           "'s', '2026-02-01T00:00:00.000000Z'))");
  // Only the time moves, to a day after the delivery; the text still holds narwhal and ocelot. The
  // answer uses two terms of each record, so the delivery time alone tells them apart.
  db_.exec("UPDATE memories SET updated_at = '2026-02-02T00:00:00.000000Z' WHERE id = 's'");
  save(id, "kestrel via quokka; narwhal behind ocelot.");
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_usage_signals WHERE via = 'answer' AND memory_id = 'r'"), 1);
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_usage_signals WHERE via = 'answer' AND memory_id = 's'"), 0);
}

TEST_F(MemoryUsageTest, EvidenceLeavesOutPathsAndGenericWords) {
  // Stop words have no content terms.
  EXPECT_EQ(AnswerEvidence("See src/kestrel/quokka.ts and the file", ""), "see");
  // The repeated word is kept once, and "functions" and "code" fall away as generic words.
  EXPECT_EQ(AnswerEvidence("Kestrel functions, kestrel code", ""), "kestrel");
  // A large answer is read whole, without error.
  record("r", "Deploy the kestrel service through the quokka gateway");
  const auto id = run("big", {{"M1", "r"}}, {"r"});
  // Grows past 1 MiB, which takes more than 23,000 repeats of the phrase. The label and both terms
  // occur in each repeat, yet one signal of each kind must come out.
  std::string big;
  while (big.size() < (1u << 20)) big += "kestrel quokka words to fill the answer [M1] ";
  save(id, big);
  EXPECT_EQ(signals("cited", id), 1);
  EXPECT_EQ(signals("answer", id), 1);
  // Nothing but stop words: no evidence, no signal, no error.
  const auto plain = run("plain", {}, {"r"});
  save(plain, "The and of it was to be, or not to be; is it?");
  EXPECT_EQ(signals("answer", plain), 0);
}

// The save selects on a reader before its write; whatever changes in
// between, the write's signals are the ones the rules give for the records
// as the write finds them.
TEST_F(MemoryUsageTest, WhatChangesBetweenTheReadAndTheWriteDecides) {
  // The flags say which records must have a signal after the change. "r" reaches the run through
  // its memory block, "s" and "s2" through its session, so the cases cover both ways a record is
  // shown.
  struct Case {
    const char* name;
    const char* change;
    bool r, s, s2;  // used
  } cases[] = {
      {"nothing", "", true, true, false},
      {"a last use", "UPDATE memories SET last_used_at = '2026-02-10T00:00:00.000000Z'", true, true, false},
      {"the shown record edited", "UPDATE memories SET text = text || ' today' WHERE id = 'r'", false, true, false},
      {"a session record edited out of a term",
       "UPDATE memories SET text = 'Rotate the narwhal keys behind the lynx proxy', "
       "updated_at = '2026-01-15T00:00:00.000000Z' WHERE id = 's'",
       true, false, false},
      {"a session record edited into a term",
       "UPDATE memories SET text = 'Rotate the narwhal keys behind the quokka proxy', "
       "updated_at = '2026-01-15T00:00:00.000000Z' WHERE id = 's2'",
       true, true, true},
      {"more records hold a term",
       "INSERT INTO memories(id, scope, project_id, kind, text, status, origin) SELECT 'k' || value, 'project', "
       "'p1', 'fact', 'kestrel note ' || value, 'verified', 'user' FROM json_each('[1,2,3]')",
       false, true, false},
      {"search keys make a term common", "UPDATE memories SET search_keys = 'kestrel' WHERE id IN ('o1', 'o2', 'o3')",
       false, true, false},
      {"the shown record archived", "UPDATE memories SET status = 'archived' WHERE id = 'r'", false, true, false},
      {"the shown record's file missing", "UPDATE memories SET file_state = 'missing' WHERE id = 'r'", false, true,
       false},
      {"the run's block withdrawn", "DELETE FROM memory_uses WHERE memory_id = 'r'", false, true, false},
  };
  // Names two terms of "r" and two of "s", but only narwhal of "s2". That record therefore starts
  // unused and gains its second term only in the case that edits quokka into it.
  const std::string answer = "I routed kestrel through quokka; narwhal and ocelot.";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.exec("DELETE FROM memory_usage_signals");
    db_.exec("DELETE FROM memory_uses");
    db_.exec("DELETE FROM memory_session_runs");
    db_.exec("DELETE FROM memory_session_sent");
    db_.exec("DELETE FROM memories");
    // 35 records: a term counts while it hits at most 3.
    record("r", "Deploy the kestrel service through the quokka gateway");
    record("s", "Rotate the narwhal keys behind the ocelot proxy");
    record("s2", "Rotate the narwhal keys behind the lynx proxy");
    // These 32 and the three above make 35. Kestrel is on one record, so three more hits bring it
    // to 4, past the bound of 3, and "r" is left with quokka alone.
    for (int i = 0; i < 32; ++i) record("o" + std::to_string(i), "unrelated note number " + std::to_string(i) + " about lunch");
    const auto id = run("c" + std::to_string(n++), {}, {"r"});
    db_.exec("INSERT INTO memory_session_runs(run_id, provider_session_id) VALUES ($1, 'sess')", {id});
    // The delivery is dated February 1. The cases that edit a session record set its updated_at to
    // January 15, so it still counts as delivered and only its new words decide.
    db_.exec("INSERT INTO memory_session_sent(thread_id, provider, provider_session_id, records) "
             "VALUES ('t1', 'claude', 'sess', json_object('s', '2026-02-01T00:00:00.000000Z', "
             "'s2', '2026-02-01T00:00:00.000000Z'))");

    // The read step runs before the change is made, so what it found is out of date by the time of
    // the write in the cases that touch the evidence.
    recorder_.BeforeAnswer(kCtx, *db_, id, answer);
    if (*c.change != '\0') db_.exec(c.change);
    // Stands in for the thread store's save, which would run both steps together and leave no
    // place for the change. The text row goes in first because the citation step gives nothing for
    // a run without saved text.
    auto w = db_->Write(kCtx, [&](const Context& ctx, db::Tx& tx) -> Result<void> {
      auto r = tx.Exec(ctx,
                       "INSERT INTO run_texts(run_id, thread_id, project_id, user_text, assistant_text, created_at) "
                       "VALUES ($1, 't1', 'p1', 'question', $2, $3)",
                       {id, answer, std::string(kEnd)});
      if (!r) return fail(r.error());
      return recorder_.RecordAnswer(ctx, tx, id, answer);
    });
    ASSERT_TRUE(w) << w.error().message();
    // The signal must carry the revision the record has now; one written under the revision seen
    // by the reader would not count here.
    auto used = [&](const std::string& rec) {
      return db_.count("SELECT count(*) FROM memory_usage_signals WHERE via = 'answer' AND run_id = $1 "
                       "AND memory_id = $2 AND revision = (SELECT revision FROM memories WHERE id = $2)",
                       {id, rec}) == 1;
    };
    EXPECT_EQ(used("r"), c.r);
    EXPECT_EQ(used("s"), c.s);
    EXPECT_EQ(used("s2"), c.s2);
    // The total catches a signal for some other record, or a second one for these three, that the
    // checks above would not name.
    EXPECT_EQ(signals("answer", id), int(c.r) + int(c.s) + int(c.s2));
  }
}

// The usage rule read literally: every hit of every term of the whole corpus
// is collected and counted before the 24 terms are kept. Answer counts only
// what can change its outcome; on every case below it must pick the same
// records as this reading.
constexpr std::string_view kEveryHitUsage = R"(,
run AS MATERIALIZED (
  SELECT id, actor_role, thread_id, provider, coalesce(ended_at, created_at) AS at FROM runs WHERE id = $3),
exposed AS MATERIALIZED (
  SELECT u.memory_id AS id, u.revision AS revision FROM memory_uses u WHERE u.run_id = $3 AND u.kind = 'context'
  UNION
  SELECT m.id, m.revision
  FROM run
  JOIN memory_session_runs sr ON sr.run_id = run.id
  JOIN memory_session_sent ss ON ss.thread_id = run.thread_id AND ss.provider = run.provider
                             AND ss.provider_session_id = sr.provider_session_id
  JOIN json_each(ss.records) j
  JOIN memories m ON m.id = j.key
  WHERE m.updated_at <= j.value),
counting AS MATERIALIZED (
  SELECT DISTINCT h.id,
         (SELECT s.value FROM json_each(fts_words(fts_stems(t.term))) s ORDER BY length(s.value), s.value LIMIT 1) AS stem
  FROM lexical_hits h
  JOIN terms t ON t.term = h.term
  JOIN exposed e ON e.id = h.id
  JOIN memories m ON m.id = h.id
  WHERE m.revision = e.revision AND t.df <= max(1, (SELECT n FROM corpus) / 10)
    AND EXISTS (SELECT 1 FROM json_each(fts_words(fts_stems(m.text))) a
                JOIN json_each(fts_words(fts_stems(t.term))) b ON b.value = a.value)),
used AS MATERIALIZED (SELECT id FROM counting GROUP BY id HAVING count(DISTINCT stem) >= 2)
SELECT coalesce(group_concat(id, ','), '') FROM (
  SELECT m.id FROM used JOIN memories m ON m.id = used.id WHERE m.file_state = '' ORDER BY m.id)
)";

// Made-up words that share no prefix or stem with each other or with the
// records' other words: `lead` and two consonants numbered from i (a vowel
// at the end could read as a suffix to the Turkish stemmer).
std::string word(const std::string& lead, int i) {
  // Eleven letters taken as two digits give 121 different words, so i must stay between 0 and 120.
  // For example, i = 13 gives 13 / 11 = 1 and 13 % 11 = 2, which adds "cd" to the lead.
  constexpr std::string_view kLetters = "bcdfghjpvwx";
  return lead + kLetters[static_cast<std::size_t>(i) / kLetters.size()] +
         kLetters[static_cast<std::size_t>(i) % kLetters.size()];
}

// Terms rank by fewest hits and then by name, and 24 are kept. With 23 extra words on one record
// each and the pair on two, the extras take 23 places, kestrel the last one, and quokka drops out,
// so "r" is left with one term and is not used. With 22 extras both fit.
TEST_F(MemoryUsageTest, CountingOnlyWhatMattersPicksWhatEveryHitCountedPicks) {
  // The shown record "r" holds "kestrel" and "quokka" and a word of every
  // record ("deploy"); `pair_df` other records hold both of its words; each
  // of `extras` other answer words is on `extra_df` records of its own, or,
  // `together`, on `extra_df` records holding all of them; `elsewhere`
  // records of another project hold the pair.
  struct Case {
    const char* name;
    int total;  // records of p1 besides r
    int pair_df;
    int extras;
    int extra_df;
    const char* extra_lead;  // sorted before kestrel ("ab") or after quokka ("zz")
    bool together;
    int elsewhere;
    bool used;
  } cases[] = {
      {"two rare terms", 34, 2, 0, 0, "ab", false, 0, true},
      {"one past the bound of 35 records", 34, 3, 0, 0, "ab", false, 0, false},
      {"at the bound of fewer than 20 records", 18, 0, 0, 0, "ab", false, 0, true},
      {"one past the bound of fewer than 20 records", 18, 1, 0, 0, "ab", false, 0, false},
      {"hits of another project do not count", 34, 2, 0, 0, "ab", false, 30, true},
      {"nor more of them than the bound", 34, 2, 0, 0, "ab", false, 31, true},
      {"nor do they save a common term", 34, 3, 0, 0, "ab", false, 31, false},
      {"22 rarer terms leave room for both", 40, 1, 22, 1, "zz", false, 0, true},
      {"23 rarer terms keep only kestrel", 40, 1, 23, 1, "zz", false, 0, false},
      {"24 rarer terms keep neither", 40, 1, 24, 1, "zz", false, 0, false},
      {"23 of the same df sorted first push quokka out", 60, 1, 23, 2, "ab", false, 0, false},
      {"23 of the same df sorted last do not", 60, 1, 23, 2, "zz", false, 0, true},
      {"24 of the same df on shared records push both out", 40, 1, 24, 2, "ab", true, 0, false},
      {"commoner rare terms rank after the pair", 100, 1, 30, 3, "ab", false, 0, true},
      {"terms above the bound rank last", 40, 1, 30, 5, "ab", true, 0, true},
  };
  db_.exec("INSERT INTO projects(id, name) VALUES ('p2', 'two')");
  // The literal reading begins with a comma because it continues the WITH list of the shared term
  // selection, which supplies lexical_hits, terms and corpus. The project and the evidence are the
  // first two parameters; the run id is the third.
  const std::string every_hit = memorystore::searchsql::TermSelection() + std::string(kEveryHitUsage);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.exec("DELETE FROM memory_usage_signals");
    db_.exec("DELETE FROM memory_uses");
    db_.exec("DELETE FROM memories");
    record("r", "Deploy the kestrel service through the quokka gateway");
    std::string answer = "I deployed kestrel through quokka";
    for (int e = 0; e < c.extras; ++e) answer += " " + word(c.extra_lead, e);
    // Numbers the records of both projects alike, so the filler loop can compare it with the total
    // only while no record of p2 has been added.
    int made = 0;
    auto add = [&](const std::string& text, const std::string& project = "p1") {
      const auto id = "o" + std::to_string(made++);
      db_.exec("INSERT INTO memories(id, scope, project_id, kind, text, status, origin) "
               "VALUES ($1, 'project', $2, 'fact', $3, 'verified', 'user')",
               {id, project, text});
    };
    for (int i = 0; i < c.pair_df; ++i) add("deploy note on kestrel and quokka " + word("ww", i));
    // Shared records keep the corpus small while many words have several hits: 30 words on 5
    // records need 5 rows instead of 150. In a corpus of 41 the bound is 4, so those words are too
    // common and rank behind the pair.
    if (c.together) {
      std::string all;
      for (int e = 0; e < c.extras; ++e) all += " " + word(c.extra_lead, e);
      for (int k = 0; k < c.extra_df; ++k) add("deploy note on" + all + " " + word("wx", k));
    } else {
      for (int e = 0; e < c.extras; ++e) {
        for (int k = 0; k < c.extra_df; ++k) add("deploy note on " + word(c.extra_lead, e) + " " + word("wx", k));
      }
    }
    while (made < c.total) add("deploy lunch " + word("wy", made));
    // Must follow the filler loop: added earlier, these records would count towards the total and
    // leave p1 short.
    for (int i = 0; i < c.elsewhere; ++i) add("kestrel and quokka elsewhere", "p2");
    // Guards the arithmetic of the case, since the bound depends on the exact corpus size; extras
    // that overran the total would shift it unnoticed.
    ASSERT_EQ(db_.count("SELECT count(*) FROM memories WHERE project_id = 'p1'"), c.total + 1);

    const auto id = run("x" + std::to_string(n++), {}, {"r"});
    const auto evidence = AnswerEvidence(answer, "");
    const auto want = db_.text(every_hit, {std::string("p1"), evidence, id});
    // The reference is held against the table first, so a failure here points to the case or the
    // literal SQL, while one in the next check points to what the save recorded.
    EXPECT_EQ(want, c.used ? "r" : "") << "the literal reading disagrees with the case";
    save(id, answer);
    EXPECT_EQ(db_.text("SELECT coalesce(group_concat(memory_id, ','), '') FROM "
                       "(SELECT memory_id FROM memory_usage_signals WHERE run_id = $1 AND via = 'answer' "
                       "ORDER BY memory_id)",
                       {id}),
              want);
  }
}

// A size counted ahead of a write must be the count the write would make
// after any change to the records, whoever made it and even when the write
// that made it rolled back.
TEST_F(MemoryUsageTest, CorpusSizeCountedAheadIsTheCountOfTheWrite) {
  db_.exec("INSERT INTO projects(id, name) VALUES ('p2', 'two')");
  record("a", "Indent with tabs in every makefile");
  record("b", "Deploy the kestrel service through the quokka gateway");
  // Counts with the search's own condition, so the expected size follows the same rule for which
  // records a project's search covers.
  const std::string direct =
      "SELECT count(*) FROM memories m WHERE " + std::string(memorystore::searchsql::kCorpusRecord);
  struct Case {
    const char* name;
    const char* change;
    int delta;
  } cases[] = {
      {"insert", "INSERT INTO memories(id, scope, project_id, kind, text, status, origin) "
                 "VALUES ('c', 'project', 'p1', 'fact', 'Builds run on the arm runners', 'verified', 'user')", 1},
      {"archive", "UPDATE memories SET status = 'archived' WHERE id = 'a'", -1},
      {"restore", "UPDATE memories SET status = 'verified' WHERE id = 'a'", 1},
      {"proposed", "UPDATE memories SET status = 'proposed' WHERE id = 'b'", -1},
      {"global", "INSERT INTO memories(id, scope, project_id, kind, text, status, origin) "
                 "VALUES ('g', 'global', NULL, 'preference', 'Answer in short sentences', 'auto', 'user')", 1},
      {"other project", "UPDATE memories SET project_id = 'p2' WHERE id = 'c'", -1},
      {"made global", "UPDATE memories SET scope = 'global', project_id = NULL WHERE id = 'c'", 1},
      {"delete", "DELETE FROM memories WHERE id = 'a'", -1},
      {"last use only", "UPDATE memories SET last_used_at = '2026-03-01T10:00:00.000000Z'", 0},
  };
  // One object serves all cases, so a size kept from an earlier case is there to be returned
  // wrongly if its token failed to move.
  CorpusSizes sizes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the change, which leaves a size under the old token for the write to accept
    // or reject.
    ASSERT_TRUE(sizes.Prepare(kCtx, *db_, "p1"));
    const auto before = db_.count(direct, {std::string("p1")});
    db_.exec(c.change);
    // No count can be -1, so a write that never reached the assignment cannot pass for a size.
    std::int64_t in_write = -1;
    auto w = db_->Write(kCtx, [&](const Context& ctx, db::Tx& tx) -> Result<void> {
      auto n = sizes.Size(ctx, tx, "p1");
      if (!n) return fail(n.error());
      in_write = *n;
      return {};
    });
    ASSERT_TRUE(w) << w.error().message();
    // Two checks on purpose: the first ties the size to the change the case expects, the second to
    // a fresh count of the table.
    EXPECT_EQ(in_write, before + c.delta);
    EXPECT_EQ(in_write, db_.count(direct, {std::string("p1")}));
  }

  // A size counted inside a write that rolls back is not the size after it.
  const auto before = db_.count(direct, {std::string("p1")});
  // The insert and the count share one write, so the size includes a record that will never be
  // committed: 3 where the table held 2.
  auto w = db_->Write(kCtx, [&](const Context& ctx, db::Tx& tx) -> Result<void> {
    auto r = tx.Exec(ctx, "INSERT INTO memories(id, scope, project_id, kind, text, status, origin) "
                          "VALUES ('d', 'project', 'p1', 'fact', 'Releases are tagged on fridays', 'verified', 'user')");
    if (!r) return fail(r.error());
    auto n = sizes.Size(ctx, tx, "p1");
    if (!n) return fail(n.error());
    EXPECT_EQ(*n, before + 1);
    // Returning an error makes the write roll back, and the failed result asserted below is the
    // expected one.
    return fail(Error("roll back"));
  });
  ASSERT_FALSE(w);
  // The same object is asked again. Had it kept 3 from the failed write under a token that reads
  // the same now, this count would be wrong.
  w = db_->Write(kCtx, [&](const Context& ctx, db::Tx& tx) -> Result<void> {
    auto n = sizes.Size(ctx, tx, "p1");
    if (!n) return fail(n.error());
    EXPECT_EQ(*n, before);
    return {};
  });
  ASSERT_TRUE(w) << w.error().message();
}

}  // namespace
}  // namespace morvalix::store::memoryusage
