/*
 * Checks the life of a job from creation to finish, and the hiding of suggestions, against a test
 * database. The store takes its time from a clock that the tests set by hand, so stored times and
 * the end of a snooze can be checked exactly. Many tests read the columns with plain SQL as well
 * as through the store, because the JSON and the columns can hold different values.
 */
#include <gtest/gtest.h>

#include "server/internal/store/suggestionstore/store.h"
#include "server/internal/store/suggestionstore/testclock_test.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::suggestionstore {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;
using testing::at;
using testing::job_record;

class SuggestionJobs : public ::testing::Test {
 protected:
  void SetUp() override { db.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one'), ('p2', 'two')"); }
  // Expects a fresh insert; tests about conflicts or failures call store.Create themselves.
  spec::Job create(const spec::Job& j) {
    auto r = store.Create(kCtx, j);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r && r->created) << j.ID;
    // A failed EXPECT doesn't end the test, so an empty job is returned instead of reading a
    // failed result.
    return r ? r->job : spec::Job{};
  }
  spec::Job get(const std::string& id) {
    auto r = store.Job(kCtx, id);
    EXPECT_TRUE(r) << id << ": " << (r ? "" : r.error().message());
    return r.value_or(spec::Job{});
  }

  // Members are built in the order they are declared, so db and clock must stay above the store
  // that uses them.
  TestDB db;
  testing::TestClock clock;
  Store store{*db, clock.fn()};
};

TEST_F(SuggestionJobs, CreateStoresTheJobAndItsInputApart) {
  auto j = job_record("j1", "p1", "fp");
  create(j);
  EXPECT_EQ(get("j1"), j);
  // The id is taken from the JSON and the rest from columns, which shows that both were written.
  EXPECT_EQ(db.text("SELECT json_extract(job, '$.job_id') || '|' || status || '|' || fingerprint || '|' || created_at "
                    "FROM team_suggestion_jobs"),
            "j1|running|fp|2026-05-01T10:00:00.000000Z");
  // json_type gives NULL only when the path is missing, so this proves that the evidence is absent
  // from the job JSON and lives in the input column.
  EXPECT_EQ(db.count("SELECT count(*) FROM team_suggestion_jobs WHERE json_type(job, '$.evidence') IS NULL "
                     "AND json_extract(input, '$.evidence.files[0]') = 'README.md'"),
            1);
}

TEST_F(SuggestionJobs, CreateReturnsTheLiveJobOfTheFingerprint) {
  struct Case {
    std::string name;
    std::string first_status;  // status the first job has when the second arrives
    bool created;
  };
  for (const auto& c : std::vector<Case>{{"running", "running", false}, {"ready", "ready", false},
                                         {"failed", "failed", true}}) {
    // Each case gets its own database, so the ids j1 and j2 can be used again.
    TestDB fresh;
    fresh.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one')");
    Store s{*fresh, clock.fn()};
    auto first = job_record("j1", "p1", "fp", c.first_status);
    ASSERT_TRUE(s.Create(kCtx, first));
    auto second = s.Create(kCtx, job_record("j2", "p1", "fp"));
    ASSERT_TRUE(second) << c.name << ": " << second.error().message();
    EXPECT_EQ(second->created, c.created) << c.name;
    // A running or ready first job is handed back in place of j2; a failed one doesn't count as
    // live, so j2 is stored beside it.
    EXPECT_EQ(second->job.ID, c.created ? "j2" : "j1") << c.name;
    EXPECT_EQ(fresh.count("SELECT count(*) FROM team_suggestion_jobs"), c.created ? 2 : 1) << c.name;
  }
}

TEST_F(SuggestionJobs, CreateFailures) {
  create(job_record("j1", "p1", "fp"));
  struct Case {
    std::string name;
    spec::Job job;
    bool not_found;  // else a constraint error of the database
  };
  std::vector<Case> cases = {
      {"same id, other fingerprint", job_record("j1", "p1", "other"), true},
      {"status the schema refuses", job_record("j9", "p1", "fp9", "done"), false},
      {"unknown project", job_record("j9", "nope", "fp9"), false},
  };
  for (const auto& c : cases) {
    auto r = store.Create(kCtx, c.job);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().is(db::ErrNoRows), c.not_found) << c.name << ": " << r.error().message();
  }
  // Just the job created at the start is left, so no failed call stored a row.
  EXPECT_EQ(db.count("SELECT count(*) FROM team_suggestion_jobs"), 1);
}

TEST_F(SuggestionJobs, JobOfUnknownIDIsNotFound) {
  auto r = store.Job(kCtx, "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(db::ErrNoRows));
}

TEST_F(SuggestionJobs, LatestAndCachedPlaceholders) {
  auto latest = store.Latest(kCtx, "p1");
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(latest->Status, "none");
  EXPECT_EQ(latest->ProjectID, "p1");
  EXPECT_TRUE(latest->Progress.empty());
  // An empty progress list must be written as an empty array, not left out.
  EXPECT_NE(spec::JobJSON(*latest).find(R"("progress":[])"), std::string::npos);

  auto cached = store.Cached(kCtx, "p1", "fp");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Status, "none");
  // Unlike Latest, Cached doesn't fill in the project of its placeholder.
  EXPECT_EQ(cached->ProjectID, "");
  EXPECT_EQ(cached->ID, "");
}

