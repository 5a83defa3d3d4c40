#include "server/internal/store/teamnotes/store.h"

#include "common/jsonread/parse.h"
#include "server/internal/store/db/collect.h"

namespace morvalix::store::teamnotes {

namespace {

// The developer run counts only when it is a developer's, in the note's
// project and not on a staff agent's thread: anything else named in the
// evidence would attribute the work to the wrong agent.
constexpr std::string_view kPending = R"(
SELECT n.id, n.project_id, p.name, coalesce(p.path, ''), coalesce(n.plan_id, ''), n.task_id, n.title, n.summary,
       n.review, coalesce(n.changed_files, '[]'), coalesce(tk.evidence, '{}'), coalesce(dr.id, ''),
       coalesce(dr.provider, '')
FROM plan_notes n
JOIN projects p ON p.id = n.project_id AND p.removed_at IS NULL
LEFT JOIN agent_tasks tk ON tk.plan_id = n.plan_id AND tk.task_id = n.task_id
LEFT JOIN runs dr ON dr.id = json_extract(tk.evidence, '$.dev_run_id') AND dr.actor_role = 'developer'
  AND EXISTS (SELECT 1 FROM threads dt WHERE dt.id = dr.thread_id AND dt.project_id = n.project_id
              AND coalesce(dt.staff_agent_id, '') = '')
WHERE n.merged_at IS NOT NULL AND n.merged_at > $1
  AND NOT EXISTS (SELECT 1 FROM team_note_digests d WHERE d.note_id = n.id)
  AND NOT EXISTS (SELECT 1 FROM memory_capture_jobs j WHERE j.kind = 'team' AND j.source_id = CAST(n.id AS TEXT))
ORDER BY n.merged_at, n.id
LIMIT $2)";

// The texts of a JSON list up to the first element that is not one.
std::vector<std::string> changed_files(std::string_view text) {
  std::vector<std::string> out;
  auto parsed = jsonread::parse(text, {.duplicates = jsonread::Duplicates::last_wins});
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& v : *parsed) {
    if (!v.is_string()) break;
    out.push_back(v.get<std::string>());
  }
  return out;
}

Result<TeamDigest> scan_digest(db::Rows& rows) {
  TeamDigest d;
  std::string files;
  std::string evidence;
  auto r = rows.Scan(d.note_id, d.project_id, d.project_name, d.project_path, d.plan_id, d.task_id, d.title, d.summary,
                     d.review, files, evidence, d.dev_run_id, d.provider);
  if (!r) return fail(r.error());
  d.changed_files = changed_files(files);
  auto parsed = jsonread::parse(evidence, {.duplicates = jsonread::Duplicates::last_wins});
  if (parsed && parsed->is_object()) d.evidence.text = std::move(evidence);
  return d;
}

}  // namespace

Result<std::vector<TeamDigest>> Store::PendingDigests(const Context& ctx, timefmt::Time since, std::int64_t limit) {
  // SQLite reads a negative LIMIT as no limit at all.
  if (limit <= 0) return std::vector<TeamDigest>{};
  return db::CollectRows(db_.Query(ctx, kPending, {since, limit}), scan_digest);
}

Result<void> Store::MarkDigested(const Context& ctx, std::int64_t note_id) {
  auto r = db_.Exec(ctx, "INSERT INTO team_note_digests(note_id) VALUES ($1) ON CONFLICT(note_id) DO NOTHING",
                    {note_id});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace morvalix::store::teamnotes
