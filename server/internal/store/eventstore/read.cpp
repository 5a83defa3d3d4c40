// The read side of the event store: pages by cursor and thread, run windows,
// the mobile feed's pages by run, unfinished runs and provider quotas. Every
// read that returns envelopes selects (cursor, envelope) and sets the
// envelope's server_cursor from the row.
#include <algorithm>

#include <fmt/format.h>

#include "common/contract/payloads.h"
#include "server/internal/store/eventstore/store.h"

namespace morvalix::store::eventstore {

namespace {

using db::sqlite::Array;

// An event belongs to its thread's project, or without a thread to the
// project named in its JSON; events of a removed project are left out, and
// an event whose project cannot be found stays.
constexpr std::string_view kLiveProject = R"sql(
  LEFT JOIN threads lt ON lt.id = e.thread_id
  LEFT JOIN projects lp ON lp.id = COALESCE(lt.project_id, e.envelope ->> '$.project_id')
)sql";

// Shared-history events of a thread (the partial index events_thread_shared_history).
constexpr std::string_view kSharedHistory = R"sql(
  (e.run_id IS NULL OR e.run_id = '' OR e.type = 'memory.changed'
   OR (e.type >= 'plan.' AND e.type < 'plan/') OR (e.type >= 'task.' AND e.type < 'task/')
   OR (e.type >= 'team.' AND e.type < 'team/') OR (e.type >= 'work.' AND e.type < 'work/')
   OR (e.type >= 'plan_notes.' AND e.type < 'plan_notes/'))
)sql";

// Pasted into SQL as a ready IN list. UnfinishedEvents matches it against both events.type and
// runs.outcome, so the two columns must keep sharing these names.
constexpr std::string_view kTerminalTypes =
    "('run.cancelled', 'run.completed', 'run.failed', 'run.interrupted', 'run.unknown')";

struct EventRow {
  std::int64_t cursor = 0;
  std::string envelope;
};

