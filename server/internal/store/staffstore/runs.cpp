/*
 * Keeps routines and their runs in SQL tables and moves each run through its states. Claim inserts
 * a run for a slot, Started marks it running, Defer and Reopen park it and bring it back, and
 * Finish or Interrupt ends it. The updates carry their conditions in the WHERE clause, so the
 * state is tested and changed in one statement. Started, Defer, Reopen and Finish call changed()
 * once their update has taken hold. The remaining queries give the scheduler its due work, last
 * slots and daily counts, and give readers the inbox, run lists and reports.
 */
#include <algorithm>
#include <tuple>

#include "server/internal/store/db/collect.h"
#include "server/internal/store/staffstore/store.h"

namespace morvalix::store::staffstore {
namespace {

// The order must match the Scan call in scan_routine, which binds by position.
constexpr std::string_view kRoutineColumns =
    "SELECT id, agent_id, name, instructions, schedule, missed, enabled, position, created_at, updated_at "
    "FROM staff_routines";

// Columns in Run's field order, for a query over staff_runs named r.
constexpr std::string_view kRunColumns =
    "r.id, r.agent_id, r.routine_id, r.slot, r.trigger, r.status, r.reason, r.thread_id, r.run_id, r.retry_at, "
    "r.created_at, r.ended_at, r.seen_at";

// The rest is appended as it stands, so it must hold only fixed SQL text that names columns
// through the alias r; values go in as numbered parameters.
std::string run_query(std::string_view rest) {
  return "SELECT " + std::string(kRunColumns) + " FROM staff_runs r " + std::string(rest);
}

// The schedule column is read as text and decoded afterwards, so a row whose schedule does not
// decode fails the scan instead of yielding a routine with a default schedule.
Result<Routine> scan_routine(db::Rows& rows) {
  Routine r;
  std::string schedule;
  auto s = rows.Scan(r.ID, r.AgentID, r.Name, r.Instructions, schedule, r.Missed, r.Enabled, r.Position, r.CreatedAt,
                     r.UpdatedAt);
  if (!s) return fail(s.error());
  auto sch = decode_schedule(schedule);
  if (!sch) return fail(sch.error());
  r.Schedule = std::move(*sch);
  return r;
}

Result<ScheduledRoutine> scan_scheduled(db::Rows& rows) {
  ScheduledRoutine r;
  std::string schedule;
  auto s = rows.Scan(r.ID, r.AgentID, r.Position, schedule, r.Missed, r.CreatedAt);
  if (!s) return fail(s.error());
  auto sch = decode_schedule(schedule);
  if (!sch) return fail(sch.error());
  r.Schedule = std::move(*sch);
  return r;
}

// Expects kRunColumns followed by the four extra columns that Inbox selects, in that order.
Result<InboxRun> scan_inbox(db::Rows& rows) {
  InboxRun e;
  auto& r = e.Run;
  std::optional<std::string> first_line;
  auto s = rows.Scan(r.ID, r.AgentID, r.RoutineID, r.Slot, r.Trigger, r.Status, r.Reason, r.ThreadID, r.RunID,
                     r.RetryAt, r.CreatedAt, r.EndedAt, r.SeenAt, e.AgentName, e.ProjectID, first_line, e.RoutineName);
  if (!s) return fail(s.error());
  // A NULL report means there is none, while an empty first line still counts as a report. A
  // report starting with a line feed therefore gives HasReport true and an empty Summary.
  e.HasReport = first_line.has_value();
  if (first_line) e.Summary = Summary(*first_line);
  return e;
}

// Statuses a slot counts against the agent's daily limit in.
constexpr std::string_view kStartedStatuses = "('claimed', 'running', 'done', 'failed', 'needs_attention')";

}  // namespace

// An empty agent_id lists the routines of every agent, grouped by agent. Equal positions fall back
// to creation time and then id, so the order stays the same between calls.
Result<std::vector<Routine>> Store::Routines(const Context& ctx, const std::string& agent_id) {
  constexpr std::string_view kOrder = " ORDER BY agent_id, position, created_at, id";
  auto rows = agent_id.empty()
                  ? db_.Query(ctx, std::string(kRoutineColumns) + std::string(kOrder))
                  : db_.Query(ctx, std::string(kRoutineColumns) + " WHERE agent_id = $1" + std::string(kOrder),
                              {agent_id});
  auto list = db::CollectRows(std::move(rows), scan_routine);
  if (!list) return fail(list.error().wrap("staff routines"));
  return list;
}

Result<std::vector<ScheduledRoutine>> Store::ScheduledRoutines(const Context& ctx) {
  // Read in table order and sorted here: walking the agent index and sorting
  // each agent's ties in SQLite takes several times as long as the scan.
  auto rows = db_.Query(ctx,
                        "SELECT id, agent_id, position, schedule, missed, created_at FROM staff_routines "
                        "WHERE enabled AND agent_id IN (SELECT id FROM staff_agents WHERE enabled)");
  auto list = db::CollectRows(std::move(rows), scan_scheduled);
  if (!list) return fail(list.error().wrap("staff scheduled routines"));
  // The same key order as in Routines. Ids end the key, so routines with equal position and
  // creation time still sort the same way each time.
  std::ranges::sort(*list, {}, [](const ScheduledRoutine& r) {
    return std::tie(r.AgentID, r.Position, r.CreatedAt, r.ID);
  });
  return list;
}

Result<Routine> Store::Routine(const Context& ctx, const std::string& id) {
  auto r = db::CollectExactlyOneRow(db_.Query(ctx, std::string(kRoutineColumns) + " WHERE id = $1", {id}),
                                    scan_routine);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return fail(ErrNotFound);
    return fail(r.error().wrap("staff routine"));
  }
  return r;
}

