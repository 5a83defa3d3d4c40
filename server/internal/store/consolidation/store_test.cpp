/*
 * Runs the consolidation store against a test database: records go in by SQL, a claim takes the
 * single slot, and the job is then completed, failed, undone or left to expire. Tests share one
 * fixture for inserting records and claiming, and check both what the store returns and the rows
 * it leaves behind. The candidate order and the conflict pairs are also written out as plain SQL
 * and compared with the store's own lists on seeded random projects. Time is driven by passing a
 * chosen now to the store or by rewriting stored timestamps, so no test has to sleep.
 */
#include "server/internal/store/consolidation/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>

#include <fmt/format.h>

#include "server/internal/store/consolidation/internal.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::consolidation {
namespace {

using namespace std::chrono_literals;
using store::testing::kCtx;
using store::testing::TestDB;
using Op = contract::ServerConsolidationOp;

// Tests fill this by position, so the order of the fields matters: a new one belongs at the end,
// or the braced lists below would put their values into the wrong columns. The defaults give an
// active, unverified record of p1.
struct Mem {
  std::string id;
  std::string text;
  std::string quote;
  std::string status = "auto";
  std::string subject = "";
  std::string origin = "auto";
  std::string stated_by = "assistant";
  std::string project = "p1";
  int created_min = 0;  // minutes after a fixed start, for the candidate order
};

// GoogleTest builds a new fixture object for each test, so each starts with its own database and
// store, and rows never carry over from one test to the next.
class Consolidations : public ::testing::Test {
 protected:
  // Two live projects let a test show that the slot is shared between projects; the removed one
  // has to stay out of the list that Projects returns.
  void SetUp() override {
    db.exec("INSERT INTO projects(id, name) VALUES ('p1', 'One'), ('p2', 'Two')");
    db.exec("INSERT INTO projects(id, name, removed_at) VALUES ('gone', 'Gone', now())");
  }
  void add(const Mem& m) {
    // An empty quote is stored as NULL through nullif, which is how a test gets a record without
    // evidence. Kind and scope are fixed, so two records of one project can always be peers as far
    // as those columns go. The creation time is the fixed start plus the minutes, for example 3
    // gives 00:03 on that day.
    db.exec("INSERT INTO memories(id, scope, project_id, kind, text, quote, status, subject, origin, stated_by, "
            "created_at) VALUES ($1, 'project', $2, 'decision', $3, nullif($4, ''), $5, $6, $7, $8, "
            "strftime('%Y-%m-%dT%H:%M:%f000Z', '2026-01-01T00:00:00Z', '+' || $9 || ' minutes'))",
            {m.id, m.project, m.text, m.quote, m.status, m.subject, m.origin, m.stated_by, m.created_min});
  }
  // A record whose quote holds its text, so that it can be merged.
  void quoted(const std::string& id, const std::string& text, int minute = 0, const std::string& project = "p1") {
    Mem m;
    m.id = id;
    m.text = text;
    // For the text "use pnpm" the quote becomes "the user said: use pnpm and more", so "use pnpm",
    // "and more" and "use pnpm and more" are all excerpts of it that an operation may cite.
    m.quote = "the user said: " + text + " and more";
    m.created_min = minute;
    m.project = project;
    add(m);
  }
  // The default idle time of 300 s is the five minutes that the idle test measures against. An
  // error from the store is recorded as a test failure and then returned as none, so a caller that
  // expects no job still fails when the claim broke.
  std::optional<Job> claim(const std::string& project, const std::string& owner = "consolidate-A",
                           timefmt::Time now = timefmt::now(), std::chrono::seconds idle = 300s) {
    auto j = store.Claim(kCtx, {owner, project, now, idle});
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : std::nullopt;
  }
  static std::vector<std::string> ids(const Job& j) {
    std::vector<std::string> out;
    for (const auto& r : j.Input.records) out.push_back(r.id);
    return out;
  }
  // The evidence cites the new text for the target and "and more" for the other record, so a valid
  // merge needs both made by quoted() and a text that occurs in the target's quote.
  static Op merge(const std::string& target, const std::string& other, const std::string& text) {
    return Op{"merge", {target, other}, target, text, "the same decision", {{target, text}, {other, "and more"}}};
  }

