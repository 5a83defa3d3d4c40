/*
 * Checks the store's reads against rows written through the fixture: thread, run and exec set up
 * the tables, and add appends an envelope and returns its cursor. Cursors grow in the order of the
 * add calls and the expected id lists follow that order, so moving an add changes what a test
 * means. The last test passes the scope it gets on to ThreadSummary and ScopedEventsPage, so its
 * steps depend on one another.
 */
#include <set>

#include <gmock/gmock.h>

#include "server/internal/store/eventstore/testutil_test.h"

namespace morvalix::store::eventstore {
namespace {

using testing::ids_of;
using testing::kCtx;
using testing::EventStoreTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 23 events in pages of 5 give four full pages, one of 3 and an empty one that ends the loop. Odd
// events sit on t1 and even ones have no thread, so the project lookup is tried both ways.
TEST_F(EventStoreTest, PagingByCursorHasNoGapAndNoDuplicate) {
  thread("t1");
  for (int i = 0; i < 23; ++i) add(env("api:" + std::to_string(i), "x", i % 2 ? "t1" : ""));
  auto through = store_->CurrentCursor(kCtx);
  ASSERT_TRUE(through);
  std::vector<std::int64_t> seen;
  std::int64_t after = 0;
  for (;;) {
    auto page = store_->EventsPage(kCtx, after, *through, 5);
    ASSERT_TRUE(page) << page.error().message();
    if (page->empty()) break;
    EXPECT_LE(page->size(), 5u);
    for (auto& e : *page) seen.push_back(e.server_cursor);
    // Advances only if the read filled in server_cursor; were it left at 0, the loop would fetch
    // the first page forever.
    after = page->back().server_cursor;
  }
  ASSERT_EQ(seen.size(), 23u);
  // Strict growth rules out duplicates, and together with the count of 23 it rules out gaps.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
  auto all = store_->EventsAfterAll(kCtx, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 23u);
}

// Each of the five events takes a different route to its project: a live thread, a thread of gone,
// JSON naming gone, JSON naming an unknown project, and nothing at all. Only the two that lead to
// gone may disappear.
TEST_F(EventStoreTest, EventsOfRemovedProjectsAreLeftOut) {
  exec("INSERT INTO projects(id, name) VALUES ('gone', 'Gone')");
  thread("live");
  thread("dead", "gone");
  auto json_project = env("api:json", "x");
  json_project.project_id = "gone";
  auto unknown_project = env("api:unknown", "x");
  unknown_project.project_id = "never-existed";
  add(env("api:live", "x", "live"));
  add(env("api:dead", "x", "dead"));
  add(json_project);
  add(unknown_project);
  add(env("api:bare", "x"));
  // Removed after the events were stored, so the reads must filter by the project's present state.
  exec("UPDATE projects SET removed_at = now() WHERE id = 'gone'");

  auto page = store_->EventsPage(kCtx, 0, kMaxCursor, 100);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_THAT(ids_of(*page), ElementsAre("api:live", "api:unknown", "api:bare"));
  auto all = store_->EventsAfterAll(kCtx, 0);
  ASSERT_TRUE(all);
  EXPECT_THAT(ids_of(*all), ElementsAre("api:live", "api:unknown", "api:bare"));
  auto dead = store_->ThreadEventsPage(kCtx, "dead", {0, kMaxCursor, 100});
  ASSERT_TRUE(dead);
  EXPECT_THAT(*dead, IsEmpty());
  auto live = store_->ThreadEventsPage(kCtx, "live", {0, kMaxCursor, 100});
  ASSERT_TRUE(live);
  EXPECT_THAT(ids_of(*live), ElementsAre("api:live"));
}

// The limit is 2 throughout: t3 has three runs, t2 exactly two and t0 none, which covers the extra
// row found, the extra row not found, and no rows at all.
TEST_F(EventStoreTest, ThreadRunWindow) {
  thread("t3");
  thread("t2");
  thread("t0");
  std::vector<std::int64_t> accepted;
  for (int i = 1; i <= 3; ++i) {
    auto r = "r" + std::to_string(i);
    run(r, "t3");
    accepted.push_back(add(env(r + ":1", "run.accepted", "t3", r)));
    add(env(r + ":2", "message.delta", "t3", r));
  }
  for (int i = 1; i <= 2; ++i) {
    auto r = "s" + std::to_string(i);
    run(r, "t2");
    add(env(r + ":1", "run.accepted", "t2", r));
  }
  auto w3 = store_->ThreadRunWindow(kCtx, "t3", {0, kMaxCursor, 2});
  ASSERT_TRUE(w3) << w3.error().message();
  EXPECT_THAT(w3->Runs, ElementsAre("r3", "r2"));
  EXPECT_TRUE(w3->Older);
  EXPECT_EQ(w3->FromCursor, accepted[1]);

  auto w2 = store_->ThreadRunWindow(kCtx, "t2", {0, kMaxCursor, 2});
  ASSERT_TRUE(w2);
  EXPECT_THAT(w2->Runs, ElementsAre("s2", "s1"));
  EXPECT_FALSE(w2->Older);

  auto w0 = store_->ThreadRunWindow(kCtx, "t0", {0, kMaxCursor, 2});
  ASSERT_TRUE(w0);
  EXPECT_THAT(w0->Runs, IsEmpty());
  EXPECT_FALSE(w0->Older);
  EXPECT_EQ(w0->FromCursor, 0);

  // The window's events: its runs plus shared history, never the older run.
  add(env("plan:1", "plan.updated", "t3", "r1"));
  add(env("api:note", "thread.updated", "t3"));
  auto evs = store_->ThreadRunEventsPage(kCtx, "t3", *w3, {0, kMaxCursor, 100});
  ASSERT_TRUE(evs) << evs.error().message();
  // plan:1 belongs to r1, outside the window, yet comes through by its type, while r1:1 and r1:2
  // do not. api:note comes through because it has no run.
  EXPECT_THAT(ids_of(*evs), ElementsAre("r2:1", "r2:2", "r3:1", "r3:2", "plan:1", "api:note"));
}

// Stores 22 events: api:start, then an accepted, a between and a completed event for each of seven
// runs. The between events have no run but lie inside a run's span, so they must be placed by
// cursor.
TEST_F(EventStoreTest, ThreadRunEventsPagesByRun) {
  thread("t1");
  std::vector<std::int64_t> first;
  std::set<std::string> all_ids;
  add(env("api:start", "thread.created", "t1"));
  all_ids.insert("api:start");
  for (int i = 1; i <= 7; ++i) {
    auto r = "r" + std::to_string(i);
    run(r, "t1");
    first.push_back(add(env(r + ":1", "run.accepted", "t1", r)));
    add(env("api:between" + std::to_string(i), "thread.updated", "t1"));
    add(env(r + ":2", "run.completed", "t1", r));
    all_ids.insert({r + ":1", r + ":2", "api:between" + std::to_string(i)});
  }
  auto p1 = store_->ThreadRunEvents(kCtx, {"t1", 0, 5});
  ASSERT_TRUE(p1) << p1.error().message();
  ASSERT_TRUE(p1->Next);
  EXPECT_EQ(*p1->Next, first[2]);  // first cursor of the fifth newest run (r3)
  // Next goes back in as Before, which leaves r2 and r1, fewer than five, so no further page is
  // offered.
  auto p2 = store_->ThreadRunEvents(kCtx, {"t1", *p1->Next, 5});
  ASSERT_TRUE(p2);
  EXPECT_FALSE(p2->Next);

  // A multiset keeps repeats, so an event on both pages would raise the count above 22.
  std::multiset<std::string> got;
  for (auto* p : {&*p1, &*p2}) {
    for (auto& e : p->Events) got.insert(e.event_id);
  }
  EXPECT_EQ(got.size(), all_ids.size()) << "no event twice";
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), all_ids);
  // api:start precedes every run and lands here because the last page reaches down to cursor 0.
  EXPECT_THAT(ids_of(p2->Events), ElementsAre("api:start", "r1:1", "api:between1", "r1:2", "r2:1", "api:between2",
                                              "r2:2"));