// Inserts a new routine or overwrites the one with the same id. On overwrite agent_id and
// created_at keep their stored values, so saving with another AgentID does not move the routine.
// The type is written staffstore::Routine because inside Store the plain name means the method.
Result<void> Store::PutRoutine(const Context& ctx, const staffstore::Routine& r) {
  auto e = db_.Exec(ctx,
                    "INSERT INTO staff_routines(id, agent_id, name, instructions, schedule, missed, enabled, position) "
                    "VALUES ($1, $2, $3, $4, json($5), $6, $7, $8) "
                    "ON CONFLICT(id) DO UPDATE SET name = excluded.name, instructions = excluded.instructions, "
                    "schedule = excluded.schedule, missed = excluded.missed, enabled = excluded.enabled, "
                    "position = excluded.position, updated_at = now()",
                    {r.ID, r.AgentID, r.Name, r.Instructions, encode(r.Schedule), r.Missed, r.Enabled, r.Position});
  if (!e) return fail(e.error().wrap("save staff routine"));
  return {};
}

Result<void> Store::SetRoutineEnabled(const Context& ctx, const std::string& id, bool enabled) {
  return db_.Exec1(ctx, ErrNotFound, "UPDATE staff_routines SET enabled = $2, updated_at = now() WHERE id = $1",
                   {id, enabled});
}

Result<void> Store::DeleteRoutine(const Context& ctx, const std::string& id) {
  return db_.Exec1(ctx, ErrNotFound, "DELETE FROM staff_routines WHERE id = $1", {id});
}

// Returns true when this call took the slot and false when the routine already had a run for it,
// so of two callers claiming the same slot only one goes on. SQLite treats NULLs in a unique key
// as distinct, so runs without a routine never clash here.
Result<bool> Store::Claim(const Context& ctx, const staffstore::Run& r) {
  // Only the (routine_id, slot) pair may make the insert a no-op: a clash of
  // ids or any other check stays an error.
  auto tag = db_.Exec(ctx,
                      "INSERT INTO staff_runs(id, agent_id, routine_id, slot, trigger, status, reason, retry_at) "
                      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT(routine_id, slot) DO NOTHING",
                      {r.ID, r.AgentID, r.RoutineID, r.Slot, r.Trigger, r.Status, r.Reason, r.RetryAt});
  if (!tag) return fail(tag.error().wrap("claim staff slot"));
  return tag->RowsAffected() == 1;
}