  // Declared before the store because the store keeps a reference to the database handle: members
  // are built in this order and destroyed in reverse, so the handle outlives its user.
  TestDB db;
  Store store{*db};
};

TEST_F(Consolidations, TheInputFollowsTheCandidateOrderAndItsBounds) {
  // A, B, C in candidate order (oldest first); C shares A's subject and so
  // follows A. The superseded S comes last, never as a neighbour.
  add({"a", "use pnpm", "q a", "auto", "package manager", "auto", "assistant", "p1", 1});
  add({"b", "tabs in go files", "q b", "auto", "", "auto", "assistant", "p1", 2});
  add({"c", "use bun", "q c", "auto", "package manager", "auto", "assistant", "p1", 3});
  // Minute 0 makes this the oldest record of all, so its last place in the result can only come
  // from its status, not from its age.
  add({"s", "use npm", "q s", "superseded", "package manager", "auto", "assistant", "p1", 0});
  // Never candidates: a proposal, an archived record, a lesson, a staff
  // agent's record.
  add({"prop", "a proposal", "", "proposed"});
  add({"arch", "archived", "", "archived"});
  add({"lesson", "a lesson", ""});
  // Mem has no field for a lesson or a staff agent, so these records are inserted as ordinary ones
  // and changed afterwards.
  db.exec("UPDATE memories SET lesson = 1 WHERE id = 'lesson'");
  add({"staff", "a staff note", ""});
  db.exec("INSERT INTO staff_agents(id, project_id, name, provider) VALUES ('agent-1', 'p1', 'Ada', 'claude')");
  db.exec("UPDATE memories SET staff_agent_id = 'agent-1' WHERE id = 'staff'");

  auto job = claim("p1");
  ASSERT_TRUE(job);
  EXPECT_EQ(ids(*job), (std::vector<std::string>{"a", "c", "b", "s"}));
  EXPECT_EQ(job->Project, "p1");
  EXPECT_EQ(job->Owner, "consolidate-A");
  EXPECT_FALSE(job->ID.empty());
  EXPECT_EQ(job->Input.records[0].quote, "q a");
  EXPECT_EQ(job->Input.records[0].speaker, "assistant");
  EXPECT_FALSE(job->Input.records[0].signature.empty());
  // The claim itself creates the project's state row, with an empty day; the day is filled in only
  // when a job completes.
  EXPECT_EQ(db.count("SELECT count(*) FROM memory_consolidation_state WHERE project_id = 'p1' AND day = ''"), 1);
  // The stored input is the one handed out.
  auto stored = decode_consolidation(db.text("SELECT input FROM memory_consolidation_job"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, job->Input);
}

TEST_F(Consolidations, RecordsWithAConflictPeerComeFirstAndAreLinked) {
  // The oldest record, which would lead by age; it is expected last because x and y conflict with
  // each other and it conflicts with nothing.
  add({"p", "tabs in go files", "q p", "auto", "", "auto", "assistant", "p1", 1});
  add({"x", "deploy with make ship", "q x", "auto", "deploy tool", "auto", "assistant", "p1", 2});
  add({"y", "deploy with make release", "q y", "auto", "deploy tool", "auto", "assistant", "p1", 3});
  // A stored link between candidates travels too; one to an archived record does not.
  add({"z", "deploy by hand", "q z", "archived"});
  db.exec("INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin) VALUES "
          "('p', 'memory', 'x', 'related_to', 'auto'), ('p', 'memory', 'z', 'related_to', 'auto')");
  auto job = claim("p1");
  ASSERT_TRUE(job);
  EXPECT_EQ(ids(*job), (std::vector<std::string>{"x", "y", "p"}));
  // The stored link comes first, then the computed conflict once in each direction, in candidate
  // order. The link to z is gone because an archived record is no candidate.
  EXPECT_EQ(job->Input.links, (std::vector<ConsolidationLink>{
                                  {"p", "x", "related_to"}, {"x", "y", "conflicts_with"}, {"y", "x", "conflicts_with"}}));
}

// The candidate order and the conflict peers written as one statement
// each, the way the rules read: every active record of the same project,
// scope and kind is a possible peer. The claim reaches both another way
// (a walk that stops early, pairs from the candidates' own rows); on a
// seeded mix of statuses, seen marks, subjects, links, uses and tied times
// it must give the same lists.
const std::string kPeerDefinition = R"(
o.id <> m.id AND o.project_id IS m.project_id AND o.scope = m.scope AND o.kind = m.kind
AND m.status IN ('auto', 'verified') AND o.status IN ('auto', 'verified')
AND (EXISTS (SELECT 1 FROM memory_links l WHERE l.relation = 'conflicts_with'
             AND ((l.from_memory = m.id AND l.to_memory = o.id) OR (l.from_memory = o.id AND l.to_memory = m.id)))
     OR (m.subject <> ''
         AND EXISTS (SELECT 1 FROM memory_tokens t WHERE t.memory_id = o.id
                     AND t.token IN (SELECT search_fold(w.value) FROM json_each(fts_words(m.subject)) w))
         AND memory_conflict(m.subject, m.text, o.subject, o.text) = 1)))";

// SQLite compares booleans as 0 and 1, so the keys read: active before superseded, unseen before
// seen, with a peer before without, never used before used, then oldest use, oldest creation and
// id. A seen mark counts only while its signature equals the current fingerprint. The id as last
// key makes the order total, without which tied rows could differ between the two lists. The limit
// equals kMaxCandidates.
const std::string kOrderDefinition = std::string(R"(
SELECT m.id FROM memories m
WHERE m.project_id = $1 AND m.staff_agent_id IS NULL AND m.lesson = 0
  AND m.status IN ('auto', 'verified', 'superseded')
ORDER BY m.status IN ('auto', 'verified') DESC,
         EXISTS (SELECT 1 FROM memory_consolidation_seen s WHERE s.memory_id = m.id AND s.signature = )") +
                                         std::string(detail::kFingerprint) + R"(),
         EXISTS (SELECT 1 FROM memories o WHERE )" + kPeerDefinition + R"() DESC,
         m.last_used_at IS NOT NULL, m.last_used_at, m.created_at, m.id
LIMIT 128)";

// Takes the candidate ids as a JSON array; key is the position in it, so pairs sort by the first
// record's place and then by the second's. For x, y, p with x and y in conflict it gives x to y
// (0, 1) and then y to x (1, 0).
const std::string kPeersDefinition = R"(
SELECT m.id, o.id, 'conflicts_with' FROM json_each($1) a JOIN memories m ON m.id = a.value
JOIN json_each($1) b JOIN memories o ON o.id = b.value
WHERE )" + kPeerDefinition + " ORDER BY a.key, b.key";

