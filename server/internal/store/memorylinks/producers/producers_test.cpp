/*
 * Checks the conflict and related edges that Build finds against plain SQL that scores every pair
 * of records sharing a token. Both sides are turned into sorted rows of from, to, relation and
 * weight, so a missing, extra, repeated or differently weighted edge fails the comparison. A
 * fixture of 500 records mixes hand-written threshold pairs with generated sentences, and a second
 * database of 2000 records makes common words widespread. Named pairs are also checked against
 * literal expectations, which catches a mistake that both sides share.
 */
#include "server/internal/store/memorylinks/producers/producers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <tuple>

#include "server/internal/store/db/collect.h"
#include "server/internal/store/threadstore/testdb.h"
#include "tests/support/zipf_sentences.h"

namespace morvalix::store::memorylinks::producers {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

// The reference the candidate search must match: every pair of a batch
// record and a record sharing any token with it, scored by the statements
// the scores were defined with. $1 the batch ids.
constexpr std::string_view kReferencePairs = R"(
WITH batch AS (SELECT value AS id FROM json_each($1)),
pairs AS (
  SELECT DISTINCT a.id AS a, t.memory_id AS b
  FROM batch JOIN memories a ON a.id = batch.id
  JOIN json_each('[' || replace(json_quote(coalesce(a.tokens, '')), ' ', '","') || ']') w
  JOIN memory_tokens t ON t.token = w.value AND t.memory_id <> a.id
  WHERE w.value <> '' AND a.status IN ('auto', 'verified'))
)";

// Continues the pairs CTE. `IS` lets two global records match on their null project, which `=`
// would not. Texts that are equal apart from case and outer spaces are duplicates rather than
// conflicts, so they are left out.
constexpr std::string_view kReferenceConflicts = R"(
SELECT a.id, b.id, memory_overlap(a.tokens, b.tokens)
FROM pairs p JOIN memories a ON a.id = p.a JOIN memories b ON b.id = p.b
WHERE b.status IN ('auto', 'verified') AND b.scope = a.scope AND b.project_id IS a.project_id
  AND b.kind = a.kind AND memory_overlap(a.tokens, b.tokens) >= $2
  AND lower(trim(a.text)) <> lower(trim(b.text))
)";

// Starts with a comma because it extends the WITH list of kReferencePairs. Metadata that reaches
// $3 lifts the score but caps it at $4, just under the conflict bound: text overlap 0.2 with equal
// subjects gives min(max(0.2, 0.64), 0.64) = 0.64, and text overlap 0.9 with metadata 0.3 gives
// 0.64 as well. Without such metadata a text overlap of 0.9 is dropped. Kind is not compared, so a
// pair can both conflict and be related.
constexpr std::string_view kReferenceRelated = R"(
, scored AS (
  SELECT a.id AS a, b.id AS b, memory_overlap(a.tokens, b.tokens) AS w,
    CASE WHEN a.subject <> '' AND a.subject = b.subject THEN $4
         ELSE max(CASE WHEN a.subject <> '' AND b.subject <> ''
                       THEN memory_overlap(fts_tokens(a.subject), fts_tokens(b.subject)) ELSE 0 END,
                  CASE WHEN a.search_keys <> '' AND b.search_keys <> ''
                       THEN memory_overlap(fts_tokens(a.search_keys), fts_tokens(b.search_keys)) ELSE 0 END) END AS meta
  FROM pairs p JOIN memories a ON a.id = p.a JOIN memories b ON b.id = p.b
  WHERE b.status IN ('auto', 'verified') AND b.scope = a.scope AND b.project_id IS a.project_id),
ranked AS (
  SELECT a, b, CASE WHEN meta >= $3 THEN min(max(w, meta), $4) ELSE w END AS score
  FROM scored WHERE w < $2 OR meta >= $3)
SELECT a, b, score FROM ranked WHERE score >= $3 AND score < $2
)";

using Row = std::tuple<std::string, std::string, std::string, double>;  // from, to, relation, weight

// Filled from the selected columns by position, so the members must keep the order of both SELECT
// lists.
struct Pair {
  std::string A, B;
  double W = 0;
};

