#include "server/internal/store/memorylinks/refresh/refresh.h"

#include <set>

#include "server/internal/store/db/collect.h"
#include "server/internal/store/memorylinks/producers/producers.h"
#include "server/internal/store/memoryfiles/memoryfiles.h"

namespace morvalix::store::memorylinks::refresh {

namespace {

using producers::Edge;
using detail::Batch;

constexpr std::string_view kEpoch = "SELECT version FROM memory_link_epoch WHERE singleton = 1";

// Sources whose five best candidates may change with this batch: the batch
// itself and every memory with a candidate pointing into it. $1 batch ids.
constexpr std::string_view kAffected = R"(
SELECT value FROM json_each($1)
UNION SELECT from_memory FROM memory_related_candidates WHERE to_memory IN (SELECT value FROM json_each($1))
)";

constexpr std::string_view kDropCandidates = R"(
DELETE FROM memory_related_candidates
WHERE from_memory IN (SELECT value FROM json_each($1)) OR to_memory IN (SELECT value FROM json_each($1))
)";

constexpr std::string_view kAddCandidate = R"(
INSERT INTO memory_related_candidates(from_memory, to_memory, weight) VALUES ($1, $2, $3)
ON CONFLICT (from_memory, to_memory) DO UPDATE SET weight = excluded.weight
)";

// $1 the affected sources, $2 the number kept.
constexpr std::string_view kBest = R"(
WITH src AS (SELECT value AS id FROM json_each($1)),
best AS (
  SELECT c.from_memory, c.to_memory, c.weight,
         row_number() OVER (PARTITION BY c.from_memory ORDER BY c.weight DESC, c.to_memory) AS n
  FROM memory_related_candidates c JOIN src ON src.id = c.from_memory)
SELECT from_memory, to_memory, weight FROM best WHERE n <= $2
)";

constexpr std::string_view kDropStaleRelated = R"(
DELETE FROM memory_links
WHERE relation = 'related_to' AND origin = 'auto' AND from_memory IN (SELECT value FROM json_each($1))
  AND NOT EXISTS (
    SELECT 1 FROM (SELECT c.from_memory, c.to_memory,
                          row_number() OVER (PARTITION BY c.from_memory ORDER BY c.weight DESC, c.to_memory) AS n
                   FROM memory_related_candidates c WHERE c.from_memory = memory_links.from_memory) b
    WHERE b.n <= $2 AND b.to_memory = memory_links.to_ref AND memory_links.to_type = 'memory')
)";

constexpr std::string_view kAddRelated = R"(
INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin, weight)
SELECT $1, 'memory', $2, 'related_to', 'auto', $3
WHERE EXISTS (SELECT 1 FROM memories WHERE id = $1) AND EXISTS (SELECT 1 FROM memories WHERE id = $2)
ON CONFLICT (from_memory, to_type, to_ref, relation) DO UPDATE SET weight = excluded.weight
WHERE memory_links.origin = 'auto'
)";

constexpr std::string_view kDropAuto = R"(
DELETE FROM memory_links
WHERE origin = 'auto' AND relation <> 'related_to'
  AND (from_memory IN (SELECT value FROM json_each($1)) OR to_memory IN (SELECT value FROM json_each($1)))
)";

constexpr std::string_view kAddEdge = R"(
INSERT INTO memory_links(from_memory, to_type, to_ref, relation, origin, weight)
SELECT $1, $2, $3, $4, 'auto', $5
WHERE EXISTS (SELECT 1 FROM memories WHERE id = $1)
  AND ($2 <> 'memory' OR EXISTS (SELECT 1 FROM memories WHERE id = $3))
ON CONFLICT (from_memory, to_type, to_ref, relation) DO NOTHING
)";

Result<Batch> read_batch_impl(const Context& ctx, db::DB& db) {
  Batch b;
  auto r = db.Snapshot(ctx, [&](db::Querier& q) -> Result<void> {
    if (auto s = q.QueryRow(ctx, kEpoch).Scan(b.epoch); !s) return fail(s.error());
    if (auto s = q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM memory_link_changes)").Scan(b.scope_changes); !s) {
      return fail(s.error());
    }
    auto ids = db::CollectRows(
        q.Query(ctx, "SELECT memory_id FROM memory_link_pending ORDER BY memory_id LIMIT $1", {kBatch}),
        db::RowToValue<std::string>);
    if (!ids) return fail(ids.error());
    b.ids = std::move(*ids);
    if (b.ids.empty()) return {};
    auto edges = producers::Build(ctx, q, b.ids);
    if (!edges) return fail(edges.error());
    b.edges = std::move(*edges);
    return {};
  });
  if (!r) return fail(r.error());
  return b;
}