TEST_F(SuggestionJobs, LatestIsNewestThenGreatestID) {
  create(job_record("j1", "p1", "a", "running", "2026-05-01T10:00:00Z"));
  // j3 and j2 share the newest time in p1, so the greater id decides. j3 is inserted before j2, so
  // picking the last insert would fail here, and j9 is newer still but belongs to p2.
  create(job_record("j3", "p1", "b", "running", "2026-05-01T11:00:00Z"));
  create(job_record("j2", "p1", "c", "running", "2026-05-01T11:00:00Z"));
  create(job_record("j9", "p2", "d", "running", "2026-05-02T11:00:00Z"));
  auto latest = store.Latest(kCtx, "p1");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->ID, "j3");
}

TEST_F(SuggestionJobs, AppliedAtComesFromTheColumn) {
  auto j = job_record("j1", "p1", "fp");
  j.AppliedAt = at("2020-01-01T00:00:00Z");  // never trusted from the JSON
  create(j);
  // Create doesn't write the applied_at column, so it stays NULL until the update below, whatever
  // the job passed in says.
  EXPECT_FALSE(get("j1").AppliedAt.has_value());
  db.exec("UPDATE team_suggestion_jobs SET applied_at = '2026-05-02T00:00:00.000000Z'");
  EXPECT_EQ(get("j1").AppliedAt, at("2026-05-02T00:00:00Z"));
  auto latest = store.Latest(kCtx, "p1");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->AppliedAt, at("2026-05-02T00:00:00Z"));
}

TEST_F(SuggestionJobs, CachedIgnoresFailedJobs) {
  auto j = job_record("j1", "p1", "fp");
  create(j);
  auto cached = store.Cached(kCtx, "p1", "fp");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->ID, "j1");

  // Failing the job takes it out of the live statuses, which frees the fingerprint for j2.
  j.Status = "failed";
  j.Error = "timeout";
  auto done = store.Finish(kCtx, j);
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  cached = store.Cached(kCtx, "p1", "fp");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Status, "none");
  auto again = store.Create(kCtx, job_record("j2", "p1", "fp"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->created);
}