// A project of `n` records mixed from a fixed seed: statuses (with
// proposals, archived records, lessons and staff records that never
// count), two kinds, a few subjects whose texts often conflict, links,
// uses and creation times with ties, seen marks current and stale.
void seed_project(TestDB& db, const std::string& project, int n, unsigned seed) {
  std::mt19937 rng(seed);
  // Gives a number from 0 to k - 1. Each call advances the shared generator, so adding, removing
  // or moving a draw changes all the data that follows it for the same seed.
  auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
  // Repeated entries act as weights: of nine, three are auto and two verified, so about five
  // records in nine are active, roughly 333 of 600 before lessons and staff records are taken out.
  const char* statuses[] = {"auto", "auto", "auto", "verified", "verified", "superseded", "superseded", "proposed",
                            "archived"};
  // Two of the five subjects are empty. A record without a subject can have a peer only through a
  // stored conflict link, so both ways of being a peer occur in the data.
  const char* subjects[] = {"deploy tool", "package manager", "go style", "", ""};
  const char* tools[] = {"make", "bun", "pnpm", "npm", "tabs"};
  const char* tails[] = {"always", "in ci", "on main"};
  const char* used[] = {"2026-02-01T00:00:00.000000Z", "2026-02-02T00:00:00.000000Z", "2026-02-03T00:00:00.000000Z"};
  std::vector<std::string> ids;
  // The id number is i * 37 modulo n, which visits each number once as long as n is no multiple of
  // 37. With n = 20 the first ids end in 0000, 0017 and 0014. A multiple of 37 would produce
  // repeated ids.
  for (int i = 0; i < n; ++i) {
    // Ids out of step with the insertion, so that id ties matter.
    const std::string id = fmt::format("{}-{:04}", project, (i * 37) % n);
    ids.push_back(id);
    const std::string subject = subjects[pick(5)];
    const std::string text = fmt::format("use {} for the {} {}", tools[pick(5)],
                                         subject.empty() ? "build" : subject, tails[pick(3)]);
    // Creation falls on one of ten minutes and use on one of three times or none, so large
    // projects hold many full ties that only the id can settle.
    db.exec("INSERT INTO memories(id, scope, project_id, kind, text, status, subject, origin, stated_by, "
            "last_used_at, created_at) VALUES ($1, 'project', $2, $3, $4, $5, $6, 'auto', 'assistant', "
            "nullif($7, ''), strftime('%Y-%m-%dT%H:%M:%f000Z', '2026-01-01T00:00:00Z', '+' || $8 || ' minutes'))",
            {id, project, pick(4) == 0 ? "fact" : "decision", text, statuses[pick(9)], subject,
             pick(2) == 0 ? std::string() : std::string(used[pick(3)]), pick(10)});
    if (pick(20) == 0) db.exec("UPDATE memories SET lesson = 1 WHERE id = $1", {id});
    if (pick(20) == 0) db.exec("UPDATE memories SET staff_agent_id = 'agent-1' WHERE id = $1", {id});
  }
  // A separate pass after the inserts and updates, because the fingerprint is computed from the
  // row as it stands. Draws 0 and 1 give a current mark, 2 a mark that no longer matches and so
  // counts as unseen, and the other five none.
  for (const auto& id : ids) {
    const int mark = pick(8);
    if (mark < 2) {
      db.exec("INSERT INTO memory_consolidation_seen(memory_id, signature) SELECT m.id, " +
                  std::string(detail::kFingerprint) + " FROM memories m WHERE m.id = $1",
              {id});
    } else if (mark == 2) {
      db.exec("INSERT INTO memory_consolidation_seen(memory_id, signature) VALUES ($1, 'stale')", {id});
    }
  }
  // 600 records get 75 attempts. Fewer links may result, since a record is not linked to itself
  // and a repeated pair is ignored. About a third are related_to, which must not make the two
  // records peers.
  for (int i = 0; i < n / 8; ++i) {
    const auto& a = ids[pick(n)];
    const auto& b = ids[pick(n)];
    if (a == b) continue;
    db.exec("INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin) VALUES ($1, 'memory', $2, $3, "
            "'auto') ON CONFLICT DO NOTHING",
            {a, b, pick(3) == 0 ? "related_to" : "conflicts_with"});
  }
}

