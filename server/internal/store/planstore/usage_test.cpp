/*
 * Checks the usage reports that the store adds up from runs, their usage rows and team suggestion
 * jobs. The fixture seeds two projects, two threads and two plans, and each test inserts the runs
 * it needs before asking for a report by group and filter. The checks cover sums, durations, group
 * names and the flags that tell a full sum from a partial one. Rows are read by position, so the
 * tests also rely on the order of the groups.
 */
#include <gtest/gtest.h>

#include "server/internal/store/planstore/store.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::planstore {
namespace {

using testing::kCtx;

// The text must be valid RFC 3339, since the parse result is dereferenced without a check.
timefmt::Time at(const std::string& text) { return *timefmt::parse_rfc3339(text); }

class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Thread tb gets an empty title and plan2 a NULL document, so that the tests can see the id
    // stand in for a missing name.
    db_.exec("INSERT INTO projects(id, name, path) VALUES('pa', 'Alpha', '/a'), ('pb', 'Beta', '/b')");
    db_.exec("INSERT INTO threads(id, project_id, provider, title) VALUES('ta', 'pa', 'claude', 'Chat A'), "
             "('tb', 'pb', 'claude', '')");
    db_.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot, plan) "
             R"(VALUES('plan1', 'ta', 'pa', 'working', '{}', '{"summary":"Ship it"}'), )"
             "('plan2', 'ta', 'pa', 'failed', '{}', NULL)");
  }
  // One run with its usage summary; NULL columns are what no event reported.
  void run(const std::string& id, const std::string& thread, const std::string& plan, const std::string& worker,
           const std::string& accepted, const std::string& terminal, db::Arg input, db::Arg output, db::Arg cost,
           std::int64_t messages = 1) {
    // The run id doubles as the client request id, and an empty plan is bound as NULL, which keeps
    // the run out of the plan groups.
    db_.exec("INSERT INTO runs(id, thread_id, client_request_id, provider, plan_id) VALUES($1, $2, $1, 'claude', $3)",
             {id, thread, plan.empty() ? db::Arg() : db::Arg(plan)});
    // Acceptance and start share one time, and an empty terminal time leaves the run open. The
    // cached token count is NULL for each run made here, so cached_known is expected to be false
    // throughout.
    db_.exec("INSERT INTO run_usage(run_id, accepted_at, started_at, worker_id, input_tokens, output_tokens, "
             "cached_input_tokens, cost_usd, messages, terminal_at) VALUES($1, $2, $2, $3, $4, $5, NULL, $6, $7, $8)",
             {id, accepted, worker.empty() ? db::Arg() : db::Arg(worker), input, output, cost, messages,
              terminal.empty() ? db::Arg() : db::Arg(terminal)});
  }
  Result<std::vector<UsageRow>> usage(UsageQuery q) { return store_.Usage(kCtx, q); }

  testing::TestDB db_;
  // Built from db_, which must stay declared above it because members are initialized in
  // declaration order.
  Store store_{*db_};
};