  auto small = store_->ThreadRunEvents(kCtx, {"t1", 0, 10});
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->Next);
  EXPECT_EQ(small->Events.size(), all_ids.size());
}

// ended-by-event gets a run.failed event, ended-by-outcome only a value in runs.outcome. Either
// alone must hide the run with all its events, e:1 and c:1 included.
TEST_F(EventStoreTest, UnfinishedEventsSkipEndedRuns) {
  thread("t1");
  run("open", "t1");
  run("ended-by-event", "t1");
  run("ended-by-outcome", "t1");
  exec("UPDATE runs SET outcome = 'run.completed' WHERE id = 'ended-by-outcome'");
  add(env("o:1", "run.accepted", "t1", "open"));
  add(env("e:1", "run.accepted", "t1", "ended-by-event"));
  add(env("e:2", "run.failed", "t1", "ended-by-event"));
  add(env("c:1", "run.accepted", "t1", "ended-by-outcome"));
  add(env("o:2", "message.delta", "t1", "open"));
  auto got = store_->UnfinishedEvents(kCtx);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(ids_of(*got), ElementsAre("o:1", "o:2"));

  add(env("o:3", "tool.completed", "t1", "open"));
  add(env("o:4", "browser.action", "t1", "open"));
  auto evidence = store_->RunEvents(kCtx, "open");
  ASSERT_TRUE(evidence);
  EXPECT_THAT(ids_of(*evidence), ElementsAre("o:3", "o:4"));
  for (auto& e : *evidence) EXPECT_EQ(e.server_cursor, 0);
}