// Moves only a claimed run to running. If the run has left that state in the meantime, for
// instance through Interrupt, no row matches: the call still succeeds, but nothing is written and
// changed() is not called.
Result<void> Store::Started(const Context& ctx, const std::string& id, const std::string& run_id) {
  auto tag = db_.Exec(ctx,
                      "UPDATE staff_runs SET status = 'running', run_id = $2, retry_at = NULL "
                      "WHERE id = $1 AND status = 'claimed'",
                      {id, run_id});
  if (!tag) return fail(tag.error());
  if (tag->RowsAffected() > 0) changed(id);
  return {};
}

// Takes the run from whatever state it is in. run_id is cleared so that the parked run no longer
// points at the attempt that was put off; DueDeferred picks it up once retry_at is reached.
Result<void> Store::Defer(const Context& ctx, const std::string& id, timefmt::Time retry_at,
                          const std::string& reason) {
  auto r = db_.Exec1(ctx, ErrNotFound,
                     "UPDATE staff_runs SET status = 'deferred', reason = $3, retry_at = $2, run_id = NULL "
                     "WHERE id = $1",
                     {id, retry_at, reason});
  if (!r) return r;
  changed(id);
  return {};
}

// Only a deferred run matches, so a second Reopen of the same run finds no row. retry_at stays set
// until Started clears it, which does no harm because DueDeferred also checks the status.
Result<void> Store::Reopen(const Context& ctx, const std::string& id) {
  auto r = db_.Exec1(ctx, ErrNotFound,
                     "UPDATE staff_runs SET status = 'claimed', reason = '' WHERE id = $1 AND status = 'deferred'",
                     {id});
  if (!r) return r;
  changed(id);
  return {};
}

// Status and reason are stored as given, whatever the run's state was, and ended_at is set to the
// current time on each call.
Result<void> Store::Finish(const Context& ctx, const std::string& id, const std::string& status,
                           const std::string& reason) {
  auto r = db_.Exec1(ctx, ErrNotFound,
                     "UPDATE staff_runs SET status = $2, reason = $3, ended_at = now() WHERE id = $1",
                     {id, status, reason});
  if (!r) return r;
  changed(id);
  return {};
}

// Fails all runs still claimed or running, across all agents, and returns how many there were.
// Deferred runs are left alone, as they wait for their retry time and not for work in progress.
Result<std::int64_t> Store::Interrupt(const Context& ctx) {
  auto tag = db_.Exec(ctx,
                      "UPDATE staff_runs SET status = 'failed', reason = $1, ended_at = now() "
                      "WHERE status IN ('claimed', 'running')",
                      {kReasonInterrupted});
  if (!tag) return fail(tag.error().wrap("interrupt staff runs"));
  return tag->RowsAffected();
}

// RunByThread finds a run only after this has stored its thread.
Result<void> Store::Attach(const Context& ctx, const std::string& id, const std::string& thread_id) {
  return db_.Exec1(ctx, ErrNotFound, "UPDATE staff_runs SET thread_id = $2 WHERE id = $1", {id, thread_id});
}

Result<void> Store::KeepReport(const Context& ctx, const std::string& id, const std::string& report) {
  return db_.Exec1(ctx, ErrNotFound, "UPDATE staff_runs SET report = $2 WHERE id = $1", {id, report});
}

// The first seen time wins: a run already seen is not stamped again. Ids that match no row are
// passed over without an error. Each id is its own statement, and the first failure stops the
// loop, leaving later ids untouched.
Result<void> Store::MarkSeen(const Context& ctx, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto r = db_.Exec(ctx, "UPDATE staff_runs SET seen_at = now() WHERE id = $1 AND seen_at IS NULL", {id});
    if (!r) return fail(r.error().wrap("mark staff run seen"));
  }
  return {};
}

Result<Run> Store::Run(const Context& ctx, const std::string& id) {
  auto r = db::CollectExactlyOneRow(db_.Query(ctx, run_query("WHERE r.id = $1"), {id}),
                                    db::RowToStruct<staffstore::Run>);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return fail(ErrNotFound);
    return fail(r.error().wrap("staff run"));
  }
  return r;
}