TEST_F(SuggestionJobs, FinishIsFirstWins) {
  auto j = job_record("j1", "p1", "fp");
  create(j);
  // The quarter second shows that fractions survive both in the JSON and in the column.
  clock.set(at("2026-05-01T12:30:00.25Z"));
  auto ready = j;
  ready.Status = "ready";
  ready.Progress.push_back("ready");
  auto r = store.Finish(kCtx, ready);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  auto got = get("j1");
  EXPECT_EQ(got.Status, "ready");
  EXPECT_EQ(got.UpdatedAt, at("2026-05-01T12:30:00.25Z"));
  EXPECT_EQ(db.text("SELECT status || '|' || updated_at FROM team_suggestion_jobs"),
            "ready|2026-05-01T12:30:00.250000Z");

  // This starts from the same running copy, like a timeout that loses the race against a result.
  // The clock has moved on too, so even a write of the time alone would show up in the comparison
  // with got.
  auto failed = j;
  failed.Status = "failed";
  failed.Error = "timeout";
  clock.set(at("2026-05-01T13:00:00Z"));
  r = store.Finish(kCtx, failed);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(get("j1"), got);

  // An unknown id is reported like a lost race: false, without an error.
  r = store.Finish(kCtx, job_record("nope", "p1", "x"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(SuggestionJobs, ProgressOnlyWhileRunning) {
  auto j = job_record("j1", "p1", "fp");
  create(j);
  // The clock now differs from the job's own UpdatedAt, so the test can tell which of the two went
  // into the JSON and which into the column.
  clock.set(at("2026-05-01T12:10:00Z"));
  j.Progress.push_back("validating");
  ASSERT_TRUE(store.Progress(kCtx, j));
  auto got = get("j1");
  EXPECT_EQ(got.Progress, j.Progress);
  EXPECT_EQ(got.UpdatedAt, j.UpdatedAt) << "the JSON is written as given";
  EXPECT_EQ(db.text("SELECT updated_at FROM team_suggestion_jobs"), "2026-05-01T12:10:00.000000Z");

  j.Status = "failed";
  ASSERT_TRUE(store.Finish(kCtx, j));
  auto finished = get("j1");
  auto late = j;
  // The store checks the status of the row, not the one passed in, so a late report that claims to
  // be running can't revive the job.
  late.Status = "running";
  late.Progress.push_back("late");
  EXPECT_TRUE(store.Progress(kCtx, late));
  EXPECT_EQ(get("j1"), finished);
  EXPECT_TRUE(store.Progress(kCtx, job_record("nope", "p1", "x")));
}

TEST_F(SuggestionJobs, RunningListsRunningJobsWithInputs) {
  create(job_record("j1", "p1", "a"));
  create(job_record("j2", "p1", "b"));
  auto j3 = job_record("j3", "p2", "c");
  create(j3);
  // j3 was running at first, so its absence from the list shows that Finish removed it.
  j3.Status = "ready";
  ASSERT_TRUE(store.Finish(kCtx, j3));
  auto r = store.Running(kCtx);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> ids;
  for (const auto& j : *r) {
    ids.push_back(j.ID);
    // Only the inputs are compared, so the project and fingerprint given here don't matter.
    EXPECT_EQ(j.Input, job_record(j.ID, "p1", "").Input);
  }
  // Running gives no order, so the ids are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"j1", "j2"}));
}

TEST_F(SuggestionJobs, UsageMergesIntoTheCost) {
  auto j = job_record("j1", "p1", "fp");
  create(j);
  struct Case {
    std::string name;
    JobUsage usage;
    std::optional<std::int64_t> input, output;
    std::optional<double> cost;
  };
  // The cases run in order on the same job, and each expects the values left by the one before:
  // after 100, 20 and 0.5, an output of 45 alone leaves 100 and 0.5 in place.
  std::vector<Case> cases = {
      {"nothing given writes nothing", {}, std::nullopt, std::nullopt, std::nullopt},
      {"all three", {100, 20, 0.5}, 100, 20, 0.5},
      {"only output keeps the rest", {std::nullopt, 45, std::nullopt}, 100, 45, 0.5},
      {"only cost", {std::nullopt, std::nullopt, 1.25}, 100, 45, 1.25},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store.Usage(kCtx, "j1", c.usage)) << c.name;
    auto got = get("j1");
    EXPECT_EQ(got.Cost.input_tokens, c.input) << c.name;
    EXPECT_EQ(got.Cost.output_tokens, c.output) << c.name;
    EXPECT_EQ(got.Cost.cost_usd, c.cost) << c.name;
    // The estimate is part of the same cost member, so replacing that member instead of merging
    // into it would lose it.
    EXPECT_EQ(got.Cost.estimated_tokens, j.Cost.estimated_tokens) << c.name;
    EXPECT_EQ(got.Progress, j.Progress) << c.name;
  }
  // Usage lands after the end too; an unknown job is no error.
  j.Status = "failed";
  ASSERT_TRUE(store.Finish(kCtx, j));
  ASSERT_TRUE(store.Usage(kCtx, "j1", {7, std::nullopt, std::nullopt}));
  EXPECT_EQ(get("j1").Cost.input_tokens, 7);
  EXPECT_TRUE(store.Usage(kCtx, "nope", {1, 1, 1.0}));
}

TEST_F(SuggestionJobs, DismissAndSnooze) {
  const auto t0 = at("2026-05-01T12:00:00Z");
  struct Step {
    std::string what;  // "dismiss", "snooze" or "" (only move the clock)
    timefmt::Time now;
    bool hidden;
  };
  // The steps share one row, so each starts from the state the last one left. The pair around the
  // first end shows the limit: one microsecond before it the suggestion is hidden, and at the end
  // itself it isn't. Later steps turn a dismissal into a snooze and back.
  std::vector<Step> steps = {
      {"", t0, false},
      {"snooze", t0, true},
      {"", t0 + kSnooze - std::chrono::microseconds(1), true},
      {"", t0 + kSnooze, false},  // the snooze ends exactly now
      {"dismiss", t0 + kSnooze, true},
      {"", t0 + kSnooze * 10, true},
      {"snooze", t0 + kSnooze * 10, true},
      {"", t0 + kSnooze * 11, false},
      {"dismiss", t0 + kSnooze * 11, true},
  };
  for (const auto& s : steps) {
    clock.set(s.now);
    if (s.what == "dismiss") {
      ASSERT_TRUE(store.Dismiss(kCtx, "p1", "fp"));
    } else if (s.what == "snooze") {
      ASSERT_TRUE(store.Snooze(kCtx, "p1", "fp"));
    }
    auto hidden = store.Dismissed(kCtx, "p1", "fp");
    ASSERT_TRUE(hidden);
    EXPECT_EQ(*hidden, s.hidden) << s.what << " at " << timefmt::utc_micro(s.now);
    // The same fingerprint in another project must stay visible throughout.
    auto other = store.Dismissed(kCtx, "p2", "fp");
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
  }
  // After all those steps there is still one row, with the time of the first snooze, since later
  // writes change until_at alone.
  EXPECT_EQ(db.text("SELECT dismissed_at FROM team_suggestion_dismissals"), "2026-05-01T12:00:00.000000Z");
  EXPECT_FALSE(store.Dismiss(kCtx, "nope", "fp"));
}

TEST_F(SuggestionJobs, CompoundWritesRefuseToNest) {
  // Create opens a write of its own, so calling it with the context of an open write is refused.
  // Callers have to run it outside their own writes.
  auto r = db->Write(kCtx, [&](const Context& wctx, db::Tx&) -> Result<void> {
    auto c = store.Create(wctx, job_record("j1", "p1", "fp"));
    if (!c) return fail(c.error());
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(db::ErrNestedWrite));
}

}  // namespace
}  // namespace morvalix::store::suggestionstore