TEST_F(EventStoreTest, QuotasDefaultPerProvider) {
  auto empty = store_->Quotas(kCtx);
  ASSERT_TRUE(empty) << empty.error().message();
  ASSERT_EQ(empty->size(), 2u);
  EXPECT_EQ((*empty)[0].provider, "claude");
  EXPECT_EQ((*empty)[1].provider, "codex");
  for (auto& q : *empty) {
    EXPECT_THAT(q.windows, IsEmpty());
    EXPECT_FALSE(q.observed_at);
    EXPECT_FALSE(q.status);
  }
  add(env("q:1", "quota.updated", "", "",
          R"({"provider":"opencode","status":"ok","windows":[{"id":"w","used_ratio":0.25,"resets_at":"2026-12-18T00:00:00Z"}]})"));
  // The quota was only appended as an event, so this also shows that appending quota.updated fills
  // the provider_quota table.
  auto three = store_->Quotas(kCtx);
  ASSERT_TRUE(three) << three.error().message();
  ASSERT_EQ(three->size(), 3u);
  const auto& oc = (*three)[2];
  EXPECT_EQ(oc.provider, "opencode");
  EXPECT_EQ(oc.status, "ok");
  ASSERT_EQ(oc.windows.size(), 1u);
  EXPECT_DOUBLE_EQ(oc.windows[0].used_ratio, 0.25);
  EXPECT_TRUE(oc.windows[0].resets_at);
  EXPECT_TRUE(oc.observed_at);
}

// open-run has only an old event, but its run has not ended, so it stays in Threads beside active.
// The runs of quiet are all old and ended, so it gets a summary instead.
TEST_F(EventStoreTest, InitialScopeDeliversActiveThreadsAndSummarisesQuietOnes) {
  const std::string old_time = "2026-12-01T00:00:00Z";
  thread("active");
  thread("open-run");
  thread("quiet");
  run("a1", "active", true);
  run("o1", "open-run");
  run("q1", "quiet", true);
  run("q2", "quiet", true);
  run("q3", "quiet", true);
  run("q4", "quiet", true);
  add(env("a1:1", "run.accepted", "active", "a1"));  // recent
  add(env("o1:1", "run.accepted", "open-run", "o1", "{}", old_time));
  // quiet: a chat run, two runs of one role and worker (the later-ending one
  // is kept), and one of another worker.
  add(env("q1:1", "run.accepted", "quiet", "q1", R"({"text":"hi"})", old_time));
  add(env("q1:2", "message.started", "quiet", "q1", R"({"message_id":"m1"})", old_time));
  add(env("q1:3", "run.completed", "quiet", "q1", "{}", old_time));
  add(env("q2:1", "run.accepted", "quiet", "q2", R"({"actor_role":"developer","worker_id":"w2"})", old_time));
  add(env("q3:1", "run.accepted", "quiet", "q3", R"({"actor_role":"developer","worker_id":"w2"})", old_time));
  add(env("q3:2", "run.completed", "quiet", "q3", "{}", "2026-12-01T00:00:01Z"));
  add(env("q2:2", "run.completed", "quiet", "q2", "{}", "2026-12-01T00:00:05Z"));
  add(env("q4:1", "run.accepted", "quiet", "q4", R"({"actor_role":"developer","worker_id":"w9"})", old_time));
  add(env("q4:2", "run.failed", "quiet", "q4", "{}", old_time));
  auto conversation_end = add(env("q4:3", "diagnostic", "quiet", "q4", "{}", old_time));
  add(env("p:1", "plan.updated", "quiet", "", "{}", old_time));
  add(env("m:1", "memory.changed", "quiet", "", "{}", old_time));

  // Fifteen days after old_time, so only a1:1, which takes env's default time, counts as recent.
  auto since = *timefmt::parse_rfc3339("2026-12-16T00:00:00Z");
  auto scope = store_->InitialScope(kCtx, since);
  ASSERT_TRUE(scope) << scope.error().message();
  EXPECT_THAT(scope->Threads, ElementsAre("active", "open-run"));
  ASSERT_EQ(scope->Summaries.size(), 1u);
  const auto& s = scope->Summaries[0];
  EXPECT_EQ(s.ThreadID, "quiet");
  EXPECT_EQ(s.Cursor, conversation_end);  // plan.updated and memory.changed do not count
  // Cursor and Events follow different rules: p:1 is listed without moving the cursor, while q4:3
  // sets the cursor without being listed.
  EXPECT_THAT(ids_of(s.Events), ElementsAre("q1:1", "q1:2", "q1:3", "q2:1", "q3:1", "q3:2", "q2:2", "q4:1", "q4:2",
                                            "p:1"));

  // Events appended after the scope was taken do not change a summary.
  add(env("late:1", "diagnostic", "quiet", "", "{}", old_time));
  // late:1 is a diagnostic like q4:3, which did set the cursor, so the bound scope->Cursor is what
  // has to keep it out.
  auto again = store_->ThreadSummary(kCtx, "quiet", scope->Cursor);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Cursor, conversation_end);

  auto scoped = store_->ScopedEventsPage(kCtx, *scope, {0, kMaxCursor, 100});
  ASSERT_TRUE(scoped);
  // quiet is not in scope->Threads, so none of its events appear, late:1 included, although the
  // page runs to kMaxCursor.
  EXPECT_THAT(ids_of(*scoped), ElementsAre("a1:1", "o1:1"));
}

}  // namespace
}  // namespace morvalix::store::eventstore