// Looks only at runs in progress, so a thread whose run has finished or been deferred gives
// ErrNotFound.
Result<Run> Store::RunByThread(const Context& ctx, const std::string& thread_id) {
  auto r = db::CollectExactlyOneRow(
      db_.Query(ctx, run_query("WHERE r.thread_id = $1 AND r.status IN ('claimed', 'running')"), {thread_id}),
      db::RowToStruct<staffstore::Run>);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return fail(ErrNotFound);
    return fail(r.error().wrap("staff run"));
  }
  return r;
}

// Newest slot first. SQLite takes a negative limit as no limit.
Result<std::vector<Run>> Store::AgentRuns(const Context& ctx, const std::string& agent_id, std::int64_t limit) {
  auto list = db::CollectRows(
      db_.Query(ctx, run_query("WHERE r.agent_id = $1 ORDER BY r.slot DESC, r.created_at DESC, r.id LIMIT $2"),
                {agent_id, limit}),
      db::RowToStruct<staffstore::Run>);
  if (!list) return fail(list.error().wrap("staff agent runs"));
  return list;
}

// A run is due at the exact retry time too: with retry_at 10:00 it is returned at 10:00 but not at
// 09:59. The longest overdue come first.
Result<std::vector<Run>> Store::DueDeferred(const Context& ctx, timefmt::Time now) {
  auto list = db::CollectRows(
      db_.Query(ctx, run_query("WHERE r.status = 'deferred' AND r.retry_at <= $1 ORDER BY r.retry_at, r.id"), {now}),
      db::RowToStruct<staffstore::Run>);
  if (!list) return fail(list.error().wrap("deferred staff runs"));
  return list;
}

Result<std::vector<InboxRun>> Store::Inbox(const Context& ctx, const std::string& project_id, std::int64_t limit) {
  // Only the report's first line leaves the database: the summary is made
  // from it, and a report may be a quarter of a megabyte.
  std::string sql =
      "SELECT " + std::string(kRunColumns) +
      ", a.name, a.project_id, "
      "CASE WHEN instr(r.report, char(10)) > 0 THEN substr(r.report, 1, instr(r.report, char(10)) - 1) "
      "ELSE r.report END, coalesce(rt.name, '') "
      "FROM staff_runs r JOIN staff_agents a ON a.id = r.agent_id "
      "LEFT JOIN staff_routines rt ON rt.id = r.routine_id ";
  // The limit is $1 and the project $2, although the filter comes first in the text, so the limit
  // keeps its number whether or not there is a filter.
  if (!project_id.empty()) sql += "WHERE a.project_id = $2 ";
  sql += "ORDER BY r.slot DESC, r.created_at DESC LIMIT $1";
  auto rows = project_id.empty() ? db_.Query(ctx, sql, {limit}) : db_.Query(ctx, sql, {limit, project_id});
  auto list = db::CollectRows(std::move(rows), scan_inbox);
  if (!list) return fail(list.error().wrap("staff inbox"));
  return list;
}

namespace {

// Manual runs are left out so that they do not count as a scheduled slot: with a scheduled run at
// 09:00 and a manual one at 11:00 the answer is 09:00.
constexpr std::string_view kLastSlot = "SELECT max(slot) FROM staff_runs WHERE routine_id = $1 AND trigger <> 'manual'";

// Takes the querier as a parameter so that LastSlot can use the database directly and LastSlots a
// snapshot.
Result<timefmt::Time> lastSlot(const Context& ctx, db::Querier& q, const std::string& routine_id) {
  std::optional<timefmt::Time> slot;
  auto r = q.QueryRow(ctx, kLastSlot, {routine_id}).Scan(slot);
  if (!r) return fail(r.error());
  // max() over no rows still returns one row, holding NULL, so a routine that has never run on
  // schedule gives the zero time and not an error.
  return slot.value_or(timefmt::Time{});
}

}  // namespace