// Emits every found pair in both directions. A pair with both ends active and in the batch is
// found from either end, so each direction is listed twice; nothing removes the repeats, and Build
// has to return the same number of them.
std::vector<Row> reference(TestDB& db, const std::vector<std::string>& ids) {
  // The reference pairs each record with nearly every other: slow by
  // design, so it gets more than a statement's usual limit.
  const Context ctx = kCtx.with_timeout(std::chrono::minutes(5));
  std::vector<Row> out;
  const std::pair<std::string_view, const char*> queries[] = {{kReferenceConflicts, "conflicts_with"},
                                                              {kReferenceRelated, "related_to"}};
  for (const auto& [sql, relation] : queries) {
    auto pairs = db::CollectRows(db->Query(ctx, std::string(kReferencePairs) + std::string(sql),
                                           {db::Array(ids), kConflictOverlap, kRelatedMin, kSharedSubject}),
                                 db::RowToStruct<Pair>);
    EXPECT_TRUE(pairs) << pairs.error().message();
    // The failure is already recorded; skipping keeps the bad result from being dereferenced and
    // still runs the other relation.
    if (!pairs) continue;
    for (const auto& p : *pairs) {
      out.emplace_back(p.A, p.B, relation, p.W);
      out.emplace_back(p.B, p.A, relation, p.W);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps just the two relations that have a reference query. Weights are later compared as exact
// doubles, so Build must arrive at the same value and not merely a close one.
std::vector<Row> built(TestDB& db, const std::vector<std::string>& ids) {
  std::vector<Row> out;
  auto edges = Build(kCtx, *db, ids);
  EXPECT_TRUE(edges) << edges.error().message();
  if (!edges) return out;
  for (const auto& e : *edges) {
    if (e.Relation == "conflicts_with" || e.Relation == "related_to") out.emplace_back(e.From, e.To, e.Relation, e.Weight);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// 500 records: Zipf sentences of one project with some kinds, subjects and
// keys, and the pairs that sit at the thresholds.
class ProducersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one'), ('p2', 'two')");
    const std::vector<Rec> edges = {
        // Only common words shared.
        {"s1", "p1", "fact", "the cache of the build is on a disk"},
        {"s2", "p1", "fact", "the tests of an app run on my laptop"},
        // Related by subject words only, and by keys only.
        {"sub1", "p1", "fact", "deploy windows stay narrow", "auto", "release deploy train", ""},
        {"sub2", "p1", "fact", "rollback plans need owners deploy", "auto", "release deploy calendar", ""},
        {"key1", "p1", "fact", "query planner hints help", "auto", "", "sqlite planner index hints"},
        {"key2", "p1", "fact", "indexes help sqlite", "auto", "", "sqlite index covering"},
        // Equal subjects at text overlap 0.2, and equal subjects made of no word.
        {"eq1", "p1", "rule", "alpha beta gamma", "verified", "naming", ""},
        {"eq2", "p1", "rule", "alpha delta epsilon", "verified", "naming", ""},
        {"punct1", "p1", "fact", "queue drains slowly", "auto", "!!", ""},
        {"punct2", "p1", "fact", "queue fills fast", "auto", "!!", ""},
        // Near-identical texts: a conflict of one kind, with related metadata.
        {"near1", "p1", "rule", "always squash commits before merging feature branches", "auto", "git merges", ""},
        {"near2", "p1", "rule", "always squash commits before merging feature branch", "auto", "git merges policy", ""},
        {"near3", "p1", "fact", "always squash commits before merging feature branches today", "auto", "", ""},
        {"near4", "p1", "decision", "always squash commits before merging the feature branches", "verified", "", ""},
        // Outside the pair: global, another project, not active.
        {"g1", "", "fact", "always squash commits before merging feature branches", "verified", "git merges", ""},
        {"g2", "", "fact", "always squash commits before merging branches", "auto", "git merges", ""},
        {"o1", "p2", "rule", "always squash commits before merging feature branches", "auto", "", ""},
        {"prop1", "p1", "rule", "always squash commits before merging feature branches now", "proposed", "", ""},
        {"arch1", "p1", "rule", "always squash commits before merging all feature branches", "archived", "", ""},
        // Ids holding the characters the holder lists are joined and
        // counted with.
        {"sep\x1f" "a", "p1", "fact", "flaky retries hide broken mocks in ci"},
        {"sep:b", "p1", "fact", "flaky retries hide broken mocks"},
        {"sepc", "p1", "fact", "retries hide broken mocks in ci often"},
    };
    for (const auto& r : edges) add(r);
    ::morvalix::testing::Sentences gen(3);
    std::mt19937 rng(5);
    const char* kinds[] = {"fact", "rule", "decision"};
    const char* statuses[] = {"auto", "verified", "verified", "proposed", "archived"};
    // The hand-written records count towards the 500, so the loop adds only what is left.
    for (int i = 0; static_cast<int>(ids_.size()) < 500; ++i) {
      auto words = gen.words();
      // The global test comes first: 17 gives a global record, 22 one of p2, and 187, divisible by
      // both 17 and 11, a global one. Braces evaluate left to right, so the kind is drawn from rng
      // before the status; swapping them changes the whole fixture.
      Rec r{"z" + std::to_string(i), i % 17 == 0 ? "" : (i % 11 == 0 ? "p2" : "p1"), kinds[rng() % 3],
            ::morvalix::testing::Sentences::join(words), statuses[rng() % 5]};
      if (i % 5 == 0) r.subject = words[0] + " " + words[words.size() - 1];
      // Needs sentences of at least three words.
      if (i % 7 == 0) r.keys = words[1] + " " + words[2] + " " + words[words.size() / 2];
      // Now and then a near copy of an earlier record.
      if (i % 13 == 0 && i > 0) r.text = last_text_ + " " + words[0];
      // Set after the copy step, so record 13 holds the text of record 12 plus one word, and a
      // later copy starts from the text as stored.
      last_text_ = r.text;
      add(r);
    }
  }
  // An empty project means a global record, stored with a null project_id.
  struct Rec {
    std::string id, project, kind, text, status = "auto", subject, keys;
  };
  // Writes no tokens or token counts, though the queries read them; the database has to derive
  // them on insert.
  void add(const Rec& r) {
    db_.exec("INSERT INTO memories(id, scope, project_id, kind, text, status, origin, subject, search_keys) "
             "VALUES ($1, $2, nullif($3, ''), $4, $5, $6, 'auto', $7, $8)",
             {r.id, r.project.empty() ? "global" : "project", r.project, r.kind, r.text, r.status, r.subject, r.keys});
    ids_.push_back(r.id);
  }

  TestDB db_;
  std::vector<std::string> ids_;
  std::string last_text_;
};

TEST_F(ProducersTest, CandidatesGiveTheReferenceEdges) {
  std::mt19937 rng(12345);
  std::size_t edges = 0;
  for (int round = 0; round < 10; ++round) {
    std::vector<std::string> batch = ids_;
    std::shuffle(batch.begin(), batch.end(), rng);
    // Gives 1 to 128 ids, always fewer than the fixture holds, so resize only ever cuts.
    batch.resize(1 + rng() % 128);
    std::sort(batch.begin(), batch.end());
    auto want = reference(db_, batch);
    auto got = built(db_, batch);
    ASSERT_EQ(got, want) << "round " << round;
    edges += want.size();
  }
  // Every record of the fixture, in the refresh's batches.
  std::vector<std::string> all = ids_;
  std::sort(all.begin(), all.end());
  // 500 records make three batches of 128 and a last one of 116, which the min keeps within the
  // list.
  for (std::size_t at = 0; at < all.size(); at += 128) {
    const std::vector<std::string> batch(all.begin() + static_cast<std::ptrdiff_t>(at),
                                         all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + 128)));
    EXPECT_EQ(built(db_, batch), reference(db_, batch)) << "batch at " << at;
  }
  // Guards against a comparison that passes because both sides are empty.
  EXPECT_GT(edges, 20u);

  // A record without its token count is read in full, whether the counts
  // are looked up or all read.
  db_.exec("DELETE FROM memory_text_sizes WHERE memory_id IN (SELECT id FROM memories WHERE rowid % 3 = 0)");
  // The reference never reads memory_text_sizes, so it stays valid after the delete.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> batch = ids_;
    std::shuffle(batch.begin(), batch.end(), rng);
    batch.resize(round == 0 ? 8 : 128);
    std::sort(batch.begin(), batch.end());
    ASSERT_EQ(built(db_, batch), reference(db_, batch)) << "round " << round << " without some counts";
  }
}

