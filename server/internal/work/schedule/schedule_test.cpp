/*
 * Checks the scheduling rules at two levels. The first tests build candidates by hand and call the
 * ordering, overlap, pick and wait functions directly, without an engine. The fixture tests seed
 * plans with checkpoint JSON and call gathering, whose result shows the plan order and the
 * candidates. Gathering also saves the waits it finds, so the stored checkpoint is read back after
 * it, and the test clock is moved between calls to tell a kept wait time from a restarted one.
 */
#include <gtest/gtest.h>

#include "server/internal/work/engine/engine_test.h"
#include "server/internal/work/schedule/schedule.h"
#include "server/internal/work/engine/internal.h"

namespace morvalix::work {
namespace {

using testing::Engine;
using testing::Seed;
using testing::SeedTask;
using testing::kCtx;

// The defaults give two candidates the same worker, scope and repository, so they clash unless a
// case changes something. Each case therefore spells out the field it is about.
Candidate cand(std::string plan, std::string task, std::string worker = "w2", std::vector<std::string> scope = {"src/"},
               std::string repo = "r") {
  Candidate c;
  c.PlanID = std::move(plan);
  c.TaskID = std::move(task);
  c.WorkerID = std::move(worker);
  c.Scope = std::move(scope);
  c.RepoKey = std::move(repo);
  return c;
}
// Marks the role the candidate would start and leaves Reviewing alone, so the order of the helpers
// matters: reviewer(running(c)) is a lane due for review, while running(reviewer(c)) is a review
// in progress.
Candidate reviewer(Candidate c, bool qa = false) {
  c.Reviewer = true;
  c.ParallelReview = qa;
  return c;
}
// Class 0 sorts ahead of the default class, as a lane does. Reviewing is copied from Reviewer, so
// reviewer must be applied first when an active review is meant.
Candidate running(Candidate c) {
  c.Class = 0;
  c.Reviewing = c.Reviewer;
  return c;
}

// Keeps the list order, so comparing the result checks the order of the picks as well as their
// members.
std::vector<std::string> ids(const std::vector<Candidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.PlanID + "/" + c.TaskID);
  return out;
}

TEST(Scheduling, PickAndWaitReasons) {
  struct Case {
    const char* name;
    std::vector<Candidate> ready;
    std::vector<Candidate> active;
    std::int64_t free_developers, free_total;
    std::vector<std::string> picked;
  };
  Candidate other_dev = running(cand("px", "T1", "w9", {"other/"}));
  Candidate three_copies = cand("p1", "T1", "w3", {"a/"});
  three_copies.Copies = 1;  // a reviewer with copies 3 still has one
  // In the first case p2/T5 has Class 0 and sorts first; as a reviewer it needs only the one total
  // slot, which leaves 0 of both kinds, so p1/T1 waits. In the second, T1 sorts before T2 although
  // it is listed later, and once picked it fills the single place of w2. In the case without
  // head-of-line blocking, p1/T1 clashes with "src/x" and is skipped, yet p2/T1 behind it still
  // starts.
  const Case cases[] = {
      {"a review candidate takes the last slot a developer cannot",
       {cand("p1", "T1", "w2", {"a/"}), reviewer(running(cand("p2", "T5", "w3", {"b/"})))},
       {other_dev, running(cand("py", "T1", "w8", {"c/"}))}, 0, 1, {"p2/T5"}},
      {"one worker without copies: the first task only",
       {cand("p1", "T2", "w2", {"b/"}), cand("p1", "T1", "w2", {"a/"})}, {}, 5, 5, {"p1/T1"}},
      {"an idle lane of the worker holds its place",
       {cand("p1", "T2", "w2", {"b/"})}, {running(cand("p1", "T1", "w2", {"a/"}))}, 5, 5, {}},
      {"copies let a worker hold more lanes",
       {[] { auto c = cand("p1", "T2", "w2", {"b/"}); c.Copies = 2; return c; }()},
       {running(cand("p1", "T1", "w2", {"a/"}))}, 5, 5, {"p1/T2"}},
      {"one reviewer run per plan", {reviewer(running(cand("p1", "T2", "w5", {"b/"})))},
       {running(reviewer(cand("p1", "T1", "w2", {"a/"})))}, 5, 5, {}},
      {"QA runs side by side", {reviewer(running(cand("p1", "T2", "w5", {"b/"})), true)},
       {running(reviewer(cand("p1", "T1", "w2", {"a/"}), true))}, 5, 5, {"p1/T2"}},
      {"overlapping scopes of one repository clash", {cand("p2", "T1", "w2", {"src/ab"})},
       {running(cand("p1", "T1", "w2", {"src/a"}))}, 5, 5, {}},
      {"disjoint scopes do not", {cand("p2", "T1", "w2", {"src/**"})},
       {running(cand("p1", "T1", "w2", {"docs/*.md"}))}, 5, 5, {"p2/T1"}},
      {"a manifest and a nested manifest share the lock file tag", {cand("p2", "T1", "w2", {"web/package.json"})},
       {running(cand("p1", "T1", "w2", {"package.json"}))}, 5, 5, {}},
      {"other repositories never clash", {cand("p2", "T1", "w2", {"web/package.json"}, "other")},
       {running(cand("p1", "T1", "w2", {"package.json"}))}, 5, 5, {"p2/T1"}},
      {"a wildcard scope overlaps everything", {cand("p2", "T1", "w2", {"*.go"})},
       {running(cand("p1", "T1", "w2", {"docs/"}))}, 5, 5, {}},
      {"no head-of-line blocking", {cand("p1", "T1", "w2", {"src/"}), cand("p2", "T1", "w7", {"lib/"})},
       {running(cand("p9", "T1", "w8", {"src/x"}))}, 5, 5, {"p2/T1"}},
      {"lanes before new tasks", {cand("p1", "T1", "w2", {"a/"}), running(cand("p2", "T1", "w7", {"b/"}))}, {}, 1, 1,
       {"p2/T1"}},
  };
  for (const auto& c : cases) {
    // Copies taken before the call, to compare the inputs with afterwards.
    const auto ready = c.ready;
    const auto active = c.active;
    EXPECT_EQ(ids(pick(c.ready, c.active, c.free_developers, c.free_total)), c.picked) << c.name;
    EXPECT_EQ(ids(c.ready), ids(ready)) << c.name << ": pick changes neither list";
    EXPECT_EQ(ids(c.active), ids(active)) << c.name;
  }
  // The reasons behind the cases above.
  EXPECT_EQ(waitReason({other_dev}, 0, 1, cand("p1", "T1")), "capacity");
  // The scopes "a/" and "b/" are disjoint, so no conflict is found, and the count of one other
  // task for w2 in p1 gives the reason.
  EXPECT_EQ(waitReason({running(cand("p1", "T1", "w2", {"a/"}))}, 5, 5, cand("p1", "T2", "w2", {"b/"})), "worker");
  // Both tasks name w2 but belong to different plans, and places are counted per plan, so the
  // reason comes from the scopes: "src/ab" begins with "src/a".
  EXPECT_EQ(waitReason({running(cand("p1", "T1", "w2", {"src/a"}))}, 5, 5, cand("p2", "T1", "w2", {"src/ab"})),
            "resource");
}

TEST(Scheduling, ScopePrefixesAndOrder) {
  EXPECT_EQ(prefix("src/**/x.go"), "src/");
  EXPECT_EQ(prefix("a/{b,c}"), "a/");
  EXPECT_EQ(prefix("."), "");
  EXPECT_EQ(prefix("docs/readme.md"), "docs/readme.md");
  // "." has an empty prefix, and every path begins with the empty string.
  EXPECT_TRUE(scopesOverlap({"."}, {"anything/at/all"}));
  EXPECT_FALSE(scopesOverlap({"src/**"}, {"docs/*.md"}));
  Candidate a = cand("p1", "T2"), b = cand("p1", "T10");
  // The two differ only in the task id, and "T2" sorts after "T10" because the byte 2 is greater
  // than 1.
  EXPECT_EQ(lessCandidate(a, b), 1) << "byte order of task ids";
  b.Since = testing::at("2026-01-01T00:00:00Z");
  // a still has the default time, which is earlier than the one just given to b. Since is compared
  // before the ids, so the result turns round.
  EXPECT_EQ(lessCandidate(a, b), -1) << "the zero time is earliest";
  b.Priority = -1;
  // Priority is compared before Since, so the lower value puts b first although its time is later.
  EXPECT_EQ(lessCandidate(a, b), 1);
}

// Readiness and the recorded waits, over plans seeded in the store.
TEST_F(Engine, CandidatesAndTheirWaits) {
  // p1: T1 running in its lane, T2 waits on T1, T3 runs in a lane whose
  // dependency is done but whose "after" task is not, T4 is ready.
  seed(Seed{.tasks = {{.id = "T1", .status = "developing", .scope = {"a/"}},
                      {.id = "T2", .depends_on = {"T1"}, .scope = {"b/"}},
                      {.id = "T3", .status = "queued", .worker = "w3", .depends_on = {"T0"}, .scope = {"c/"}},
                      {.id = "T0", .status = "done", .worker = "w6", .scope = {"z/"}},
                      {.id = "T4", .worker = "w2", .scope = {"d/"}}},
            .checkpoint = R"({"plan":{"step":"tasks"},"lanes":{
              "T1":{"task_id":"T1","step":"developer","run_id":"R1","worktree":"/w1"},
              "T3":{"task_id":"T3","step":"developer","waiting":"dependency","after":["T2"],"worktree":"/w3"}}})"});
  // p2 in another plan of the same provider: its lead is blocked on the quota.
  thread("t2", "pa");
  // The block sits on the plan's own checkpoint, which has no task id, so it counts against the
  // lead's provider. T1 here is no candidate yet: it has no lane, and a new task needs a working
  // plan.
  seed(Seed{.id = "p2", .thread = "t2", .status = "blocked", .tasks = {{.id = "T1", .worker = "w1"}},
            .checkpoint = R"({"plan":{"step":"tasks","blocked":{"category":"quota","detail":"rate_limited",
              "options":["retry","stop"]}}})"});
  auto& s = svc();
  auto gathered = s.gathering(kCtx);
  ASSERT_TRUE(gathered) << gathered.error().message();
  ASSERT_EQ(gathered->plans.size(), 2u);
  EXPECT_EQ(gathered->quotaProviders, (std::set<std::string>{"claude"}));
  auto g = gathered->candidates;
  // Having a lane is what puts a task here, so T3 is listed although it waits. T0 is done and has
  // no lane, so it is passed over.
  EXPECT_EQ(ids(g.active), (std::vector<std::string>{"p1/T1", "p1/T3"}));
  // Every claude worker waits for the account, one with an open dependency
  // too; the codex worker's lane keeps waiting for its "after" task.
  EXPECT_EQ(ids(g.ready), (std::vector<std::string>{}));
  auto p1 = storedCheckpoint("p1");
  // T2 also has an open dependency on T1, but the blocked account takes its place as the reason.
  EXPECT_EQ(p1.waits.at("T2").reason, "account");
  // The dependency T0 is done, so it is T2 in the lane's after list that keeps this one waiting.
  EXPECT_EQ(p1.waits.at("T3").reason, "dependency");
  EXPECT_EQ(p1.waits.at("T4").reason, "account");
  // T1 has a run in its lane, which makes it no candidate, and so no wait is written for it.
  EXPECT_FALSE(p1.waits.contains("T1"));
  const auto since = p1.waits.at("T2").since;
  const auto seeded = stored("p1");
  for (const auto& t : *seeded.tasks) {
    // The wait is kept in the task record too, as evidence beside the status, and not just in the
    // checkpoint.
    if (t.task_id != "T2") continue;
    EXPECT_EQ(t.status, "queued");
    EXPECT_EQ(evidenceText(t.evidence, "waiting"), "account");
  }

  // The quota block goes away: the dependency shows again, T4 is ready, and a
  // changed reason restarts its time while the same one keeps it.
  auto blocked = stored("p2");
  // The record is edited and saved straight to the store, so the next gathering has to notice the
  // change by loading the plan again.
  blocked.status = "working";
  blocked.work->checkpoint = R"({"plan":{"step":"tasks"}})";
  ASSERT_TRUE(plans_.SaveWork(kCtx, blocked));
  // Without this step a restarted wait time could equal the old one, and the comparison of since
  // below would prove nothing.
  clock_.Advance(std::chrono::minutes(3));
  gathered = s.gathering(kCtx);
  ASSERT_TRUE(gathered) << gathered.error().message();
  g = gathered->candidates;
  // With p2 working and its block gone, its T1 is ready as well; the list follows the order of the
  // plans.
  EXPECT_EQ(ids(g.ready), (std::vector<std::string>{"p1/T4", "p2/T1"}));
  p1 = storedCheckpoint("p1");
  EXPECT_EQ(p1.waits.at("T2").reason, "dependency");
  EXPECT_NE(p1.waits.at("T2").since, since);
  EXPECT_EQ(p1.lanes.at("T3").waiting, "dependency") << "an open after task keeps the lane waiting";
  const auto dependency_since = p1.waits.at("T2").since;
  clock_.Advance(std::chrono::minutes(3));
  ASSERT_TRUE(s.gathering(kCtx));
  // Three more minutes have passed and the reason is still "dependency", so the first time must
  // remain.
  EXPECT_EQ(storedCheckpoint("p1").waits.at("T2").since, dependency_since);

  // In step replan_wait lanes are still offered, new tasks are not.
  auto x = loaded("p1");
  ASSERT_TRUE(x);
  x->pc.plan.step = "replan_wait";
  // An empty done set, in which no task counts as done.
  const std::map<std::string, bool> none;
  // T4 has no lane, so it would be a new task, and those start only in step "tasks".
  EXPECT_EQ(Service::ForTest::schedule(s).candidateState(*x, "T4", none), (std::pair<std::string, bool>{"", false}));
  x->lane("T3")->waiting = "resource";
  // T0 and T2 count as open here, but a lane's dependencies are looked at only while it waits for
  // "dependency". Waiting for "resource" and otherwise idle, it is ready.
  EXPECT_EQ(Service::ForTest::schedule(s).candidateState(*x, "T3", none), (std::pair<std::string, bool>{"", true}));
  // A claim means that work on the lane is under way, so it must not be offered a second time.
  x->lane("T3")->claim = ExternalClaim{.id = "c", .kind = "create_lane"};
  EXPECT_EQ(Service::ForTest::schedule(s).candidateState(*x, "T3", none), (std::pair<std::string, bool>{"", false}));
}

