// The recent mode of the event stream: threads with recent or open work are
// delivered in full, every other thread of a live project as a summary of a
// handful of events (its runs, its latest message and plan, and the last
// ending of each role run). Every read is bounded by the scope's cursor, so
// appends made meanwhile do not change the answer.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "server/internal/store/eventstore/store.h"

namespace morvalix::store::eventstore {

namespace {

using db::sqlite::Array;

// Each query below that looks for a run's ending splices this list in through fmt, so they all
// agree on what ends a run. The parentheses belong to the text because it follows IN directly.
constexpr std::string_view kTerminalTypes =
    "('run.cancelled', 'run.completed', 'run.failed', 'run.interrupted', 'run.unknown')";

// Types that do not move a thread's last conversation cursor.
constexpr std::string_view kBookkeepingTypes =
    "('plan.updated', 'task.updated', 'team.handoff', 'plan.message', 'plan.auto_approved', "
    "'plan.message_diagnostic', 'work.closing', 'memory.changed', 'plan_notes.changed', 'quota.updated')";

// Takes the query's Result unopened, so a caller checks one error for both running the query and
// reading its rows.
Result<std::vector<std::int64_t>> cursors(Result<db::Rows> rows) {
  return db::CollectRows(std::move(rows), db::RowToValue<std::int64_t>);
}

}  // namespace

// Works in two phases: four lookups gather cursors of events worth showing, then their envelopes
// are loaded together. Cursors above through are ignored at every step, so the same through keeps
// giving the same choice as the log grows.
Result<Summary> Store::ThreadSummary(const Context& ctx, std::string_view thread_id, std::int64_t through) {
  const std::string t(thread_id);
  // An event is often chosen for several reasons, such as a first run that is also the latest of
  // its group. The set keeps it once.
  std::set<std::int64_t> evidence;

  // a, b, c, e: first run, first chat run, latest run of each worker/role
  // group, latest plan.updated.
  auto sql = fmt::format(R"sql(
SELECT c FROM (
  SELECT MIN(cursor) AS c FROM events WHERE thread_id = $1 AND type = 'run.accepted' AND cursor <= $2
  UNION ALL
  SELECT MIN(cursor) FROM events WHERE thread_id = $1 AND type = 'run.accepted' AND cursor <= $2
    AND COALESCE(envelope ->> '$.payload.actor_role', '') = ''
  UNION ALL
  SELECT MAX(cursor) FROM events WHERE thread_id = $1 AND type = 'run.accepted' AND cursor <= $2
    GROUP BY CASE
      WHEN COALESCE(envelope ->> '$.payload.worker_id', '') <> '' THEN 'w:' || (envelope ->> '$.payload.worker_id')
      WHEN COALESCE(envelope ->> '$.payload.actor_role', '') <> '' THEN 'r:' || (envelope ->> '$.payload.actor_role')
      ELSE '' END
  UNION ALL
  SELECT MAX(cursor) FROM events WHERE thread_id = $1 AND type = 'plan.updated' AND cursor <= $2
  UNION ALL
  SELECT c FROM (
    SELECT MIN(m.cursor) AS c, MAX(m.cursor) AS last FROM events m
    WHERE m.thread_id = $1 AND m.type = 'message.started' AND m.cursor <= $2
      AND NOT EXISTS (SELECT 1 FROM events x WHERE x.run_id = m.run_id AND x.type IN {0} AND x.cursor < m.cursor)
    GROUP BY COALESCE(m.envelope ->> '$.payload.message_id', '')
    ORDER BY last DESC LIMIT 1)
) WHERE c IS NOT NULL)sql",
                         kTerminalTypes);
  // MIN or MAX over no rows still yields a NULL row, which the outer WHERE drops before it reaches
  // the integer reader. The last branch skips messages started after their run's ending, then
  // picks the message with the newest start but returns its first one: with m1 started at 10 and
  // 40 and m2 at 20, it gives 10.
  auto base = cursors(db_.Query(ctx, sql, {t, through}));
  if (!base) return fail(base.error().wrap("thread summary " + t));
  evidence.insert(base->begin(), base->end());