TEST_F(UsageTest, GroupsAndKnownFlags) {
  // Accepted at 10:00:00 and ended at 10:00:01.5, this run alone supplies the 1500 ms expected for
  // project pa.
  run("r1", "ta", "plan1", "w1", "2026-03-01T10:00:00.000000Z", "2026-03-01T10:00:01.500000Z", 100, 10, 0.5, 2);
  // Still open and with no output count or cost, this run makes those two flags false for the
  // whole group.
  run("r2", "ta", "plan1", "w2", "2026-03-02T10:00:00.000000Z", "", 50, nullptr, nullptr);
  run("r3", "tb", "", "", "2026-03-03T10:00:00.000000Z", "2026-03-03T09:00:00.000000Z", 1, 1, 0.25);

  auto projects = usage({.group = "project"});
  ASSERT_TRUE(projects) << projects.error().message();
  ASSERT_EQ(projects->size(), 2u);
  const auto& a = (*projects)[0];
  EXPECT_EQ(a.key, "pa");
  EXPECT_EQ(a.name, "Alpha");
  EXPECT_EQ(a.runs, 2);
  EXPECT_EQ(a.messages, 3);
  // 100 from r1 and 50 from r2; both runs reported input, so the sum is also marked as known.
  EXPECT_EQ(a.input_tokens, 150);
  EXPECT_TRUE(a.input_known);
  EXPECT_EQ(a.output_tokens, 10) << "token sums count the runs that knew them";
  EXPECT_FALSE(a.output_known);
  EXPECT_FALSE(a.cost_known);
  // Cost behaves unlike tokens: one run without a cost withholds the sum, so the 0.5 of r1 is not
  // shown as a total.
  EXPECT_FALSE(a.cost_usd.has_value());
  EXPECT_FALSE(a.cached_known);
  EXPECT_FALSE(a.cached_input_tokens.has_value());
  EXPECT_EQ(a.duration_ms, 1500) << "the open run adds no duration";
  const auto& b = (*projects)[1];
  EXPECT_TRUE(b.cost_known);
  EXPECT_EQ(b.cost_usd, 0.25);
  EXPECT_FALSE(b.duration_ms.has_value()) << "a terminal time before acceptance adds nothing";

  auto threads = usage({.group = "thread"});
  EXPECT_EQ((*threads)[0].name, "Chat A");
  EXPECT_EQ((*threads)[1].name, "tb") << "an untitled thread is named by its id";
  auto plans = usage({.group = "plan"});
  // r3 has no plan and forms no group; the name comes from the summary in the plan document.
  ASSERT_EQ(plans->size(), 1u);
  EXPECT_EQ((*plans)[0].name, "Ship it");
  auto workers = usage({.group = "worker"});
  // r3 has no worker either, which leaves w1 and w2.
  ASSERT_EQ(workers->size(), 2u);
  EXPECT_EQ((*workers)[1].key, "w2");
  auto one_thread = usage({.group = "thread", .thread_id = "tb"});
  ASSERT_EQ(one_thread->size(), 1u);

  json::Writer w;
  write_json(w, b);
  // The exact text pins the member order, and absent values appear as null instead of being left
  // out.
  EXPECT_EQ(w.str(),
            R"({"messages":1,"cost_usd":0.25,"cost_known":true,"key":"pb","name":"Beta","runs":1,"input_tokens":1,)"
            R"("output_tokens":1,"cached_input_tokens":null,"input_known":true,"output_known":true,"cached_known":false,)"
            R"("duration_ms":null})");
}

TEST_F(UsageTest, DateFiltersAndErrors) {
  run("r1", "ta", "", "", "2026-03-01T00:00:00.000000Z", "", 1, 1, 1.0);
  run("r2", "ta", "", "", "2026-03-01T23:59:59.999999Z", "", 1, 1, 1.0);
  run("r3", "ta", "", "", "2026-03-02T00:00:00.000000Z", "", 1, 1, 1.0);
  // Both bounds name the same day: r2 in its last microsecond is inside, and r3 at the next
  // midnight is outside.
  auto day = usage({.group = "thread", .from = at("2026-03-01T00:00:00Z"), .to = at("2026-03-01T00:00:00Z")});
  ASSERT_TRUE(day) << day.error().message();
  ASSERT_EQ(day->size(), 1u);
  EXPECT_EQ((*day)[0].runs, 2) << "the whole To day counts, none of the next";

  struct Case {
    std::string name;
    UsageQuery q;
  };
  for (const auto& c : std::vector<Case>{
           {"unknown group", {.group = "team"}},
           {"empty group", {}},
           {"from after to", {.group = "project", .from = at("2026-03-02T00:00:00Z"), .to = at("2026-03-01T00:00:00Z")}},
       }) {
    auto r = usage(c.q);
    ASSERT_FALSE(r) << c.name;
    // The error kind is checked too, so a failure from elsewhere in the store does not pass for a
    // refused query.
    EXPECT_TRUE(r.error().is(ErrUsageQuery)) << c.name;
  }
}