TEST_F(Consolidations, TheCandidateWalkGivesTheOrderOfTheRules) {
  db.exec("INSERT INTO projects(id, name) VALUES ('p3', 'Three'), ('p4', 'Four')");
  // Has to exist before seeding, since seed_project assigns this agent to some records of every
  // project it fills.
  db.exec("INSERT INTO staff_agents(id, project_id, name, provider) VALUES ('agent-1', 'p1', 'Ada', 'claude')");
  // Cut at 128 among the active unseen records with a peer, among those
  // without, and not cut at all (every group, the seen and the superseded
  // ones too).
  struct Case {
    std::string project;
    int records;
    unsigned seed;
  };
  const std::vector<Case> cases = {{"p1", 600, 1}, {"p2", 330, 2}, {"p3", 90, 3}, {"p4", 20, 4}};
  for (const auto& c : cases) seed_project(db, c.project, c.records, c.seed);
  // A conflict link one way between two records of the small project that
  // share no subject: the peers hold it both ways.
  db.exec("INSERT OR IGNORE INTO memory_links(from_memory, to_type, to_ref, relation, origin) "
          "SELECT a.id, 'memory', b.id, 'conflicts_with', 'auto' FROM memories a JOIN memories b "
          "ON b.project_id = a.project_id AND b.kind = a.kind AND b.id > a.id "
          "WHERE a.project_id = 'p4' AND a.subject = '' AND b.subject = '' "
          "AND a.status IN ('auto', 'verified') AND b.status IN ('auto', 'verified') "
          "AND a.lesson = 0 AND b.lesson = 0 AND a.staff_agent_id IS NULL AND b.staff_agent_id IS NULL "
          "ORDER BY a.id, b.id LIMIT 1");
  // Exactly one such link must exist. None would mean the seed gave no fitting pair, and a second
  // could be the reverse direction, so that the one-way case would no longer be tested.
  ASSERT_EQ(db.count("SELECT count(*) FROM memory_links l JOIN memories a ON a.id = l.from_memory "
                     "JOIN memories b ON b.id = l.to_memory WHERE a.project_id = 'p4' AND a.subject = '' "
                     "AND b.subject = '' AND l.relation = 'conflicts_with'"),
            1);
  // The seeded mix holds what each case is meant to reach: the active
  // unseen records, and those of them with a peer.
  auto first_group = [&](const std::string& project, bool with_peer) {
    // Counts the records at the head of the order: active and without a current seen mark. A stale
    // mark does not exclude a record, just as in the order definition.
    return db.count("SELECT count(*) FROM memories m WHERE m.project_id = $1 AND m.staff_agent_id IS NULL "
                    "AND m.lesson = 0 AND m.status IN ('auto', 'verified') AND NOT EXISTS (SELECT 1 FROM "
                    "memory_consolidation_seen s WHERE s.memory_id = m.id AND s.signature = " +
                        std::string(detail::kFingerprint) + ")" +
                        (with_peer ? " AND EXISTS (SELECT 1 FROM memories o WHERE " + kPeerDefinition + ")" : ""),
                    {project});
  };
  // The seeds are only useful while these hold. In p1 the cut at 128 falls among the records with
  // a peer; in p2 those run out earlier and the cut falls among the rest of the unseen ones. A
  // change to seed_project may call for new seeds or sizes.
  ASSERT_GT(first_group("p1", true), 128);
  ASSERT_LT(first_group("p2", true), 128);
  ASSERT_GT(first_group("p2", false), 128);
  ASSERT_GT(db.count("SELECT count(*) FROM memory_consolidation_seen s JOIN memories m ON m.id = s.memory_id "
                     "WHERE m.project_id = 'p3' AND s.signature <> 'stale' AND m.status = 'superseded'"),
            0);

  // CandidateIDs and Inputs work on the caller's transaction, so definition and result are read in
  // the same one. Inside the lambda, errors are returned rather than asserted, because a
  // GoogleTest ASSERT cannot return from a function with a result; they surface in the check of w.
  auto w = db->Write(kCtx, [&](const Context& ctx, db::Tx& tx) -> Result<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.project);
      auto want = db::CollectRows(tx.Query(ctx, kOrderDefinition, {c.project}), db::RowToValue<std::string>);
      if (!want) return fail(want.error());
      auto got = detail::CandidateIDs(ctx, tx, c.project);
      if (!got) return fail(got.error());
      EXPECT_EQ(*got, *want);
      // Both directions count: the projects of 600 and 330 records must fill the limit exactly,
      // and those of 90 and 20 must stay below it.
      EXPECT_EQ(got->size() == 128, c.records > 128);
    }

    // The small project's input holds every candidate, so its links are
    // all of them: the stored ones, then the computed conflicts in the
    // candidates' order, without repeats.
    auto order = db::CollectRows(tx.Query(ctx, kOrderDefinition, {"p4"}), db::RowToValue<std::string>);
    if (!order) return fail(order.error());
    auto input = Inputs(ctx, tx, "p4");
    if (!input) return fail(input.error());
    // The link comparison further down holds only if no bound cut the input. Twenty records at
    // most stay under kMaxPicked, and this check and the next confirm that neither a record nor,
    // for size, a link was dropped.
    EXPECT_EQ(input->records.size(), order->size());
    EXPECT_LT(encode(*input).size(), kMaxInputBytes);
    auto stored = db::CollectRows(
        tx.Query(ctx,
                 "SELECT l.from_memory, l.to_memory, l.relation FROM memory_links l "
                 "WHERE l.relation IN ('related_to', 'conflicts_with', 'supersedes') "
                 "AND l.from_memory IN (SELECT value FROM json_each($1)) "
                 "AND l.to_memory IN (SELECT value FROM json_each($1)) ORDER BY l.id",
                 {db::Array(*order)}),
        db::RowToStruct<ConsolidationLink>);
    if (!stored) return fail(stored.error());
    auto peers = db::CollectRows(tx.Query(ctx, kPeersDefinition, {db::Array(*order)}),
                                 db::RowToStruct<ConsolidationLink>);
    if (!peers) return fail(peers.error());
    // With no computed conflicts the comparison below would pass on the stored links alone.
    EXPECT_FALSE(peers->empty());
    std::vector<ConsolidationLink> want = *stored;
    for (auto& p : *peers) {
      // Equality covers both ends and the relation, so a stored conflict from a to b suppresses
      // the computed one in that direction while b to a is still added. This is what the one-way
      // link above tests.
      if (std::find(want.begin(), want.end(), p) == want.end()) want.push_back(p);
    }
    EXPECT_EQ(input->links, want);
    return {};
  });
  ASSERT_TRUE(w) << w.error().message();
}

TEST_F(Consolidations, SizeBoundsDropRecordsAndThenLinks) {
  // One record too large on its own is never picked; smaller ones after it are.
  add({"big", std::string(18100, 'x'), "", "auto", "", "auto", "assistant", "p1", 0});
  // Forty small records for thirty places: ids r100 to r139 follow their creation minutes, so the
  // pick has to end at r129.
  for (int i = 0; i < 40; ++i) add({"r" + std::to_string(100 + i), "record " + std::to_string(i), "", "auto", "",
                                    "auto", "assistant", "p1", i + 1});
  auto job = claim("p1");
  ASSERT_TRUE(job);
  ASSERT_EQ(job->Input.records.size(), kMaxPicked);
  EXPECT_EQ(job->Input.records.front().id, "r100");
  EXPECT_EQ(job->Input.records.back().id, "r129");
  EXPECT_LE(encode(job->Input).size(), kMaxInputBytes);
}