  // Idle evidence: the last ending of each role run per (role, worker).
  struct RoleRun {
    // The fields stand in the order of the SELECT's columns below; change both together.
    std::int64_t accepted = 0;
    std::string role;
    std::string worker;
    std::int64_t terminal = 0;
    std::string occurred_at;
  };
  // A run with no ending up to through gets NULL from the inner MIN, so the join drops it and only
  // ended role runs come back.
  auto role_runs = db::CollectRows(
      db_.Query(ctx, fmt::format(R"sql(
SELECT a.cursor, a.envelope ->> '$.payload.actor_role', COALESCE(a.envelope ->> '$.payload.worker_id', ''),
       x.cursor, COALESCE(x.envelope ->> '$.occurred_at', '')
FROM events a
JOIN events x ON x.cursor = (SELECT MIN(y.cursor) FROM events y
                             WHERE y.run_id = a.run_id AND y.type IN {0} AND y.cursor <= $2)
WHERE a.thread_id = $1 AND a.type = 'run.accepted' AND a.cursor <= $2
  AND COALESCE(a.envelope ->> '$.payload.actor_role', '') <> ''
ORDER BY a.cursor)sql",
                                  kTerminalTypes),
                {t, through}),
      db::RowToStruct<RoleRun>);
  if (!role_runs) return fail(role_runs.error().wrap("thread summary " + t));
  struct Kept {
    timefmt::Time at;
    std::int64_t accepted = 0;
    std::int64_t terminal = 0;
  };
  // Runs compete by when they ended, not by when they were accepted: one accepted at cursor 5 that
  // ended at 12:10 beats one accepted at 8 that ended at 12:05.
  std::map<std::pair<std::string, std::string>, Kept> latest;
  for (const auto& rr : *role_runs) {
    auto at = timefmt::parse_rfc3339(rr.occurred_at);
    // One unreadable time fails the whole summary; the error names the cursor of the ending that
    // holds it.
    if (!at) return fail(at.error().wrap(fmt::format("thread summary {}: event {}", t, rr.terminal)));
    // Times are cut to whole milliseconds before comparing. Endings at .1239 and .1231 of one
    // second both become .123, a tie that goes to the run accepted later.
    auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(*at);
    timefmt::Time when = std::chrono::time_point_cast<std::chrono::nanoseconds>(ms);
    auto key = std::make_pair(rr.role, rr.worker);
    auto it = latest.find(key);
    // Rows come in accepted-cursor order, so on equal times the later read wins.
    if (it == latest.end() || when >= it->second.at) latest[key] = Kept{when, rr.accepted, rr.terminal};
  }
  for (const auto& [k, v] : latest) {
    evidence.insert(v.accepted);
    evidence.insert(v.terminal);
  }

  // Each run.accepted in the evidence brings its run's first ending.
  std::vector<std::int64_t> ev(evidence.begin(), evidence.end());
  // A run without an ending gives NULL.
  auto endings = db::CollectRows(
      db_.Query(ctx, fmt::format(R"sql(
SELECT (SELECT MIN(y.cursor) FROM events y WHERE y.run_id = a.run_id AND y.type IN {0} AND y.cursor <= $2)
FROM events a WHERE a.cursor IN (SELECT value FROM json_each($1)) AND a.type = 'run.accepted'
  AND a.run_id IS NOT NULL)sql",
                                 kTerminalTypes),
                {Array(ev), through}),
      db::RowToValue<std::optional<std::int64_t>>);
  if (!endings) return fail(endings.error().wrap("thread summary " + t));
  for (auto c : *endings) {
    // Endings already added with the role runs come back here too; the set absorbs them.
    if (c) evidence.insert(*c);
  }

  Summary s;
  s.ThreadID = t;
  // Copied again because the endings joined the set after ev was taken.
  std::vector<std::int64_t> all(evidence.begin(), evidence.end());
  // Cursor order gives the client the events as they were appended. A thread with no evidence
  // passes an empty array and gets no events.
  auto events = db_.Query(ctx,
                          "SELECT cursor, envelope FROM events WHERE cursor IN (SELECT value FROM json_each($1)) "
                          "ORDER BY cursor",
                          {Array(all)});
  struct EventRow {
    std::int64_t cursor = 0;
    std::string envelope;
  };
  auto rows = db::CollectRows(std::move(events), db::RowToStruct<EventRow>);
  if (!rows) return fail(rows.error().wrap("thread summary " + t));
  for (const auto& r : *rows) {
    auto e = DecodeRow(r.cursor, r.envelope);
    if (!e) return fail(e.error().wrap("thread summary " + t));
    s.Events.push_back(std::move(*e));
  }
  // This cursor can lie below the last event returned: with a message at 40 and a plan.updated at
  // 50, Events may hold 50 while Cursor is 40. It is 0 when nothing but bookkeeping exists.
  auto last = db_.QueryRow(ctx,
                           fmt::format("SELECT COALESCE(MAX(cursor), 0) FROM events WHERE thread_id = $1 "
                                       "AND cursor <= $2 AND type NOT IN {}",
                                       kBookkeepingTypes),
                           {t, through})
                  .Scan(s.Cursor);
  if (!last) return fail(last.error().wrap("thread summary " + t));
  return s;
}

Result<Scope> Store::InitialScope(const Context& ctx, timefmt::Time since) {
  Scope scope;
  auto cur = EventCursor(ctx);
  if (!cur) return fail(cur.error());
  // Read before the threads, so that the activity check and every summary share one upper bound.
  scope.Cursor = *cur;
  struct ThreadRow {
    std::string id;
    bool full = false;
  };
  // The LEFT JOIN keeps threads without a project, whose removed_at is NULL as well. INDEXED BY
  // makes SQLite reject the statement if that index is missing, so the index must not be dropped
  // or renamed alone.
  auto threads = db::CollectRows(db_.Query(ctx, R"sql(
SELECT t.id,
  EXISTS (SELECT 1 FROM events e INDEXED BY events_thread_activity
          WHERE e.thread_id = t.id AND e.occurred_at >= $1 AND e.cursor <= $2)
  OR EXISTS (SELECT 1 FROM runs r WHERE r.thread_id = t.id AND r.ended_at IS NULL)
  OR EXISTS (SELECT 1 FROM agent_plans a WHERE a.thread_id = t.id
             AND a.status NOT IN ('verified', 'failed', 'cancelled'))
  OR t.staff_agent_id IS NOT NULL
  OR EXISTS (SELECT 1 FROM marketing_threads m WHERE m.thread_id = t.id)
FROM threads t LEFT JOIN projects p ON p.id = t.project_id
WHERE p.removed_at IS NULL ORDER BY t.id)sql",
                                           {since, scope.Cursor}),
                                 db::RowToStruct<ThreadRow>);
  if (!threads) return fail(threads.error());
  for (const auto& th : *threads) {
    // Only the id is recorded for a full thread; none of its events are read here.
    if (th.full) {
      scope.Threads.push_back(th.id);
      continue;
    }
    // Each remaining thread costs five queries, and one failure fails the whole scope. A thread
    // without events still gets a summary, with no events and cursor 0.
    auto s = ThreadSummary(ctx, th.id, scope.Cursor);
    if (!s) return fail(s.error());
    scope.Summaries.push_back(std::move(*s));
  }
  return scope;
}

}  // namespace morvalix::store::eventstore