Result<timefmt::Time> Store::LastSlot(const Context& ctx, const std::string& routine_id) {
  return lastSlot(ctx, db_, routine_id);
}

// Gives one time per id, in the order asked, so callers can match the two lists by index. One
// failing lookup fails the whole call, and no partial list is returned.
Result<std::vector<timefmt::Time>> Store::LastSlots(const Context& ctx, const std::vector<std::string>& routine_ids) {
  std::vector<timefmt::Time> out;
  out.reserve(routine_ids.size());
  // All lookups go through the snapshot's querier q, not db_, so that they see the same state of
  // the table.
  auto r = db_.Snapshot(ctx, [&](db::Querier& q) -> Result<void> {
    for (const auto& id : routine_ids) {
      auto slot = lastSlot(ctx, q, id);
      if (!slot) return fail(slot.error());
      out.push_back(*slot);
    }
    return {};
  });
  if (!r) return fail(r.error().wrap("staff last slots"));
  return out;
}

// Deferred runs count as open here, unlike in RunByThread and Interrupt, because they are still to
// be retried.
Result<bool> Store::Open(const Context& ctx, const std::string& routine_id) {
  bool open = false;
  auto r = db_.QueryRow(ctx,
                        "SELECT EXISTS(SELECT 1 FROM staff_runs WHERE routine_id = $1 "
                        "AND status IN ('claimed', 'running', 'deferred'))",
                        {routine_id})
               .Scan(open);
  if (!r) return fail(r.error());
  return open;
}

// Counts by slot, not by creation time, and includes a slot exactly at t. Skipped, deferred and
// blocked runs use up none of the limit: one done, one failed and one deferred run count as 2.
Result<std::int64_t> Store::StartedSince(const Context& ctx, const std::string& agent_id, timefmt::Time t) {
  std::int64_t n = 0;
  auto r = db_.QueryRow(ctx,
                        "SELECT count(*) FROM staff_runs WHERE agent_id = $1 AND slot >= $2 AND status IN " +
                            std::string(kStartedStatuses),
                        {agent_id, t})
               .Scan(n);
  if (!r) return fail(r.error());
  return n;
}

// A run without a report gives "", but an id that matches no run gives an error.
Result<std::string> Store::Report(const Context& ctx, const std::string& id) {
  std::string report;
  auto r = db_.QueryRow(ctx, "SELECT coalesce(report, '') FROM staff_runs WHERE id = $1", {id}).Scan(report);
  if (!r) return fail(r.error());
  return report;
}

// Passes over newer runs that kept no report, so the result may come from an older run than the
// latest. With no report at all the answer is an empty string, not an error.
Result<std::string> Store::LastReport(const Context& ctx, const std::string& routine_id) {
  std::string report;
  auto r = db_.QueryRow(ctx,
                        "SELECT report FROM staff_runs WHERE routine_id = $1 AND report IS NOT NULL "
                        "ORDER BY created_at DESC, id DESC LIMIT 1",
                        {routine_id})
               .Scan(report);
  if (!r) {
    if (r.error().is(db::ErrNoRows)) return std::string();
    return fail(r.error());
  }
  return report;
}

// Works from the run's event log, not from its status. Two requests and one answer give 2 > 1, so
// it is waiting. One request and one answer give 1 > 1, which is false, unless that answer was
// made by "cancel", which alone makes the result true. With no such events both counts are 0 and
// the result is false.
Result<bool> Store::AwaitingApproval(const Context& ctx, const std::string& run_id) {
  bool waiting = false;
  auto r = db_.QueryRow(ctx,
                        "SELECT count(*) FILTER (WHERE type = 'permission.required') > "
                        "count(*) FILTER (WHERE type = 'permission.resolved') "
                        "OR count(*) FILTER (WHERE type = 'permission.resolved' "
                        "AND envelope ->> '$.payload.by' = 'cancel') > 0 "
                        "FROM events WHERE run_id = $1 AND type IN ('permission.required', 'permission.resolved')",
                        {run_id})
               .Scan(waiting);
  if (!r) return fail(r.error());
  return waiting;
}

}  // namespace morvalix::store::staffstore