TEST_F(Consolidations, OnlyADueIdleProjectWithActiveRecordsGetsAJob) {
  // Nothing but a proposal: no job, no state row.
  add({"prop", "a proposal", "", "proposed"});
  EXPECT_FALSE(claim("p1"));
  EXPECT_EQ(db.count("SELECT count(*) FROM memory_consolidation_state"), 0);

  quoted("a", "use pnpm");
  // One fixed time serves the inserts and the claims, so a run that ended 4 or 6 minutes ago lies
  // exactly one minute to either side of the 300 s idle limit.
  const auto now = timefmt::now();
  db.exec("INSERT INTO threads(id, project_id, provider, updated_at) VALUES ('t1', 'p1', 'claude', $1)",
          {now - 10min});
  db.exec("INSERT INTO runs(id, thread_id, client_request_id, provider, created_at, ended_at) "
          "VALUES ('r1', 't1', 'c1', 'claude', $1, $2)",
          {now - 10min, now - 4min});
  EXPECT_FALSE(claim("p1", "consolidate-A", now)) << "a run ended 4 minutes ago";
  db.exec("UPDATE runs SET ended_at = $1", {now - 6min});
  auto job = claim("p1", "consolidate-A", now);
  ASSERT_TRUE(job) << "a run ended 6 minutes ago";

  // The live lease blocks every project.
  quoted("b", "use bun", 0, "p2");
  EXPECT_FALSE(claim("p1", "consolidate-B"));
  EXPECT_FALSE(claim("p2", "consolidate-B"));

  // Done today: not due again, even when it changes.
  ASSERT_TRUE(store.Complete(kCtx, *job, {}));
  quoted("c", "use yarn");
  // The new record c has never been seen, yet the project has to wait, because the completed day
  // comes before any look at its records. The same owner then gets p2, which shows that the slot
  // itself is free.
  EXPECT_FALSE(claim("p1", "consolidate-C"));
  EXPECT_TRUE(claim("p2", "consolidate-C"));
}

// A project consolidated on an earlier day whose every active record was
// covered since: not due until something a record's fingerprint or the
// due rule reads changes, and while its generation stays, the claim trusts
// the generation it last found everything seen at.
TEST_F(Consolidations, ACoveredUnchangedProjectIsDueOnlyOnceARecordChanges) {
  quoted("a", "use pnpm");
  quoted("b", "use bun");
  add({"l", "a lesson", "", "auto"});
  db.exec("UPDATE memories SET lesson = 1 WHERE id = 'l'");
  quoted("x", "use yarn", 0, "p2");
  // The project's current generation, or 0 while no change has been counted for it yet.
  const auto version = [&] {
    return db.count("SELECT coalesce((SELECT version FROM memory_consolidation_dirty WHERE project_id = 'p1'), 0)");
  };
  // Every active record but the lesson seen, the last success on an
  // earlier day at the current generation.
  const auto covered = [&] {
    // Puts the project back to the covered state, dropping any job the previous step claimed. The
    // generation is read last, after the deletes and the new marks, so the watermark matches
    // whatever those writes left it at. The lesson gets no mark, which is why it counts as unseen
    // once it stops being one.
    db.exec("DELETE FROM memory_consolidation_job");
    db.exec("DELETE FROM memory_consolidation_seen");
    db.exec("DELETE FROM memory_consolidation_state");
    db.exec("INSERT INTO memory_consolidation_seen(memory_id, signature) SELECT m.id, " +
            std::string(detail::kFingerprint) + " FROM memories m WHERE m.project_id = 'p1' AND m.lesson = 0");
    db.exec("INSERT INTO memory_consolidation_state(project_id, day, watermark) VALUES ('p1', '2000-01-01', $1)",
            {version()});
  };
  // Here due says whether a claim must succeed after the change. A last use affects only the
  // candidate order and is not part of the fingerprint, so it alone must not make the project due.
  struct Case {
    const char* name;
    const char* change;
    bool due;
  } cases[] = {
      {"a last use", "UPDATE memories SET last_used_at = now() WHERE id = 'a'", false},
      {"a text", "UPDATE memories SET text = 'use pnpm everywhere' WHERE id = 'a'", true},
      {"a subject", "UPDATE memories SET subject = 'package manager' WHERE id = 'a'", true},
      {"a source kind", "UPDATE memories SET source_kind = 'terminal' WHERE id = 'a'", true},
      {"a seen mark dropped", "DELETE FROM memory_consolidation_seen WHERE memory_id = 'a'", true},
      {"a seen mark changed", "UPDATE memory_consolidation_seen SET signature = 'other' WHERE memory_id = 'b'", true},
      {"a lesson no longer one", "UPDATE memories SET lesson = 0 WHERE id = 'l'", true},
      {"a record moved in", "UPDATE memories SET project_id = 'p1' WHERE id = 'x'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    covered();
    EXPECT_FALSE(claim("p1"));
    // The refused claim still writes something: the generation at which it found everything seen.
    // The second claim can then rely on that row instead of computing fingerprints.
    EXPECT_EQ(db.count("SELECT version FROM memory_consolidation_checked WHERE project_id = 'p1'"), version());
    EXPECT_FALSE(claim("p1")) << "a second tick";
    db.exec(c.change);
    EXPECT_EQ(claim("p1").has_value(), c.due);
    // Restores x and l for the next case. Otherwise covered() would mark x, and l once it is no
    // lesson, as seen records of p1, and their own cases would test nothing. Edits to a need no
    // reset because covered() takes its fingerprint afresh.
    db.exec("UPDATE memories SET project_id = 'p2' WHERE id = 'x'");
    db.exec("UPDATE memories SET lesson = 1 WHERE id = 'l'");
  }

  // The remembered generation is what spares the fingerprints: while it
  // stands, an unseen record made behind its back goes unnoticed.
  covered();
  EXPECT_FALSE(claim("p1"));
  db.exec("DELETE FROM memory_consolidation_seen WHERE memory_id = 'a'");
  // Written by hand at the current generation, so the claim believes nothing changed although a
  // has lost its mark. Removing the row makes the next claim look at the marks again and find a.
  db.exec("INSERT INTO memory_consolidation_checked(project_id, version) VALUES ('p1', $1)", {version()});
  EXPECT_FALSE(claim("p1"));
  db.exec("DELETE FROM memory_consolidation_checked");
  EXPECT_TRUE(claim("p1"));

  // A project deleted between two ticks: no job and no error.
  covered();
  EXPECT_FALSE(claim("p1"));
  db.exec("DELETE FROM memories WHERE project_id = 'p1'");
  db.exec("DELETE FROM memory_consolidation_state WHERE project_id = 'p1'");
  db.exec("DELETE FROM projects WHERE id = 'p1'");
  EXPECT_FALSE(claim("p1"));
  EXPECT_EQ(db.count("SELECT count(*) FROM memory_consolidation_job"), 0);
}

TEST_F(Consolidations, AnExpiredJobIsResumedByItsProjectAndRemovedByAnother) {
  quoted("a", "use pnpm");
  quoted("b", "use bun", 0, "p2");
  // With a lease of 120 s, a claim made ten minutes ago has been expired for eight, as if its
  // owner had died.
  const auto start = timefmt::now() - 10min;
  auto job = claim("p1", "consolidate-A", start);
  ASSERT_TRUE(job);
  auto projects = store.Projects(kCtx);
  ASSERT_TRUE(projects);
  // The seeded test project stays; drafts and removed projects are left out.
  EXPECT_EQ(*projects, (std::vector<std::string>{"p1", "f1-test", "p2"}));

  // The lease ran out (as after a restart): p1 takes its job over.
  auto again = claim("p1", "consolidate-B");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, job->ID);
  EXPECT_EQ(again->Input, job->Input);
  EXPECT_EQ(again->Owner, "consolidate-B");
  // The old owner is fenced out.
  auto beat = store.Heartbeat(kCtx, "consolidate-A", timefmt::now());
  ASSERT_TRUE(beat);
  EXPECT_FALSE(*beat);
  // Failing a job that someone else took over reports success but must leave no trace: the job row
  // stays and no attempt is charged to the project.
  ASSERT_TRUE(store.Fail(kCtx, *job));
  EXPECT_EQ(db.count("SELECT count(*) FROM memory_consolidation_job"), 1);
  EXPECT_EQ(db.count("SELECT attempts FROM memory_consolidation_state WHERE project_id = 'p1'"), 0);

  db.exec("UPDATE memory_consolidation_job SET expires_at = $1", {timefmt::now() - 1s});
  // Another project does not inherit the expired work: the old job is replaced by a new one with
  // its own id, and the slot still holds a single row.
  auto other = claim("p2", "consolidate-C");
  ASSERT_TRUE(other);
  EXPECT_NE(other->ID, job->ID);
  EXPECT_EQ(db.text("SELECT project_id FROM memory_consolidation_job"), "p2");
}