TEST_F(ProducersTest, TheThresholdPairs) {
  const std::vector<std::string> ids = {"eq1", "key1", "near1", "near3", "punct1", "s1", "sepc", "sub1"};
  const auto got = built(db_, ids);
  EXPECT_EQ(got, reference(db_, ids));
  // The weight of the first matching edge, or nullopt, so a plain truth check asks whether the
  // edge exists, whatever its weight.
  auto has = [&](const char* from, const char* to, const char* relation) -> std::optional<double> {
    for (const auto& [f, t, r, w] : got) {
      if (f == from && t == to && r == relation) return w;
    }
    return std::nullopt;
  };
  EXPECT_EQ(has("eq1", "eq2", "related_to"), kSharedSubject);
  // The subjects hold no word but are equal as strings, which is enough; the shared word "queue"
  // is what makes the two a candidate pair.
  EXPECT_EQ(has("punct1", "punct2", "related_to"), kSharedSubject);
  // The subjects share 2 of 4 distinct words, 0.5, while the texts share 1 of 8, too little on its
  // own.
  EXPECT_TRUE(has("sub1", "sub2", "related_to"));
  // The keys share 2 of 5 distinct words, 0.4, and the texts only "help".
  EXPECT_TRUE(has("key1", "key2", "related_to"));
  // "the", "of" and "on" are 3 of 14 distinct words, about 0.21, just under kRelatedMin.
  EXPECT_FALSE(has("s1", "s2", "related_to"));
  EXPECT_TRUE(has("near1", "near2", "conflicts_with"));
  // The same pair also conflicts; its matching subjects keep it related, with the score capped.
  EXPECT_EQ(has("near1", "near2", "related_to"), kSharedSubject);
  // The next five texts nearly equal near1's, so only the other conditions keep them out: near3
  // differs in kind, g1 in scope and kind, o1 in project, prop1 and arch1 in status.
  EXPECT_FALSE(has("near1", "near3", "conflicts_with"));
  EXPECT_FALSE(has("near1", "g1", "conflicts_with"));
  EXPECT_FALSE(has("near1", "o1", "conflicts_with"));
  EXPECT_FALSE(has("near1", "prop1", "conflicts_with"));
  EXPECT_FALSE(has("near1", "arch1", "conflicts_with"));
  // The literal is split because "\x1fa" would take the a as another hex digit. The texts share 6
  // of 8 distinct words, 0.75.
  EXPECT_TRUE(has("sepc", "sep\x1f" "a", "conflicts_with"));
  // 4 shared words of 8 distinct ones.
  EXPECT_EQ(has("sepc", "sep:b", "related_to"), 0.5);
}