TEST_F(UsageTest, SuggestionJobsJoinProjectTotals) {
  run("r1", "ta", "plan1", "", "2026-03-01T10:00:00.000000Z", "2026-03-01T10:00:02.000000Z", 10, 10, 1.0);
  // j1 is ready after 3 seconds; j2 is still running, so the 9 seconds between its times must not
  // count.
  db_.exec("INSERT INTO team_suggestion_jobs(id, project_id, fingerprint, status, job, input, created_at, updated_at) VALUES "
           R"(('j1', 'pa', 'f1', 'ready', '{"cost":{"input_tokens":5,"output_tokens":6,"cost_usd":0.5}}', '{}', )"
           "'2026-03-01T11:00:00.000000Z', '2026-03-01T11:00:03.000000Z'), "
           R"(('j2', 'pb', 'f2', 'running', '{"cost":{"input_tokens":1,"output_tokens":1,"cost_usd":0.1}}', '{}', )"
           "'2026-03-01T12:00:00.000000Z', '2026-03-01T12:00:09.000000Z')");
  auto rows = usage({.group = "project"});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  const auto& a = (*rows)[0];
  EXPECT_EQ(a.key, "pa");
  // The job counts as a run: r1 and j1 give 10 + 5 input tokens, 1.0 + 0.5 cost and 2000 + 3000
  // ms.
  EXPECT_EQ(a.runs, 2);
  EXPECT_EQ(a.input_tokens, 15);
  EXPECT_DOUBLE_EQ(a.cost_usd.value_or(-1), 1.5);
  EXPECT_EQ(a.duration_ms, 5000);
  EXPECT_FALSE(a.cached_known) << "jobs carry no cached token count";
  const auto& b = (*rows)[1];
  EXPECT_EQ(b.key, "pb") << "groups stay sorted after appending";
  EXPECT_EQ(b.name, "Beta");
  EXPECT_EQ(b.runs, 1);
  EXPECT_DOUBLE_EQ(b.cost_usd.value_or(-1), 0.1);
  EXPECT_FALSE(b.duration_ms.has_value()) << "a running job adds no duration";

  EXPECT_EQ((*usage({.group = "project", .plan_id = "plan1"}))[0].runs, 1) << "jobs only without filters";
  // Project pb has only a job, so the thread filter removes its row altogether.
  EXPECT_EQ(usage({.group = "project", .thread_id = "ta"})->size(), 1u);

  // The cost is now a text where an object was, and the whole report fails instead of skipping
  // that job.
  db_.exec(R"(UPDATE team_suggestion_jobs SET job = '{"cost":"lots"}' WHERE id = 'j2')");
  EXPECT_FALSE(usage({.group = "project"})) << "an undecodable cost ends the report";
}

TEST_F(UsageTest, PlanUsage) {
  run("r1", "ta", "plan1", "", "2026-03-01T10:00:00.000000Z", "", 3, 4, 0.5);
  auto got = Store::PlanUsage(kCtx, *db_, "plan1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->runs, 1);
  EXPECT_EQ(got->name, "Ship it");
  // plan2 has no runs and a NULL document, yet the call succeeds with a zero row named by the plan
  // id.
  auto zero = Store::PlanUsage(kCtx, *db_, "plan2");
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_EQ(zero->key, "plan2");
  EXPECT_EQ(zero->name, "plan2");
  EXPECT_EQ(zero->runs, 0);
  EXPECT_FALSE(zero->cost_known || zero->input_known || zero->output_known || zero->cached_known);
  // With no runs the sums are absent, not zero.
  EXPECT_FALSE(zero->cost_usd.has_value() || zero->input_tokens.has_value() || zero->duration_ms.has_value());
}

}  // namespace
}  // namespace morvalix::store::planstore