TEST_F(Consolidations, HeartbeatsEndTenMinutesAfterTheStart) {
  quoted("a", "use pnpm");
  const auto start = timefmt::now();
  auto job = claim("p1", "consolidate-A", start);
  ASSERT_TRUE(job);
  struct Case {
    std::chrono::seconds after;
    bool want;
  } cases[] = {{60s, true}, {170s, true}, {9min, false}};  // the third comes after the lease ran out
  // The order matters, since each accepted beat moves the expiry to 120 s after itself. The beat
  // at 60 s extends the lease to 180 s, so the one at 170 s passes although the claim's own lease
  // ended at 120 s; that extends it to 290 s, and nine minutes is 540 s.
  for (const auto& c : cases) {
    auto r = store.Heartbeat(kCtx, "consolidate-A", start + c.after);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.after.count();
  }
  // A lease still valid, but 11 minutes after the start.
  db.exec("UPDATE memory_consolidation_job SET expires_at = $1", {start + 12min});
  // The expiry was moved to 12 minutes, so the refusal can only come from the job's age exceeding
  // kMaxJobAge.
  auto late = store.Heartbeat(kCtx, "consolidate-A", start + 11min);
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
}

TEST_F(Consolidations, ThreeFailuresEndTheProjectsDay) {
  quoted("a", "use pnpm");
  const std::string state = "SELECT error || ' ' || attempts FROM memory_consolidation_state WHERE project_id = 'p1'";
  for (int i = 1; i <= 3; ++i) {
    auto job = claim("p1", "consolidate-" + std::to_string(i));
    ASSERT_TRUE(job) << "attempt " << i;
    // An empty code is recorded as provider_error; only the second round passes a code of its own,
    // which must be kept as given.
    job->Error = i == 2 ? "model_invalid" : "";
    ASSERT_TRUE(store.Fail(kCtx, *job));
    EXPECT_EQ(db.text(state), (i == 2 ? "model_invalid " : "provider_error ") + std::to_string(i));
    // The first failure waits 30 s, later ones 120 s.
    const auto wait = db.count("SELECT CAST(round((julianday(retry_at) - julianday(now())) * 86400) AS INTEGER) "
                               "FROM memory_consolidation_state");
    // The query turns a difference in days into seconds. The tolerance of 2 s covers rounding and
    // the time that passes between the failure and the query.
    EXPECT_NEAR(wait, i == 1 ? 30 : 120, 2) << "attempt " << i;
    EXPECT_FALSE(claim("p1", "consolidate-x")) << "inside the retry wait";
    db.exec("UPDATE memory_consolidation_state SET retry_at = $1", {timefmt::now() - 1s});
  }
  // The loop has already moved retry_at into the past, so only the three attempts, equal to
  // kMaxDailyFailures, can stop this claim.
  EXPECT_FALSE(claim("p1", "consolidate-4")) << "three failures end the day";
  // A new UTC day: the window starts over.
  db.exec("UPDATE memory_consolidation_state SET retry_day = '2000-01-01'");
  auto job = claim("p1", "consolidate-5");
  ASSERT_TRUE(job);
  ASSERT_TRUE(store.Fail(kCtx, *job));
  EXPECT_EQ(db.text(state), "provider_error 1");
}