TEST_F(Engine, ScheduledPlansByProjectThenQueueTime) {
  thread("t2", "pa");
  thread("t3", "pb");
  thread("t4", "pa");
  // The plans are seeded in an order that differs from the expected one, so a result in the order
  // of insertion would fail.
  seed(Seed{.id = "p1", .thread = "t1", .checkpoint = R"({"plan":{"step":"tasks"},"queued_since":"2026-03-01T09:00:00Z"})"});
  seed(Seed{.id = "p2", .thread = "t2", .checkpoint = R"({"plan":{"step":"tasks"},"queued_since":"2026-03-01T08:00:00Z"})"});
  seed(Seed{.id = "p3", .thread = "t3", .project = "pb", .checkpoint = R"({"plan":{"step":"tasks"}})"});
  seed(Seed{.id = "p4", .thread = "t4", .status = "queued", .checkpoint = R"({"plan":{}})"});
  auto& s = svc();
  auto gathered = s.gathering(kCtx);
  ASSERT_TRUE(gathered) << gathered.error().message();
  // The plans of pa come before p3 of pb, although p3 has no queue time. Within pa, p4 without a
  // queue time is first, then p2 from 08:00 and p1 from 09:00.
  EXPECT_EQ(gathered->plans, (std::vector<std::string>{"p4", "p2", "p1", "p3"}));
}

}  // namespace
}  // namespace morvalix::work
