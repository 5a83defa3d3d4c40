/*
 * Runs the write policy functions against a test database and checks both what they return and
 * which rows they leave behind. Records are stored with plain SQL, a candidate Memory is built and
 * adjusted in code, and the policy is called inside one write that first names the writer in
 * write_context. Plain queries then read counters, links, quotes and columns back. Where the
 * policy has a faster way to an answer, through loaded tombstones or the token index, a slower
 * reference is run on the same rows and the two must agree. Tests that store different records per
 * case delete the memories first, because the cases of one test share a database.
 */
#include "server/internal/store/memorystore/writepolicy/writepolicy.h"

#include <gtest/gtest.h>

#include <functional>

#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::memorystore::writepolicy {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

// Eleven tokens; kNear differs in one of them (overlap 10/12), kFar shares
// only a few.
constexpr const char* kText = "deploy the billing api with a blue green rollout every friday";
// The unshared words are "every" and "each", so the union has 12 tokens and 10/12 is about 0.83.
// That clears kNearDuplicateOverlap while the normalised texts still differ, so a match on this
// text proves a near rule and not the exact one.
constexpr const char* kNear = "deploy the billing api with a blue green rollout each friday";
// Shares deploy, the, billing and api with kText: 4 tokens out of 14 distinct ones, about 0.29,
// far below the threshold.
constexpr const char* kFar = "deploy the billing api on mondays only";

// A stored record; empty optional texts are written as NULL.
struct Stored {
  // The tests fill this struct with designated initialisers, which C++ requires in declaration
  // order. Moving a field breaks those that name it together with a field it has crossed.
  std::string id;
  std::string text = kText;
  std::string status = "auto";
  std::string origin = "auto";
  std::string kind = "decision";
  std::string stated_by;
  // Stored as it is, so a record without a subject holds '' and not NULL. The near rules compare
  // with '' to see that a side has no subject.
  std::string subject;
  std::string quote;
  std::string run;
  // The default matches the project of fresh(), so a stored record and a new one share a place
  // unless a case moves one of them.
  std::string project = "p1";  // "" for a global record
  std::string staff;
};

// Places are compared with IS, where NULL equals NULL but not ''. Writing '' for a missing project
// or staff agent would put the record in a different place from a Memory whose field is unset.
std::optional<std::string> opt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// A new automatic record of project p1, as a writer is about to insert it.
Memory fresh(std::string text = kText) {
  // Status auto without a run leaves two ways to match: equal normalised text, and the near rule
  // for automatic records. The rule on run and quote stays out of play until a test sets
  // SourceRunID and Quote.
  Memory m;
  m.Scope = "project";
  m.ProjectID = "p1";
  m.Kind = "decision";
  m.Text = std::move(text);
  m.Status = "auto";
  m.Origin = "auto";
  return m;
}

// GoogleTest builds a new fixture object for each TEST_F, so db_ starts fresh for each test and
// nothing carries over between them. Within one test the rows stay until the test deletes them.
class WritePolicyTest : public ::testing::Test {
 protected:
  // Provides the rows the tests refer to: two projects to tell places apart, a staff agent inside
  // p1 for the staff scope, and thread t1 for source_thread_id and memory_tool_writes.
  void SetUp() override {
    db_.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one'), ('p2', 'two')");
    db_.exec("INSERT INTO staff_agents(id, project_id, name, provider) VALUES ('sa', 'p1', 'Sam', 'claude')");
    db_.exec("INSERT INTO threads(id, project_id, provider) VALUES ('t1', 'p1', 'claude')");
  }

  void insert(const Stored& s) {
    // An empty project decides two columns together: scope becomes "global" and project_id becomes
    // NULL. A lookup compares both, so they must change in step.
    const bool global = s.project.empty();
    db_.exec(
        "INSERT INTO memories(id, scope, project_id, staff_agent_id, kind, text, status, origin, stated_by, subject, "
        "quote, source_run_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
        {s.id, global ? "global" : "project", opt(s.project), opt(s.staff), s.kind, s.text, s.status, s.origin,
         opt(s.stated_by), s.subject, opt(s.quote), opt(s.run)});
  }

  // Runs fn in one write, as the given writer ("user", "auto" or "suggest"),
  // so the database's protection of trusted records applies.
  void write(const std::string& source, const std::function<Result<void>(db::Tx&)>& fn) {
    // The source is set in the same transaction as fn, before it runs, so a rule that depends on
    // the writer already sees the right one. An error from either step is returned from the lambda
    // and fails the write.
    auto r = db_->Write(kCtx, [&](const Context& ctx, db::Tx& tx) -> Result<void> {
      if (auto s = tx.Exec(ctx, "UPDATE write_context SET source = $1", {source}); !s) return fail(s.error());
      return fn(tx);
    });
    // ASSERT in a helper leaves only this helper, and the calling test goes on. Callers therefore
    // start their result variable at a value that cannot pass for the expected answer.
    ASSERT_TRUE(r) << r.error().message();
  }

  std::string duplicate_of(const Memory& m) {
    std::string got = "<none>";
    write("user", [&](db::Tx& tx) -> Result<void> {
      auto d = Duplicate(kCtx, tx, m);
      if (d) {
        got = d->ID;
        return {};
      }
      if (d.error().is(db::ErrNoRows)) return {};
      return fail(d.error());
    });
    return got;
  }

  // Tells whether a stored record absorbed m. The source matters because counting a repeat updates
  // the stored record, and the database protects trusted records from the automatic writer.
  bool reinforce(const std::string& source, const Memory& m) {
    bool absorbed = false;
    write(source, [&](db::Tx& tx) -> Result<void> {
      auto r = Reinforce(kCtx, tx, m);
      if (!r) return fail(r.error());
      absorbed = *r;
      return {};
    });
    return absorbed;
  }