TEST_F(Consolidations, AMergeAppliesAndUndoes) {
  quoted("a", "use pnpm", 1);
  quoted("b", "pnpm is the package manager", 2);
  auto job = claim("p1");
  ASSERT_TRUE(job);
  // The new text is an excerpt of a's quote, "the user said: use pnpm and more", and b's evidence
  // "and more" occurs in its own quote, so the answer meets the rules on quotes.
  auto done = store.Complete(kCtx, *job, {merge("a", "b", "use pnpm and more")});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(db.text("SELECT text FROM memories WHERE id = 'a'"), "use pnpm and more");
  EXPECT_EQ(db.text("SELECT status || ' ' || superseded_by FROM memories WHERE id = 'b'"), "superseded a");
  EXPECT_EQ(db.count("SELECT count(*) FROM memory_consolidation_job"), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM events WHERE type = 'memory.changed' "
                     "AND json_extract(envelope, '$.payload.source') = 'auto'"),
            2);
  EXPECT_EQ(db.text("SELECT day FROM memory_consolidation_state"), timefmt::utc_micro(timefmt::now()).substr(0, 10));
  EXPECT_EQ(db.text("SELECT operation FROM memory_consolidation_ops"),
            R"({"op":"merge","ids":["a","b"],"target":"a","text":"use pnpm and more","reason":"the same decision",)"
            R"("evidence":[{"id":"a","quote":"use pnpm and more"},{"id":"b","quote":"and more"}]})");
  // The batch's own changes leave its records seen.
  EXPECT_EQ(db.count("SELECT count(*) FROM memory_consolidation_seen s JOIN memories m ON m.id = s.memory_id"), 2);

  auto latest = store.Latest(kCtx, "p1");
  // Two levels are tested: the outer result for an error, the inner optional for whether the
  // project has a batch to show.
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ(encode(**latest), R"({"id":")" + job->ID +
                                  R"(","merges":1,"archives":0,"supersedes":0,"proposals":0,"undone":false})");

  ASSERT_TRUE(store.Undo(kCtx, "p1", job->ID));
  EXPECT_EQ(db.text("SELECT text FROM memories WHERE id = 'a'"), "use pnpm");
  EXPECT_EQ(db.text("SELECT status || ' ' || coalesce(superseded_by, '-') FROM memories WHERE id = 'b'"), "auto -");
  EXPECT_TRUE((*store.Latest(kCtx, "p1"))->undone);
  // The update times are part of the comparison, so a second undo that wrote the same values again
  // would be noticed.
  const auto text = db.text("SELECT group_concat(text || updated_at) FROM memories");
  ASSERT_TRUE(store.Undo(kCtx, "p1", job->ID)) << "a second undo changes nothing";
  EXPECT_EQ(db.text("SELECT group_concat(text || updated_at) FROM memories"), text);

  // The batch exists but belongs to p1. Asking through another project must look the same as an
  // unknown batch, even though it is already undone.
  auto unknown = store.Undo(kCtx, "p2", job->ID);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(db::ErrNoRows));
}