// A project large enough that its common words are held by most records,
// in the refresh's batch size: the counts, the token counts read in full
// and the records read match the reference.
TEST(ProducersLargeTest, RandomBatchesGiveTheReferenceEdges) {
  TestDB large;
  large.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one'), ('p2', 'two')");
  ::morvalix::testing::Sentences gen(11);
  std::mt19937 rng(7);
  const char* kinds[] = {"fact", "rule", "decision"};
  const char* statuses[] = {"auto", "verified", "verified", "verified", "proposed", "archived"};
  std::vector<std::string> ids;
  std::string last;
  // One transaction for all inserts; the first failed insert ends it and the assertion stops the
  // test.
  ASSERT_TRUE(large->Write(kCtx, [&](const Context& c, db::Tx& tx) -> Result<void> {
    for (int i = 0; i < 2000; ++i) {
      auto words = gen.words();
      std::string text = ::morvalix::testing::Sentences::join(words);
      if (i % 19 == 0 && i > 0) text = last + " " + words[0];
      last = text;
      const std::string project = i % 23 == 0 ? "" : (i % 13 == 0 ? "p2" : "p1");
      const std::string subject = i % 6 == 0 ? words[0] + " " + words[words.size() - 1] : "";
      const std::string keys = i % 9 == 0 ? words[1] + " " + words[2] : "";
      ids.push_back("r" + std::to_string(i));
      auto r = tx.Exec(c,
                       "INSERT INTO memories(id, scope, project_id, kind, text, status, origin, subject, search_keys) "
                       "VALUES ($1, $2, nullif($3, ''), $4, $5, $6, 'auto', $7, $8)",
                       {ids.back(), project.empty() ? "global" : "project", project, kinds[rng() % 3], text,
                        statuses[rng() % 6], subject, keys});
      if (!r) return fail(r.error());
    }
    return {};
  }));
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> batch = ids;
    std::shuffle(batch.begin(), batch.end(), rng);
    batch.resize(55);
    std::sort(batch.begin(), batch.end());
    const auto want = reference(large, batch);
    // An empty reference would let the comparison below pass without testing anything.
    EXPECT_GT(want.size(), 0u);
    ASSERT_EQ(built(large, batch), want) << "round " << round;
  }
}

}  // namespace
}  // namespace morvalix::store::memorylinks::producers
