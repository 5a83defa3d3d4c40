#include "server/internal/store/memorylinks/producers/producers.h"

#include <functional>
#include <utility>

#include "server/internal/memory/pathmatch/pathmatch.h"
#include "server/internal/store/db/collect.h"

namespace morvalix::store::memorylinks::producers {

namespace {

using Producer = std::function<Result<std::vector<Edge>>(const Context&, db::Querier&, const std::vector<std::string>&)>;

// Pairs sharing at least one token (through the token index), in the same
// scope and project, both active. $1 the batch ids.
constexpr std::string_view kPairs = R"(
WITH batch AS (SELECT value AS id FROM json_each($1)),
pairs AS (
  SELECT DISTINCT a.id AS a, t.memory_id AS b
  FROM batch JOIN memories a ON a.id = batch.id
  JOIN json_each('[' || replace(json_quote(coalesce(a.tokens, '')), ' ', '","') || ']') w
  JOIN memory_tokens t ON t.token = w.value AND t.memory_id <> a.id
  WHERE w.value <> '' AND a.status IN ('auto', 'verified'))
)";

constexpr std::string_view kConflicts = R"(
SELECT a.id, b.id, memory_overlap(a.tokens, b.tokens)
FROM pairs p JOIN memories a ON a.id = p.a JOIN memories b ON b.id = p.b
WHERE b.status IN ('auto', 'verified') AND b.scope = a.scope AND b.project_id IS a.project_id
  AND b.kind = a.kind AND memory_overlap(a.tokens, b.tokens) >= $2
  AND lower(trim(a.text)) <> lower(trim(b.text))
)";

// The metadata weight: one shared subject, else the better of the subjects'
// and the keys' overlaps where both records have them.
constexpr std::string_view kRelated = R"(
, scored AS (
  SELECT a.id AS a, b.id AS b, memory_overlap(a.tokens, b.tokens) AS w,
    CASE WHEN a.subject <> '' AND a.subject = b.subject THEN $4
         ELSE max(CASE WHEN a.subject <> '' AND b.subject <> ''
                       THEN memory_overlap(fts_tokens(a.subject), fts_tokens(b.subject)) ELSE 0 END,
                  CASE WHEN a.search_keys <> '' AND b.search_keys <> ''
                       THEN memory_overlap(fts_tokens(a.search_keys), fts_tokens(b.search_keys)) ELSE 0 END) END AS meta
  FROM pairs p JOIN memories a ON a.id = p.a JOIN memories b ON b.id = p.b
  WHERE b.status IN ('auto', 'verified') AND b.scope = a.scope AND b.project_id IS a.project_id),
ranked AS (
  SELECT a, b, CASE WHEN meta >= $3 THEN min(max(w, meta), $4) ELSE w END AS score
  FROM scored WHERE w < $2 OR meta >= $3)
SELECT a, b, score FROM ranked WHERE score >= $3 AND score < $2
)";

constexpr std::string_view kDecidedIn = R"(
SELECT m.id, ap.id, 1.0 FROM memories m JOIN agent_plans ap ON ap.thread_id = m.source_thread_id
WHERE m.id IN (SELECT value FROM json_each($1)) AND (m.project_id IS NULL OR m.project_id = ap.project_id)
ORDER BY m.id, ap.id
)";

constexpr std::string_view kDerivedFrom = R"(
SELECT id, coalesce(source_thread_id, ''), coalesce(source_run_id, '') FROM memories
WHERE id IN (SELECT value FROM json_each($1)) ORDER BY id
)";

constexpr std::string_view kSupersedes = R"(
SELECT superseded_by, id, 1.0 FROM memories
WHERE superseded_by IS NOT NULL
  AND (id IN (SELECT value FROM json_each($1)) OR superseded_by IN (SELECT value FROM json_each($1)))
ORDER BY superseded_by, id
)";

struct Pair {
  std::string A, B;
  double W = 0;
};

Result<std::vector<Edge>> both_ways(Result<std::vector<Pair>> pairs, const char* relation) {
  if (!pairs) return fail(pairs.error());
  std::vector<Edge> out;
  for (const auto& p : *pairs) {
    out.push_back({p.A, "memory", p.B, relation, p.W});
    out.push_back({p.B, "memory", p.A, relation, p.W});
  }
  return out;
}

