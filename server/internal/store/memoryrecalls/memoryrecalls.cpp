/*
 * Answers which of a live project's shared memories were recently used in a context or a search,
 * newest first, and writes that page as JSON; a caller can hand the page's latest time back as the
 * next After to get only later uses.
 */
#include "server/internal/store/memoryrecalls/memoryrecalls.h"

#include <algorithm>

#include "common/contract/envelope.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/errors.h"

namespace morvalix::store::memoryrecalls {

namespace {

constexpr std::string_view kProjectLive = "SELECT EXISTS (SELECT 1 FROM projects WHERE id = $1 AND removed_at IS NULL)";

// Only shared, active records: a staff agent's own records and retired or
// proposed ones are not the project's memory.
constexpr std::string_view kRecalls = R"(
SELECT u.memory_id, coalesce(u.role, 'chat'), u.kind, u.at
FROM memory_uses u JOIN memories m ON m.id = u.memory_id
WHERE u.kind IN ('context', 'search') AND m.project_id = $1
  AND coalesce(m.staff_agent_id, '') = '' AND m.status IN ('auto', 'verified')
  AND ($2 IS NULL OR u.at > $2)
ORDER BY u.at DESC, u.memory_id, coalesce(u.role, 'chat'), u.kind
LIMIT $3
)";

}  // namespace

void write_json(json::Writer& w, const Page& p) {
  w.begin_object().key("recalls").begin_array();
  for (const auto& r : p.Recalls) {
    w.begin_object();
    w.member("memory_id", r.MemoryID).member("role", r.Role).member("kind", r.Kind);
    w.member("at", contract::server_time(r.At));
    w.end_object();
  }
  w.end_array();
  w.member("latest", contract::server_time(p.Latest));
  w.end_object();
}

// A limit of 0 takes the default; others are clamped, so -3 becomes 1 and anything above kMaxLimit
// becomes kMaxLimit.
Result<Page> Store::MemoryRecalls(const Context& ctx, const Filter& f) {
  std::int64_t limit = f.Limit == 0 ? kDefaultLimit : f.Limit;
  limit = std::clamp<std::int64_t>(limit, 1, kMaxLimit);
  Page page;
  // The project check and the query share one snapshot, so a project removed in between cannot
  // pass as live with no recalls.
  auto r = db_.Snapshot(ctx, [&](db::Querier& q) -> Result<void> {
    bool live = false;
    if (auto s = q.QueryRow(ctx, kProjectLive, {f.Project}).Scan(live); !s) return fail(s.error());
    if (!live) return fail(ErrProjectNotFound);
    auto rows = db::CollectRows(q.Query(ctx, kRecalls, {f.Project, f.After, limit}), db::RowToStruct<Recall>);
    if (!rows) return fail(rows.error().wrap("query memory recalls"));
    page.Recalls = std::move(*rows);
    return {};
  });
  if (!r) return fail(r.error());
  if (!page.Recalls.empty()) {
    // The query sorts by time descending, so the first row holds the newest time even when the
    // limit cut off older rows.
    page.Latest = page.Recalls.front().At;
  } else if (f.After) {
    // Nothing newer: repeating the caller's own time keeps its position from falling back.
    page.Latest = *f.After;
  }
  return page;
}

}  // namespace morvalix::store::memoryrecalls