Result<void> replace_links(const Context& ctx, db::Tx& tx, const Batch& b) {
  if (b.edges.empty()) {
    bool any = false;
    auto r = tx.QueryRow(ctx,
                         "SELECT EXISTS (SELECT 1 FROM memory_links) OR EXISTS (SELECT 1 FROM memory_related_candidates)")
                 .Scan(any);
    if (!r) return fail(r.error());
    if (!any) return {};
  }
  auto affected = db::CollectRows(tx.Query(ctx, kAffected, {db::Array(b.ids)}), db::RowToValue<std::string>);
  if (!affected) return fail(affected.error());
  std::set<std::string> sources(affected->begin(), affected->end());
  for (const auto& e : b.edges) {
    if (e.Relation == "related_to") sources.insert(e.From);
  }
  const std::vector<std::string> source_list(sources.begin(), sources.end());
  if (auto r = tx.Exec(ctx, kDropCandidates, {db::Array(b.ids)}); !r) return fail(r.error());
  for (const auto& e : b.edges) {
    if (e.Relation != "related_to") continue;
    if (auto r = tx.Exec(ctx, kAddCandidate, {e.From, e.To, e.Weight}); !r) return fail(r.error());
  }
  if (auto r = tx.Exec(ctx, kDropStaleRelated, {db::Array(source_list), kRelatedKept}); !r) return fail(r.error());
  struct Best {
    std::string From, To;
    double Weight = 0;
  };
  auto best = db::CollectRows(tx.Query(ctx, kBest, {db::Array(source_list), kRelatedKept}), db::RowToStruct<Best>);
  if (!best) return fail(best.error());
  for (const auto& c : *best) {
    if (auto r = tx.Exec(ctx, kAddRelated, {c.From, c.To, c.Weight}); !r) return fail(r.error());
  }
  if (auto r = tx.Exec(ctx, kDropAuto, {db::Array(b.ids)}); !r) return fail(r.error());
  for (const auto& e : b.edges) {
    if (e.Relation == "related_to") continue;
    if (auto r = tx.Exec(ctx, kAddEdge, {e.From, e.Type, e.To, e.Relation, e.Weight}); !r) return fail(r.error());
  }
  return {};
}

// Applies the batch unless the epoch moved since it was read; false then.
Result<bool> apply_impl(const Context& ctx, db::DB& db, const Batch& b) {
  bool applied = false;
  auto w = db.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    std::int64_t epoch = 0;
    if (auto s = tx.QueryRow(wctx, kEpoch).Scan(epoch); !s) return fail(s.error());
    if (epoch != b.epoch) return {};
    if (!b.ids.empty()) {
      if (auto r = replace_links(wctx, tx, b); !r) return fail(r.error());
      if (auto r = memoryfiles::Capture(wctx, tx, b.ids, ""); !r) return fail(r.error());
      if (auto r = tx.Exec(wctx, "DELETE FROM memory_link_pending WHERE memory_id IN (SELECT value FROM json_each($1))",
                           {db::Array(b.ids)});
          !r) {
        return fail(r.error());
      }
    }
    if (auto r = tx.Exec(wctx,
                         "DELETE FROM memory_link_changes WHERE NOT EXISTS (SELECT 1 FROM memory_link_pending)");
        !r) {
      return fail(r.error());
    }
    applied = true;
    return {};
  });
  if (!w) return fail(w.error());
  return applied;
}

}  // namespace

Result<Batch> detail::ReadBatch(const Context& ctx, db::DB& db) { return read_batch_impl(ctx, db); }
Result<bool> detail::ApplyBatch(const Context& ctx, db::DB& db, const Batch& b) { return apply_impl(ctx, db, b); }

Result<void> Refresh(const Context& in, db::DB& db) {
  const Context ctx = in.deadline() ? in : in.with_timeout(kRefreshTimeout);
  while (!ctx.done()) {
    auto b = read_batch_impl(ctx, db);
    if (!b) return fail(b.error().wrap("refresh memory links"));
    if (b->ids.empty() && !b->scope_changes) return {};
    auto applied = apply_impl(ctx, db, *b);
    if (!applied) return fail(applied.error().wrap("refresh memory links"));
  }
  return fail(*ctx.err());
}

Result<void> Rebuild(const Context& ctx, db::DB& db) {
  auto w = db.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    auto r = tx.Exec(wctx,
                     "INSERT INTO memory_link_pending(memory_id) SELECT id FROM memories "
                     "WHERE coalesce(project_id, '') IN (SELECT scope_key FROM memory_link_changes) "
                     "ON CONFLICT DO NOTHING");
    if (!r) return fail(r.error());
    return {};
  });
  if (!w) return fail(w.error().wrap("rebuild memory links"));
  return Refresh(ctx, db);
}

}  // namespace morvalix::store::memorylinks::refresh