Result<std::vector<Edge>> applies_to(const Context& ctx, db::Querier& q, const std::vector<std::string>& ids) {
  auto rows = q.Query(ctx, "SELECT id, text FROM memories WHERE id IN (SELECT value FROM json_each($1)) ORDER BY id",
                      {db::Array(ids)});
  if (!rows) return fail(rows.error());
  std::vector<Edge> out;
  while (rows->Next()) {
    std::string id, text;
    if (auto r = rows->Scan(id, text); !r) {
      rows->Close();
      return fail(r.error());
    }
    for (auto& path : memory::pathmatch::Extract(text)) out.push_back({id, "path", std::move(path), "applies_to", 1});
  }
  auto err = rows->Err();
  rows->Close();
  if (!err) return fail(err.error());
  return out;
}

Result<std::vector<Edge>> conflicts_with(const Context& ctx, db::Querier& q, const std::vector<std::string>& ids) {
  return both_ways(db::CollectRows(q.Query(ctx, std::string(kPairs) + std::string(kConflicts),
                                           {db::Array(ids), kConflictOverlap}),
                                   db::RowToStruct<Pair>),
                   "conflicts_with");
}

Result<std::vector<Edge>> related_to(const Context& ctx, db::Querier& q, const std::vector<std::string>& ids) {
  return both_ways(db::CollectRows(q.Query(ctx, std::string(kPairs) + std::string(kRelated),
                                           {db::Array(ids), kConflictOverlap, kRelatedMin, kSharedSubject}),
                                   db::RowToStruct<Pair>),
                   "related_to");
}

Result<std::vector<Edge>> decided_in(const Context& ctx, db::Querier& q, const std::vector<std::string>& ids) {
  auto rows = db::CollectRows(q.Query(ctx, kDecidedIn, {db::Array(ids)}), db::RowToStruct<Pair>);
  if (!rows) return fail(rows.error());
  std::vector<Edge> out;
  for (const auto& p : *rows) out.push_back({p.A, "plan", p.B, "decided_in", 1});
  return out;
}

Result<std::vector<Edge>> derived_from(const Context& ctx, db::Querier& q, const std::vector<std::string>& ids) {
  auto rows = q.Query(ctx, kDerivedFrom, {db::Array(ids)});
  if (!rows) return fail(rows.error());
  std::vector<Edge> out;
  while (rows->Next()) {
    std::string id, thread, run;
    if (auto r = rows->Scan(id, thread, run); !r) {
      rows->Close();
      return fail(r.error());
    }
    if (!thread.empty()) out.push_back({id, "thread", thread, "derived_from", 1});
    if (!run.empty()) out.push_back({id, "run", run, "derived_from", 1});
  }
  auto err = rows->Err();
  rows->Close();
  if (!err) return fail(err.error());
  return out;
}

Result<std::vector<Edge>> supersedes(const Context& ctx, db::Querier& q, const std::vector<std::string>& ids) {
  auto rows = db::CollectRows(q.Query(ctx, kSupersedes, {db::Array(ids)}), db::RowToStruct<Pair>);
  if (!rows) return fail(rows.error());
  std::vector<Edge> out;
  for (const auto& p : *rows) out.push_back({p.A, "memory", p.B, "supersedes", 1});
  return out;
}

}  // namespace

Result<std::vector<Edge>> Build(const Context& ctx, db::Querier& q, const std::vector<std::string>& ids) {
  const std::pair<const char*, Producer> producers[] = {
      {"applies_to", applies_to}, {"conflicts_with", conflicts_with}, {"decided_in", decided_in},
      {"derived_from", derived_from}, {"related_to", related_to}, {"supersedes", supersedes},
  };
  std::vector<Edge> out;
  for (const auto& [name, produce] : producers) {
    auto edges = produce(ctx, q, ids);
    if (!edges) return fail(edges.error().wrap(std::string("memory links ") + name));
    for (auto& e : *edges) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace morvalix::store::memorylinks::producers