  // The counter on the record itself. It can be lower than the number of rows in
  // memory_reinforcements, because the run that created a record has a row there but is not
  // counted.
  std::int64_t reinforced(const std::string& id) {
    return db_.count("SELECT reinforced_count FROM memories WHERE id = $1", {id});
  }
  std::int64_t reinforcements(const std::string& id) {
    return db_.count("SELECT count(*) FROM memory_reinforcements WHERE memory_id = $1", {id});
  }
  // Filters on relation, origin and weight as well as on the target type, so a link written with a
  // different value in one of these columns shows up as a missing link.
  std::int64_t run_links(const std::string& id) {
    return db_.count(
        "SELECT count(*) FROM memory_links WHERE from_memory = $1 AND to_type = 'run' AND relation = 'derived_from' "
        "AND origin = 'model' AND weight = 1",
        {id});
  }
  std::int64_t quotes(const std::string& id) {
    return db_.count("SELECT count(*) FROM memory_source_quotes WHERE memory_id = $1", {id});
  }

  TestDB db_;
};

TEST_F(WritePolicyTest, Deleted) {
  // One real deletion by the user; the trigger writes the tombstone.
  insert({.id = "gone", .text = kText, .status = "verified", .origin = "user"});
  // Runs as a real delete so that the tombstone's scope, hash and tokens come from the trigger and
  // the test covers what a user's deletion leaves behind. The global tombstone below is inserted
  // by hand with scope key ''.
  db_.exec("DELETE FROM memories WHERE id = 'gone'");
  const char* seven = "one two three four five six seven";
  db_.exec("INSERT INTO memory_tombstones(scope_key, text_hash, tokens) VALUES ('', memory_fingerprint($1), "
           "fts_tokens($1))",
           {seven});

  // The scope and the project must change together: a global record has no project, and its
  // tombstones are looked up under the scope key ''.
  auto global = [](std::string text) {
    Memory m = fresh(std::move(text));
    m.Scope = "global";
    m.ProjectID.reset();
    return m;
  };
  auto in_project = [](std::string project, std::string text) {
    Memory m = fresh(std::move(text));
    m.ProjectID = std::move(project);
    return m;
  };
  struct Case {
    const char* name;
    Memory m;
    bool want;
  };
  // The threshold is tested from both sides with the seven-word tombstone. One extra word gives
  // 7/8 = 0.875 and counts as deleted, two extra words give 7/9, about 0.78, and do not. The last
  // two cases check that the global memory and a project do not see each other's tombstones, in
  // either direction.
  const Case cases[] = {
      {"same text", fresh(kText), true},
      {"same text in other case and spacing", fresh("Deploy  the BILLING api with a blue green rollout every Friday"),
       true},
      {"different words with overlap of 0.8 or more", fresh(kNear), true},
      {"little overlap", fresh(kFar), false},
      {"another project", in_project("p2", kText), false},
      {"global text matches a global record", global(seven), true},
      {"global text overlaps 7 of 8", global("one two three four five six seven eight"), true},
      {"global text overlaps 7 of 9, just under 0.8", global("one two three four five six seven eight nine"),
       false},
      {"a global tombstone does not match a project record", fresh(seven), false},
      {"a project tombstone does not match a global record", global(kText), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Starts as the wrong answer, so a write that fails before the assignment cannot look like a
    // pass.
    bool got = !tc.want;
    write("auto", [&](db::Tx& tx) -> Result<void> {
      auto r = Deleted(kCtx, tx, tc.m);
      if (!r) return fail(r.error());
      got = *r;
      return {};
    });
    EXPECT_EQ(got, tc.want);
  }
}

// Tombstones read once must drop exactly what the per-record query drops:
// the same exact and near matches, per place, whatever the tokens' counts.
TEST_F(WritePolicyTest, LoadedTombstonesDeleteAsTheQueryDoes) {
  const std::vector<std::string> texts = {
      kText,
      kNear,
      kFar,
      "deploy the billing api with a blue green rollout every single friday",
      "Çağrı servisi her cuma mavi yeşil dağıtım yapar",
      "parseConfig reads the deploy_settings file before the rollout",
      "one two three four five six seven",
      "a b c d e",
      "one",
      "release 42 clears the cache",
  };
  const char* places[] = {"", "p1", "p2"};
  int n = 0;
  for (const auto& text : texts) {
    for (const char* place : places) {
      // Skips 7 of the 30 combinations. With three places per text the skipped place shifts: n = 4
      // leaves kNear out of the global memory and n = 8 leaves kFar out of p1. An implementation
      // that mixed up places would then give an answer different from the query's.
      if (++n % 4 == 0) continue;  // not every text is deleted everywhere
      db_.exec("INSERT INTO memory_tombstones(scope_key, text_hash, tokens) VALUES ($1, memory_fingerprint($2), "
               "fts_tokens($2))",
               {std::string(place), text});
    }
  }
  // Filler that makes the shared words common and the texts' own ones rare.
  for (int i = 0; i < 30; ++i) {
    const std::string text = "deploy the billing api with a rollout " + std::to_string(i);
    db_.exec("INSERT INTO memory_tombstones(scope_key, text_hash, tokens) VALUES ('p1', memory_fingerprint($1), "
             "fts_tokens($1))",
             {text});
  }
  // Covers exact repeats in other spelling, near texts on both sides of the threshold, and a text
  // without letters or digits. "a b c d" against the deleted "a b c d e" gives 4/5, exactly the
  // threshold, while "release 43 ..." shares 4 of 6 distinct words with "release 42 ...", about
  // 0.67, and stays below it.
  const std::vector<std::string> probes = {
      kText,
      kNear,
      kFar,
      "Deploy The Billing API with a blue-green rollout, every Friday!",
      "deploy the billing api with a blue green rollout every friday too",
      "Çağrı servisi her cuma mavi yeşil dağıtım yapıyor",
      "ParseConfig reads the deploy_settings file before rollout",
      "one two three four five six seven eight",
      "one two three four five six seven eight nine",
      "a b c d",
      "one two",
      "release 43 clears the cache",
      "deploy the billing api with a rollout 7",
      "!!!",
  };
  int checked = 0, deleted = 0;
  write("user", [&](db::Tx& tx) -> Result<void> {
    // p3 has no tombstones at all, so loading it checks that an empty place answers false instead
    // of failing.
    auto loaded = Tombstones::Load(kCtx, tx, {"", "p1", "p2", "p3"});
    if (!loaded) return fail(loaded.error());
    // Loaded with p2 only, to show that the answers for other places depend on what Load was asked
    // to read and not on the table.
    auto partial = Tombstones::Load(kCtx, tx, {"p2"});
    if (!partial) return fail(partial.error());
    for (const auto& text : probes) {
      for (const char* place : {"", "p1", "p2", "p3"}) {
        Memory m = fresh(text);
        if (*place == '\0') {
          m.Scope = "global";
          m.ProjectID.reset();
        } else {
          m.ProjectID = place;
        }
        SCOPED_TRACE(text + " / " + place);
        // The per-record query is the reference. It runs in the same transaction as Load and
        // nothing is written in between, so both sides judge the same tombstones.
        auto want = Deleted(kCtx, tx, m);
        if (!want) return fail(want.error());
        EXPECT_EQ(loaded->Deleted(m), *want);
        // Places Load did not read hold nothing.
        EXPECT_EQ(partial->Deleted(m), std::string_view(place) == "p2" && *want);
        ++checked;
        if (*want) ++deleted;
      }
    }
    return {};
  });
  // The table reaches both answers.
  EXPECT_GT(deleted, 10);
  // There are 14 probes in 4 places, 56 checks, so this asks for more than 10 texts that are kept,
  // as the line above does for deleted ones. Without both bounds the comparison could agree on a
  // single constant answer.
  EXPECT_LT(deleted, checked - 10);
}

// The stored records are inserted first, then edit turns the default candidate into the one under
// test. An edit may also replace the candidate completely, as those using from_quote do.
struct DuplicateCase {
  const char* name;
  std::vector<Stored> stored;
  std::function<void(Memory&)> edit;
  std::string want;  // "<none>" when there is no duplicate
};

// A verified record taken by a model from run r1 and quote "Q": rule 3 does
// not apply to it, so these cases isolate rule 2.
Memory from_quote(std::string text = kNear) {
  // The stored quotes differ from this one in letter case and spacing, so a match also depends on
  // both sides being normalised. Status verified keeps the near rule for automatic records out,
  // since that one requires a new record with status auto.
  Memory m = fresh(std::move(text));
  m.Status = "verified";
  m.SourceRunID = "r1";
  m.Quote = "The Quote";
  return m;
}

TEST_F(WritePolicyTest, Duplicate) {
  // The base record for the run and quote cases. Its text is kText and the candidate's is kNear,
  // so the exact rule cannot match, and each case changes one condition to see whether the match
  // survives.
  const Stored quoted{.id = "m1", .quote = "the  quote", .run = "r1"};
  // Takes the record by value, so a variant never alters the shared base that later cases use.
  auto with = [](Stored s, const std::function<void(Stored&)>& f) {
    f(s);
    return s;
  };
  auto none = [](Memory&) {};
  // Rule 1 is equal normalised text in the same place, whatever the status, kind or subject. Rule
  // 2 is the same run and quote with near text, as long as that quote led to just one active
  // record there. Rule 3 is near text alone for a new automatic record. Rules 2 and 3 also need
  // the same kind, not a fact, and subjects that are not equal and non-empty: an equal subject
  // with different wording may be a correction, which must not vanish as a repeat.
  const DuplicateCase cases[] = {
      // Rule 1.
      {"same normalised text in any status", {{.id = "m1", .text = "Deploy THE billing api with a blue  green rollout every friday", .status = "superseded"}},
       [](Memory& m) { m.Status = "verified"; }, "m1"},
      {"same text as a fact", {{.id = "m1", .kind = "fact"}}, [](Memory& m) { m.Kind = "fact"; }, "m1"},
      {"same text in another project", {{.id = "m1", .project = "p2"}}, none, "<none>"},
      {"same text as a global record", {{.id = "m1", .project = ""}}, none, "<none>"},
      {"same text of a staff agent", {{.id = "m1", .staff = "sa"}}, none, "<none>"},
      {"same text of the same staff agent", {{.id = "m1", .staff = "sa"}},
       [](Memory& m) { m.StaffAgentID = "sa"; }, "m1"},
      {"same text with the same subject", {{.id = "m1", .subject = "deploy"}},
       [](Memory& m) { m.Subject = "deploy"; }, "m1"},
      // Rule 2.
      {"same run and quote, near text", {quoted}, [](Memory& m) { m = from_quote(); }, "m1"},
      {"same run, other quote", {quoted}, [](Memory& m) { m = from_quote(); m.Quote = "another quote"; }, "<none>"},
      {"other run, same quote", {quoted}, [](Memory& m) { m = from_quote(); m.SourceRunID = "r2"; }, "<none>"},
      {"same run without quote", {with(quoted, [](Stored& s) { s.quote = ""; })},
       [](Memory& m) { m = from_quote(); m.Quote.reset(); }, "<none>"},
      {"same run and quote, little overlap", {quoted}, [](Memory& m) { m = from_quote(kFar); }, "<none>"},
      {"same run and quote, a fact", {with(quoted, [](Stored& s) { s.kind = "fact"; })},
       [](Memory& m) { m = from_quote(); m.Kind = "fact"; }, "<none>"},
      {"same run and quote, other kind", {quoted}, [](Memory& m) { m = from_quote(); m.Kind = "rule"; }, "<none>"},
      {"same run and quote, stored record proposed", {with(quoted, [](Stored& s) { s.status = "proposed"; })},
       [](Memory& m) { m = from_quote(); }, "<none>"},
      {"same run and quote, same subject", {with(quoted, [](Stored& s) { s.subject = "deploy"; })},
       [](Memory& m) { m = from_quote(); m.Subject = "deploy"; }, "<none>"},
      {"same run and quote, different subjects", {with(quoted, [](Stored& s) { s.subject = "deploy"; })},
       [](Memory& m) { m = from_quote(); m.Subject = "billing"; }, "m1"},
      {"same run and quote, only the new record has a subject", {quoted},
       [](Memory& m) { m = from_quote(); m.Subject = "deploy"; }, "m1"},
      {"a quote that produced two records proves nothing",
       {quoted, with(quoted, [](Stored& s) { s.id = "m2"; s.text = "billing api rollout happens on fridays"; })},
       [](Memory& m) { m = from_quote(); }, "<none>"},
      {"a retired second record does not count",
       {quoted, with(quoted, [](Stored& s) { s.id = "m2"; s.text = "billing api rollout happens on fridays"; s.status = "archived"; })},
       [](Memory& m) { m = from_quote(); }, "m1"},
      {"a user's save is not absorbed by a record written with the save tool", {quoted},
       [](Memory& m) { m = from_quote(); m.Origin = "user"; }, "<none>"},
      // Rule 3.
      {"automatic near text", {{.id = "m1", .status = "verified"}}, [](Memory& m) { m.Text = kNear; }, "m1"},
      {"automatic near text of an automatic record", {{.id = "m1"}}, [](Memory& m) { m.Text = kNear; }, "m1"},
      {"near text of a proposed record", {{.id = "m1", .status = "proposed"}}, [](Memory& m) { m.Text = kNear; },
       "<none>"},
      {"near text, new record not automatic", {{.id = "m1"}},
       [](Memory& m) { m.Text = kNear; m.Status = "verified"; }, "<none>"},
      {"near text of a fact", {{.id = "m1", .kind = "fact"}},
       [](Memory& m) { m.Text = kNear; m.Kind = "fact"; }, "<none>"},
      {"near text of another kind", {{.id = "m1", .kind = "rule"}}, [](Memory& m) { m.Text = kNear; }, "<none>"},
      {"near text with the same subject", {{.id = "m1", .subject = "deploy"}},
       [](Memory& m) { m.Text = kNear; m.Subject = "deploy"; }, "<none>"},
      {"near text with another subject", {{.id = "m1", .subject = "deploy"}},
       [](Memory& m) { m.Text = kNear; m.Subject = "billing"; }, "m1"},
      {"far text", {{.id = "m1"}}, [](Memory& m) { m.Text = kFar; }, "<none>"},
      // Order.
      {"an exact match comes before a nearer id", {{.id = "a", .text = kNear}, {.id = "b", .text = kText}}, none,
       "b"},
      {"higher overlap first",
       {{.id = "a", .text = "deploy the billing api with a blue green rollout each monday"},
        {.id = "b", .text = "deploy the billing api with a blue green rollout every single friday"}},
       none, "b"},
      {"equal overlap: smaller id", {{.id = "b", .text = kNear}, {.id = "a", .text = kNear}}, none, "a"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    db_.exec("DELETE FROM memory_tool_writes");
    db_.exec("DELETE FROM memories");
    for (const auto& s : tc.stored) insert(s);
    // Marks m1 as written with the save tool in each case. This changes the outcome only where the
    // candidate has origin "user" and would match by run and quote, so the other cases are not
    // affected by the row.
    db_.exec("INSERT INTO memory_tool_writes(thread_id, run_id, memory_id) VALUES ('t1', 'r-tool', 'm1')");
    Memory m = fresh();
    // Runs on a new candidate per case, after the stored rows are in place, so edits do not add up
    // from one case to the next.
    tc.edit(m);
    EXPECT_EQ(duplicate_of(m), tc.want);
  }
}

// The near rules as they read every record of the place, before the lookup
// went through the token index: the reference the indexed lookup must agree
// with, record for record.
constexpr std::string_view kScanDuplicate = R"(
WITH place AS (
  SELECT m.id, m.status, m.origin, m.stated_by, m.kind, m.subject, m.source_run_id, m.quote,
         coalesce(memory_overlap(m.tokens, fts_tokens($4)), 0) AS overlap
  FROM memories m
  WHERE m.scope = $1 AND m.project_id IS $2 AND m.staff_agent_id IS $3
)
SELECT p.id
FROM place p
WHERE (p.source_run_id = $5
       AND memory_normalize(coalesce($6, '')) <> ''
       AND memory_normalize(p.quote) = memory_normalize($6)
       AND p.status IN ('auto', 'verified')
       AND $7 <> 'fact' AND p.kind = $7
       AND (p.subject = '' OR $8 = '' OR p.subject <> $8)
       AND p.overlap >= $11
       AND (SELECT count(*) FROM memories o
            WHERE o.scope = $1 AND o.project_id IS $2 AND o.staff_agent_id IS $3
              AND o.source_run_id = $5 AND memory_normalize(o.quote) = memory_normalize($6)
              AND o.status IN ('auto', 'verified')) = 1
       AND ($10 <> 'user' OR NOT EXISTS (SELECT 1 FROM memory_tool_writes w WHERE w.memory_id = p.id)))
   OR ($9 = 'auto' AND $7 <> 'fact' AND p.kind = $7
       AND p.status IN ('verified', 'auto')
       AND (p.subject = '' OR $8 = '' OR p.subject <> $8)
       AND p.overlap >= $11)
ORDER BY p.overlap DESC, p.id
LIMIT 1
)";

// Tallies of one comparison. They let a test demand that exact matches, near matches and misses
// all occurred, since agreement on nothing but misses would prove little.
struct ScanAgreement {
  int checked = 0;
  int found = 0;  // exact or near
  int near = 0;
};

const std::vector<std::string> kLookAlikes = {
    kText,
    kNear,
    kFar,
    "deploy the billing api with a blue green rollout every single friday",
    "deploy the billing api with a blue green rollout each monday",
    "the billing api deploys with a blue green rollout every friday night",
    "deploy deploy the the billing api",
    "Çağrı servisi her cuma mavi yeşil dağıtım yapar",
    "cagri servisi her cuma mavi yesil dagitim yapar",
    "parseConfig reads the deploy_settings file before the rollout",
    "parse config reads the deploy settings file before the rollout",
    "a b",
    "a b c d e",
    "a b c d f",
    "one",
    "release 42 clears the cache",
    "release 43 clears the cache",
};

const std::vector<std::string> kProbes = {
    kText,
    kNear,
    kFar,
    "deploy the billing api with a blue green rollout every friday too",
    "deploy the billing api with blue green rollout every friday",
    "Deploy The Billing API with a blue-green rollout, each Friday!",
    "deploy deploy the billing api",
    "Çağrı servisi her cuma mavi yeşil dağıtım yapıyor",
    "ParseConfig reads the deploy_settings file before rollout",
    "a b c d",
    "a b c d e f",
    "one two",
    "release 44 clears the cache",
    "!!!",
};

class NearDuplicateScan : public WritePolicyTest {
 protected:
  // Every probe, of every kind and in every variant, against the scan of the
  // place in p1.
  ScanAgreement agree_with_scan() {
    // Makes 14 probes x 3 kinds x 4 variants = 168 checks. Variant 0 is a plain automatic record,
    // variant 1 has a subject that some stored records share, variant 2 can match near texts only
    // by run and quote, and variant 3 is verified without a run, so only the exact rule is left to
    // it.
    ScanAgreement got;
    for (const auto& text : kProbes) {
      for (const char* kind : {"decision", "rule", "fact"}) {
        for (int variant = 0; variant < 4; ++variant) {
          Memory m = fresh(text);
          m.Kind = kind;
          if (variant == 1) m.Subject = "deploy";
          // The whole candidate is replaced here, so the kind set above is lost and has to be set
          // again inside the lambda.
          if (variant == 2) m = [&] {
            Memory q = from_quote(text);
            q.Kind = kind;
            return q;
          }();
          if (variant == 3) m.Status = "verified";
          SCOPED_TRACE(text + " / " + kind + " / " + std::to_string(variant));
          // The exact lookup is unchanged and comes first; the guards are
          // Duplicate's own.
          std::string want = "<none>";
          write("user", [&](db::Tx& tx) -> Result<void> {
            // Equal text wins before any near rule is tried. When several records hold the text,
            // the higher token overlap and then the smaller id decide, so the expected id is a
            // single definite one.
            auto r = tx.QueryRow(kCtx,
                                 "SELECT id FROM memories WHERE text_key = memory_normalize($4) AND scope = $1 "
                                 "AND project_id IS $2 AND staff_agent_id IS $3 "
                                 "ORDER BY coalesce(memory_overlap(tokens, fts_tokens($4)), 0) DESC, id LIMIT 1",
                                 {m.Scope, m.ProjectID, m.StaffAgentID, m.Text})
                         .Scan(want);
            if (r) return {};
            if (!r.error().is(db::ErrNoRows)) return fail(r.error());
            if (m.Kind == "fact" || (!m.SourceRunID && m.Status != "auto")) return {};
            // The arguments are bound by position: $1 to $3 are the place, $4 the text, $5 and $6
            // the run and quote, $7 and $8 kind and subject, $9 status, $10 origin and $11 the
            // threshold. Reordering this list without the SQL would compare the wrong columns.
            r = tx.QueryRow(kCtx, kScanDuplicate,
                            {m.Scope, m.ProjectID, m.StaffAgentID, m.Text, m.SourceRunID, m.Quote, m.Kind, m.Subject,
                             m.Status, m.Origin, kNearDuplicateOverlap})
                    .Scan(want);
            if (r) ++got.near;
            if (!r && !r.error().is(db::ErrNoRows)) return fail(r.error());
            return {};
          });
          EXPECT_EQ(duplicate_of(m), want);
          ++got.checked;
          // Counts exact and near matches together, so found minus near is the number of exact
          // ones.
          if (want != "<none>") ++got.found;
        }
      }
    }
    return got;
  }
};

// Many stored records share their common words, so the rarest words of a
// new text decide which records the index reaches; texts of every length,
// with repeated, folded, camel-case and underscored words, and records
// whose kind, status, subject, run or place rule them out.
TEST_F(NearDuplicateScan, IndexedNearDuplicateSelectsAsTheScanDid) {
  // Stores 17 texts x 2 kinds x 3 statuses = 102 records. Each text takes six consecutive numbers,
  // and 5 and 7 share no factor with 6, so the subject and the other project fall on each pairing
  // of kind and status in turn.
  int n = 0;
  for (const auto& text : kLookAlikes) {
    for (const char* kind : {"decision", "rule"}) {
      for (const char* status : {"auto", "verified", "proposed"}) {
        Stored s{.id = "s" + std::to_string(++n), .text = text, .status = status, .kind = kind};
        if (n % 5 == 0) s.subject = "deploy";
        if (n % 7 == 0) s.project = "p2";
        // Several active records of p1 end up with this same run and quote. The quote then no
        // longer points to one record, so variant 2 must find no near match here, however close
        // the text is.
        if (n % 4 == 0) {
          s.run = "r1";
          s.quote = "The Quote";
        }
        insert(s);
      }
    }
  }
  // Filler that makes the shared words common and the texts' own ones rare.
  for (int i = 0; i < 40; ++i) {
    // Forty more records with the common words. Those words now lead to many records, so an index
    // lookup has to work from the rarer ones without losing a match.
    insert({.id = "f" + std::to_string(i), .text = "deploy the billing api with a rollout " + std::to_string(i),
            .kind = "rule"});
  }
  const ScanAgreement got = agree_with_scan();
  // The table reaches every answer: near duplicates, exact ones and none.
  EXPECT_GT(got.near, 10);
  // Holds only if at least one probe matched by equal text, because found includes the near
  // matches.
  EXPECT_GT(got.found, got.near);
  EXPECT_LT(got.found, got.checked);
}

// A small place beside large ones holding the same words: its few records
// are read instead of the holders of every place, and the answers stay the
// same, never a record of another project, of the global memory or of a
// staff agent.
TEST_F(NearDuplicateScan, SmallPlaceBesideLookAlikesSelectsAsTheScanDid) {
  // Builds 4 x 17 x 2 x 2 = 272 records, none of them in the place being searched: they go to p2,
  // to the global memory, or to the staff agent of p1.
  int n = 0;
  for (int copy = 0; copy < 4; ++copy) {
    for (const auto& text : kLookAlikes) {
      for (const char* kind : {"decision", "rule"}) {
        for (const char* status : {"auto", "verified"}) {
          Stored s{.id = "o" + std::to_string(++n), .text = text, .status = status, .kind = kind};
          s.project = n % 3 == 0 ? "" : "p2";
          // Runs after the choice between p2 and global and overrides it. These records share
          // project p1 with the candidates and differ only in the staff agent, so a lookup that
          // forgot the staff column would return them.
          if (n % 4 == 0) {
            s.project = "p1";
            s.staff = "sa";
          }
          if (n % 5 == 0) {
            s.run = "r1";
            s.quote = "The Quote";
          }
          insert(s);
        }
      }
    }
  }
  // The place itself: a near and an exact look-alike, one of each rule.
  insert({.id = "p1-near", .text = kNear});
  // The only record with this run and quote in p1 outside the staff agent. The copies elsewhere
  // must not be counted, or the quote would seem to belong to several records and the rule on run
  // and quote would not apply.
  insert({.id = "p1-quote", .text = "parse config reads the deploy settings file before the rollout",
          .quote = "The Quote", .run = "r1"});
  insert({.id = "p1-exact", .text = "release 42 clears the cache", .status = "verified", .kind = "rule"});
  const ScanAgreement got = agree_with_scan();
  // The probe kText already gives two of these: as a decision it matches p1-near at 10/12, in
  // variant 0 and again in variant 1, whose subject meets an empty one.
  EXPECT_GE(got.near, 3);
  EXPECT_GT(got.found, got.near);
  EXPECT_LT(got.found, got.checked);
}

// The counterpart of the save tool case in the Duplicate table. Run, quote and near text are the
// same, but memory_tool_writes has no row for m1, so the user's save may be treated as a repeat.
TEST_F(WritePolicyTest, UserSaveNotWrittenByTheToolIsAbsorbed) {
  insert({.id = "m1", .quote = "the quote", .run = "r1"});
  Memory m = from_quote();
  m.Origin = "user";
  EXPECT_EQ(duplicate_of(m), "m1");
}

TEST_F(WritePolicyTest, SecondRecordFromTheSameQuoteIsAbsorbedButNotTheThird) {
  insert({.id = "m1", .quote = "the quote", .run = "r1"});
  // Matches by run and quote, since the candidate is verified and its text only near. The record
  // count then shows that a repeat adds no record.
  EXPECT_TRUE(reinforce("auto", from_quote()));
  EXPECT_EQ(db_.count("SELECT count(*) FROM memories"), 1);

  // A second record of that run and quote got in (its words were too far
  // from the first); from now on the quote no longer identifies one record.
  insert({.id = "m2", .text = "billing api rollout happens on fridays", .quote = "the quote", .run = "r1"});
  EXPECT_FALSE(reinforce("auto", from_quote()));
  EXPECT_EQ(duplicate_of(from_quote()), "<none>");
}

TEST_F(WritePolicyTest, AutomaticRepeatOfTrustedRecordIsKeptAsProvenance) {
  insert({.id = "v", .status = "verified", .origin = "user", .stated_by = "user"});
  // Near text and status auto lead to the verified record at 10/12. It is protected and the repeat
  // was not stated by the user, so the run is kept as a link and the counter stays at 0.
  Memory m = fresh(kNear);
  m.SourceRunID = "r2";
  // As the automatic writer: counting would break the record's protection.
  EXPECT_TRUE(reinforce("auto", m));
  EXPECT_EQ(reinforcements("v"), 0);
  EXPECT_EQ(reinforced("v"), 0);
  EXPECT_EQ(run_links("v"), 1);
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_links WHERE to_ref = 'r2'"), 1);
  // Seen again from the same run: still one link.
  EXPECT_TRUE(reinforce("auto", m));
  EXPECT_EQ(run_links("v"), 1);
}

TEST_F(WritePolicyTest, UserStatedRepeatReinforcesOncePerRun) {
  insert({.id = "v", .status = "verified", .origin = "user", .stated_by = "user"});
  Memory m = fresh(kText);
  // This makes the repeat count although the record is verified. Without it the run would be kept
  // as a derived_from link, as for an automatic repeat.
  m.StatedBy = "user";
  m.SourceRunID = "r2";
  // A user-stated operation is written as the user's.
  EXPECT_TRUE(reinforce("user", m));
  EXPECT_EQ(reinforcements("v"), 1);
  EXPECT_EQ(reinforced("v"), 1);
  EXPECT_NE(db_.text("SELECT last_seen_at FROM memories WHERE id = 'v'"), "<null>");
  EXPECT_EQ(run_links("v"), 0);

  // Run r2 already has its reinforcement row, so the repeat is absorbed again but neither the rows
  // nor the counter grow. Only the new run r3 below raises it to 2.
  EXPECT_TRUE(reinforce("user", m));
  EXPECT_EQ(reinforcements("v"), 1);
  EXPECT_EQ(reinforced("v"), 1);

  m.SourceRunID = "r3";
  EXPECT_TRUE(reinforce("user", m));
  EXPECT_EQ(reinforced("v"), 2);
}

TEST_F(WritePolicyTest, Reinforce) {
  struct Case {
    const char* name;
    Stored stored;
    std::function<void(Memory&)> edit;
    bool absorbed;
    // Count and links tell the two kinds of evidence apart. A record that may be counted gets 1
    // and 0, a protected, proposed or superseded one gets 0 and 1, and both stay 0 when there is
    // no run or nothing was absorbed.
    std::int64_t count;  // reinforced_count afterwards
    std::int64_t links;  // derived_from links afterwards
  };
  const Case cases[] = {
      {"automatic record reinforced by another run", {.id = "m1"}, [](Memory&) {}, true, 1, 0},
      {"automatic record without a run keeps no counter", {.id = "m1"}, [](Memory& m) { m.SourceRunID.reset(); },
       true, 0, 0},
      {"archived automatic record is not revived", {.id = "m1", .status = "archived"}, [](Memory&) {}, false, 0, 0},
      {"archived record the user stated absorbs the repeat",
       {.id = "m1", .status = "archived", .stated_by = "user"}, [](Memory&) {}, true, 0, 1},
      {"archived record of user origin absorbs the repeat", {.id = "m1", .status = "archived", .origin = "user"},
       [](Memory&) {}, true, 0, 1},
      {"proposed record absorbs the repeat", {.id = "m1", .status = "proposed"}, [](Memory&) {}, true, 0, 1},
      {"superseded record absorbs the repeat", {.id = "m1", .status = "superseded"}, [](Memory&) {}, true, 0, 1},
      {"no duplicate", {.id = "m1", .text = kFar}, [](Memory&) {}, false, 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    db_.exec("DELETE FROM memories");
    insert(tc.stored);
    Memory m = fresh(kText);
    // Stored records in this table have no run, so r2 is new to them and would be counted wherever
    // counting is allowed. The edit runs afterwards and can remove it again.
    m.SourceRunID = "r2";
    tc.edit(m);
    EXPECT_EQ(reinforce("auto", m), tc.absorbed);
    EXPECT_EQ(reinforced("m1"), tc.count);
    EXPECT_EQ(run_links("m1"), tc.links);
  }
}

TEST_F(WritePolicyTest, RepeatWithoutRunKeepsTheRedactedQuote) {
  insert({.id = "v", .status = "verified", .origin = "user"});
  const std::string secret = std::string("sk-") + "proj" + "AbCdEf123456";
  std::string quote = "Use " + secret + " ONLY   for billing. ";
  while (quote.size() < 500) quote += "Lorem ipsum dolor sit amet. ";
  // Cut to exactly 500 characters, well over the 300 that are kept, so the length limit really
  // takes effect.
  quote.resize(500);
  Memory m = fresh(kNear);
  m.Quote = quote;
  EXPECT_TRUE(reinforce("auto", m));

  std::string redacted = memory::safety::Redact(quote);
  // The order decides the stored text. Redacting the whole quote first means a secret across the
  // limit is not cut into a piece that might go unrecognised. Normalising comes last because it
  // collapses spaces, and doing it earlier would let more of the quote fit into 300 characters.
  std::string want = memory::safety::Normalize(redacted.substr(0, 300));
  EXPECT_EQ(db_.text("SELECT quote FROM memory_source_quotes WHERE memory_id = 'v'"), want);
  EXPECT_EQ(db_.text("SELECT quote_hash FROM memory_source_quotes WHERE memory_id = 'v'"),
            memory::safety::Fingerprint(want));
  EXPECT_EQ(want.find("sk-"), std::string::npos);
  EXPECT_TRUE(want.starts_with("use [redacted] only for billing."));

  // The same quote in other letter case is the same evidence.
  m.Quote = "USE" + quote.substr(3);
  EXPECT_TRUE(reinforce("auto", m));
  EXPECT_EQ(quotes("v"), 1);
}

TEST_F(WritePolicyTest, RecordDuplicateSourceWithNothingToKeep) {
  insert({.id = "v", .status = "verified", .origin = "user"});
  // A missing quote, an empty one and one of blanks all leave nothing to keep once normalised.
  // With no run either, the call must succeed without writing a row.
  for (const auto& quote : std::vector<std::optional<std::string>>{std::nullopt, "", "   "}) {
    Memory m = fresh(kNear);
    m.Quote = quote;
    write("auto", [&](db::Tx& tx) { return RecordDuplicateSource(kCtx, tx, "v", m); });
  }
  EXPECT_EQ(quotes("v"), 0);
  EXPECT_EQ(run_links("v"), 0);
}

TEST_F(WritePolicyTest, TheCreatingRunNeverReinforces) {
  insert({.id = "m1", .run = "r1"});
  // Stores a reinforcement row for the creating run without touching the counter. ReinforceRun
  // counts a run once per record, so it later finds r1 already present and leaves the counter at
  // 0.
  write("auto", [&](db::Tx& tx) { return RecordSource(kCtx, tx, "m1", std::string("r1")); });
  EXPECT_EQ(reinforcements("m1"), 1);
  EXPECT_EQ(reinforced("m1"), 0);
  write("auto", [&](db::Tx& tx) { return ReinforceRun(kCtx, tx, "m1", std::string("r1")); });
  EXPECT_EQ(reinforced("m1"), 0);
  write("auto", [&](db::Tx& tx) { return ReinforceRun(kCtx, tx, "m1", std::string("r2")); });
  EXPECT_EQ(reinforced("m1"), 1);

  // Without a run nothing is recorded.
  write("auto", [&](db::Tx& tx) -> Result<void> {
    if (auto r = RecordSource(kCtx, tx, "m1", std::nullopt); !r) return r;
    if (auto r = RecordSource(kCtx, tx, "m1", std::string()); !r) return r;
    return ReinforceRun(kCtx, tx, "m1", std::string());
  });
  // Still the two rows of r1 and r2: an empty run is treated like a missing one and gets no row.
  EXPECT_EQ(reinforcements("m1"), 2);
  EXPECT_EQ(reinforced("m1"), 1);
}

TEST_F(WritePolicyTest, ErrorsReachTheCaller) {
  // A reinforcement for a record that does not exist breaks its foreign key;
  // the error must come back so the caller's write rolls back.
  auto r = db_->Write(kCtx, [&](const Context& ctx, db::Tx& tx) { return ReinforceRun(ctx, tx, "missing", "r1"); });
  EXPECT_FALSE(r);
  EXPECT_EQ(db_.count("SELECT count(*) FROM memory_reinforcements"), 0);
}

// A user's save of kText with new details.
Memory user_save() {
  // The text equals the stored one, so the exact rule finds the record whatever its kind or
  // status. The other details differ from the stored ones, which shows whether each of them was
  // copied.
  Memory m = fresh(kText);
  m.Status = "verified";
  m.Origin = "user";
  m.StatedBy = "user";
  m.Kind = "rule";
  m.Quote = "deploy on fridays";
  m.SourceThreadID = "t1";
  m.SourceRunID = "r9";
  m.SearchKeys = "a\nb\nc\nd\ne";
  m.Subject = "deploy";
  return m;
}

TEST_F(WritePolicyTest, ReuseUser) {
  struct Case {
    const char* name;
    std::string status;
    std::string want;
  };
  const Case cases[] = {
      {"automatic record is promoted", "auto", "m1"},
      {"verified record is promoted", "verified", "m1"},
      {"proposed record is left alone", "proposed", ""},
      {"archived record is left alone", "archived", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    db_.exec("DELETE FROM memories");
    // The old quote and run belong to the automatic record. They make it visible whether a save
    // replaced its details or left the record as it was.
    insert({.id = "m1", .status = tc.status, .quote = "old", .run = "r1"});
    std::string got = "<unset>";
    write("user", [&](db::Tx& tx) -> Result<void> {
      auto r = ReuseUser(kCtx, tx, user_save());
      if (!r) return fail(r.error());
      got = *r;
      return {};
    });
    EXPECT_EQ(got, tc.want);
    // Joins five columns so that one comparison covers them. stated_by needs coalesce because
    // joining with NULL gives NULL, which would hide the other four.
    const std::string row = db_.text(
        "SELECT status || '|' || origin || '|' || coalesce(stated_by, '-') || '|' || kind || '|' || quote FROM "
        "memories WHERE id = 'm1'");
    if (tc.want.empty()) {
      EXPECT_EQ(row, tc.status + "|auto|-|decision|old");
    } else {
      EXPECT_EQ(row, "verified|user|user|rule|deploy on fridays");
    }
  }

  db_.exec("DELETE FROM memories");
  std::string got = "<unset>";
  write("user", [&](db::Tx& tx) -> Result<void> {
    // With nothing stored, the missing duplicate must come back as an empty id and not as an
    // error, since the caller takes "" as the sign to insert.
    auto r = ReuseUser(kCtx, tx, user_save());
    if (!r) return fail(r.error());
    got = *r;
    return {};
  });
  EXPECT_EQ(got, "");
}

TEST_F(WritePolicyTest, Promote) {
  insert({.id = "m1", .subject = "old subject", .quote = "old quote", .run = "r1"});
  // Set separately because insert has no search keys or source thread. Both need a value
  // beforehand, or the checks for kept keys and cleared sources would prove nothing.
  db_.exec("UPDATE memories SET search_keys = 'k1\nk2\nk3\nk4\nk5', source_thread_id = 't1' WHERE id = 'm1'");

  // Empty keys and subject keep the stored ones; absent sources and quote
  // clear them.
  Memory m = fresh(kText);
  m.Kind = "preference";
  // The candidate still carries status and origin auto. The record becomes verified and the user's
  // all the same, so these values come from the promotion itself and not from m.
  write("user", [&](db::Tx& tx) { return Promote(kCtx, tx, "m1", m); });
  EXPECT_EQ(db_.text("SELECT status || '|' || origin || '|' || stated_by || '|' || kind || '|' || subject || '|' || "
                     "search_keys FROM memories WHERE id = 'm1'"),
            "verified|user|user|preference|old subject|k1\nk2\nk3\nk4\nk5");
  EXPECT_EQ(db_.text("SELECT quote FROM memories WHERE id = 'm1'"), "<null>");
  EXPECT_EQ(db_.text("SELECT source_thread_id FROM memories WHERE id = 'm1'"), "<null>");
  EXPECT_EQ(db_.text("SELECT source_run_id FROM memories WHERE id = 'm1'"), "<null>");
  EXPECT_EQ(db_.text("SELECT text FROM memories WHERE id = 'm1'"), kText);

  write("user", [&](db::Tx& tx) { return Promote(kCtx, tx, "m1", user_save()); });
  EXPECT_EQ(db_.text("SELECT subject || '|' || search_keys || '|' || quote || '|' || source_thread_id || '|' || "
                     "source_run_id FROM memories WHERE id = 'm1'"),
            "deploy|a\nb\nc\nd\ne|deploy on fridays|t1|r9");

  auto r = db_->Write(kCtx, [&](const Context& ctx, db::Tx& tx) { return Promote(ctx, tx, "missing", m); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrMemoryNotFound));
}

TEST_F(WritePolicyTest, SubjectProposal) {
  // The two texts share 6 of 8 distinct words, 0.75, which is under the repeat threshold although
  // they differ in one word. The agreeing case adds "always" to kTabs and reaches 7/8 = 0.875.
  constexpr const char* kTabs = "use tabs for indentation in go files";
  constexpr const char* kSpaces = "use spaces for indentation in go files";
  struct Case {
    const char* name;
    Stored stored;
    std::function<void(Memory&)> edit;
    std::string want;
  };
  // Trusted here means verified, of user origin, or stated by the user. The variants take these
  // marks away one at a time, or move the record out of the active statuses, the kind or the
  // place.
  const Stored trusted{.id = "m1", .text = kTabs, .status = "verified", .kind = "rule", .subject = "go / indentation"};
  auto with = [](Stored s, const std::function<void(Stored&)>& f) {
    f(s);
    return s;
  };
  auto none = [](Memory&) {};
  const Case cases[] = {
      {"verified record says otherwise", trusted, none, "proposed"},
      {"automatic record the user stated says otherwise",
       with(trusted, [](Stored& s) { s.status = "auto"; s.stated_by = "user"; }), none, "proposed"},
      {"automatic record of user origin says otherwise",
       with(trusted, [](Stored& s) { s.status = "auto"; s.origin = "user"; }), none, "proposed"},
      {"untrusted record", with(trusted, [](Stored& s) { s.status = "auto"; }), none, "auto"},
      {"archived trusted record", with(trusted, [](Stored& s) { s.status = "archived"; s.origin = "user"; }), none,
       "auto"},
      {"other subject", trusted, [](Memory& m) { m.Subject = "go / formatting"; }, "auto"},
      {"no subject", trusted, [](Memory& m) { m.Subject = ""; }, "auto"},
      {"other kind", trusted, [](Memory& m) { m.Kind = "preference"; }, "auto"},
      {"a fact is never held back", with(trusted, [](Stored& s) { s.kind = "fact"; }),
       [](Memory& m) { m.Kind = "fact"; }, "auto"},
      {"only automatic records are examined", trusted, [](Memory& m) { m.Status = "verified"; }, "verified"},
      {"agreeing text", trusted, [](Memory& m) { m.Text = "use tabs for indentation in go files always"; }, "auto"},
      {"another project", with(trusted, [](Stored& s) { s.project = "p2"; }), none, "auto"},
      {"another staff agent", with(trusted, [](Stored& s) { s.staff = "sa"; }), none, "auto"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    db_.exec("DELETE FROM memories");
    insert(tc.stored);
    Memory m = fresh(kSpaces);
    m.Kind = "rule";
    m.Subject = "go / indentation";
    tc.edit(m);
    // The policy changes m.Status in place and nothing is inserted, so the check below reads the
    // candidate and not the database.
    write("auto", [&](db::Tx& tx) { return SubjectProposal(kCtx, tx, m); });
    EXPECT_EQ(m.Status, tc.want);
  }
}

}  // namespace
}  // namespace morvalix::store::memorystore::writepolicy
