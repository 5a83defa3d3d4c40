/*
 * Ties memories to the files they apply to by storing a digest per path and comparing the current
 * files with it later. Capture, Inspect and Apply are separate steps: Capture fills in digests,
 * Inspect compares and returns observations, and Apply writes those to the memories. Capture and
 * Inspect share one query, so both see the same project folder and treat a digest of another
 * revision as absent. The observation's revision links Inspect to Apply, which skips the state of
 * a memory that has moved on in between.
 */
#include "server/internal/store/memoryfiles/memoryfiles.h"

#include <optional>
#include <unordered_map>

#include "server/internal/store/memorystore/pathcheck/pathcheck.h"

namespace morvalix::store::memoryfiles {

namespace {

namespace pathcheck = memorystore::pathcheck;

// One bound path of one memory.
struct Binding {
  std::string ID;
  std::string Path;
  std::string Folder;   // empty when the memory has no project folder
  std::string Project;  // empty likewise
  std::int64_t Revision = 0;
  // Null also when the only stored digest belongs to another revision or another project, since
  // the join requires both to match.
  std::optional<std::string> Stored;  // digest captured for this revision
};

// A fingerprint to store, sent to SQL as one JSON array.
struct Snapshot {
  std::string ID;
  std::string Project;
  std::string Path;
  std::string Digest;
  std::int64_t Revision = 0;
};

// The keys must equal the names Capture's SQL reads with ->>, because a key that is not found
// gives NULL.
void to_json(nlohmann::json& j, const Snapshot& s) {
  j = nlohmann::json{{"ID", s.ID}, {"Project", s.Project}, {"Path", s.Path}, {"Digest", s.Digest},
                     {"Revision", s.Revision}};
}

// A memory's own project comes first; a global memory takes the fallback.
constexpr std::string_view kBindingsSQL = R"(
SELECT l.from_memory, l.to_ref, coalesce(p.path, ''), coalesce(p.id, ''), m.revision, f.digest
FROM memories m
JOIN memory_links l ON l.from_memory = m.id AND l.to_type = 'path' AND l.relation = 'applies_to'
LEFT JOIN projects p ON p.id = coalesce(m.project_id, nullif($2, ''))
LEFT JOIN memory_file_fingerprints f
  ON f.memory_id = m.id AND f.path = l.to_ref AND f.project_id = coalesce(p.id, '') AND f.revision = m.revision
WHERE m.id IN (SELECT value FROM json_each($1))
ORDER BY l.id)";

// Returns one entry per path link, in link order, so a memory with three paths appears three times
// and one with none does not appear. Passing the same fallback to Capture and Inspect matters for
// global memories: it is part of the key under which their digests are found.
Result<std::vector<Binding>> bindings(const Context& ctx, db::Querier& q, const std::vector<std::string>& ids,
                                      std::string_view fallback) {
  std::vector<Binding> out;
  if (ids.empty()) return out;
  auto rows = q.Query(ctx, kBindingsSQL, {db::sqlite::Array(ids), std::string(fallback)});
  if (!rows) return fail(rows.error().wrap("memory file bindings"));
  while (rows->Next()) {
    Binding b;
    if (auto r = rows->Scan(b.ID, b.Path, b.Folder, b.Project, b.Revision, b.Stored); !r) {
      return fail(r.error().wrap("memory file bindings"));
    }
    out.push_back(std::move(b));
  }
  if (auto r = rows->Err(); !r) return fail(r.error().wrap("memory file bindings"));
  return out;
}

// "missing" beats everything, then "changed", then what is already held.
std::string merge(const std::string& held, const std::string& path) {
  if (held == pathcheck::kStateMissing || path == pathcheck::kStateMissing) return std::string(pathcheck::kStateMissing);
  if (held == "changed" || path == "changed") return "changed";
  // Neither side is missing or changed here. Held "unverified" with an empty path state stays
  // "unverified", and an empty held state takes whatever the path has.
  return held.empty() ? path : held;
}

}  // namespace

// Apply's SQL reads ID, State and Revision by these names; it does not use Capture.
void to_json(nlohmann::json& j, const Observation& o) {
  j = nlohmann::json{{"ID", o.ID}, {"State", o.State}, {"Revision", o.Revision}, {"Capture", o.Capture}};
}