TEST_F(Consolidations, AnAnswerThatBreaksARuleChangesNothing) {
  // One more than kMaxOps.
  auto ops21 = std::vector<Op>(21, Op{"keep", {"a"}, "", "", "fine", {{"a", "use"}}});
  struct Case {
    const char* name;
    std::vector<Op> ops;
    const Sentinel* want;
  } cases[] = {
      {"21 operations", ops21, &ErrInvalid},
      {"a merge target outside its ids", {Op{"merge", {"a", "b"}, "c", "use pnpm", "r", {{"a", "use"}, {"b", "and"}}}},
       &ErrInvalid},
      {"a merge of one id", {Op{"merge", {"a"}, "a", "use pnpm", "r", {{"a", "use"}}}}, &ErrInvalid},
      {"a repeated id", {Op{"keep", {"a"}, "", "", "r", {{"a", "use"}}}, Op{"archive", {"a"}, "", "", "r", {{"a", "use"}}}},
       &ErrInvalid},
      {"a quote not in the record", {Op{"archive", {"a"}, "", "", "r", {{"a", "not said"}}}}, &ErrInvalid},
      {"a merge text not an excerpt", {merge("a", "b", "use npm")}, &ErrInvalid},
      {"a blank reason", {Op{"archive", {"a"}, "", "", "  ", {{"a", "use"}}}}, &ErrInvalid},
      {"an unknown op", {Op{"delete", {"a"}, "", "", "r", {{"a", "use"}}}}, &ErrInvalid},
      {"an unknown record", {Op{"archive", {"zz"}, "", "", "r", {{"zz", "use"}}}}, &ErrInvalid},
      {"a record with an empty quote", {Op{"archive", {"e"}, "", "", "r", {{"e", "x"}}}}, &ErrInvalid},
      {"a superseded record", {Op{"archive", {"s"}, "", "", "r", {{"s", "old"}}}}, &ErrStale},
  };
  quoted("a", "use pnpm", 1);
  quoted("b", "pnpm is the package manager", 2);
  add({"e", "no quote", ""});
  // The quote contains "old", which the last case cites, so the evidence fits and the status is
  // what gets refused. The error is stale and not invalid, because the record is no longer active.
  add({"s", "use npm", "old words", "superseded"});
  auto job = claim("p1");
  ASSERT_TRUE(job);
  const auto before = db.text("SELECT group_concat(id || status || text) FROM memories");
  for (const auto& c : cases) {
    // All cases reuse the same job. That works only because a refused answer leaves the job and
    // its lease in place, which the counts after the loop confirm.
    auto r = store.Complete(kCtx, *job, c.ops);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().message();
  }
  EXPECT_EQ(db.text("SELECT group_concat(id || status || text) FROM memories"), before);
  EXPECT_EQ(db.count("SELECT count(*) FROM memory_consolidations"), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM memory_consolidation_seen"), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM memory_consolidation_job"), 1);

  // Twenty operations are allowed; a record the user edited since the claim
  // is stale once named, and stays unseen when not.
  db.exec("UPDATE memories SET text = 'use pnpm 9' WHERE id = 'a'");
  auto stale = store.Complete(kCtx, *job, {Op{"archive", {"a"}, "", "", "r", {{"a", "use"}}}});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(ErrStale));
  // The answer names only b, so the edit to a does not block it. The job is the one that has just
  // been refused, still open for a corrected answer.
  ASSERT_TRUE(store.Complete(kCtx, *job, std::vector<Op>(1, Op{"keep", {"b"}, "", "", "fine", {{"b", "pnpm"}}})));
  EXPECT_EQ(db.count("SELECT count(*) FROM memory_consolidation_ops"), 1);
  EXPECT_FALSE(*store.Latest(kCtx, "p1")) << "a batch that only kept records is not shown";
  // The fingerprint's fields are spelled out here, so the stored marks are compared with this list
  // and not merely with the shared constant. A field added to the fingerprint has to be added here
  // too.
  EXPECT_EQ(db.count("SELECT count(*) FROM memory_consolidation_seen s JOIN memories m ON m.id = s.memory_id "
                     "WHERE s.signature = memory_fingerprint(json_array(m.revision, m.text, m.quote, m.kind, "
                     "m.status, m.subject, m.search_keys, m.origin, m.stated_by, m.pinned, m.source_kind))"),
            3)
      << "b, e and s are seen; the edited a is not";
}

TEST_F(Consolidations, ALostLeaseOrABusyProjectIsStale) {
  quoted("a", "use pnpm");
  auto job = claim("p1");
  ASSERT_TRUE(job);
  // Same job id, different owner: the owner alone decides whether an operation on the job is
  // accepted.
  Job other = *job;
  other.Owner = "consolidate-other";
  auto r = store.Complete(kCtx, other, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrStale));
  // A thread just created makes the project busy again. The rightful owner with a live lease is
  // then refused as well, so consolidation does not change records while the project is in use.
  db.exec("INSERT INTO threads(id, project_id, provider) VALUES ('t1', 'p1', 'claude')");
  r = store.Complete(kCtx, *job, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrStale));
}

TEST_F(Consolidations, TrustedRecordsOnlyGetProposals) {
  quoted("a", "use pnpm", 1);
  Mem v{"v", "pnpm is the package manager", "the user said: pnpm is the package manager", "verified"};
  v.created_min = 2;
  add(v);
  // Its status is only auto, but both origin and speaker are the user, which is enough to keep the
  // archive from being applied directly.
  Mem u{"u", "tabs everywhere", "the user said: tabs everywhere", "auto", "", "user", "user"};
  u.created_min = 3;
  add(u);
  auto job = claim("p1");
  ASSERT_TRUE(job);
  // Neither operation touches its records. The supersede names the verified v and the archive
  // names the user's own u, so each is turned into a proposed record that waits for the user.
  auto done = store.Complete(kCtx, *job,
                             {Op{"supersede", {"a", "v"}, "a", "", "newer", {{"a", "use"}, {"v", "pnpm"}}},
                              Op{"archive", {"u"}, "", "", "stale", {{"u", "tabs"}}}});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(db.text("SELECT group_concat(status, ',') FROM (SELECT status FROM memories WHERE id IN ('a', 'v', 'u') "
                    "ORDER BY id)"),
            "auto,auto,verified");
  // The proposal for the supersede carries the text of its target a, and the one for the archive
  // carries the text of u itself.
  EXPECT_EQ(db.text("SELECT group_concat(text, '|') FROM (SELECT m.text FROM memories m "
                    "JOIN memory_consolidation_proposals p ON p.memory_id = m.id "
                    "WHERE m.status = 'proposed' AND m.origin = 'suggest' AND m.stated_by = 'assistant' "
                    "ORDER BY m.text)"),
            "tabs everywhere|use pnpm");
  auto latest = store.Latest(kCtx, "p1");
  ASSERT_TRUE(latest && *latest);
  // An operation that became a proposal counts only as such, so the supersede does not appear
  // under supersedes.
  EXPECT_EQ((*latest)->proposals, 2);
  EXPECT_EQ((*latest)->supersedes, 0);

  // The user deleted one proposal: the batch can no longer be undone.
  db.exec("DELETE FROM memories WHERE text = 'use pnpm' AND status = 'proposed'");
  auto undo = store.Undo(kCtx, "p1", job->ID);
  ASSERT_FALSE(undo);
  EXPECT_TRUE(undo.error().is(ErrStale));
  // The undo is all or nothing: with one proposal missing, the other stays instead of being
  // removed on its own.
  EXPECT_EQ(db.count("SELECT count(*) FROM memories WHERE status = 'proposed'"), 1);
}

}  // namespace
}  // namespace morvalix::store::consolidation