// A failed query and a failed row reach the caller by the same path. One envelope that does not
// decode fails the whole read; skipping it would leave a gap that a caller paging by cursor could
// not notice.
Result<std::vector<contract::Envelope>> decode_rows(Result<db::Rows> rows) {
  auto got = db::CollectRows(std::move(rows), db::RowToStruct<EventRow>);
  if (!got) return fail(got.error());
  std::vector<contract::Envelope> out;
  out.reserve(got->size());
  for (const auto& r : *got) {
    auto e = DecodeRow(r.cursor, r.envelope);
    if (!e) return fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

// There is no upper bound or limit, so the whole tail is loaded at once. When the left join finds
// no project, lp.removed_at is NULL and the event stays; an inner join would drop it.
Result<std::vector<contract::Envelope>> Store::EventsAfterAll(const Context& ctx, std::int64_t after) {
  auto sql = fmt::format(
      "SELECT e.cursor, e.envelope FROM events e {} WHERE e.cursor > $1 AND lp.removed_at IS NULL ORDER BY e.cursor",
      kLiveProject);
  return decode_rows(db_.Query(ctx, sql, {after}));
}

// The range excludes after and includes through. Removed projects are filtered out before LIMIT
// applies, so a page shorter than a positive limit means nothing is left up to through.
Result<std::vector<contract::Envelope>> Store::EventsPage(const Context& ctx, std::int64_t after, std::int64_t through,
                                                          std::int64_t limit) {
  auto sql = fmt::format(
      "SELECT e.cursor, e.envelope FROM events e {} WHERE e.cursor > $1 AND e.cursor <= $2 AND lp.removed_at IS NULL "
      "ORDER BY e.cursor LIMIT $3",
      kLiveProject);
  return decode_rows(db_.Query(ctx, sql, {after, through, limit}));
}

// The inner join drops events whose thread has no row, which EventsPage would keep. A thread of a
// removed project gives an empty page, not an error.
Result<std::vector<contract::Envelope>> Store::ThreadEventsPage(const Context& ctx, std::string_view thread_id,
                                                                const Page& page) {
  return decode_rows(db_.Query(ctx,
                               "SELECT e.cursor, e.envelope FROM events e JOIN threads t ON t.id = e.thread_id "
                               "LEFT JOIN projects p ON p.id = t.project_id "
                               "WHERE e.thread_id = $1 AND e.cursor > $2 AND e.cursor <= $3 AND p.removed_at IS NULL "
                               "ORDER BY e.cursor LIMIT $4",
                               {std::string(thread_id), page.After, page.Through, page.Limit}));
}

// Picks the newest runs by their run.accepted events and asks for one row more than the limit, to
// learn whether older runs exist. page.After is ignored.
Result<RunWindow> Store::ThreadRunWindow(const Context& ctx, std::string_view thread_id, const Page& page) {
  struct Accepted {
    std::string run_id;
    std::int64_t cursor = 0;
  };
  auto rows = db::CollectRows(
      db_.Query(ctx,
                "SELECT COALESCE(run_id, ''), cursor FROM events WHERE thread_id = $1 AND type = 'run.accepted' "
                "AND cursor <= $2 ORDER BY cursor DESC LIMIT $3",
                {std::string(thread_id), page.Through, page.Limit + 1}),
      db::RowToStruct<Accepted>);
  if (!rows) return fail(rows.error());
  RunWindow w;
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(page.Limit, 0));
  // Rows come newest first, so FromCursor is overwritten until it holds the oldest kept run's
  // cursor. With runs accepted at 10, 20 and 30 and a limit of 2, Runs lists those at 30 and 20,
  // FromCursor is 20, and the row at 10 only makes Older true.
  for (std::size_t i = 0; i < rows->size() && i < limit; ++i) {
    w.Runs.push_back((*rows)[i].run_id);
    w.FromCursor = (*rows)[i].cursor;
  }
  w.Older = rows->size() > limit;
  return w;
}

// The window supplies only run ids; its FromCursor is not applied, so older shared history comes
// back too unless page.After cuts it off. With no runs, shared history is all that is left. SQLite
// refuses a statement whose INDEXED BY index is missing, so renaming events_run_type breaks this
// read.
Result<std::vector<contract::Envelope>> Store::ThreadRunEventsPage(const Context& ctx, std::string_view thread_id,
                                                                   const RunWindow& window, const Page& page) {
  // Run lookups go through events_run_type; shared history through its own index.
  auto sql = fmt::format(
      "SELECT e.cursor, e.envelope FROM events e JOIN threads t ON t.id = e.thread_id "
      "LEFT JOIN projects p ON p.id = t.project_id "
      "WHERE e.thread_id = $1 AND e.cursor > $2 AND e.cursor <= $3 AND p.removed_at IS NULL AND ("
      "e.cursor IN (SELECT r.cursor FROM events r INDEXED BY events_run_type "
      "             WHERE r.run_id IN (SELECT value FROM json_each($4))) OR {}) "
      "ORDER BY e.cursor LIMIT $5",
      kSharedHistory);
  return decode_rows(db_.Query(ctx, sql, {std::string(thread_id), page.After, page.Through, Array(window.Runs), page.Limit}));
}

// Pages by whole runs. A run belongs to the page that covers its first event, and its events are
// then fetched without cursor bounds: with Before at 50, a run that began at 40 and ended at 60
// arrives complete. Next is set only when older runs remain.
Result<ThreadRunEventsResult> Store::ThreadRunEvents(const Context& ctx, const ThreadPageQuery& q) {
  ThreadRunEventsResult out;
  const std::int64_t upper = q.Before == 0 ? kMaxCursor : q.Before;
  // At least one run per page, which also keeps runs->back() valid after the resize below.
  const std::int64_t per_page = std::max<std::int64_t>(q.Runs, 1);
  auto r = db_.Snapshot(ctx, [&](db::Querier& rq) -> Result<void> {
    struct RunStart {
      std::string run_id;
      std::int64_t first = 0;
    };
    auto runs = db::CollectRows(
        rq.Query(ctx,
                 "SELECT run_id, MIN(cursor) AS first FROM events WHERE thread_id = $1 AND run_id IS NOT NULL "
                 "AND run_id <> '' GROUP BY run_id HAVING first < $2 ORDER BY first DESC LIMIT $3",
                 {q.ThreadID, upper, per_page + 1}),
        db::RowToStruct<RunStart>);
    if (!runs) return fail(runs.error());
    // Stays 0 on the last page, so that page also takes the events without a run that precede the
    // thread's first run.
    std::int64_t lower = 0;
    if (static_cast<std::int64_t>(runs->size()) > per_page) {
      runs->resize(static_cast<std::size_t>(per_page));
      // Read after the resize: before it, back() would be the extra run, which belongs to the next
      // page.
      lower = runs->back().first;
      out.Next = lower;
    }
    std::vector<std::string> kept;
    for (auto& s : *runs) kept.push_back(s.run_id);
    // Events without a run go by range, lower included and upper excluded. As Next becomes the
    // following call's Before, an event on the border falls on one page only.
    auto events = decode_rows(rq.Query(ctx,
                                       "SELECT cursor, envelope FROM events WHERE thread_id = $1 AND ("
                                       "run_id IN (SELECT value FROM json_each($2)) OR "
                                       "((run_id IS NULL OR run_id = '') AND cursor >= $3 AND cursor < $4)) "
                                       "ORDER BY cursor",
                                       {q.ThreadID, Array(kept), lower, upper}));
    if (!events) return fail(events.error());
    out.Events = std::move(*events);
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

// Events with a thread are chosen by scope.Threads alone; the projects join serves only those
// without one. These are delivered whatever the scope holds, even when Threads is empty.
Result<std::vector<contract::Envelope>> Store::ScopedEventsPage(const Context& ctx, const Scope& scope,
                                                                const Page& page) {
  return decode_rows(db_.Query(
      ctx,
      "SELECT e.cursor, e.envelope FROM events e "
      "LEFT JOIN projects p ON e.thread_id IS NULL AND p.id = e.envelope ->> '$.project_id' "
      "WHERE e.cursor > $1 AND e.cursor <= $2 AND ("
      "e.thread_id IN (SELECT value FROM json_each($3)) OR (e.thread_id IS NULL AND p.removed_at IS NULL)) "
      "ORDER BY e.cursor LIMIT $4",
      {page.After, page.Through, Array(scope.Threads), page.Limit}));
}

// A run has ended if either its outcome or one of its events is terminal; the others are returned
// with all their events. The IS NULL test is needed because NULL NOT IN (...) is not true in SQL
// and would hide runs without an outcome.
Result<std::vector<contract::Envelope>> Store::UnfinishedEvents(const Context& ctx) {
  auto sql = fmt::format(
      "SELECT e.cursor, e.envelope FROM events e JOIN runs r ON r.id = e.run_id "
      "JOIN threads t ON t.id = r.thread_id LEFT JOIN projects p ON p.id = t.project_id "
      "WHERE p.removed_at IS NULL AND (r.outcome IS NULL OR r.outcome NOT IN {0}) "
      "AND NOT EXISTS (SELECT 1 FROM events x WHERE x.run_id = r.id AND x.type IN {0}) "
      "ORDER BY e.cursor",
      kTerminalTypes);
  return decode_rows(db_.Query(ctx, sql));
}

// Bypasses decode_rows because it selects no cursor. server_cursor is set to 0 whatever the stored
// JSON says, so these envelopes cannot drive paging, though they come in cursor order.
Result<std::vector<contract::Envelope>> Store::RunEvents(const Context& ctx, std::string_view run_id) {
  auto texts = db::CollectRows(db_.Query(ctx,
                                         "SELECT envelope FROM events WHERE run_id = $1 "
                                         "AND type IN ('tool.completed', 'browser.action') ORDER BY cursor",
                                         {std::string(run_id)}),
                               db::RowToValue<std::string>);
  if (!texts) return fail(texts.error());
  std::vector<contract::Envelope> out;
  for (const auto& t : *texts) {
    auto e = contract::read_envelope(t);
    if (!e) return fail(e.error().wrap("decode run event"));
    e->server_cursor = 0;
    out.push_back(std::move(*e));
  }
  return out;
}

Result<std::vector<ProviderQuota>> Store::Quotas(const Context& ctx) {
  struct Row {
    std::string provider;
    std::string payload;
    timefmt::Time observed_at;
  };
  auto rows = db::CollectRows(
      db_.Query(ctx, "SELECT provider, payload, observed_at FROM provider_quota ORDER BY provider"),
      db::RowToStruct<Row>);
  if (!rows) return fail(rows.error());
  std::vector<ProviderQuota> out;
  for (const auto& r : *rows) {
    auto q = contract::read_quota(r.payload);
    if (!q) return fail(q.error().wrap("provider quota " + r.provider));
    ProviderQuota pq;
    pq.provider = r.provider;
    pq.status = q->status;
    pq.plan_type = q->plan_type;
    for (const auto& w : q->windows) {
      QuotaWindow qw{w.id, w.used_ratio, std::nullopt, w.window_minutes};
      // A window without a reset time keeps resets_at empty, but text that does not parse fails
      // the whole call.
      if (w.resets_at) {
        auto t = timefmt::parse_rfc3339(*w.resets_at);
        if (!t) return fail(t.error().wrap("provider quota " + r.provider));
        qw.resets_at = *t;
      }
      pq.windows.push_back(std::move(qw));
    }
    pq.observed_at = r.observed_at;
    out.push_back(std::move(pq));
  }
  // The two built-in providers always have an entry, observed or not.
  for (std::string_view p : {"claude", "codex"}) {
    bool have = std::any_of(out.begin(), out.end(), [&](const ProviderQuota& q) { return q.provider == p; });
    if (!have) {
      ProviderQuota q;
      q.provider = std::string(p);
      out.push_back(std::move(q));
    }
  }
  // Sorted again because the defaults were appended last: a lone opencode row gives opencode,
  // claude, codex before this and claude, codex, opencode after.
  std::sort(out.begin(), out.end(), [](const ProviderQuota& a, const ProviderQuota& b) { return a.provider < b.provider; });
  return out;
}

}  // namespace morvalix::store::eventstore