// Can be repeated at no cost to existing digests: paths with one for this revision are skipped,
// and the upsert replaces a row only when its revision differs. The conflict key has no revision,
// so a path keeps a single row per memory and project, and the new digest overwrites the old.
Result<void> Capture(const Context& ctx, db::Tx& tx, const std::vector<std::string>& memory_ids,
                     std::string_view fallback_project_id) {
  auto found = bindings(ctx, tx, memory_ids, fallback_project_id);
  if (!found) return fail(found.error().wrap("capture memory files"));
  pathcheck::Reader reader;
  std::vector<Snapshot> snaps;
  for (const auto& b : *found) {
    // A project without a path has an id but an empty Folder, so Folder is what decides whether
    // there is anything to read.
    if (b.Stored || b.Folder.empty()) continue;
    auto fp = reader.Read(b.Folder, b.Path);
    // No row is written for an absent path, which lets Inspect tell "never existed" from "was
    // there and is gone".
    if (fp.State == pathcheck::kStateMissing) continue;
    snaps.push_back({.ID = b.ID, .Project = b.Project, .Path = b.Path, .Digest = fp.Digest, .Revision = b.Revision});
  }
  reader.Close();
  if (snaps.empty()) return {};
  // WHERE true: an upsert after INSERT ... SELECT needs it to parse.
  auto r = tx.Exec(ctx, R"(
INSERT INTO memory_file_fingerprints(memory_id, project_id, path, revision, digest)
SELECT value ->> 'ID', value ->> 'Project', value ->> 'Path', value ->> 'Revision', value ->> 'Digest'
FROM json_each($1) WHERE true
ON CONFLICT(memory_id, project_id, path) DO UPDATE
SET revision = excluded.revision, digest = excluded.digest, captured_at = now()
WHERE memory_file_fingerprints.revision <> excluded.revision)",
                   {db::sqlite::Array(snaps)});
  if (!r) return fail(r.error().wrap("capture memory files"));
  return {};
}

// Folds the path states of each memory into one observation. For paths that are edited, deleted
// and untouched the merge gives "missing", whatever their order.
Result<std::vector<Observation>> Inspect(const Context& ctx, db::Querier& q, const std::vector<std::string>& memory_ids,
                                         std::string_view fallback_project_id) {
  auto found = bindings(ctx, q, memory_ids, fallback_project_id);
  if (!found) return fail(found.error().wrap("inspect memory files"));
  pathcheck::Reader reader;
  std::vector<Observation> out;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& b : *found) {
    // out.size() is the index the new observation is about to get; for a memory already met,
    // try_emplace keeps the old index.
    auto [it, first] = index.try_emplace(b.ID, out.size());
    if (first) out.push_back({.ID = b.ID, .State = "", .Revision = b.Revision, .Capture = false});
    // Taken after the push_back, which may move the vector's elements; the reference is valid for
    // this pass only.
    Observation& o = out[it->second];

    auto fp = reader.Read(b.Folder, b.Path);
    // A path that never existed (text taken for a path) does not make the
    // memory missing.
    if (fp.State == pathcheck::kStateMissing && !b.Stored) continue;
    // Set only for a path that was found, so a memory bound to nothing but absent paths does not
    // ask for a capture.
    if (!b.Stored) o.Capture = true;
    std::string state = fp.State;
    // Digests are compared only when the reader reported no state of its own, so "unverified" is
    // not turned into "changed".
    if (state.empty() && b.Stored && *b.Stored != fp.Digest) state = "changed";
    o.State = merge(o.State, state);
  }
  reader.Close();
  return out;
}

// With kMissingChecksToArchive at 3, a missing memory goes from 0 to 1, 2 and 3 checks over three
// calls, and the third call archives it. A fourth changes nothing, as the state is the same and
// the count is at its cap. Any other state sets the count back to 0.
Result<void> Apply(const Context& ctx, db::Tx& tx, const std::vector<Observation>& observations,
                   timefmt::Time checked_at) {
  if (observations.empty()) return {};
  auto obs = db::sqlite::Array(observations);
  // SET expressions read the row as it was, so the check time moves only
  // when the state changes.
  auto r = tx.Exec(ctx, R"(
UPDATE memories
SET file_checked_at = CASE WHEN memories.file_state <> o.state THEN $2 ELSE memories.file_checked_at END,
    file_state = o.state,
    missing_checks = CASE WHEN o.state = 'missing' THEN min($3, memories.missing_checks + 1) ELSE 0 END
FROM (SELECT value ->> 'ID' AS id, value ->> 'State' AS state, value ->> 'Revision' AS revision
      FROM json_each($1)) AS o
WHERE memories.id = o.id AND memories.revision = o.revision
  AND (memories.file_state <> o.state
       OR (o.state = 'missing' AND memories.missing_checks < $3)
       OR (o.state <> 'missing' AND memories.missing_checks <> 0)))",
                   {obs, checked_at, kMissingChecksToArchive});
  if (!r) return fail(r.error().wrap("apply memory file states"));

  // Comes before the archiving update, so that the status change is made with 'auto' as the write
  // source.
  if (auto w = tx.Exec(ctx, "UPDATE write_context SET source = 'auto'"); !w) {
    return fail(w.error().wrap("apply memory file states"));
  }
  // A user's or verified memory only carries the state; only automatic
  // records go away on their own.
  auto a = tx.Exec(ctx, R"(
UPDATE memories SET status = 'archived', updated_at = now()
WHERE id IN (SELECT value ->> 'ID' FROM json_each($1))
  AND missing_checks >= $2 AND status = 'auto' AND origin <> 'user' AND coalesce(stated_by, '') <> 'user')",
                   {obs, kMissingChecksToArchive});
  if (!a) return fail(a.error().wrap("archive memories with missing files"));
  return {};
}

}  // namespace morvalix::store::memoryfiles
