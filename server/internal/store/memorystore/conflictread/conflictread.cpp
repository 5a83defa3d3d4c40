/*
 * Works in two reads. Resolve reloads the selected records by id together with their possible
 * opponents, drops those the recall check refuses, and hands the rest to resolveLinked. That step
 * reads the links among exactly these records, notes them on the records and passes the list to
 * the conflict analysis. The second read depends on the filtered result of the first, so the order
 * matters.
 */
#include "server/internal/store/memorystore/conflictread/conflictread.h"

#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/staff_context.h"

namespace morvalix::store::memorystore::conflictread {

namespace {

// The selected records (whatever their status) and their active peers of
// the same kind visible to the search: global, or of the search's project,
// of no staff agent or the acting one. $1 ids, $2 project, $3 staff agent.
constexpr std::string_view kGather = R"(
WITH sel AS (SELECT value AS id FROM json_each($1)),
peers AS (
  SELECT o.id FROM sel JOIN memories m ON m.id = sel.id
  JOIN memories o ON o.id <> m.id AND o.kind = m.kind
  WHERE (o.scope = 'global' OR ($2 <> '' AND o.project_id = $2))
    AND (o.staff_agent_id IS NULL OR o.staff_agent_id = $3)
    AND m.status IN ('auto', 'verified') AND o.status IN ('auto', 'verified')
    AND (EXISTS (SELECT 1 FROM memory_links l WHERE l.relation = 'conflicts_with'
                 AND ((l.from_memory = m.id AND l.to_memory = o.id) OR (l.from_memory = o.id AND l.to_memory = m.id)))
         OR (m.subject <> ''
             AND EXISTS (SELECT 1 FROM memory_tokens t WHERE t.memory_id = o.id
                         AND t.token IN (SELECT w.value FROM json_each(fts_words(fts_tokens(m.subject))) w))
             AND memory_conflict(m.subject, m.text, o.subject, o.text) = 1))
)
SELECT id, scope, coalesce(project_id, ''), kind, text, status, origin, stated_by, source_kind, subject, pinned,
       created_at, updated_at
FROM memories WHERE id IN (SELECT id FROM sel UNION SELECT id FROM peers)
)";

// The same id list binds both ends, so a link is returned only when both of its records are in the
// list.
constexpr std::string_view kLinks = R"(
SELECT from_memory, to_memory FROM memory_links
WHERE relation = 'conflicts_with'
  AND from_memory IN (SELECT value FROM json_each($1)) AND to_memory IN (SELECT value FROM json_each($1))
)";

// One row of kGather, with the fields in the order of its columns. A null project arrives as empty
// text through coalesce, while stated_by can stay null and is therefore optional.
struct Gathered {
  std::string ID, Scope, ProjectID, Kind, Text, Status, Origin;
  std::optional<std::string> StatedBy;
  std::string SourceKind, Subject;
  bool Pinned = false;
  timefmt::Time CreatedAt{}, UpdatedAt{};
};

// Takes the records by value because it writes link ids into them. The positions kept in index
// hold since the list is never resized here.
Result<std::map<std::string, memory::conflicts::Resolution>> resolveLinked(const Context& ctx, db::Querier& q,
                                                                           std::vector<MemoryCandidate> records) {
  std::vector<std::string> ids;
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < records.size(); ++i) {
    ids.push_back(records[i].ID);
    index[records[i].ID] = i;
  }
  auto rows = q.Query(ctx, kLinks, {db::Array(ids)});
  if (!rows) return fail(rows.error());
  while (rows->Next()) {
    std::string from, to;
    if (auto r = rows->Scan(from, to); !r) {
      rows->Close();
      return fail(r.error());
    }
    // A link is noted on its from side only: for a link from A to B, A gets B in Conflicts and B
    // gets nothing from that row.
    if (auto it = index.find(from); it != index.end()) records[it->second].Conflicts.push_back(to);
  }
  // The loop also ends when reading fails, so the error is checked before a partial set of links
  // is analyzed.
  auto err = rows->Err();
  rows->Close();
  if (!err) return fail(err.error());
  return memory::conflicts::Analyze(records);
}

}  // namespace

// Only the ids of the selection are used; every other field comes from the database again. With an
// empty project_id the peers are limited to global records, but the selected ones are still loaded
// whatever their scope.
Result<std::map<std::string, memory::conflicts::Resolution>> Resolve(const Context& ctx, db::Querier& q,
                                                                      const std::vector<MemoryCandidate>& selected,
                                                                      const std::string& project_id) {
  if (selected.empty()) return std::map<std::string, memory::conflicts::Resolution>{};
  std::vector<std::string> ids;
  for (const auto& c : selected) ids.push_back(c.ID);
  auto rows = db::CollectRows(q.Query(ctx, kGather, {db::Array(ids), project_id, StaffAgent(ctx)}),
                              db::RowToStruct<Gathered>);
  if (!rows) return fail(rows.error().wrap("conflict read"));
  std::vector<MemoryCandidate> records;
  for (auto& g : *rows) {
    MemoryCandidate c;
    c.ID = g.ID;
    c.Scope = g.Scope;
    c.ProjectID = g.ProjectID;
    c.Kind = g.Kind;
    c.Text = g.Text;
    c.Status = g.Status;
    c.Origin = g.Origin;
    c.StatedBy = g.StatedBy;
    c.SourceKind = g.SourceKind;
    c.Subject = g.Subject;
    c.Pinned = g.Pinned;
    c.CreatedAt = g.CreatedAt;
    c.UpdatedAt = g.UpdatedAt;
    memory::safety::MemoryCandidate view;
    view.Kind = c.Kind;
    view.Text = c.Text;
    view.Status = c.Status;
    view.Origin = c.Origin;
    view.StatedBy = c.StatedBy;
    view.SourceKind = c.SourceKind;
    // This applies to selected records as well as peers. With A and B selected and peer C refused
    // here, only A and B reach kLinks, so a link from A to C plays no part.
    if (!memory::safety::RecallEligible(view)) continue;
    records.push_back(std::move(c));
  }
  auto out = resolveLinked(ctx, q, std::move(records));
  if (!out) return fail(out.error().wrap("conflict read"));
  return out;
}

}  // namespace morvalix::store::memorystore::conflictread
